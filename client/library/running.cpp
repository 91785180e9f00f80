#include "client/library/running.h"

#include <array>
#include <system_error>

#include "core/text.h"

namespace lt::library {

namespace fs = std::filesystem;

namespace {

struct DawEntry {
    std::string_view display;
    std::array<std::string_view, 3> exact;  // unused slots stay empty
    std::array<std::string_view, 3> prefixes;
};

// Order matters only for a process that matches two entries; none does today.
constexpr std::array<DawEntry, 9> daws{{
    {"Ableton Live", {"live"}, {"ableton live"}},
    {"Logic Pro", {}, {"logic pro"}},
    {"FL Studio", {"fl", "fl64", "osxfl"}, {"fl studio"}},
    {"Bitwig Studio", {}, {"bitwig studio", "bitwigaudioengine", "bitwigpluginhost"}},
    {"Reaper", {"reaper", "reaper64"}, {}},
    {"Cubase", {}, {"cubase"}},
    {"Studio One", {}, {"studio one"}},
    {"Pro Tools", {"protools"}, {"pro tools"}},
    {"OBS Studio", {"obs", "obs64"}, {}},
}};

bool matches(const DawEntry& daw, std::string_view name) {
    for (std::string_view exact : daw.exact)
        if (!exact.empty() && name == exact)
            return true;
    for (std::string_view prefix : daw.prefixes)
        if (!prefix.empty() && name.starts_with(prefix))
            return true;
    return false;
}

/// `path` with its links resolved as far as it exists, then cleaned of "." and repeated
/// separators, so that it compares with what the kernel reports for a running program.
fs::path comparable(const fs::path& path) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(path, ec);
    return (ec ? path : resolved).lexically_normal();
}

}  // namespace

std::string normalize_process_name(std::string_view name) {
    std::string out = to_lower(lossy_utf8_per_byte(name));
    if (out.ends_with(".exe"))
        out.resize(out.size() - 4);
    return out;
}

std::optional<std::string> running_daw(const platform::ProcessList& processes) {
    for (const platform::ProcessEntry& process : processes) {
        std::vector<std::string> names;
        names.reserve(process.names.size());
        for (const std::string& name : process.names) names.push_back(normalize_process_name(name));
        for (const DawEntry& daw : daws)
            for (const std::string& name : names)
                if (matches(daw, name))
                    return std::string(daw.display);
    }
    return std::nullopt;
}

bool is_path_running(const fs::path& path, const platform::ProcessList& processes) {
    const fs::path wanted = comparable(path);
    auto same = [&](const std::optional<fs::path>& seen) {
        return seen && (*seen == path || seen->lexically_normal() == wanted);
    };
    // A script runs as its interpreter; its own path is the interpreter's operand.
    for (const platform::ProcessEntry& process : processes)
        if (same(process.exe) || same(process.operand))
            return true;
    return false;
}

}  // namespace lt::library
