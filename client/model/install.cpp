#include "client/model/install.h"

#include <functional>
#include <utility>

namespace lt::model {

namespace {

// True when `s` points into `body` (a string without escapes), false when it points into the
// reader's scratch buffer.
bool points_into(std::string_view s, std::string_view body) {
    std::less_equal<const char*> le;
    return le(body.data(), s.data()) && le(s.data() + s.size(), body.data() + body.size());
}

// Reads the members of the answer object; the opening brace has been eaten.
bool read_members(json::Reader& r, Install& out) {
    json::Value::Object held;
    std::optional<WindowsInstall> windows;
    bool have_windows = false;
    bool first = true;
    for (;;) {
        std::string_view key;
        int more = r.next_key(first, key);
        if (more < 0)
            return false;
        if (more == 0)
            break;
        if (key == "windows") {
            if (have_windows)
                return r.fail(json::detail::duplicate_field("windows"));
            have_windows = true;
            if (!r.object_colon() || !deserialize_opt_windows_install(r, windows))
                return false;
            continue;
        }
        json::Text name = points_into(key, r.text()) ? json::Text::borrow(key)
                                                     : json::Text::own(std::string(key));
        json::Value value;
        if (!r.object_colon() || !json::read_held(r, value, true))
            return false;
        held.emplace_back(std::move(name), std::move(value));
    }
    // Unknown keys are passed over, known ones converted in document order, then the missing
    // ones settled in declaration order: the record table's own conversion does all three.
    json::Held h(json::Held::Mode::buffered);
    if (!json::Codec<Install>::convert(json::Value::object(std::move(held)), out, h))
        return r.fail(h.error());
    out.windows = std::move(windows);
    return true;
}

bool read_install(json::Reader& r, Install& out) {
    int c = r.skip_ws();
    if (c < 0)
        return r.fail_peek("EOF while parsing a value");
    if (c != '{')
        return r.invalid_type_here("struct Install");
    if (!r.enter())
        return false;
    r.eat();
    bool ok = read_members(r, out);
    r.leave();
    if (!r.end_map(ok)) {
        r.fix_position();
        return false;
    }
    return true;
}

}  // namespace

Result<Install> parse_install(std::string_view body) {
    json::Reader r(body);
    Install install;
    if (!read_install(r, install) || !r.end())
        return fail(r.error());
    return install;
}

}  // namespace lt::model
