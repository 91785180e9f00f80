#pragma once

// The data model's enumerations and their JSON spellings. Each table is used both ways: the
// spelling written, and the only text read for the value. The order of the entries is the
// order of the "expected one of" lists in error messages.

#include "core/json/json.h"
#include "helper/plan_json.h"

namespace lt::model {

// The install targets are the plan's: records and plans name them with one type.
using helper::InstallTarget;
enum class Channel { stable, beta, internal };
enum class Platform { windows, macos, linux };
enum class Kind { app, plugin };
enum class Arch { arm64, x86_64 };
// A step after installation. Texts the launcher does not know read as `other`, never an error.
enum class PostInstall { disable_legacy_tandrel_vst3, other };
enum class ShellContext { all, current };
enum class AppDirBase { program_files, local_app_data_programs };
enum class ShortcutLocation { start_menu, desktop };
enum class RegistryHive { hklm, hkcu };
// `waiting`: for another account's install on this computer, before the job goes on where it was.
enum class JobPhase { queued, preparing, downloading, installing, verifying, waiting };

}  // namespace lt::model

namespace lt::json {

template <>
struct Enum<model::Channel> {
    using E = model::Channel;
    static constexpr EnumEntry<E> entries[] = {
        {E::stable, "stable"}, {E::beta, "beta"}, {E::internal, "internal"}};
};

template <>
struct Enum<model::Platform> {
    using E = model::Platform;
    static constexpr EnumEntry<E> entries[] = {
        {E::windows, "windows"}, {E::macos, "macos"}, {E::linux, "linux"}};
};

template <>
struct Enum<model::Kind> {
    using E = model::Kind;
    static constexpr EnumEntry<E> entries[] = {{E::app, "app"}, {E::plugin, "plugin"}};
};

template <>
struct Enum<model::Arch> {
    using E = model::Arch;
    static constexpr EnumEntry<E> entries[] = {{E::arm64, "arm64"}, {E::x86_64, "x86_64"}};
};

template <>
struct Enum<model::PostInstall> {
    using E = model::PostInstall;
    static constexpr EnumEntry<E> entries[] = {
        {E::disable_legacy_tandrel_vst3, "disable_legacy_tandrel_vst3"}};
    static constexpr E fallback = E::other;
};

template <>
struct Enum<model::ShellContext> {
    using E = model::ShellContext;
    static constexpr EnumEntry<E> entries[] = {{E::all, "all"}, {E::current, "current"}};
};

template <>
struct Enum<model::AppDirBase> {
    using E = model::AppDirBase;
    static constexpr EnumEntry<E> entries[] = {
        {E::program_files, "ProgramFiles"}, {E::local_app_data_programs, "LocalAppDataPrograms"}};
};

template <>
struct Enum<model::ShortcutLocation> {
    using E = model::ShortcutLocation;
    static constexpr EnumEntry<E> entries[] = {{E::start_menu, "StartMenu"},
                                               {E::desktop, "Desktop"}};
};

template <>
struct Enum<model::RegistryHive> {
    using E = model::RegistryHive;
    static constexpr EnumEntry<E> entries[] = {{E::hklm, "HKLM"}, {E::hkcu, "HKCU"}};
};

template <>
struct Enum<model::JobPhase> {
    using E = model::JobPhase;
    static constexpr EnumEntry<E> entries[] = {
        {E::queued, "queued"},         {E::preparing, "preparing"}, {E::downloading, "downloading"},
        {E::installing, "installing"}, {E::verifying, "verifying"}, {E::waiting, "waiting"}};
};

}  // namespace lt::json
