/*
 * Tests signature checking end to end with real signatures. A fixture writes a small installer and
 * signs it through MinisignTool with one key pair, in both the prehashed and legacy forms. A table
 * of altered keys, signatures and bytes then runs through check_installer, which chains key
 * parsing, signature parsing, verification and the version check. Helpers replace single lines of
 * a .minisig text, or edit the decoded bytes of its signature line, to build the broken cases.
 * Further tables check how the version and the file name are read from trusted comments and
 * matched.
 */
#include "client/updater/minisign.h"

#include <gtest/gtest.h>

#include <functional>

#include "client/updater/self_updater.h"
#include "client/updater/test_support.h"

namespace lt::updater {
namespace {

using testing::MinisignTool;
using testing::TempDir;

// What the launcher checks of a downloaded installer: the key, the signature over the bytes
// and the comment, and the version the comment names against the announced one.
Result<void> check_installer(std::string_view key_text, std::string_view signature_text,
                             std::string_view bytes, std::string_view announced) {
    // Each step returns its error at once, so a case's expected message is that of the first check
    // that fails.
    LT_ASSIGN_OR_RETURN(MinisignKey key, parse_minisign_key(key_text));
    LT_ASSIGN_OR_RETURN(MinisignSignature sig, parse_minisign_signature(signature_text));
    LT_ASSIGN_OR_RETURN(
        std::string comment,
        verify_minisign(key, sig,
                        {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
    return check_signed_version(comment, announced);
}

// Replaces line `index` (0-based) of a ".minisig" text.
std::string with_line(const std::string& sig, std::size_t index, const std::string& line) {
    // Lines are split at newlines and each is written back with one, so the result always ends in
    // a newline, and an index past the end leaves the lines unchanged.
    std::vector<std::string> lines;
    std::istringstream in(sig);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    if (index < lines.size())
        lines[index] = line;
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

std::string line_of(const std::string& sig, std::size_t index) {
    std::istringstream in(sig);
    std::string l;
    // Reads index + 1 lines and keeps the last one read.
    for (std::size_t i = 0; i <= index; ++i) std::getline(in, l);
    return l;
}

// Decodes a signature line, lets `edit` change its bytes and encodes it again.
std::string edited_line(const std::string& line, const std::function<void(std::string&)>& edit) {
    // Decoding never yields more bytes than there are characters, so line.size() bytes are enough
    // room.
    std::string raw(line.size(), '\0');
    std::size_t n = 0;
    sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), line.data(),
                      line.size(), nullptr, &n, nullptr, sodium_base64_VARIANT_ORIGINAL);
    raw.resize(n);
    // In the decoded bytes, 0 and 1 are the algorithm, 2 to 9 the key id and 10 onwards the
    // signature, which is what the edit lambdas below index.
    edit(raw);
    return testing::base64(raw);
}

class MinisignTest : public ::testing::Test {
protected:
    // Both signatures cover the same file. The prehashed one's comment carries tab-separated
    // timestamp, file and version tokens, while the legacy one carries only the version.
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        testing::write_text(file_, installer_);
        prehashed_ = ours_.sign(file_, "timestamp:1700000000\tfile:setup\tversion:0.3.0");
        legacy_ = ours_.sign(file_, "version:0.3.0", /*legacy=*/true);
    }

    TempDir dir_;
    // Two key pairs in one temporary folder: theirs_ gives a genuine key that made none of the
    // signatures.
    MinisignTool ours_{dir_.path(), "ours"};
    MinisignTool theirs_{dir_.path(), "theirs"};
    std::filesystem::path file_ = dir_.path() / "setup";
    std::string installer_ = "#!/bin/sh\necho installing 0.3.0\n";
    std::string prehashed_, legacy_;
};

TEST_F(MinisignTest, AcceptsOnlyTheGenuineInstallerForTheAnnouncedVersion) {
    const std::string key = ours_.public_key_base64();
    std::string flipped = installer_;
    // Flipping the lowest bit of one byte keeps the length, so only the signature check can catch
    // it, in both forms.
    flipped[5] ^= 0x01;
    const std::string other_key = theirs_.public_key_base64();
    // Byte 4 lies inside the key id, so the line still parses but names another key, which
    // verify_minisign reports before it checks any bytes.
    const std::string changed_id = with_line(
        prehashed_, 1, edited_line(line_of(prehashed_, 1), [](std::string& raw) { raw[4] ^= 1; }));
    const std::string garbled = with_line(prehashed_, 1, "RUQ!!not base64!!");
    const std::string short_sig = with_line(
        prehashed_, 1,
        edited_line(line_of(prehashed_, 1), [](std::string& raw) { raw.resize(raw.size() - 1); }));
    // Byte 1 is the second algorithm byte, and anything but 'D' or 'd' there is an encoding error.
    const std::string unknown_alg = with_line(
        prehashed_, 1, edited_line(line_of(prehashed_, 1), [](std::string& raw) { raw[1] = 'X'; }));
    // The third line must start with the full trusted-comment prefix.
    const std::string no_trusted = with_line(prehashed_, 2, "comment: version:0.3.0");
    const std::string no_global = with_line(prehashed_, 3, "");
    // Valid Base64 of far fewer than 64 bytes, so the global signature's length check fails.
    const std::string bad_global = with_line(prehashed_, 3, "AAAA");
    // Only the version in the comment changes, so the file signature still holds and the global
    // signature is what refuses it.
    const std::string edited_comment = with_line(
        prehashed_, 2, "trusted comment: timestamp:1700000000\tfile:setup\tversion:0.4.0");
    // Two lines with no newline between the second and the end fall short of the four lines a
    // signature needs.
    const std::string only_two_lines = line_of(prehashed_, 0) + "\n" + line_of(prehashed_, 1);
    // Genuine signatures whose comments name no version or an older one, so only
    // check_signed_version can fail them.
    const std::string unversioned = ours_.sign(file_, "timestamp:1700000000\tfile:setup");
    const std::string old_release = ours_.sign(file_, "version:0.2.9");

    const std::string tampered =
        "The update was signed for version 0.2.9 but the update endpoint announced version "
        "0.3.0. The endpoint response may have been tampered with to force installing a "
        "different release.";
    struct Case {
        const char* what;
        std::string key, signature, bytes;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {"prehashed, as the feed carries it", key, testing::base64(prehashed_), installer_, ""},
        {"prehashed, as the file's text", ours_.public_key_file(), prehashed_, installer_, ""},
        {"legacy", key, testing::base64(legacy_), installer_, ""},
        {"one flipped byte of the installer", key, prehashed_, flipped,
         std::string(bad_signature_text)},
        {"legacy with one flipped byte", key, legacy_, flipped, std::string(bad_signature_text)},
        {"another key", other_key, prehashed_, installer_, std::string(wrong_key_text)},
        {"a changed key id", key, changed_id, installer_, std::string(wrong_key_text)},
        {"a garbled signature line", key, garbled, installer_, std::string(bad_encoding_text)},
        {"a signature one byte short", key, short_sig, installer_, std::string(bad_encoding_text)},
        {"an unknown algorithm", key, unknown_alg, installer_, std::string(bad_encoding_text)},
        {"no trusted comment line", key, no_trusted, installer_, std::string(bad_encoding_text)},
        {"an empty global signature", key, no_global, installer_, std::string(bad_encoding_text)},
        {"a short global signature", key, bad_global, installer_, std::string(bad_encoding_text)},
        {"only two lines", key, only_two_lines, installer_, std::string(bad_encoding_text)},
        {"an empty signature", key, "", installer_, std::string(bad_encoding_text)},
        {"a garbled key", "RWQ!!", prehashed_, installer_, std::string(bad_encoding_text)},
        {"an edited trusted comment", key, edited_comment, installer_,
         std::string(bad_signature_text)},
        {"a comment that names no version", key, unversioned, installer_,
         "The update's signature names no version, so it cannot be matched to the version the "
         "update endpoint announced."},
        {"a comment naming another version", key, old_release, installer_, tampered},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = check_installer(c.key, c.signature, c.bytes, "0.3.0");
        if (c.error.empty()) {
            // The streamed message is only built when the expectation fails, so error() is never
            // read on a success.
            EXPECT_TRUE(result) << result.error().message;
        } else {
            // Stops this test before error() is read on an unexpected success.
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message, c.error);
        }
    }
}

TEST(SignedVersion, IsTheValueOfTheVersionToken) {
    struct Case {
        std::string_view comment, version;
    };
    // The first word starting with the token decides, so "version: 1.0.0" gives empty rather than
    // the following word.
    const Case cases[] = {
        {"version:0.3.0", "0.3.0"},
        {"timestamp:1\tfile:setup\tversion:1.0.0-beta.2", "1.0.0-beta.2"},
        {"file:x version:2.0.0 hashed", "2.0.0"},
        {"myversion:1.0.0", ""},  // a token is a whole word
        {"version: 1.0.0", ""},   // an empty value names nothing
        {"timestamp:1\tfile:setup", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(signed_version(c.comment), c.version) << c.comment;
}

// The signature binds the file too: the same version's installer of another platform, or
// another file altogether, does not pass for the one this launcher installs.
TEST(SignedFile, MustBeTheInstallerThisLauncherExpects) {
    // Built from version, target and arch; the table changes each of these, and leaves the file
    // token out, to check that all of them are compared.
    const std::string ours = installer_file_name("0.3.0", "windows", "x86_64");
    EXPECT_EQ(ours, "Loomtide-0.3.0-windows-x86_64-setup");
    struct Case {
        std::string_view comment;
        bool ok;
    };
    const Case cases[] = {
        {"timestamp:1\tfile:Loomtide-0.3.0-windows-x86_64-setup\tversion:0.3.0", true},
        {"file:Loomtide-0.3.0-windows-x86_64-setup", true},
        {"timestamp:1\tfile:Loomtide-0.3.0-macos-arm64-setup\tversion:0.3.0", false},
        {"timestamp:1\tfile:Loomtide-0.3.0-windows-arm64-setup\tversion:0.3.0", false},
        {"timestamp:1\tfile:Loomtide-0.3.1-windows-x86_64-setup\tversion:0.3.0", false},
        {"timestamp:1\tfile:Loomtide-0.3.0-setup\tversion:0.3.0", false},
        {"timestamp:1\tversion:0.3.0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.comment));
        // A missing file token and a mismatched one both fail with code "signature", each with its
        // own text.
        auto checked = check_signed_file(c.comment, ours);
        EXPECT_EQ(checked.has_value(), c.ok);
        if (!checked) {
            EXPECT_EQ(checked.error().code, "signature");
        }
    }
    EXPECT_EQ(signed_file("timestamp:1\tfile:a b"), "a");  // tokens end at a blank
}

}  // namespace
}  // namespace lt::updater
