#pragma once

// The JSON spellings of the plan's enumerations, for every reader and writer of plans (and of
// records that name an install target the same way).

#include "core/json/json.h"
#include "helper/plan.h"

namespace lt::json {

template <>
struct Enum<lt::helper::InstallTarget> {
    static constexpr EnumEntry<lt::helper::InstallTarget> entries[] = {
        {lt::helper::InstallTarget::applications, "Applications"},
        {lt::helper::InstallTarget::vst3, "VST3"},
        {lt::helper::InstallTarget::components, "Components"},
        {lt::helper::InstallTarget::clap, "CLAP"},
        {lt::helper::InstallTarget::support, "Support"},
        {lt::helper::InstallTarget::obs, "OBS"}};
};

template <>
struct Enum<lt::helper::InstallScope> {
    static constexpr EnumEntry<lt::helper::InstallScope> entries[] = {
        {lt::helper::InstallScope::machine, "machine"}, {lt::helper::InstallScope::user, "user"}};
};

template <>
struct Enum<lt::helper::LinkLocation> {
    static constexpr EnumEntry<lt::helper::LinkLocation> entries[] = {
        {lt::helper::LinkLocation::start_menu, "start_menu"},
        {lt::helper::LinkLocation::desktop, "desktop"}};
};

template <>
struct Enum<lt::helper::MigrateAction> {
    static constexpr EnumEntry<lt::helper::MigrateAction> entries[] = {
        {lt::helper::MigrateAction::disable_legacy_tandrel_vst3, "disable_legacy_tandrel_vst3"}};
};

}  // namespace lt::json
