#pragma once

// Minisign signatures, checked with libsodium: Ed25519 over the BLAKE2b-512 of the file
// ("ED", prehashed, minisign's default) or over the file itself ("Ed", legacy), and a global
// signature over the file signature and the trusted comment, so the comment cannot be edited.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace lt::updater {

/// Error texts, as the status and the log show them.
inline constexpr std::string_view bad_encoding_text = "Invalid encoding in minisign data";
inline constexpr std::string_view wrong_key_text =
    "The signature was created with a different key than the one provided";
inline constexpr std::string_view bad_signature_text = "The signature verification failed";

struct MinisignKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
    bool prehashed = true;  ///< "ED"; false for the legacy "Ed"
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  ///< without the "trusted comment: " prefix
    std::array<std::uint8_t, 64> global_signature{};
};

/// Reads a public key given as the Base64 of a minisign public-key file (the form the launcher
/// is configured with), as the file's text, or as its bare Base64 key line.
[[nodiscard]] Result<MinisignKey> parse_minisign_key(std::string_view text);

/// Reads a signature given as the Base64 of a ".minisig" file (the feed's form) or as the
/// file's text: an untrusted comment line, the signature, the trusted comment, the global
/// signature.
[[nodiscard]] Result<MinisignSignature> parse_minisign_signature(std::string_view text);

/// Checks `data` against the signature and the key; answers the trusted comment. Every
/// failure has code "signature" and one of the texts above.
[[nodiscard]] Result<std::string> verify_minisign(const MinisignKey& key,
                                                  const MinisignSignature& signature,
                                                  std::span<const std::uint8_t> data);

/// The value of the "version:" token of a trusted comment (tokens are separated by blanks or
/// tabs), or empty when it has none.
std::string_view signed_version(std::string_view trusted_comment);

/// The value of its "file:" token (minisign writes the signed file's name there), or empty.
std::string_view signed_file(std::string_view trusted_comment);

}  // namespace lt::updater
