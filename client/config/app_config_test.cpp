/*
 * Tests the compiled-in configuration: the full context built on its helper thread, the layout of
 * the embedded update-verification key, and the default icon's size fallback and shape.
 * decode_base64 is a small OpenSSL helper used only to take the key apart.
 */
#include "client/config/app_config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace lt::config {
namespace {

std::string decode_base64(std::string_view text) {
    // EVP_DecodeBlock writes 3 bytes for every 4 input characters, so a buffer as long as the
    // input always has room.
    std::string out(text.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0)
        return {};
    out.resize(static_cast<std::size_t>(n));
    // Each '=' still produced a zero byte in the output, so one trailing byte is dropped per '='.
    // For example, a 4-character group ending in "==" decodes to 3 bytes and is cut to 1.
    while (!text.empty() && text.back() == '=') {  // EVP_DecodeBlock keeps padding bytes
        out.pop_back();
        text.remove_suffix(1);
    }
    return out;
}

TEST(AppContext, CarriesTheCompiledInConfiguration) {
    EmbeddedAssets assets;
    assets.files["/index.html"] = "x";
    AppContext ctx = build_app_context_on_thread(assets);
    const AppConfig& c = ctx.config;
    EXPECT_EQ(c.product_name, "Loomtide");
    EXPECT_EQ(c.version, "0.2.6");
    EXPECT_EQ(c.identifier, "com.fernhollowsoundguild.loomtide");
    // These counts pin the exact length of the policy string and the number of allowed command
    // names that build_permission_set produces. Changing the constant or the manifests means
    // updating them here.
    EXPECT_EQ(c.csp.size(), 120u);
    EXPECT_EQ(c.deep_link_schemes, std::vector<std::string>{"loomtide"});
    EXPECT_EQ(c.updater_endpoints,
              std::vector<std::string>{"https://releases.fernhollowsoundguild.com/v1/launcher/"
                                       "update/{{target}}/{{arch}}/{{current_version}}"});

    EXPECT_EQ(ctx.package.name, "Loomtide");
    EXPECT_EQ(ctx.package.version.to_string(), "0.2.6");
    EXPECT_EQ(ctx.package.authors, "");
    EXPECT_EQ(ctx.package.description, "Loomtide, the Fernhollow Sound Guild launcher");
    EXPECT_EQ(ctx.package.crate_name, "client");
    EXPECT_EQ(ctx.permissions.allowed.size(), 93u);
    EXPECT_EQ(ctx.assets.files.size(), 1u);
    ASSERT_TRUE(ctx.default_window_icon);
    EXPECT_EQ(ctx.default_window_icon->width, 32);
}

// The key is the Base64 of a minisign public key file: a comment line naming the key id, then
// "Ed", the same 8-byte id and a 32-byte Ed25519 key.
TEST(AppContext, UpdaterKeyIsAMinisignPublicKey) {
    const std::string& pubkey = make_app_config().updater_pubkey;
    // This is the length of the Base64 text itself. It is checked before decoding, so a replaced
    // key fails here first.
    ASSERT_EQ(pubkey.size(), 152u);
    std::string file = decode_base64(pubkey);
    const std::string prefix = "untrusted comment: minisign public key ";
    ASSERT_TRUE(file.starts_with(prefix)) << file;
    auto newline = file.find('\n');
    ASSERT_NE(newline, std::string::npos);
    std::string key_id_hex = file.substr(prefix.size(), newline - prefix.size());
    std::string line2 = file.substr(newline + 1);
    ASSERT_TRUE(line2.ends_with("\n"));
    line2.pop_back();
    std::string key = decode_base64(line2);
    // 2 + 8 + 32 = 42 decoded bytes, following the layout described above the test.
    ASSERT_EQ(key.size(), 42u);
    EXPECT_EQ(key.substr(0, 2), "Ed");
    std::string id_hex;
    // Bytes 2 to 9 hold the id. Walking them from 9 down to 2 prints the most significant byte
    // first, which should equal the hex id on the comment line.
    for (int i = 9; i >= 2; --i)  // minisign prints the little-endian id as one number
        id_hex +=
            fmt::format("{:02X}", static_cast<unsigned char>(key[static_cast<std::size_t>(i)]));
    EXPECT_EQ(id_hex, key_id_hex);
}

TEST(DefaultWindowIcon, FallsBackTo32Pixels) {
    for (int size : {0, -5}) {
        auto icon = load_default_window_icon(size);
        ASSERT_TRUE(icon);
        EXPECT_EQ(icon->width, 32);
        EXPECT_EQ(icon->height, 32);
        EXPECT_EQ(icon->rgba.size(), 32u * 32u * 4u);
    }
    auto big = load_default_window_icon(48);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->rgba.size(), 48u * 48u * 4u);
    // At size 48 the radius is 10.56, so pixel (0,0) lies about 14.2 from the inner square and
    // gets alpha 0. Pixel (24,24) is inside that square and gets 255.
    EXPECT_EQ(big->rgba[3], 0);                         // rounded corner is clear
    EXPECT_EQ(big->rgba[(24 * 48 + 24) * 4 + 3], 255);  // the middle is opaque
}

}  // namespace
}  // namespace lt::config
