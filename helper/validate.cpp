/*
 * Checks a plan before the helper acts on it. `load_plan` reads the file without following links,
 * and `plan_from_bytes` compares its BLAKE3 digest with the expected hash before parsing it.
 * `validate_plan` caps the number of operations and then runs `validate_operations`, where one
 * `Validator` visits every operation in plan order and gathers case-insensitive keys of placed and
 * removed paths. Those keys are then compared across operations, and a plan's install section is
 * checked against the same operations. The name checks keep shortcut folders, shortcut names and
 * uninstall keys within what Windows accepts.
 */
#include "helper/validate.h"

#include <algorithm>
#include <random>
#include <span>
#include <unordered_set>

#include "core/ascii.h"
#include "core/fs.h"
#include "core/hash.h"
#include "core/hex.h"
#include "core/product_id.h"
#include "core/relative_path.h"
#include "core/text.h"
#include "helper/os_error.h"
#include "helper/plan_format.h"

namespace lt::helper {
namespace {

namespace fs = std::filesystem;

// Keys of the placed and removed sets: the target and the lower-cased path. The hash is salted
// per process, so a crafted plan cannot make the sets degrade to quadratic time.
struct SaltedHash {
    // The salt is 16 bytes from `std::random_device`, made once on the first call in the process
    // and prepended to every key. Equal keys therefore hash alike within one run, but the buckets
    // can't be predicted across runs.
    std::size_t operator()(const std::string& key) const {
        static const std::string salt = [] {
            std::random_device source;
            std::string bytes(16, '\0');
            for (char& c : bytes) c = static_cast<char>(source());
            return bytes;
        }();
        return std::hash<std::string>()(salt + key);
    }
};
using PathSet = std::unordered_set<std::string, SaltedHash>;

// The first byte holds the target and the rest is the lower-cased path. Under one target,
// "App/A.dll" and "app/a.dll" give the same key, so the duplicate and overlap checks ignore letter
// case.
std::string set_key(InstallTarget root, std::string_view path) {
    std::string key(1, static_cast<char>(root));
    key += to_lower(path);
    return key;
}

// Staged files live in the launcher's folders, so a source is an absolute POSIX path. Drive
// letters and UNC names would resolve against the helper's working folder here.
bool is_absolute_source(std::string_view s) {
    return s.starts_with('/');
}

// Splits on both '/' and '\', so "/a\..\b" is caught as well as "/a/../b". For "/x/..", the parts
// are "", "x" and "..", and it returns true at the third. An empty string gives one empty part and
// false.
bool has_parent_component(std::string_view s) {
    std::size_t start = 0;
    while (start <= s.size()) {
        std::size_t end = s.find_first_of("/\\", start);
        if (end == std::string_view::npos)
            end = s.size();
        if (s.substr(start, end - start) == "..")
            return true;
        start = end + 1;
    }
    return false;
}

// Checks, in order, that the source is no longer than `max_source_length`, has no control
// characters, starts with '/' and has no ".." part. The message quotes the source as given.
Result<void> check_source(std::string_view source) {
    if (source.size() > max_source_length || has_control(source) || !is_absolute_source(source) ||
        has_parent_component(source))
        return failure("bad staged source path: " + std::string(source));
    return {};
}

// The display name must keep some text once white space is trimmed, while the publisher and
// version may be empty. All three are refused over their byte limits (256, 256 and 64) or with
// control characters.
Result<void> check_entry_texts(const op::UninstallEntry& op) {
    bool good = op.display_name.size() <= 256 && !has_control(op.display_name) &&
                !trim_white(op.display_name).empty() && op.publisher.size() <= 256 &&
                !has_control(op.publisher) && op.display_version.size() <= 64 &&
                !has_control(op.display_version);
    if (!good)
        return failure("bad Apps & features text for " + op.key);
    return {};
}

// One per plan, used in plan order: `placed` takes every Place's key, and `removed` only takes the
// keys of removals that come after a placement of the same path.
struct Validator {
    PathSet placed;
    PathSet removed;

    Result<void> check(const op::Place& op) {
        LT_TRY(parse_relative_path(op.path));
        LT_TRY(check_source(op.source));
        if (!is_digest_text(op.hash))
            return failure("bad hash for " + op.path);
        if (op.size > max_placed_size)
            return failure(op.path + " is too large");
        // A second Place with the same target and a path differing only in case fails here, before
        // any later operation is checked.
        if (!placed.insert(set_key(op.root, op.path)).second)
            return failure(std::string(target_name(op.root)) + "/" + op.path + " is placed twice");
        return {};
    }
    // A removal that comes before the placement of the same path makes way for it (a name
    // whose letter case changed); only one after it would undo the placement.
    Result<void> check(const op::Remove& op) {
        LT_TRY(parse_relative_path(op.path));
        std::string key = set_key(op.root, op.path);
        if (placed.contains(key))
            removed.insert(std::move(key));
        return {};
    }
    Result<void> check(const op::RemoveEmptyDirs& op) {
        LT_TRY(parse_relative_path(op.path));
        return {};
    }
    // Migrate carries nothing that is checked here.
    Result<void> check(const op::Migrate&) { return {}; }
    Result<void> check(const op::Shortcut& op) {
        LT_TRY(check_shortcut_name(op.folder, op.name));
        LT_TRY(parse_relative_path(op.target));
        return {};
    }
    Result<void> check(const op::RemoveShortcut& op) {
        return check_shortcut_name(op.folder, op.name);
    }
    // An entry's key, product id and texts are checked first, then its location, then its icon
    // only when one is given.
    Result<void> check(const op::UninstallEntry& op) {
        if (!is_plain_uninstall_key(op.key))
            return failure("bad uninstall key " + op.key);
        if (!is_product_id(op.product))
            return failure("bad product id " + op.product);
        LT_TRY(check_entry_texts(op));
        LT_TRY(parse_relative_path(op.location));
        if (op.icon)
            LT_TRY(parse_relative_path(*op.icon));
        return {};
    }
    Result<void> check(const op::RemoveUninstallEntry& op) {
        if (!is_plain_uninstall_key(op.key))
            return failure("bad uninstall key " + op.key);
        return {};
    }
};

// The install a plan changes: a product id, a channel of the release server's, and kept files
// that are neither placed nor removed by the plan, each once.
Result<void> check_install(const PlanInstall& install, std::span<const Op> ops) {
    if (!is_product_id(install.product))
        return failure("bad product id " + install.product);
    // A missing channel passes; a given one must be exactly "stable", "beta" or "internal".
    if (install.channel && *install.channel != "stable" && *install.channel != "beta" &&
        *install.channel != "internal")
        return failure("bad channel " + *install.channel);
    if (install.kept.size() > max_plan_ops)
        return failure("too many kept files in one plan");
    // `changed` is filled only when there are kept files, from the keys of every Place and Remove,
    // whatever their order in the plan.
    PathSet changed, kept;
    if (!install.kept.empty())
        for (const Op& op : ops) {
            if (const auto* place = std::get_if<op::Place>(&op))
                changed.insert(set_key(place->root, place->path));
            else if (const auto* remove = std::get_if<op::Remove>(&op))
                changed.insert(set_key(remove->root, remove->path));
        }
    for (const KeptFile& file : install.kept) {
        LT_TRY(parse_relative_path(file.path));
        if (!is_digest_text(file.hash))
            return failure("bad hash for " + file.path);
        if (file.size > max_placed_size)
            return failure(file.path + " is too large");
        std::string key = set_key(file.root, file.path);
        const std::string shown = std::string(target_name(file.root)) + "/" + file.path;
        if (changed.contains(key))
            return failure(shown + " is both kept and changed");
        if (!kept.insert(std::move(key)).second)
            return failure(shown + " is kept twice");
    }
    return {};
}

// Compares upper-cased: CON, PRN, AUX and NUL match exactly, and COM or LPT match only with one
// digit from 1 to 9. "com3" matches, while "COM0" and "COM10" don't.
bool is_device_name(std::string_view stem) {
    std::string upper;
    for (char c : stem) upper += ascii_upper(c);
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL")
        return true;
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
           upper[3] >= '1' && upper[3] <= '9';
}

}  // namespace

// The lower layer's error codes become this helper's messages, with the path shown as UTF-8 byte
// by byte. Not found and open failures share one wording, and both not regular and too large read
// as not a plain file of a sensible size.
Result<std::string> read_small_file(const fs::path& path, std::uint64_t limit) {
    auto bytes = lt::read_small_file(path, limit, Links::refuse);
    if (bytes)
        return std::move(*bytes);
    const Error& error = bytes.error();
    std::string shown = lossy_utf8_per_byte(path.native());
    if (error.code == "not_found" || error.code == "open")
        return failure("can't open " + shown + ": " + error.message);
    if (error.code == "inspect")
        return failure("can't inspect " + shown + ": " + error.message);
    if (error.code == "not_regular" || error.code == "too_large")
        return failure(shown + " isn't a plain file of a sensible size");
    return failure(error.message);  // a read failure, in the generic file layer's form
}

Result<Plan> load_plan(const fs::path& path, std::string_view hash) {
    LT_ASSIGN_OR_RETURN(std::string bytes, read_small_file(path, max_plan_file_size));
    return plan_from_bytes(bytes, hash);
}

// The digest is checked on the raw bytes before parsing, so any change to the file fails without
// its contents being read as a plan.
Result<Plan> plan_from_bytes(std::string_view bytes, std::string_view hash) {
    if (blake3_hex(as_bytes(bytes)) != hash)
        return failure("the plan file changed after Loomtide wrote it");
    auto plan = parse_plan(bytes);
    if (!plan)
        return failure("invalid plan: " + plan.error().message);
    return std::move(*plan);
}

// The text is split only after `relative_path_fault` accepts it, and only on '/'. For "a/b/c" this
// gives "a", "b" and "c". The last part is taken by passing npos as the length.
Result<std::vector<std::string>> parse_relative_path(std::string_view text) {
    if (auto fault = relative_path_fault(text)) {
        std::string whole(text);
        switch (*fault) {
            case PathFault::length:
                return failure("bad path length: " + whole);
            case PathFault::not_plain:
                return failure("not a plain relative path: " + whole);
            case PathFault::component:
                return failure("bad path component in " + whole);
        }
    }
    std::vector<std::string> components;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find('/', start);
        std::string_view part =
            text.substr(start, end == std::string_view::npos ? end : end - start);
        components.emplace_back(part);
        if (end == std::string_view::npos)
            return components;
        start = end + 1;
    }
}

// Refuses empty or over-long names, "." and "..", a trailing space or dot, invalid UTF-8, control
// characters and the characters reserved on Windows. It then tests the part before the first dot
// as a device name.
bool is_plain_windows_name(std::string_view text) {
    if (text.empty() || text.size() > 255 || text == "." || text == "..")
        return false;
    if (text.back() == ' ' || text.back() == '.')
        return false;
    auto decoded = decode_utf8(text);
    if (!decoded)
        return false;
    for (char32_t c : *decoded) {
        if (is_control(c) ||
            std::u32string_view(U"\"*/:<>?\\|").find(c) != std::u32string_view::npos)
            return false;
    }
    // Only trailing white space is dropped before the device-name test ("NUL .txt" is NUL).
    std::string_view stem = text.substr(0, text.find('.'));
    // Only the end of `trimmed` counts. For "NUL .txt", the stem "NUL " is cut to "NUL" and
    // refused, while " NUL.txt" keeps its leading space and passes. For ".x", the stem is empty
    // and `end` is 0.
    std::string_view trimmed = trim_white(stem);
    std::size_t end = trimmed.empty()
                          ? 0
                          : static_cast<std::size_t>(trimmed.data() - stem.data()) + trimmed.size();
    return !is_device_name(stem.substr(0, end));
}

// 1 to 128 characters, each an ASCII letter, a digit, a space, '-', '.' or '_', and not ending in
// a space or dot.
bool is_plain_uninstall_key(std::string_view text) {
    if (text.empty() || text.size() > 128 || text.back() == ' ' || text.back() == '.')
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return is_ascii_alnum(c) || c == ' ' || c == '-' || c == '.' || c == '_';
    });
}

// Each component of the folder must pass as a plain Windows name. The shortcut name itself is also
// limited to 200 bytes.
Result<void> check_shortcut_name(const std::optional<std::string>& folder, std::string_view name) {
    if (folder) {
        LT_ASSIGN_OR_RETURN(auto components, parse_relative_path(*folder));
        for (const auto& component : components) {
            if (!is_plain_windows_name(component))
                return failure(*folder + " isn't a plain Windows path");
        }
    }
    if (!is_plain_windows_name(name) || name.size() > 200)
        return failure("bad shortcut name " + std::string(name));
    return {};
}

// The operation cap applies only to version 1. Any other version goes on to `validate_operations`,
// which refuses it.
Result<void> validate_plan(const Plan& plan) {
    if (plan.version == 1 && plan.ops.size() > max_plan_ops)
        return failure("too many operations in one plan");
    return validate_operations(plan);
}

Result<void> validate_operations(const Plan& plan) {
    if (plan.version != 1)
        return failure("unsupported plan version " + std::to_string(plan.version));
    Validator validator;
    for (const Op& op : plan.ops) {
        LT_TRY(std::visit([&](const auto& kind) { return validator.check(kind); }, op));
    }
    // These are the removals seen after a placement of the same key. The message turns the key's
    // first byte back into a target, and shows the path in lower case, as it is held in the key.
    for (const std::string& key : validator.removed) {
        if (validator.placed.contains(key)) {
            auto target = static_cast<InstallTarget>(key[0]);
            return failure(std::string(target_name(target)) + "/" + key.substr(1) +
                           " is both placed and removed");
        }
    }
    if (plan.install)
        LT_TRY(check_install(*plan.install, plan.ops));
    return {};
}

}  // namespace lt::helper
