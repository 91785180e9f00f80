/*
 * Parses minisign public keys and signatures and checks data against them with libsodium, then
 * reads tokens out of the checked trusted comment. Both parsers first pass the input through
 * file_text, which accepts the file's text or its Base64. They split it into lines without line
 * endings and decode fixed-size Base64 fields whose two leading bytes are checked. verify_minisign
 * takes a parsed key and signature and checks, in order, the key id, the signature over the data
 * and the global signature that binds the trusted comment. Only then does it answer that comment,
 * which signed_version and signed_file search.
 */
#include "client/updater/minisign.h"

#include <sodium.h>

#include <optional>
#include <vector>

namespace lt::updater {

namespace {

constexpr std::string_view trusted_prefix = "trusted comment: ";
constexpr std::string_view untrusted_prefix = "untrusted comment:";

tl::unexpected<Error> bad_encoding() {
    return fail("signature", std::string(bad_encoding_text));
}

// The function-local static runs sodium_init once, on the first call, and every later call reuses
// that result, a failure included.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Standard Base64 with padding; white space around and inside is skipped.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    // Room for three bytes per four characters plus three spare, so a length not divisible by four
    // still fits: 88 characters give 69 bytes of room.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // Decoding must reach the very end of the text; a valid prefix followed by other characters is
    // refused instead of being decoded in part.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &length,
                          &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(length);
    return out;
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Drops the carriage return of CRLF files, so Windows line endings do not end up inside a
        // Base64 line.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        // A trailing newline leaves an empty rest, which ends the loop without an extra empty
        // line: "a\nb\n" gives two lines, "a\n\nb" gives three.
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The text of a file given either as itself or as the Base64 of itself.
std::string file_text(std::string_view text) {
    // Text that already starts like a minisign file is kept as it is. Otherwise a Base64 decoding
    // is kept only if it too starts with the untrusted comment, and anything else is returned
    // unchanged, so a bare key line passes through.
    if (starts_with(text, untrusted_prefix))
        return std::string(text);
    if (auto decoded = decode_base64(text)) {
        std::string file(decoded->begin(), decoded->end());
        if (starts_with(file, untrusted_prefix))
            return file;
    }
    return std::string(text);
}

}  // namespace

Result<MinisignKey> parse_minisign_key(std::string_view text) {
    const std::string file = file_text(text);
    std::vector<std::string_view> lines = lines_of(file);
    std::string_view key_line;
    // A key file needs its comment line followed by the key line, and lines after the key are
    // ignored. A single line is taken as a bare key. No lines, or two or more without the comment
    // prefix, are refused.
    if (lines.size() >= 2 && starts_with(lines[0], untrusted_prefix))
        key_line = lines[1];
    else if (lines.size() == 1)
        key_line = lines[0];
    else
        return bad_encoding();
    auto raw = decode_base64(key_line);
    // "Ed", the key id, the Ed25519 public key.
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
        return bad_encoding();
    MinisignKey key;
    std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
    std::copy_n(raw->begin() + 10, 32, key.key.begin());
    return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
    const std::string file = file_text(text);
    std::vector<std::string_view> lines = lines_of(file);
    if (lines.size() < 4 || !starts_with(lines[0], untrusted_prefix) ||
        !starts_with(lines[2], trusted_prefix))
        return bad_encoding();
    // Any line after the fourth must be empty, which lets extra blank lines at the end through.
    for (std::size_t i = 4; i < lines.size(); ++i)
        if (!lines[i].empty())
            return bad_encoding();
    auto raw = decode_base64(lines[1]);
    // The algorithm ("ED" or "Ed"), the key id, the Ed25519 signature.
    if (!raw || raw->size() != 74 || (*raw)[0] != 'E' || ((*raw)[1] != 'D' && (*raw)[1] != 'd'))
        return bad_encoding();
    auto global = decode_base64(lines[3]);
    if (!global || global->size() != 64)
        return bad_encoding();
    MinisignSignature sig;
    // 'D' makes verify_minisign hash the data first, while 'd' checks the raw data.
    sig.prehashed = (*raw)[1] == 'D';
    std::copy_n(raw->begin() + 2, 8, sig.key_id.begin());
    std::copy_n(raw->begin() + 10, 64, sig.signature.begin());
    // Only the prefix is cut, and the rest, inner blanks included, is exactly what the global
    // signature must cover.
    sig.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
    std::copy(global->begin(), global->end(), sig.global_signature.begin());
    return sig;
}

Result<std::string> verify_minisign(const MinisignKey& key, const MinisignSignature& signature,
                                    std::span<const std::uint8_t> data) {
    if (!sodium_ready())
        return fail("signature", "libsodium could not be initialised");
    // Compared before any cryptography, so a signature made with another key reports the key
    // mismatch rather than a failed check.
    if (signature.key_id != key.key_id)
        return fail("signature", std::string(wrong_key_text));

    bool valid = false;
    if (signature.prehashed) {
        // BLAKE2b with its largest output and no key, giving the digest the prehashed signature
        // was made over.
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
        valid = crypto_sign_verify_detached(signature.signature.data(), digest.data(),
                                            digest.size(), key.key.data()) == 0;
    } else {
        valid = crypto_sign_verify_detached(signature.signature.data(), data.data(), data.size(),
                                            key.key.data()) == 0;
    }
    if (!valid)
        return fail("signature", std::string(bad_signature_text));

    // The global signature covers the file signature and the trusted comment.
    std::vector<std::uint8_t> signed_comment(signature.signature.begin(),
                                             signature.signature.end());
    // The signed bytes are the 64-byte file signature followed directly by the comment text, with
    // no separator.
    signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(),
                          signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), signed_comment.data(),
                                    signed_comment.size(), key.key.data()) != 0)
        return fail("signature", std::string(bad_signature_text));
    // The comment is answered only after both signatures hold, so tokens read from it are the
    // signed ones.
    return signature.trusted_comment;
}

namespace {

// Splits on blanks and tabs and answers the rest of the first word that starts with the token:
// "file:x version:2.0.0" with "version:" gives "2.0.0". A word must begin with the token, so
// "myversion:1.0.0" does not match, and a bare "version:" gives empty even when a value follows
// after a blank.
std::string_view token_value(std::string_view trusted_comment, std::string_view token) {
    std::string_view rest = trusted_comment;
    while (!rest.empty()) {
        auto start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos)
            break;
        rest.remove_prefix(start);
        auto end = rest.find_first_of(" \t");
        std::string_view word = rest.substr(0, end);
        if (starts_with(word, token))
            return word.substr(token.size());
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end);
    }
    return {};
}

}  // namespace

std::string_view signed_version(std::string_view trusted_comment) {
    return token_value(trusted_comment, "version:");
}

std::string_view signed_file(std::string_view trusted_comment) {
    return token_value(trusted_comment, "file:");
}

}  // namespace lt::updater
