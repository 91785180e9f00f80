/*
 * Converts between install targets and their names, finds which targets a list of build paths
 * touches, and matches preserve patterns against paths. Every name comes from target_name, and
 * every ordered listing follows all_targets, so parse_target, target_of_path and targets_in_paths
 * agree on which first components count. glob_matches splits both strings at '/' and runs one
 * greedy loop over components, with "**" as the wildcard; component_matches runs the same loop
 * inside each component, with '*'. The rest are small checks on processor lists, the application
 * folder path and relative-path safety.
 */
#include "client/engine/targets.h"

#include <algorithm>
#include <cstddef>

#include "core/relative_path.h"
#include "core/text.h"

namespace lt::engine {

namespace {

// Every '/' ends a component, so empty pieces are kept: "a//b" gives "a", "", "b"; "" gives one
// empty component; "a/" gives "a" and "". The views point into `text`, which must outlive the
// result.
std::vector<std::string_view> split_components(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = text.find('/', start);
        if (slash == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, slash - start));
        start = slash + 1;
    }
}

// One component against one pattern component. Greedy matching with a single backtrack point
// (the latest '*'): a later '*' can absorb whatever an earlier one would have, so no earlier
// choice needs revisiting and the cost stays at most |pattern| * |text| steps.
bool component_matches(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0;
    std::size_t star = std::string_view::npos, star_text = 0;
    // Example, pattern "*a" against "ba": '*' sets star=0, star_text=0, p=1. Then 'a' fails
    // against 'b', so the loop backtracks to p=1, t=1. Then 'a' matches 'a', and p reaches the
    // pattern's end, so the result is true.
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            star_text = t;
        } else if (p < pattern.size() &&
                   (pattern[p] == '?' || ascii_lower(pattern[p]) == ascii_lower(text[t]))) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // The loop retries just after the latest '*', letting that '*' absorb one more text
            // byte than last time.
            p = star + 1;
            t = ++star_text;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// The separator goes only between names, so an empty span gives "".
std::string joined_names(std::span<const InstallTarget> targets, std::string_view separator) {
    std::string out;
    for (InstallTarget target : targets) {
        if (!out.empty())
            out += separator;
        out += target_name(target);
    }
    return out;
}

}  // namespace

std::optional<InstallTarget> parse_target(std::string_view name) {
    // The comparison is exact and byte for byte, with no case folding, over the six targets.
    for (InstallTarget target : all_targets) {
        if (target_name(target) == name)
            return target;
    }
    return std::nullopt;
}

std::string target_names(std::span<const InstallTarget> targets) {
    return joined_names(targets, ", ");
}

// The loop walks all_targets rather than the set, so the output follows the fixed listing order
// whatever the enum values' order is.
std::string join_target_names(const std::set<InstallTarget>& targets) {
    std::vector<InstallTarget> ordered;
    for (InstallTarget target : all_targets)
        if (targets.count(target))
            ordered.push_back(target);
    return target_names(ordered);
}

std::optional<InstallTarget> target_of_path(std::string_view path) {
    // With no '/', find gives npos and substr keeps the whole text, so "VST3" alone names a
    // target. A leading '/' gives an empty first component, which matches no name.
    return parse_target(path.substr(0, path.find('/')));
}

std::vector<InstallTarget> targets_in_paths(std::span<const model::FileEntry> files) {
    // Indexing by the cast value requires each target's value to be below std::size(all_targets).
    bool seen[std::size(all_targets)] = {};
    for (const auto& file : files) {
        if (auto target = target_of_path(file.path))
            seen[static_cast<std::size_t>(*target)] = true;
    }
    std::vector<InstallTarget> result;
    // This second pass yields each seen target once, in the fixed order, however the files are
    // ordered or repeated.
    for (InstallTarget target : all_targets) {
        if (seen[static_cast<std::size_t>(target)])
            result.push_back(target);
    }
    return result;
}

std::string targets_query() {
    return joined_names(all_targets, ",");
}

// The same single-backtrack scheme as within a component, one level up: "**" plays the part of
// '*' and every other pattern component matches exactly one path component.
bool glob_matches(std::string_view pattern, std::string_view path) {
    const auto pats = split_components(pattern);
    const auto parts = split_components(path);
    std::size_t p = 0, t = 0;
    std::size_t star = std::string_view::npos, star_part = 0;
    while (t < parts.size()) {
        // Only a component that is exactly "**" spans components; "a**" is matched inside
        // component_matches as two '*'.
        if (p < pats.size() && pats[p] == "**") {
            star = p++;
            star_part = t;
        } else if (p < pats.size() && component_matches(pats[p], parts[t])) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // The latest "**" takes one more whole path component and the pattern resumes after
            // it.
            p = star + 1;
            t = ++star_part;
        } else {
            return false;
        }
    }
    while (p < pats.size() && pats[p] == "**") ++p;
    return p == pats.size();
}

bool arch_supported(Arch arch, std::span<const Arch> archs) {
    // An empty list places no restriction on the processor.
    return archs.empty() || std::find(archs.begin(), archs.end(), arch) != archs.end();
}

std::string incompatible_reason(std::span<const Arch> archs, Platform platform) {
    const bool mac = platform == Platform::macos;
    // Only a list of exactly one processor gets a specific message; duplicates or two entries fall
    // through to the generic text.
    if (archs.size() == 1 && archs[0] == Arch::x86_64)
        return mac ? "Requires an Intel Mac" : "Requires an x64 processor";
    if (archs.size() == 1 && archs[0] == Arch::arm64)
        return mac ? "Requires Apple silicon" : "Requires an ARM64 processor";
    return "Not available for this computer's processor";
}

std::optional<std::string> app_dir_path(const model::WindowsInstall& layout) {
    if (!layout.app_dir)
        return std::nullopt;
    // The folder is appended unchanged, with no check of its own.
    return "Applications/" + layout.app_dir->folder;
}

bool is_safe_relative_path(std::string_view path) {
    return !relative_path_fault(path);
}

}  // namespace lt::engine
