#pragma once

// The library's stored records: installed.json (what the launcher installed), prefs.json (the
// user's choices per product) and settings.json (the launcher's own settings). The three files
// are written in pretty form; the snapshot for the front-end embeds the records compact.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/model/enums.h"
#include "core/json/json.h"
#include "core/result.h"
#include "core/uuid.h"

namespace lt::model {

struct InstalledProduct {
    std::string slug;
    std::string name;
    Kind kind = Kind::app;
    Channel channel = Channel::stable;
    Uuid build_id;
    std::string version;
    std::uint64_t size = 0;                  // bytes of the installed files
    std::optional<std::string> launch_path;  // a build path, as the install answer gave it
    std::vector<std::string> launch_args;
    std::vector<std::filesystem::path> locations;  // top-level items on disk, in build-path order
    std::vector<InstallTarget> targets;            // each once, in the fixed target order
    std::uint64_t installed_at = 0;                // Unix seconds of the first install
    bool operator==(const InstalledProduct&) const = default;
};

/// The user's choices for one product; an unset field means no choice was made.
struct Prefs {
    std::optional<Channel> channel;
    std::optional<std::vector<InstallTarget>> targets;
    std::optional<bool> desktop_shortcut;
    bool operator==(const Prefs&) const = default;
};

struct Settings {
    std::optional<bool> auto_update;  // unset counts as off
    bool operator==(const Settings&) const = default;
};

/// The stores as the library holds them: by slug, in ascending byte order.
using InstalledStore = std::map<std::string, InstalledProduct>;
using PrefsStore = std::map<std::string, Prefs>;

/// Read installed.json and prefs.json whole: one object of slug keys (a slug met twice keeps
/// the later record); any error refuses the whole text.
[[nodiscard]] Result<InstalledStore> parse_installed(std::string_view text);
[[nodiscard]] Result<PrefsStore> parse_prefs(std::string_view text);
/// Reads settings.json whole (object, or an array of at most one element).
[[nodiscard]] Result<Settings> parse_settings(std::string_view text);

/// The texts of the three files: pretty, two-space indent, no final line feed. The installed
/// store fails with "path contains invalid UTF-8 characters" for a location that is not
/// Unicode; the caller then keeps the old file.
[[nodiscard]] Result<std::string> installed_text(const InstalledStore& store);
[[nodiscard]] std::string prefs_text(const PrefsStore& store);
[[nodiscard]] std::string settings_text(const Settings& settings);

}  // namespace lt::model

namespace lt::json {

template <>
struct Record<model::InstalledProduct> {
    using T = model::InstalledProduct;
    static constexpr std::string_view name = "InstalledProduct";
    static constexpr auto fields = std::tuple{required("slug", &T::slug),
                                              required("name", &T::name),
                                              required("kind", &T::kind),
                                              required("channel", &T::channel),
                                              required("build_id", &T::build_id),
                                              required("version", &T::version),
                                              required("size", &T::size),
                                              null_when_absent("launch_path", &T::launch_path),
                                              required("launch_args", &T::launch_args),
                                              required("locations", &T::locations),
                                              defaulted("targets", &T::targets),
                                              required("installed_at", &T::installed_at)};
};

// Every field may be left off the end of the array form.
template <>
struct Record<model::Prefs> {
    using T = model::Prefs;
    static constexpr std::string_view name = "Prefs";
    static constexpr auto fields = std::tuple{
        null_when_absent("channel", &T::channel).with_array_default(),
        null_when_absent("targets", &T::targets).with_array_default(),
        omitted_when_absent("desktop_shortcut", &T::desktop_shortcut).with_array_default()};
};

template <>
struct Record<model::Settings> {
    using T = model::Settings;
    static constexpr std::string_view name = "Settings";
    static constexpr auto fields =
        std::tuple{null_when_absent("auto_update", &T::auto_update).with_array_default()};
};

}  // namespace lt::json
