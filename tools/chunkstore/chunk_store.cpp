#include "tools/chunkstore/chunk_store.h"

#include <httplib.h>

#include "core/fs.h"

namespace lt::tools {

namespace {

bool is_chunk_id(const std::string& text) {
    if (text.size() != 64)
        return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

}  // namespace

void mount_chunk_store(httplib::Server& server, const std::string& prefix,
                       std::filesystem::path dir) {
    server.Get(prefix + "([^/]+)", [dir = std::move(dir)](const httplib::Request& request,
                                                          httplib::Response& response) {
        const std::string id = request.matches[1];
        if (!is_chunk_id(id)) {
            response.status = 404;
            return;
        }
        auto frame = read_file(dir / id);
        if (!frame) {
            response.status = 404;
            return;
        }
        response.set_content(std::move(*frame), "application/octet-stream");
    });
}

}  // namespace lt::tools
