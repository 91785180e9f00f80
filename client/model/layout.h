#pragma once

// Channel builds and the Windows layout of a product or build, and the layout last applied to
// an installed product (windows.json). Texts are taken as sent: paths, names and patterns are
// checked by the install engine and the helper, not here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/model/enums.h"
#include "core/json/json.h"
#include "core/result.h"
#include "core/time.h"
#include "core/uuid.h"

namespace lt::model {

struct WindowsAppDir {
    AppDirBase base = AppDirBase::program_files;
    std::string folder;  // '/'-separated, under the base
    bool operator==(const WindowsAppDir&) const = default;
};

struct WindowsShortcut {
    std::string name;    // the shortcut file is this name with ".lnk"
    std::string target;  // relative to the app folder
    ShortcutLocation location = ShortcutLocation::start_menu;
    std::optional<std::string> folder;  // Start-menu sub-folder
    bool default_on = false;
    bool operator==(const WindowsShortcut&) const = default;
};

struct WindowsUninstallEntry {
    RegistryHive hive = RegistryHive::hklm;
    std::string key;
    std::string display_name;
    std::string publisher;
    bool operator==(const WindowsUninstallEntry&) const = default;
};

struct WindowsInstall {
    std::optional<WindowsAppDir> app_dir;
    std::string instdir;  // "<target>/<folder inside the target>"
    std::optional<std::string> launch;
    ShellContext shell_context = ShellContext::all;
    std::vector<WindowsShortcut> shortcuts;
    std::optional<WindowsUninstallEntry> uninstall_entry;
    std::vector<std::string> preserve;
    bool operator==(const WindowsInstall&) const = default;
};

/// The head build of a catalogue product on one channel.
struct ChannelBuild {
    Channel channel = Channel::stable;
    Uuid build_id;
    std::string version;
    std::string notes;
    std::string whats_new;
    std::int64_t total_size = 0;
    Time published_at;
    std::vector<InstallTarget> targets;
    std::vector<Arch> archs;
    std::optional<WindowsInstall> windows;
    bool operator==(const ChannelBuild&) const = default;
};

/// The content of windows.json: the layout applied with the version, desktop choice and size.
struct Applied {
    WindowsInstall layout;
    std::string version;
    bool desktop = false;
    std::uint32_t size_kb = 0;
    bool operator==(const Applied&) const = default;
};

/// The text of windows.json (compact, no line break at the end).
void serialize_applied(std::string& out, const Applied& applied);

/// Reads windows.json whole: only white space may follow the value.
[[nodiscard]] Result<Applied> parse_applied(std::string_view text);

}  // namespace lt::model

namespace lt::json {

// Every field that is omitted when absent may also end the array form early.

template <>
struct Record<model::WindowsAppDir> {
    using T = model::WindowsAppDir;
    static constexpr std::string_view name = "WindowsAppDir";
    static constexpr auto fields =
        std::tuple{required("base", &T::base), required("folder", &T::folder)};
};

template <>
struct Record<model::WindowsShortcut> {
    using T = model::WindowsShortcut;
    static constexpr std::string_view name = "WindowsShortcut";
    static constexpr auto fields =
        std::tuple{required("name", &T::name), required("target", &T::target),
                   required("location", &T::location),
                   omitted_when_absent("folder", &T::folder).with_array_default(),
                   required("default_on", &T::default_on)};
};

template <>
struct Record<model::WindowsUninstallEntry> {
    using T = model::WindowsUninstallEntry;
    static constexpr std::string_view name = "WindowsUninstallEntry";
    static constexpr auto fields = std::tuple{required("hive", &T::hive), required("key", &T::key),
                                              required("display_name", &T::display_name),
                                              required("publisher", &T::publisher)};
};

template <>
struct Record<model::WindowsInstall> {
    using T = model::WindowsInstall;
    static constexpr std::string_view name = "WindowsInstall";
    static constexpr auto fields =
        std::tuple{omitted_when_absent("app_dir", &T::app_dir).with_array_default(),
                   required("instdir", &T::instdir),
                   omitted_when_absent("launch", &T::launch).with_array_default(),
                   required("shell_context", &T::shell_context),
                   defaulted("shortcuts", &T::shortcuts),
                   omitted_when_absent("uninstall_entry", &T::uninstall_entry).with_array_default(),
                   defaulted("preserve", &T::preserve)};
};

template <>
struct Record<model::ChannelBuild> {
    using T = model::ChannelBuild;
    static constexpr std::string_view name = "ChannelBuild";
    static constexpr auto fields =
        std::tuple{required("channel", &T::channel),
                   required("build_id", &T::build_id),
                   required("version", &T::version),
                   required("notes", &T::notes),
                   defaulted("whats_new", &T::whats_new),
                   required("total_size", &T::total_size),
                   required("published_at", &T::published_at),
                   defaulted("targets", &T::targets),
                   defaulted("archs", &T::archs),
                   omitted_when_absent("windows", &T::windows).with_array_default()};
};

template <>
struct Record<model::Applied> {
    using T = model::Applied;
    static constexpr std::string_view name = "Applied";
    static constexpr auto fields =
        std::tuple{required("layout", &T::layout), required("version", &T::version),
                   required("desktop", &T::desktop), required("size_kb", &T::size_kb)};
};

}  // namespace lt::json
