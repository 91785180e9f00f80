#pragma once

// Interim stand-ins for the two enumerations that command arguments carry, until client/model
// lands; switch the include to client/model then.

#include "core/json/json.h"

namespace lt::model {

enum class Channel { stable, beta, internal };
enum class InstallTarget { applications, vst3, components, clap, support, obs };

}  // namespace lt::model

template <>
struct lt::json::Enum<lt::model::Channel> {
    static constexpr EnumEntry<lt::model::Channel> entries[] = {
        {lt::model::Channel::stable, "stable"},
        {lt::model::Channel::beta, "beta"},
        {lt::model::Channel::internal, "internal"}};
};

template <>
struct lt::json::Enum<lt::model::InstallTarget> {
    using T = lt::model::InstallTarget;
    static constexpr EnumEntry<T> entries[] = {
        {T::applications, "Applications"}, {T::vst3, "VST3"},       {T::components, "Components"},
        {T::clap, "CLAP"},                 {T::support, "Support"}, {T::obs, "OBS"}};
};
