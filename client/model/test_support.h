#pragma once

// Helpers for the record tests of this module.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "client/model/manifest.h"
#include "core/json/json.h"

namespace lt::model::testing {

/// The message of reading `text` as one T, or "(read fine)".
template <class T>
std::string read_error(std::string_view text) {
    auto r = json::from_json<T>(text);
    if (r)
        return "(read fine)";
    EXPECT_EQ(r.error().code, "json");
    return r.error().message;
}

/// Reads `text` as one T and writes it back compact; the reader's message on failure.
template <class T>
std::string rewrite(std::string_view text) {
    auto r = json::from_json<T>(text);
    if (!r)
        return "read failed: " + r.error().message;
    auto w = json::to_json(*r);
    if (!w)
        return "write failed: " + w.error().message;
    return *w;
}

// One row of a record's table: the text read, and what comes back: the compact text written
// from the value read, or the reader's message.
struct Case {
    std::string_view text;
    std::string_view expected;  // empty: written back unchanged
};

template <class T>
void check_cases(std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        std::string expected(c.expected.empty() ? c.text : c.expected);
        auto r = json::from_json<T>(c.text);
        if (!r) {
            EXPECT_EQ(r.error().message, expected);
            continue;
        }
        auto w = json::to_json(*r);
        ASSERT_TRUE(w) << w.error().message;
        EXPECT_EQ(*w, expected);
    }
}

/// Appends the compact text of a detect-manifests.json: ids as lower-case hyphenated text in
/// ascending order, "{}" when empty.
inline void serialize_manifest_cache(std::string& out, const ManifestCache& cache) {
    json::Writer w(out, json::Style::compact);
    w.begin_object();
    for (const auto& [id, manifest] : cache) {
        w.key(id.to_string());
        json::Codec<Manifest>::write(w, manifest);
    }
    w.end_object();
}

}  // namespace lt::model::testing
