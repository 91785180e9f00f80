#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "desktop/plugins.h"

namespace lt::desktop {

namespace {

constexpr std::string_view log_target = "desktop";
constexpr std::string_view defaults_section = "[Default Applications]";

// An XDG base folder: the variable when it names an absolute path, else `fallback` below HOME.
Result<std::filesystem::path> xdg_home(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] == '/')
        return std::filesystem::path(value);
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/')
        return fail("deep_link", "the home folder is unknown");
    return std::filesystem::path(home) / fallback;
}

// The program path as one quoted argument of an Exec line: quoted as the desktop entry rules
// ask, then escaped once more for the key's string value.
Result<std::string> exec_argument(const std::string& path) {
    std::string quoted = "\"";
    for (char c : path) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return fail("deep_link", "the program's path can't be written in a desktop entry");
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        quoted += c;
        if (c == '%')
            quoted += '%';
    }
    quoted += '"';
    std::string escaped;
    for (char c : quoted) {
        if (c == '\\')
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// The files this writes are small; anything else at their names is not looked into.
constexpr std::uint64_t max_desktop_file_size = 1 << 20;

// Where a write of `path` lands: the file its links lead to, so that a list a dotfiles setup
// links in from elsewhere stays a link, as the desktop's own tools leave it. A link to a file
// not made yet leads to where that file will be.
Result<std::filesystem::path> through_links(const std::filesystem::path& path) {
    constexpr int max_hops = 40;  // the system's own limit
    std::filesystem::path at = path;
    for (int hop = 0; hop < max_hops; ++hop) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return at;
        std::error_code ec;
        std::filesystem::path next = std::filesystem::read_symlink(at, ec);
        if (ec)
            return fail(io_error(ec));
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
    return fail("io", path.native() + ": too many levels of symbolic links");
}

Result<void> write_if_changed(const std::filesystem::path& path, const std::string& text) {
    LT_ASSIGN_OR_RETURN(std::filesystem::path target, through_links(path));
    if (auto old = read_small_file(target, max_desktop_file_size, Links::refuse);
        old && *old == text)
        return {};
    // A folder made here at first start (~/.config, ~/.local/share/applications) reaches the
    // disk before the file written in it.
    LT_TRY(make_folders_durably(target.parent_path()));
    return write_file_atomically(target, text);
}

// `list` (a mimeapps.list, possibly empty) with `types` made defaults of `entry`.
std::string with_defaults(const std::string& list, const std::vector<std::string>& types,
                          const std::string& entry) {
    std::istringstream in(list);
    std::string out, line;
    bool in_defaults = false, placed = false;
    auto ours = [&] {
        std::string lines;
        for (const auto& type : types) lines.append(type).append("=").append(entry).append("\n");
        return lines;
    };
    while (std::getline(in, line)) {
        if (line.starts_with("[")) {
            in_defaults = line == defaults_section;
            out += line + "\n";
            if (in_defaults && !placed) {
                out += ours();
                placed = true;
            }
            continue;
        }
        if (in_defaults) {
            auto key = line.substr(0, line.find('='));
            if (std::find(types.begin(), types.end(), key) != types.end())
                continue;  // replaced by ours
        }
        out += line + "\n";
    }
    if (!placed) {
        if (!out.empty() && !out.ends_with("\n\n"))
            out += "\n";
        out += std::string(defaults_section) + "\n" + ours();
    }
    return out;
}

}  // namespace

std::optional<std::string> link_from_args(const std::vector<std::string>& args,
                                          const std::vector<std::string>& schemes) {
    if (args.size() != 2)
        return std::nullopt;
    const std::string& url = args[1];
    auto colon = url.find(':');
    if (colon == std::string::npos || !is_url_scheme(std::string_view(url).substr(0, colon)))
        return std::nullopt;
    std::string scheme = ascii_lowered(std::string_view(url).substr(0, colon));
    for (const auto& s : schemes) {
        if (ascii_lowered(s) == scheme)
            return scheme + url.substr(colon);
    }
    return std::nullopt;
}

DeepLink::DeepLink(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {}

Result<void> register_url_schemes(const std::string& identifier, const std::string& name,
                                  const std::filesystem::path& exe,
                                  const std::vector<std::string>& schemes) {
    if (schemes.empty())
        return {};
    LT_ASSIGN_OR_RETURN(auto data, xdg_home("XDG_DATA_HOME", ".local/share"));
    LT_ASSIGN_OR_RETURN(auto config, xdg_home("XDG_CONFIG_HOME", ".config"));
    LT_ASSIGN_OR_RETURN(std::string exec, exec_argument(exe.native()));
    std::vector<std::string> types;
    std::string mime;
    for (const auto& scheme : schemes) {
        types.push_back("x-scheme-handler/" + ascii_lowered(scheme));
        mime += types.back() + ";";
    }
    const std::string entry = identifier + ".url-handler.desktop";
    // Hidden from menus: it only receives links; the menu entry is the installed launcher's.
    std::string text = "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec +
                       " %u\nMimeType=" + mime + "\nNoDisplay=true\nTerminal=false\n";
    LT_TRY(write_if_changed(data / "applications" / entry, text));
    const auto list = config / "mimeapps.list";
    // Often a link into a folder of dotfiles. One that can't be read is the user's to mend:
    // writing ours in its place would drop every other default it holds.
    auto old = read_small_file(list, max_desktop_file_size, Links::follow);
    if (!old && old.error().code != "not_found")
        return fail("io", old.error().message);
    LT_TRY(write_if_changed(list, with_defaults(old ? *old : std::string(), types, entry)));
    return {};
}

Result<void> DeepLink::setup(AppHandle& app, const std::vector<std::string>& args) {
    if (auto link = link_from_args(args, schemes_)) {
        std::scoped_lock lock(mutex_);
        current_ = std::vector<std::string>{*link};
    }
    // Links from a browser reach the program that is running now, wherever it was started.
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    Result<void> registered =
        ec ? Result<void>(fail(io_error(ec)))
           : register_url_schemes(app.identifier(), app.product_name(), exe, schemes_);
    if (!registered)
        LT_LOG_WARN(log_target, "couldn't register the link schemes: {}",
                    registered.error().message);
    return {};
}

std::optional<std::vector<std::string>> DeepLink::get_current() const {
    std::scoped_lock lock(mutex_);
    return current_;
}

void DeepLink::handle_cli_arguments(AppHandle& app, const std::vector<std::string>& args) {
    auto link = link_from_args(args, schemes_);
    if (!link)
        return;
    {
        std::scoped_lock lock(mutex_);
        current_ = std::vector<std::string>{*link};
    }
    app.emit("deep-link://new-url", "[" + json_string(*link) + "]");
}

bool DeepLink::handle(AppHandle&, Invoke& call) {
    if (call.command != "plugin:deep-link|get_current")
        return false;
    auto links = get_current();
    if (!links) {
        call.resolve("null");
        return true;
    }
    std::string out = "[";
    for (std::size_t i = 0; i < links->size(); ++i)
        out += (i ? "," : "") + json_string((*links)[i]);
    call.resolve(out + "]");
    return true;
}

}  // namespace lt::desktop
