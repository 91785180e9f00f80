/*
 * Writes the compact JSON texts that payloads.h's types are sent as. The library snapshot is built
 * key by key on one json::Writer, reusing the field codecs. The pending link and the sign-in
 * result are written by hand, and the launch outcome goes through append_compact. Only the
 * snapshot returns a Result: its writer's failure state is checked once, after every key is
 * written.
 */
#include "client/model/payloads.h"

#include <utility>

#include "client/model/compact_internal.h"

namespace lt::model {

using detail::append_compact;

namespace {

// Keys are spelled from the enum, but written in the map's enum order, not alphabetically: VST3
// comes before Support, ProgramFiles before LocalAppDataPrograms.
template <class E>
void write_folders(json::Writer& w, const std::map<E, std::string>& folders) {
    w.begin_object();
    for (const auto& [key, folder] : folders) {
        w.key(json::spelling(key));
        w.string(folder);
    }
    w.end_object();
}

}  // namespace

Result<std::string> serialize_library_state(const LibrarySnapshot& snapshot) {
    std::string out;
    out.reserve(128);
    json::Writer w(out, json::Style::compact);
    w.begin_object();
    w.key("platform");
    json::Codec<Platform>::write(w, snapshot.platform);
    w.key("installed");
    w.begin_array();
    // The slug keys only order the array; each product writes its own slug field.
    for (const auto& [slug, product] : snapshot.installed) {
        w.element();
        json::Codec<InstalledProduct>::write(w, product);
    }
    w.end_array();
    w.key("downloads");
    json::Codec<std::vector<DownloadEntry>>::write(w, snapshot.downloads);
    w.key("prefs");
    json::Codec<PrefsStore>::write(w, snapshot.prefs);
    w.key("detected");
    json::Codec<std::map<std::string, DetectedProduct>>::write(w, snapshot.detected);
    w.key("settings");
    // The plain bool is wrapped in Settings so it is written as {"auto_update":…}.
    json::Codec<Settings>::write(w, Settings{snapshot.auto_update});
    w.key("install_folders");
    w.begin_object();
    w.key("targets");
    write_folders(w, snapshot.install_folders.targets);
    w.key("app_dir_bases");
    write_folders(w, snapshot.install_folders.app_dir_bases);
    w.end_object();
    w.key("needs_repair");
    json::Codec<std::vector<std::string>>::write(w, snapshot.needs_repair);
    w.end_object();
    // A location that is not valid UTF-8 makes the writer fail, and the whole snapshot is refused
    // rather than sent in part.
    if (w.failed())
        return fail(std::string(json::error_code), w.error_message());
    return out;
}

void serialize_pending_link(std::string& out, const std::optional<LinkTarget>& link) {
    json::Writer w(out, json::Style::compact);
    if (!link) {
        w.null();
        return;
    }
    // Indexed by the enum's value, so this order must match the declaration order of
    // LinkTarget::Kind.
    static constexpr std::string_view kinds[] = {"library", "updates", "product",
                                                 "unknown_product"};
    w.begin_object();
    w.key("kind");
    w.string(kinds[static_cast<int>(link->kind)]);
    // Only `product` writes its slug; any slug on `unknown_product` is dropped.
    if (link->kind == LinkTarget::Kind::product) {
        w.key("slug");
        w.string(link->slug);
    }
    w.end_object();
}

void serialize_sign_in_result(std::string& out, const SignInResult& result) {
    json::Writer w(out, json::Style::compact);
    w.begin_object();
    w.key("status");
    if (const auto* in = std::get_if<SignedIn>(&result)) {
        w.string("signed_in");
        w.key("user");
        json::Codec<Me>::write(w, in->user);
    } else {
        // The variant has two alternatives, so this branch always holds SignInFailed.
        const auto& failed = std::get<SignInFailed>(result);
        w.string("failed");
        w.key("code");
        w.string(failed.code);
        w.key("message");
        w.string(failed.message);
    }
    w.end_object();
}

void serialize_launch_outcome(std::string& out, LaunchOutcome outcome) {
    // Appends the outcome's quoted spelling; repeated calls add no separator.
    append_compact(out, outcome);
}

}  // namespace lt::model
