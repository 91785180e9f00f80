/*
 * Tests the embedded asset server end to end. A small fixture of Brotli-packed files exercises
 * path resolution, fallbacks, logging, UTF-8 repair and policy merging, and a last test checks the
 * table generated from the built front end. pack compresses with the real encoder, so get_asset's
 * decompression runs just as it does in the launcher.
 */
#include "client/config/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "client/config/app_config.h"
#include "core/hash.h"
#include "core/log.h"

namespace lt::config {
namespace {

std::string pack(std::string_view data) {
    // BrotliEncoderMaxCompressedSize gives the worst-case output size. The call then updates size
    // to the bytes actually written, which the resize keeps. 5 and 22 are passed as the encoder's
    // quality and window arguments.
    std::size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 16;
    std::string out(size, '\0');
    EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, data.size(),
                                      reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                      reinterpret_cast<std::uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

constexpr std::string_view test_policy =
    "default-src 'self'; img-src 'self' data: https:; style-src 'self' 'unsafe-inline'; "
    "connect-src ipc: http://ipc.localhost";
constexpr std::string_view bundle_hash = "'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='";

EmbeddedAssets fixture() {
    EmbeddedAssets a;
    a.files["/index.html"] = pack("<div id=\"app\"></div>");
    a.files["/about.html"] = pack("about page");
    a.files["/docs/index.html"] = pack("docs page");
    a.files["/assets/app.css"] = pack("body{}");
    a.files["/assets/app.js"] = pack("console.log(1)");
    a.files["/assets/logo.svg"] = pack("<svg/>");
    a.files["/assets/inter.woff2"] = pack("wOF2");
    a.files["/assets/a b+\xC3\xA9.css"] = pack("spaced");
    // Stored without compression, so decompression fails and get_asset treats this key as missing.
    a.files["/broken.css"] = "not brotli at all";
    a.global_hashes.push_back({CspHash::Kind::script, std::string(bundle_hash)});
    // An empty per-page list, so the index page gets only the global bundle hash.
    a.page_hashes["/index.html"] = {};
    return a;
}

// test_policy has no script-src directive, so policy_with_hashes appends one with 'self' and the
// bundle hash. Every HTML response in this fixture, about and docs included, expects this same
// policy, because none of them has page hashes of its own.
const std::string index_policy =
    std::string(test_policy) + "; script-src 'self' " + std::string(bundle_hash);

TEST(GetAsset, ResolvesPathsWithFallbacks) {
    struct Case {
        std::string_view path, body, type;
        bool has_policy;
    };
    // "/assets/app.css/" loses its one trailing '/' and matches directly. "/assets/%ZZ.css" keeps
    // "%ZZ" literally, misses every candidate and gets the index page. Only HTML results carry a
    // policy.
    const Case cases[] = {
        {"/", "<div id=\"app\"></div>", "text/html", true},
        {"", "<div id=\"app\"></div>", "text/html", true},
        {"/index.html", "<div id=\"app\"></div>", "text/html", true},
        {"/library", "<div id=\"app\"></div>", "text/html", true},  // no such file
        {"/about", "about page", "text/html", true},                // + ".html"
        {"/docs", "docs page", "text/html", true},                  // + "/index.html"
        {"/docs/", "docs page", "text/html", true},
        {"/assets/app.css/", "body{}", "text/css", false},                   // one '/' cut
        {"/assets/app.css//", "<div id=\"app\"></div>", "text/html", true},  // only one
        {"/assets/app.js", "console.log(1)", "text/javascript", false},
        {"/assets/logo.svg", "<svg/>", "image/svg+xml", false},
        {"/assets/inter.woff2", "wOF2", "application/octet-stream", false},
        {"/assets/a%20b%2B%C3%A9.css", "spaced", "text/css", false},   // percent-decoded
        {"assets/app.css", "body{}", "text/css", false},               // no leading '/'
        {"/broken.css", "<div id=\"app\"></div>", "text/html", true},  // bad data is a miss
        {"/assets/%ZZ.css", "<div id=\"app\"></div>", "text/html", true},
    };
    const EmbeddedAssets assets = fixture();
    for (const auto& c : cases) {
        // Labels any failure with the path under test, since all cases share one loop.
        SCOPED_TRACE(std::string(c.path));
        auto r = get_asset(assets, test_policy, c.path);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->bytes, c.body);
        EXPECT_EQ(r->content_type, c.type);
        EXPECT_EQ(r->csp.has_value(), c.has_policy);
        if (c.has_policy) {
            EXPECT_EQ(*r->csp, index_policy);
        }
    }
}

TEST(GetAsset, LogsEachFallbackAndFailsWithoutAnIndexPage) {
    EmbeddedAssets assets = fixture();
    log::CapturingSink log;
    // The first call succeeds through the index page and must log the three fallbacks at debug
    // level, each prefixed by the "desktop" target.
    ASSERT_TRUE(get_asset(assets, test_policy, "/library"));
    EXPECT_EQ(log.lines(log::Level::debug),
              (std::vector<std::string>{
                  "desktop: Asset `library` not found; fallback to library.html",
                  "desktop: Asset `library` not found; fallback to library/index.html",
                  "desktop: Asset `library` not found; fallback to index.html"}));

    // Without an index page the last fallback misses too, so the request fails with code
    // asset_not_found and logs one error line.
    assets.files.erase("/index.html");
    log.clear();
    auto r = get_asset(assets, test_policy, "/library");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "asset_not_found");
    EXPECT_EQ(log.lines(log::Level::error),
              std::vector<std::string>{"desktop: asset not found: library"});
}

TEST(GetAsset, PageTextAndPathsWithInvalidUtf8GetReplacementCharacters) {
    EmbeddedAssets assets = fixture();
    // "\xC3" starts a two-byte sequence that the space cannot complete, so the page text gets one
    // U+FFFD (EF BF BD) in its place.
    assets.files["/bad.html"] = pack("caf\xC3 ok");
    auto page = get_asset(assets, test_policy, "/bad.html");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->bytes, "caf\xEF\xBF\xBD ok");

    EXPECT_EQ(percent_decode("/a%FFb"),
              "/a\xEF\xBF\xBD"
              "b");
    // The trailing '%' has nothing after it and stays; the three decoded bytes before it form one
    // valid character.
    EXPECT_EQ(percent_decode("/%e2%82%ac%"), "/\xE2\x82\xAC%");
    EXPECT_EQ(percent_decode("/%e2%82"), "/\xEF\xBF\xBD");  // a cut-short character counts once
}

TEST(PolicyWithHashes, AddsHashesToTheirDirectives) {
    const std::vector<CspHash> script{{CspHash::Kind::script, "'sha256-s'"}};
    const std::vector<CspHash> both{{CspHash::Kind::script, "'sha256-s'"},
                                    {CspHash::Kind::style, "'sha256-t'"}};
    // With no hashes, the policy is re-serialised unchanged. This holds because test_policy
    // already uses "; " and single spaces.
    EXPECT_EQ(policy_with_hashes(test_policy, {}), test_policy);
    EXPECT_EQ(policy_with_hashes("default-src 'self'; script-src 'self' blob:", script),
              "default-src 'self'; script-src 'self' blob: 'sha256-s'");
    EXPECT_EQ(policy_with_hashes("default-src 'self'", both),
              "default-src 'self'; script-src 'self' 'sha256-s'; style-src 'self' 'sha256-t'");
    // With both kinds, the style hash joins the existing style-src after 'unsafe-inline'; the 15
    // replaced characters are that same token plus the hash. script-src is appended at the end.
    EXPECT_EQ(
        policy_with_hashes(test_policy, both),
        std::string(test_policy)
                .replace(test_policy.find("'unsafe-inline'"), 15, "'unsafe-inline' 'sha256-t'") +
            "; script-src 'self' 'sha256-s'");
}

// The table built from ui/dist: the page, its bundle's hash and the header it is served with.
TEST(EmbeddedAssets, IndexPageIsServedWithTheBundleHash) {
    const EmbeddedAssets assets = embedded_assets();
    auto page = get_asset(assets, content_security_policy, "/index.html");
    ASSERT_TRUE(page);
    EXPECT_NE(page->bytes.find("id=\"app\""), std::string::npos);
    EXPECT_NE(page->bytes.find("<title>Loomtide</title>"), std::string::npos);
    EXPECT_EQ(page->content_type, "text/html");
#if LT_BUILD_UI
    // These counts hold only when the real front end is built, so they sit behind LT_BUILD_UI; the
    // index-page checks above run either way.
    ASSERT_EQ(assets.files.size(), 11u);
    ASSERT_EQ(assets.global_hashes.size(), 1u);
    std::string bundle_key;
    for (const auto& [key, data] : assets.files)
        if (key.ends_with(".js"))
            bundle_key = key;
    ASSERT_TRUE(bundle_key.starts_with("/assets/index-"));
    EXPECT_NE(page->bytes.find(bundle_key), std::string::npos);
    auto bundle = get_asset(assets, content_security_policy, bundle_key);
    ASSERT_TRUE(bundle);
    EXPECT_FALSE(bundle->csp);
    const std::string& hash = assets.global_hashes[0].source;
    // The global hash must be the SHA-256 of the decompressed bundle, Base64-encoded and wrapped
    // as 'sha256-…'.
    Digest32 digest = sha256(bundle->bytes);
    unsigned char b64[64] = {};
    EVP_EncodeBlock(b64, digest.data(), static_cast<int>(digest.size()));
    EXPECT_EQ(hash, "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'");
    // 8 characters for "'sha256-", 44 for 32 Base64-encoded bytes and 1 closing quote make 53.
    EXPECT_EQ(hash.size(), 53u);
    ASSERT_TRUE(page->csp);
    EXPECT_EQ(*page->csp, std::string(content_security_policy) + "; script-src 'self' " + hash);

    int fonts = 0;
    for (const auto& [key, data] : assets.files)
        fonts += key.starts_with("/assets/inter-") && key.ends_with(".woff2");
    EXPECT_EQ(fonts, 7);
    EXPECT_TRUE(assets.page_hashes.at("/index.html").empty());
#endif
}

}  // namespace
}  // namespace lt::config
