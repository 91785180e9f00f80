#include "helper/shell_state.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <variant>

#include "core/fs.h"
#include "core/json/json.h"
#include "helper/os_error.h"
#include "helper/shell.h"
#include "helper/shell_internal.h"

namespace lt::helper {

namespace {

namespace fs = std::filesystem;
using namespace shell_internal;

// An entry: a few hundred bytes.
constexpr std::uint64_t max_shell_record_size = 1u << 20;

std::string_view hive_name(InstallScope scope) {
    return scope == InstallScope::machine ? "HKLM" : "HKCU";
}

// The file an entry is written to, as each backend names it.
std::optional<fs::path> entry_file(const ApplyContext& context, InstallScope scope,
                                   std::string_view key) {
    const ShellTarget& shell = context.shell;
    switch (shell.kind) {
        case ShellTarget::Kind::native: {
            const fs::path& base = scope == InstallScope::machine ? shell.machine_registry_base
                                                                  : shell.user_registry_base;
            return uninstall_entry_file(base / "loomtide" / "registry" / hive_name(scope), key);
        }
        case ShellTarget::Kind::file_backed:
            return shell.root / hive_name(scope) / (std::string(key) + ".json");
        case ShellTarget::Kind::unavailable:
            break;
    }
    return std::nullopt;
}

// The file a shortcut is written to, as each backend names it.
template <class LinkOp>
std::optional<fs::path> shortcut_file(const ApplyContext& context, const LinkOp& op) {
    auto folder = context.shortcut_folders.find({op.scope, op.location});
    auto components = folder_components(op.folder);
    if (folder == context.shortcut_folders.end() || !components ||
        context.shell.kind == ShellTarget::Kind::unavailable)
        return std::nullopt;
    fs::path file = folder->second;
    for (const std::string& component : *components) file /= component;
    bool native = context.shell.kind == ShellTarget::Kind::native;
    return file / (op.name + (native ? ".desktop" : ".lnk"));
}

// Nothing a removal would take away: no name, or a folder or a link the removal leaves.
bool nothing_to_remove(const fs::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR;
    return S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode);
}

bool shortcut_in_effect(const op::Shortcut& op, const ApplyContext& context) {
    auto file = shortcut_file(context, op);
    auto target = resolve_entry_root(context, op.root, op.target);
    if (!file || !target)
        return false;
    if (!is_installed_target(*target))
        return true;  // skipped with a note, whatever is there
    struct stat st {};
    if (::lstat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    // What the layout makes, not merely a file of its name: one that starts another program (a
    // plan of another product written over it) is no shortcut of this product.
    auto text = read_small_file(*file, max_shell_record_size);
    if (!text)
        return false;
    if (context.shell.kind == ShellTarget::Kind::native)
        return *text == desktop_entry_text(*target, target->parent_path(), op.name);
    return *text == shortcut_record_json(op.name, shown(*target), shown(target->parent_path()));
}

bool entry_in_effect(const op::UninstallEntry& op, const ApplyContext& context) {
    auto file = entry_file(context, op.scope, op.key);
    auto values = uninstall_values(Op(op), context);
    if (!file || !values)
        return false;
    auto text = read_small_file(*file, max_shell_record_size);
    if (!text)
        return false;
    auto stored = json::Value::parse(*text);
    if (!stored || stored->type() != json::Value::Type::object)
        return false;
    for (const RegistryValue& value : *values) {
        // Paths are not compared: the writer (the helper, root's) may see the folders by other
        // names than this process does (a link, a mount), and names the launcher it found
        // beside itself.
        if (value.name == "UninstallString" || value.name == "DisplayIcon" ||
            value.name == "InstallLocation")
            continue;
        const json::Value* found = stored->find(value.name);
        if (!found)
            return false;
        bool same = std::visit(
            [&](const auto& data) {
                using T = std::decay_t<decltype(data)>;
                if constexpr (std::is_same_v<T, std::string>) {
                    return found->type() == json::Value::Type::string && found->as_string() == data;
                } else {
                    auto written = json::to_json(*found);
                    return found->type() == json::Value::Type::number && written &&
                           *written == std::to_string(data);
                }
            },
            value.data);
        if (!same)
            return false;
    }
    return true;
}

}  // namespace

std::optional<fs::path> shell_op_file(const Op& op, const ApplyContext& context) {
    if (const auto* make = std::get_if<op::Shortcut>(&op))
        return shortcut_file(context, *make);
    if (const auto* drop = std::get_if<op::RemoveShortcut>(&op))
        return shortcut_file(context, *drop);
    if (const auto* entry = std::get_if<op::UninstallEntry>(&op))
        return entry_file(context, entry->scope, entry->key);
    if (const auto* gone = std::get_if<op::RemoveUninstallEntry>(&op))
        return entry_file(context, gone->scope, gone->key);
    return std::nullopt;
}

bool shell_op_in_effect(const Op& op, const ApplyContext& context) {
    if (const auto* make = std::get_if<op::Shortcut>(&op))
        return shortcut_in_effect(*make, context);
    if (const auto* drop = std::get_if<op::RemoveShortcut>(&op)) {
        auto file = shortcut_file(context, *drop);
        return file && nothing_to_remove(*file);
    }
    if (const auto* entry = std::get_if<op::UninstallEntry>(&op))
        return entry_in_effect(*entry, context);
    if (const auto* gone = std::get_if<op::RemoveUninstallEntry>(&op)) {
        auto file = entry_file(context, gone->scope, gone->key);
        return file && nothing_to_remove(*file);
    }
    return false;
}

}  // namespace lt::helper
