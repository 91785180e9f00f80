/*
 * Serves the embedded front-end files to the desktop asset server. get_asset percent-decodes the
 * request path, looks it up through a fixed chain of fallback keys, Brotli-decompresses the stored
 * bytes and picks a media type from the matched key's extension. HTML pages are also turned into
 * lossy UTF-8 text and get a content-security policy, into which policy_with_hashes merges the
 * global and per-page hashes. A stored entry that fails to decompress is treated exactly like a
 * missing key, so the chain moves on.
 */
#include "client/config/assets.h"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <array>
#include <cstdint>

#include "core/hex.h"
#include "core/log.h"
#include "core/text.h"

namespace lt::config {

namespace {

// The asset server's lines go with the framework's own.
constexpr std::string_view log_target = "desktop";

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.ends_with(suffix);
}

// Strips only spaces, tabs and newlines from both ends; other whitespace, such as carriage
// returns, stays.
void trim(std::string_view& s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n'))
        s.remove_suffix(1);
}

}  // namespace

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Decoding needs two characters after the '%'. A '%' in either of the last two positions
        // is copied as is, and so is a '%' followed by a non-hex pair: "%ZZ" stays literal.
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    // Decoded bytes may take any value, so the result goes through lossy_utf8_per_subpart. The
    // tests show "%FF" and the cut-short "%e2%82" each becoming one U+FFFD.
    return lossy_utf8_per_subpart(out);
}

std::optional<std::string> brotli_decompress(std::string_view data) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr)
        return std::nullopt;
    std::string out;
    // Output is drained 64 KiB at a time; the loop repeats only while the decoder reports that it
    // needs more output space.
    std::array<std::uint8_t, 65536> buffer{};
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(data.data());
    std::size_t avail_in = data.size();
    BrotliDecoderResult r;
    do {
        std::uint8_t* next_out = buffer.data();
        std::size_t avail_out = buffer.size();
        r = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out,
                                          nullptr);
        out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - avail_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(state);
    // Success also requires that every input byte was consumed, so data trailing a complete stream
    // is rejected. A truncated stream ends with a result other than success and is rejected too.
    if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0)
        return std::nullopt;
    return out;
}

std::string content_type_of(std::string_view key) {
    struct Type {
        std::string_view extension, type;
    };
    static constexpr Type content_types[] = {
        {".html", "text/html"},
        {".htm", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".svg", "image/svg+xml"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/vnd.microsoft.icon"},
        {".txt", "text/plain"},
    };
    // The first match in table order wins. Matching is case-sensitive, so ".HTML" falls through to
    // the octet-stream default.
    for (const auto& t : content_types)
        if (ends_with(key, t.extension))
            return std::string(t.type);
    return "application/octet-stream";
}

std::string policy_with_hashes(std::string_view csp, const std::vector<CspHash>& hashes) {
    struct Directive {
        std::string name;
        std::vector<std::string> sources;
    };
    std::vector<Directive> directives;
    std::size_t start = 0;
    // Splits on ';' and then on spaces, tabs or newlines: the first word of each part is the
    // directive name and the rest are its sources. Empty parts, such as the one after a trailing
    // ';', are dropped. Re-joining with "; " and single spaces normalises the spacing, so a policy
    // already in that form comes back unchanged when no hashes are given.
    while (start <= csp.size()) {
        auto end = csp.find(';', start);
        std::string_view part =
            csp.substr(start, end == std::string_view::npos ? csp.npos : end - start);
        trim(part);
        if (!part.empty()) {
            Directive d;
            std::size_t i = 0;
            while (i < part.size()) {
                std::size_t j = part.find_first_of(" \t\n", i);
                if (j == std::string_view::npos)
                    j = part.size();
                if (j > i) {
                    if (d.name.empty())
                        d.name = std::string(part.substr(i, j - i));
                    else
                        d.sources.emplace_back(part.substr(i, j - i));
                }
                i = j + 1;
            }
            directives.push_back(std::move(d));
        }
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }

    for (const auto& h : hashes) {
        std::string_view name = h.kind == CspHash::Kind::script ? "script-src" : "style-src";
        Directive* target = nullptr;
        // If a directive name occurs more than once, the hash goes into the last occurrence.
        for (auto& d : directives)
            if (d.name == name)
                target = &d;
        if (target == nullptr) {
            // A missing directive is appended at the end with 'self'. For example, "default-src
            // 'self'" plus one script hash becomes "default-src 'self'; script-src 'self'
            // 'sha256-s'".
            directives.push_back(Directive{std::string(name), {"'self'"}});
            target = &directives.back();
        }
        target->sources.push_back(h.source);
    }

    std::string out;
    for (const auto& d : directives) {
        if (!out.empty())
            out += "; ";
        out += d.name;
        for (const auto& s : d.sources) out += " " + s;
    }
    return out;
}

Result<Asset> get_asset(const EmbeddedAssets& assets, std::string_view csp, std::string_view path) {
    std::string_view raw = path;
    // Only one trailing '/' is removed. "/docs/" becomes "/docs", but "/x.css//" keeps one slash
    // and so misses every key before the index page.
    if (raw.ends_with('/'))
        raw.remove_suffix(1);
    std::string decoded = percent_decode(raw);
    std::string_view p = decoded;
    // An empty path, including "/" after the slash is cut, means the index page. Otherwise one
    // leading '/' is dropped, so each candidate below can add its own.
    if (p.empty())
        p = "index.html";
    else if (p.starts_with('/'))
        p.remove_prefix(1);

    std::string key;
    std::optional<std::string> bytes;
    // Sets key and bytes only on success. A key whose data does not decompress returns false, so
    // the next fallback is tried.
    auto try_key = [&](std::string candidate) {
        auto it = assets.files.find(candidate);
        if (it == assets.files.end())
            return false;
        bytes = brotli_decompress(it->second);
        if (!bytes)
            return false;
        key = std::move(candidate);
        return true;
    };

    std::string name(p);
    // For example, "/about" tries "/about", then "/about.html", and stops there. "/library", with
    // no such files, runs through all four candidates and is served "/index.html".
    if (!try_key("/" + name)) {
        LT_LOG_DEBUG(log_target, "Asset `{}` not found; fallback to {}.html", name, name);
        if (!try_key("/" + name + ".html")) {
            LT_LOG_DEBUG(log_target, "Asset `{}` not found; fallback to {}/index.html", name, name);
            if (!try_key("/" + name + "/index.html")) {
                LT_LOG_DEBUG(log_target, "Asset `{}` not found; fallback to index.html", name);
                if (!try_key("/index.html")) {
                    std::string message = fmt::format("asset not found: {}", name);
                    LT_LOG_ERROR(log_target, "{}", message);
                    return fail("asset_not_found", message);
                }
            }
        }
    }

    Asset asset;
    asset.content_type = content_type_of(key);
    // Type, text conversion and policy follow the key that actually matched, not the requested
    // path, so any fallback to the index page is served as HTML with a policy.
    if (key.ends_with(".html")) {
        asset.bytes = lossy_utf8_per_subpart(*bytes);
        // Global hashes come first, then any hashes listed for this exact key. With an empty csp,
        // no policy is attached at all.
        std::vector<CspHash> hashes = assets.global_hashes;
        if (auto it = assets.page_hashes.find(key); it != assets.page_hashes.end())
            hashes.insert(hashes.end(), it->second.begin(), it->second.end());
        if (!csp.empty())
            asset.csp = policy_with_hashes(csp, hashes);
    } else {
        asset.bytes = std::move(*bytes);
    }
    return asset;
}

}  // namespace lt::config
