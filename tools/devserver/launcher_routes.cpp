// The launcher update feed and the installers it points at.

#include <system_error>

#include "core/ascii.h"
#include "core/fs.h"
#include "tools/devserver/routes.h"

namespace lt::devserver {

namespace {

// A file name of the launcher folder: no separators, no leading dot.
bool is_file_name(std::string_view text) {
    if (text.empty() || text.size() > 200 || text.front() == '.')
        return false;
    for (char c : text)
        if (!is_ascii_alnum(c) && c != '-' && c != '_' && c != '.')
            return false;
    return true;
}

}  // namespace

void add_launcher_routes(httplib::Server& server, RouteContext& context) {
    const std::filesystem::path folder = context.state.data().root / "launcher";

    // The same answer for every target, architecture and running version: the launcher decides
    // what is newer.
    server.Get(R"(/v1/launcher/update/[^/]+/[^/]+/[^/]+)",
               [folder, &context](const httplib::Request&, httplib::Response& res) {
                   std::error_code ec;
                   if (!std::filesystem::exists(folder / "feed.json", ec)) {
                       res.status = 204;
                       return;
                   }
                   auto text = read_file(folder / "feed.json");
                   if (!text) {
                       res.status = 500;
                       return;
                   }
                   res.set_content(fill_server(std::move(*text), context.base_url()),
                                   "application/json");
               });

    server.Get(R"(/launcher/([^/]+))",
               [folder](const httplib::Request& req, httplib::Response& res) {
                   const std::string name = req.matches[1];
                   Result<std::string> bytes = fail("not_found", name);
                   if (is_file_name(name))
                       bytes = read_file(folder / name);
                   if (!bytes) {
                       res.status = 404;
                       return;
                   }
                   res.set_content(*bytes, "application/octet-stream");
               });
}

}  // namespace lt::devserver
