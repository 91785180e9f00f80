/*
 * Sets a variable only when absent and records it, so take_back unsets exactly the variables this
 * object added.
 */
#include "desktop/start_environment.h"

#include <stdlib.h>

namespace lt::desktop {

void StartEnvironment::set(const char* name, const char* value) {
    if (::getenv(name) != nullptr)
        return;
    if (::setenv(name, value, 0) == 0)
        added_.emplace_back(name);
}

void StartEnvironment::take_back() {
    for (const std::string& name : added_) ::unsetenv(name.c_str());
    added_.clear();
}

}  // namespace lt::desktop
