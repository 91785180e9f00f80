#include "client/app/first_screen.h"

#include <utility>

#include "client/api/session.h"

namespace lt::app {

std::string mark_sign_in_first(std::string page) {
    // The root element's start tag: `<html` followed by a space or the tag's end.
    for (std::size_t at = page.find("<html"); at != std::string::npos;
         at = page.find("<html", at + 1)) {
        const std::size_t after = at + 5;
        if (after < page.size() && (page[after] == ' ' || page[after] == '>' ||
                                    page[after] == '\n' || page[after] == '\t')) {
            page.insert(after, first_screen_attribute);
            break;
        }
    }
    return page;
}

void FirstScreen::start(platform::CredentialStore& store) {
    std::promise<bool> found;
    signed_out_ = found.get_future();
    reader_ = std::jthread([&store, found = std::move(found)]() mutable {
        // A store that can't be read leaves the page unmarked: the page asks again and says why.
        auto stored = api::load_credentials(store);
        found.set_value(stored.has_value() && !stored->has_value());
    });
}

std::string FirstScreen::page(std::string html, std::chrono::milliseconds wait) {
    if (served_ || !signed_out_)
        return html;
    served_ = true;
    if (signed_out_->wait_for(wait) != std::future_status::ready || !signed_out_->get())
        return html;
    return mark_sign_in_first(std::move(html));
}

}  // namespace lt::app
