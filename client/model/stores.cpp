/*
 * Reads and writes the three store files through the JSON records declared with their types, each
 * parse being one whole-text from_json. Only installed_text can fail, because it goes through
 * to_json, which refuses a location path that is not UTF-8.
 */
#include "client/model/stores.h"

#include <utility>

#include "client/model/compact_internal.h"

namespace lt::model {

namespace {

// Writes a value straight into pretty text; used only for stores that have no path field to fail
// on.
template <class T>
std::string pretty_text(const T& value) {
    std::string out;
    json::Writer w(out, json::Style::pretty);
    json::Codec<T>::write(w, value);
    return out;
}

}  // namespace

Result<InstalledStore> parse_installed(std::string_view text) {
    return json::from_json<InstalledStore>(text);
}

Result<PrefsStore> parse_prefs(std::string_view text) {
    return json::from_json<PrefsStore>(text);
}

Result<Settings> parse_settings(std::string_view text) {
    return json::from_json<Settings>(text);
}

Result<std::string> installed_text(const InstalledStore& store) {
    return json::to_json(store, json::Style::pretty);
}

std::string prefs_text(const PrefsStore& store) {
    return pretty_text(store);
}

std::string settings_text(const Settings& settings) {
    return pretty_text(settings);
}

}  // namespace lt::model
