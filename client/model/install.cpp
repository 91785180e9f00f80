#include "client/model/install.h"

#include <utility>

namespace lt::model {

bool read_install_direct(std::string_view body, Install& out) {
    // "windows" reads through the table's codec here, as the buffered reader reads it.
    json::Reader r(body);
    return json::read_record_object_direct(r, out) && r.end();
}

Result<Install> read_install_buffered(std::string_view body) {
    // "windows" is read from the text at once, into a local: the conversion of the held
    // members settles every field of the table, that one included.
    std::optional<WindowsInstall> windows;
    bool have_windows = false;
    auto direct = [&](std::string_view key, json::Reader& r, Install&) -> int {
        if (key != "windows")
            return -1;
        if (have_windows) {
            r.fail(json::codec_parts::duplicate_field("windows"));
            return 0;
        }
        have_windows = true;
        return r.object_colon() && json::read(r, windows) ? 1 : 0;
    };
    json::Reader r(body);
    Install install;
    if (!json::read_buffered_record(r, install, direct) || !r.end())
        return fail(r.error());
    install.windows = std::move(windows);
    return install;
}

Result<Install> parse_install(std::string_view body) {
    // Valid answers, the usual case, read at the speed of a plain record; anything else is read
    // again the buffered way, which holds the error's exact text and position.
    {
        Install install;
        if (read_install_direct(body, install))
            return install;
    }
    return read_install_buffered(body);
}

}  // namespace lt::model
