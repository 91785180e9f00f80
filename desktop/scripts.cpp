// The scripts the framework adds at the start of every page (top frame only). They are
// injected as user scripts, so the page's content-security policy does not apply to them. Their
// sources are the .js files in desktop/scripts, embedded at build time.

#include "desktop/page_scripts.h"
#include "desktop/plugins.h"

namespace lt::desktop {

std::string bridge_script() {
    return std::string(page_scripts::bridge_js);
}

std::string drag_script() {
    return std::string(page_scripts::drag_js);
}

std::string Opener::init_script() const {
    return std::string(page_scripts::opener_js);
}

}  // namespace lt::desktop
