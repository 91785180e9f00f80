#pragma once

// The launcher update feed. The release server answers
// GET /v1/launcher/update/{target}/{arch}/{current_version} with 204 (nothing newer) or with a
// release description:
//
//   {
//     "version": "0.3.0",                       semantic version of the update
//     "notes": "What changed",                  optional
//     "pub_date": "2026-05-01T12:00:00Z",       optional, RFC 3339
//     "platforms": {                            keyed "{target}-{arch}", e.g. "windows-x86_64"
//       "windows-x86_64": {
//         "url": "https://.../Loomtide-0.3.0-setup",
//         "signature": "<Base64 of the installer's .minisig file>"
//       }
//     }
//   }
//
// A feed without "platforms" gives "url" and "signature" at the top level instead. The answer
// itself is unsigned: the trusted comment of the installer's signature names the version
// ("version:0.3.0"), and it must be the announced one.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/result.h"

namespace lt::updater {

struct FeedPlatform {
    std::optional<std::string> url;
    std::optional<std::string> signature;
};

struct Feed {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::optional<std::map<std::string, FeedPlatform>> platforms;
    std::optional<std::string> url;
    std::optional<std::string> signature;
};

/// What the feed offers for this computer, newer than the running launcher.
struct UpdateRecord {
    std::string version;          ///< announced, as the feed writes it
    std::string current_version;  ///< the running launcher's
    std::string notes;
    std::optional<std::string> pub_date;
    std::string url;
    std::string signature;
};

/// Reads a feed answer for the platform key ("windows-x86_64"): none when the announced version
/// is not newer than `current_version` in semantic-version order. Fails with code "update" and
/// the reader's or the rule's text.
[[nodiscard]] Result<std::optional<UpdateRecord>> read_feed(std::string_view body,
                                                            std::string_view platform_key,
                                                            std::string_view current_version);

}  // namespace lt::updater

namespace lt::json {

template <>
struct Record<updater::FeedPlatform> {
    using T = updater::FeedPlatform;
    static constexpr std::string_view name = "FeedPlatform";
    static constexpr auto fields =
        std::tuple{null_when_absent("url", &T::url), null_when_absent("signature", &T::signature)};
};

template <>
struct Record<updater::Feed> {
    using T = updater::Feed;
    static constexpr std::string_view name = "Feed";
    static constexpr auto fields = std::tuple{
        required("version", &T::version),           null_when_absent("notes", &T::notes),
        null_when_absent("pub_date", &T::pub_date), null_when_absent("platforms", &T::platforms),
        null_when_absent("url", &T::url),           null_when_absent("signature", &T::signature)};
};

}  // namespace lt::json
