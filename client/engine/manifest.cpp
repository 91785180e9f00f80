#include "client/engine/manifest.h"

#include <fcntl.h>
#include <unistd.h>
#include <wctype.h>

#include <cerrno>
#include <clocale>
#include <cwctype>
#include <unordered_set>
#include <vector>

#include "client/engine/targets.h"
#include "core/fs.h"
#include "core/hash.h"

namespace lt::engine {

namespace {

// An owned descriptor, closed on every path out.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

locale_t utf8_locale() {
    static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    return locale;
}

// Decodes one UTF-8 sequence at `i`; returns its length, or 0 for an invalid one.
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& out) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char lead = b(0);
    std::size_t len;
    char32_t min;
    if (lead < 0x80) {
        out = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        len = 2, out = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        len = 3, out = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        len = 4, out = lead & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > text.size())
        return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(k) & 0xC0) != 0x80)
            return 0;
        out = (out << 6) | (b(k) & 0x3F);
    }
    if (out < min || out > 0x10FFFF || (out >= 0xD800 && out <= 0xDFFF))
        return 0;
    return len;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool is_cased_letter(char32_t c) {
    if (utf8_locale() == locale_t{})
        return false;
    return ::iswupper_l(static_cast<wint_t>(c), utf8_locale()) ||
           ::iswlower_l(static_cast<wint_t>(c), utf8_locale());
}

// Unicode lower-case mapping: the locale's per-character mapping plus the two rules that are
// not one character to one character (dotted capital I and final sigma). Bytes that are not
// valid UTF-8 pass through unchanged.
std::string unicode_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::vector<char32_t> chars;
    std::vector<bool> valid;
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        std::size_t len = decode_utf8(text, i, c);
        if (len == 0) {
            chars.push_back(static_cast<unsigned char>(text[i]));
            valid.push_back(false);
            i += 1;
        } else {
            chars.push_back(c);
            valid.push_back(true);
            i += len;
        }
    }
    for (std::size_t k = 0; k < chars.size(); ++k) {
        char32_t c = chars[k];
        if (!valid[k]) {
            out += static_cast<char>(c);
        } else if (c < 0x80) {
            out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
        } else if (c == 0x130) {
            out += "i\xCC\x87";  // U+0130 lowers to 'i' and a combining dot above
        } else if (c == 0x3A3) {
            const bool after_letter = k > 0 && valid[k - 1] && is_cased_letter(chars[k - 1]);
            const bool before_letter =
                k + 1 < chars.size() && valid[k + 1] && is_cased_letter(chars[k + 1]);
            append_utf8(out, after_letter && !before_letter ? 0x3C2 : 0x3C3);
        } else {
            // Without the locale (it is built into glibc) only ASCII letters fold.
            const locale_t locale = utf8_locale();
            append_utf8(out, locale == locale_t{} ? c
                                                  : static_cast<char32_t>(::towlower_l(
                                                        static_cast<wint_t>(c), locale)));
        }
    }
    return out;
}

bool chunk_ok(const model::ChunkRef& chunk, std::uint64_t expected_offset) {
    return chunk.offset == expected_offset && chunk.size >= 1 && chunk.size <= max_chunk_size &&
           is_digest_text(chunk.id);
}

}  // namespace

std::string DepotError::text() const {
    switch (kind_) {
        case Kind::io:
            return "I/O error: " + detail_;
        case Kind::unsafe_path:
            return "unsafe path in build: " + detail_;
        case Kind::invalid_manifest:
            return "invalid manifest: " + detail_;
        case Kind::corrupt_chunk:
            return "chunk " + detail_ + " is corrupt or was sealed with a different key";
    }
    return detail_;
}

bool is_digest_text(std::string_view text) {
    if (text.size() != 64)
        return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

DepotResult<> validate_manifest(const model::Manifest& manifest) {
    using tl::make_unexpected;
    if (manifest.format != 1)
        return make_unexpected(
            DepotError::invalid_manifest("unsupported format " + std::to_string(manifest.format)));
    std::unordered_set<std::string> seen;
    seen.reserve(manifest.files.size());
    for (const auto& file : manifest.files) {
        if (!is_safe_relative_path(file.path))
            return make_unexpected(DepotError::unsafe_path(file.path));
        if (!seen.insert(unicode_lower(file.path)).second)
            return make_unexpected(DepotError::invalid_manifest("duplicate path " + file.path));
        if (!is_digest_text(file.hash))
            return make_unexpected(DepotError::invalid_manifest("bad hash for " + file.path));
        std::uint64_t total = 0;
        for (const auto& chunk : file.chunks) {
            if (!chunk_ok(chunk, total))
                return make_unexpected(
                    DepotError::invalid_manifest("bad chunk layout in " + file.path));
            total += chunk.size;
        }
        if (total != file.size)
            return make_unexpected(DepotError::invalid_manifest("chunks don't cover " + file.path));
    }
    return {};
}

std::uint64_t total_file_size(std::span<const model::FileEntry> files) {
    std::uint64_t sum = 0;
    for (const auto& file : files) sum += file.size;
    return sum;
}

std::uint64_t total_chunk_size(std::span<const model::ChunkRef> chunks) {
    std::uint64_t sum = 0;
    for (const auto& chunk : chunks) sum += chunk.size;
    return sum;
}

const model::FileEntry* find_file_entry(const model::Manifest& manifest, std::string_view path) {
    for (const auto& file : manifest.files) {
        if (file.path == path)
            return &file;
    }
    return nullptr;
}

Result<std::string> read_chunk_from_file(const std::filesystem::path& file,
                                         const model::ChunkRef& chunk) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return fail(errno_error(errno));
    std::string bytes(chunk.size, '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::pread(fd.get(), bytes.data() + done, bytes.size() - done,
                            static_cast<off_t>(chunk.offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(errno_error(errno));
        if (n == 0)
            return fail("io", "unexpected end of file");
        done += static_cast<std::size_t>(n);
    }
    return bytes;
}

Result<std::string> hash_file(const std::filesystem::path& file) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return fail(errno_error(errno));
    Blake3 hasher;
    std::vector<std::uint8_t> block(65536);
    for (;;) {
        ssize_t n = ::read(fd.get(), block.data(), block.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(errno_error(errno));
        if (n == 0)
            break;
        hasher.update(std::span<const std::uint8_t>(block.data(), static_cast<std::size_t>(n)));
    }
    return to_hex(hasher.finish());
}

}  // namespace lt::engine
