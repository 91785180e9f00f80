#include "client/model/manifest.h"

#include <utility>

#include "client/model/compact_internal.h"

namespace lt::model {

using detail::append_compact;

namespace {

bool read_cache(json::Reader& r, ManifestCache& out) {
    return json::read_object(r, "a map", [&](std::string_view key, bool) {
        auto id = read_uuid_text(key);
        if (!id)
            return r.fail(id.error().message);
        Manifest manifest;
        if (!r.object_colon() || !json::read(r, manifest))
            return false;
        out.insert_or_assign(*id, std::move(manifest));
        return true;
    });
}

}  // namespace

void serialize_manifest(std::string& out, const Manifest& manifest) {
    append_compact(out, manifest);
}

Result<void> write_manifest_text(const std::function<Result<void>(std::string_view)>& sink,
                                 const Manifest& manifest) {
    return json::write_json_to(sink, manifest, json::Style::compact);
}

Result<Manifest> parse_manifest(std::string_view text) {
    return json::from_json<Manifest>(text);
}

Result<ManifestCache> parse_manifest_cache(std::string_view text) {
    json::Reader r(text);
    ManifestCache cache;
    if (!read_cache(r, cache) || !r.end())
        return fail(r.error());
    return cache;
}

void serialize_manifest_cache(std::string& out, const ManifestCache& cache) {
    json::Writer w(out, json::Style::compact);
    w.begin_object();
    for (const auto& [id, manifest] : cache) {
        w.key(id.to_string());
        json::Codec<Manifest>::write(w, manifest);
    }
    w.end_object();
}

}  // namespace lt::model
