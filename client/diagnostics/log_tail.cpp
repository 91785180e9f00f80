#include "client/diagnostics/log_tail.h"

#include <cstdint>
#include <string_view>

#include "core/fs.h"
#include "core/text.h"

namespace lt::diagnostics {
namespace {

// A log file rolls over at 2 MiB, but one line longer than that is still written whole.
constexpr std::uint64_t max_log_file_size = 16ull << 20;

std::optional<std::string> read_whole(const std::filesystem::path& path) {
    auto text = read_small_file(path, max_log_file_size);
    if (!text)
        return std::nullopt;
    return std::move(*text);
}

// Lines end at line feeds; a carriage return before one belongs to the break, and a final line
// feed gives no empty last line.
void append_lines(std::string_view text, std::vector<std::string>& lines) {
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.emplace_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
}

}  // namespace

std::vector<std::string> recent_log_lines(const std::optional<std::filesystem::path>& log_file,
                                          std::size_t limit) {
    std::vector<std::string> lines;
    if (!log_file)
        return lines;
    if (auto rotated = read_whole(log_file->parent_path() / "loomtide.1.log");
        rotated && is_valid_utf8(*rotated))
        append_lines(*rotated, lines);
    if (auto current = read_whole(*log_file)) {
        // A line still being written would break the check below for the whole file.
        std::string_view complete(*current);
        complete = complete.substr(0, complete.rfind('\n') + 1);
        if (is_valid_utf8(complete))
            append_lines(complete, lines);
    }
    if (lines.size() > limit)
        lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(limit));
    return lines;
}

}  // namespace lt::diagnostics
