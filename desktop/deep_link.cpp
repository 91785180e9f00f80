#include "desktop/plugins.h"

namespace lt::desktop {

namespace {

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::optional<std::string> link_from_args(const std::vector<std::string>& args,
                                          const std::vector<std::string>& schemes) {
    if (args.size() != 2)
        return std::nullopt;
    const std::string& url = args[1];
    auto colon = url.find(':');
    if (colon == std::string::npos || colon == 0)
        return std::nullopt;
    std::string scheme;
    for (std::size_t i = 0; i < colon; ++i) {
        char c = lower(url[i]);
        bool ok = (c >= 'a' && c <= 'z') ||
                  (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!ok)
            return std::nullopt;
        scheme.push_back(c);
    }
    for (const auto& s : schemes) {
        std::string wanted;
        for (char c : s) wanted.push_back(lower(c));
        if (wanted == scheme)
            return scheme + url.substr(colon);
    }
    return std::nullopt;
}

DeepLink::DeepLink(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {}

Result<void> DeepLink::setup(AppHandle&, const std::vector<std::string>& args) {
    if (auto link = link_from_args(args, schemes_)) {
        std::scoped_lock lock(mutex_);
        current_ = std::vector<std::string>{*link};
    }
    return {};
}

std::optional<std::vector<std::string>> DeepLink::get_current() const {
    std::scoped_lock lock(mutex_);
    return current_;
}

void DeepLink::handle_cli_arguments(AppHandle& app, const std::vector<std::string>& args) {
    auto link = link_from_args(args, schemes_);
    if (!link)
        return;
    {
        std::scoped_lock lock(mutex_);
        current_ = std::vector<std::string>{*link};
    }
    app.emit("deep-link://new-url", "[" + json_string(*link) + "]");
}

bool DeepLink::handle(AppHandle&, Invoke& call) {
    if (call.command != "plugin:deep-link|get_current")
        return false;
    auto links = get_current();
    if (!links) {
        call.resolve("null");
        return true;
    }
    std::string out = "[";
    for (std::size_t i = 0; i < links->size(); ++i)
        out += (i ? "," : "") + json_string((*links)[i]);
    call.resolve(out + "]");
    return true;
}

}  // namespace lt::desktop
