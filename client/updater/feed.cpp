/*
 * Turns the release server's JSON answer into an update offer for one platform key, or into
 * nothing when the announced version is not newer than the running one. The body is read as a Feed
 * record, and both versions are parsed as semantic versions and compared. Only after that are the
 * download address and signature picked: from the platform's entry when a platforms object exists,
 * otherwise from the top level. Every failure carries code "update".
 */
#include "client/updater/feed.h"

#include <fmt/format.h>

#include "core/semver.h"

namespace lt::updater {

namespace {

// Shared by the url and signature checks, so both missing-field failures read alike and name the
// field.
tl::unexpected<Error> field_not_set(std::string_view field) {
    return fail("update", fmt::format("the `{}` field was not set on the updater response", field));
}

}  // namespace

Result<std::optional<UpdateRecord>> read_feed(std::string_view body, std::string_view platform_key,
                                              std::string_view current_version) {
    auto feed = json::from_json<Feed>(body);
    if (!feed)
        return fail("update", feed.error().message);
    auto announced = SemVer::parse(feed->version);
    if (!announced)
        return fail("update", fmt::format("the `version` field of the updater response is not a "
                                          "semantic version: {}",
                                          announced.error().message));
    auto running = SemVer::parse(current_version);
    if (!running)
        return fail("update", running.error().message);
    // An equal or older announced version gives an empty optional, not an error: 0.3.0 announced
    // to a running 0.3.0 means no update.
    if (!(*announced > *running))
        return std::optional<UpdateRecord>{};

    std::optional<std::string> url = feed->url;
    std::optional<std::string> signature = feed->signature;
    // A present platforms object replaces the top-level url and signature entirely, even when the
    // entry leaves one of them absent. A missing key is an error rather than a fall-back to the
    // top level.
    if (feed->platforms) {
        auto entry = feed->platforms->find(std::string(platform_key));
        if (entry == feed->platforms->end())
            return fail("update",
                        fmt::format("the platform `{}` was not found in the response `platforms` "
                                    "object",
                                    platform_key));
        url = entry->second.url;
        signature = entry->second.signature;
    }
    // Checked after the platform choice, so an entry without a url fails here with the field's
    // name.
    if (!url)
        return field_not_set("url");
    if (!signature)
        return field_not_set("signature");

    UpdateRecord record;
    record.version = std::move(feed->version);
    record.current_version = std::string(current_version);
    // Absent notes become empty text, while pub_date stays optional.
    record.notes = feed->notes.value_or("");
    record.pub_date = std::move(feed->pub_date);
    record.url = std::move(*url);
    record.signature = std::move(*signature);
    return std::optional<UpdateRecord>(std::move(record));
}

}  // namespace lt::updater
