#include "helper/plan.h"

namespace lt::helper {

std::string_view target_name(InstallTarget target) {
    switch (target) {
        case InstallTarget::applications:
            return "Applications";
        case InstallTarget::vst3:
            return "VST3";
        case InstallTarget::components:
            return "Components";
        case InstallTarget::clap:
            return "CLAP";
        case InstallTarget::support:
            return "Support";
        case InstallTarget::obs:
            return "OBS";
    }
    return "?";
}

std::string_view scope_word(InstallScope scope) {
    return scope == InstallScope::machine ? "machine" : "user";
}

std::string_view location_word(LinkLocation location) {
    return location == LinkLocation::start_menu ? "StartMenu" : "Desktop";
}

}  // namespace lt::helper
