#include "desktop/app.h"

namespace lt::desktop {

// A plug-in needs neither setup nor commands of its own.

Result<void> Plugin::setup(AppHandle&, const std::vector<std::string>&) {
    return {};
}

void Plugin::before_exit(AppHandle&) {}

bool Plugin::handle(AppHandle&, Invoke&) {
    return false;
}

}  // namespace lt::desktop
