#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "desktop/types.h"

namespace lt::config {

/// A content-security-policy hash source ("'sha256-…'") and the directive it belongs to.
struct CspHash {
    enum class Kind { script, style };
    Kind kind = Kind::script;
    std::string source;

    bool operator==(const CspHash&) const = default;
};

/// The front-end's files, made when the launcher is built: each key is a path below the
/// front-end folder with one leading "/", each value the whole file as one Brotli stream.
struct EmbeddedAssets {
    std::map<std::string, std::string, std::less<>> files;
    /// Hashes that apply to every HTML page (the script bundle's digest).
    std::vector<CspHash> global_hashes;
    /// Hashes of each page's own inline scripts and styles, by key.
    std::map<std::string, std::vector<CspHash>, std::less<>> page_hashes;
};

/// The files embedded into this build (generated from ui/dist).
EmbeddedAssets embedded_assets();

/// One served file: the asset server's own type.
using desktop::Asset;

/// Answers a request path from the embedded files: percent-decoded, then tried as is, with
/// ".html", with "/index.html", and finally as "/index.html". HTML pages carry `csp` with the
/// page's hashes added. Fails with {asset_not_found, ...} when all four miss. Each fallback is
/// logged at debug level and the miss at error level, as the asset server (target "desktop").
Result<Asset> get_asset(const EmbeddedAssets& assets, std::string_view csp, std::string_view path);

/// The media type served for a key, by its extension; "application/octet-stream" when unknown.
std::string content_type_of(std::string_view key);

/// Adds script and style hashes to a policy: each goes into its directive ("script-src",
/// "style-src"), which is created with "'self'" when missing; other directives stay as they are.
std::string policy_with_hashes(std::string_view csp, const std::vector<CspHash>& hashes);

/// Percent-decodes `text`; a '%' not followed by two hex digits stays as it is, and invalid
/// UTF-8 in the result becomes U+FFFD.
std::string percent_decode(std::string_view text);

/// Decompresses one Brotli stream; none when the data is not a valid stream.
std::optional<std::string> brotli_decompress(std::string_view data);

}  // namespace lt::config
