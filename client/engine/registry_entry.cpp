/*
 * Reads chosen text values of an installed product's Apps & features entry, stored as a JSON
 * object in a file, and derives the trimmed DisplayVersion from them. The file is found under the
 * install-root override when one is set, otherwise in the machine or user registry folder of the
 * known folders, picked by hive. installed_display_version is a thin caller of
 * read_uninstall_values.
 */
#include "client/engine/registry_entry.h"

#include <cstdint>
#include <filesystem>

#include "core/json/value.h"
#include "core/text.h"
#include "helper/shell.h"
#include "helper/validate.h"
#include "platform/system_folders.h"

namespace lt::engine {

namespace fs = std::filesystem;

namespace {

// One Apps & features entry: a dozen short values.
constexpr std::uint64_t max_entry_size = 1ull << 20;

}  // namespace

std::optional<RegistryValues> read_uninstall_values(const InstallLocations& locations,
                                                    model::RegistryHive hive, std::string_view key,
                                                    std::span<const std::string> names) {
    // A key that helper::is_plain_uninstall_key refuses never becomes part of a path.
    if (!helper::is_plain_uninstall_key(key))
        return std::nullopt;
    bool machine = hive == model::RegistryHive::hklm;
    fs::path file;
    // The install root wins over the known folders; with neither set, no entry can be located.
    if (locations.install_root) {
        file = *locations.install_root / "Registry" / (machine ? "HKLM" : "HKCU") /
               (std::string(key) + ".json");
    } else if (locations.known_folders) {
        const auto& folders = *locations.known_folders;
        file = helper::uninstall_entry_file(machine ? platform::machine_registry_folder(folders)
                                                    : platform::user_registry_folder(folders),
                                            key);
    } else {
        return std::nullopt;
    }
    // Anyone with the entry folder's rights could put a FIFO or a huge file at its name.
    auto text = helper::read_small_file(file, max_entry_size);
    if (!text)
        return std::nullopt;
    auto value = json::Value::parse(*text);
    if (!value || value->type() != json::Value::Type::object)
        return std::nullopt;
    RegistryValues values;
    // Every requested name yields one pair, in the given order, so the result is as long as
    // `names`; a missing or non-string value becomes an empty optional rather than being dropped.
    for (const std::string& name : names) {
        std::optional<std::string> data;
        if (const json::Value* found = value->find(name);
            found && found->type() == json::Value::Type::string)
            data = std::string(found->as_string());
        values.emplace_back(name, std::move(data));
    }
    return values;
}

std::optional<std::string> installed_display_version(const InstallLocations& locations,
                                                     const model::WindowsInstall& layout) {
    if (!layout.uninstall_entry)
        return std::nullopt;
    const std::string names[] = {"DisplayVersion"};
    auto values = read_uninstall_values(locations, layout.uninstall_entry->hive,
                                        layout.uninstall_entry->key, names);
    if (!values)
        return std::nullopt;
    // Only one name is asked for, so this runs at most once: a missing value falls through to
    // none, and one that trims to nothing, such as "  ", also gives none instead of an empty
    // string.
    for (const auto& [name, data] : *values) {
        if (!data)
            continue;
        std::string_view trimmed = trim_white(*data);
        if (trimmed.empty())
            return std::nullopt;
        return std::string(trimmed);
    }
    return std::nullopt;
}

}  // namespace lt::engine
