#include "client/logging/logger.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "client/logging/redact.h"
#include "core/check.h"
#include "core/fs.h"
#include "core/unique_fd.h"

namespace lt::logging {
namespace {

constexpr std::string_view product_word = "loomtide";
constexpr std::uint64_t max_file_size = 2ull << 20;
constexpr int generations = 4;  // older files kept beside the current one

std::filesystem::path current_file(const std::filesystem::path& folder) {
    return folder / fmt::format("{}.log", product_word);
}

std::filesystem::path generation_file(const std::filesystem::path& folder, int generation) {
    return folder / fmt::format("{}.{}.log", product_word, generation);
}

// The log names e-mail addresses and products: it is for this user's eyes only (the folder
// is made by make_own_folder).
constexpr mode_t private_file_mode = 0600;

// Never through a link, and never into a FIFO or a device: whatever sits at the name, the log
// goes to a file of its own there.
Result<UniqueFd> open_for_append(const std::filesystem::path& path) {
    constexpr int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    UniqueFd fd(::open(path.c_str(), flags, private_file_mode));
    if (!fd && errno == ELOOP && ::unlink(path.c_str()) == 0)
        fd.reset(::open(path.c_str(), flags, private_file_mode));
    if (!fd)
        return fail(errno_error(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return fail(errno_error(errno));
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return fail("io", path.native() + " is not a file of this user's");
    tighten_to_owner(fd.get(), private_file_mode);
    return fd;
}

// Shifts every generation one up, dropping the oldest. Errors (missing files above all) are
// ignored: a gap in the generations is no reason to stop logging.
void shift_generations(const std::filesystem::path& folder) {
    std::error_code ignored;
    std::filesystem::remove(generation_file(folder, generations), ignored);
    for (int g = generations - 1; g >= 1; --g)
        std::filesystem::rename(generation_file(folder, g), generation_file(folder, g + 1),
                                ignored);
    std::filesystem::rename(current_file(folder), generation_file(folder, 1), ignored);
}

std::atomic<FileLogger*> process_logger{nullptr};

}  // namespace

struct FileLogger::LogFile {
    std::filesystem::path folder;
    UniqueFd fd;
    std::uint64_t size = 0;  // bytes in the current file as far as we know
    // The rotation moved the current file away but could not create a new one; lines still go
    // to the old handle (now generation 1) and the next line retries only the open.
    bool reopen_pending = false;
};

Level filter_from_env(const char* value) {
    std::string_view v = value ? value : "";
    if (v == "debug")
        return Level::debug;
    if (v == "trace")
        return Level::trace;
    return Level::info;
}

std::string_view written_target(std::string_view target) {
    if (!log::is_own_target(target))
        return target;
    if (target.size() == log::own_target_prefix.size())
        return "app";
    std::string_view rest = target.substr(log::own_target_prefix.size());
    while (rest.starts_with("::")) rest.remove_prefix(2);
    return rest;
}

std::string format_timestamp(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    auto ms = floor<milliseconds>(time);
    auto day = floor<days>(ms);
    year_month_day date{day};
    hh_mm_ss clock{ms - day};
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                       clock.subseconds().count());
}

std::string log_timestamp_now() {
    return format_timestamp(std::chrono::system_clock::now());
}

std::string compose_line(std::string_view timestamp, Level level, std::string_view target,
                         std::string_view message) {
    std::string redacted = redact_secrets(std::string(message));
    // One record is always one line.
    std::string folded;
    folded.reserve(redacted.size());
    for (char c : redacted) {
        if (c == '\n' || c == '\r')
            folded += " \u23CE ";
        else
            folded += c;
    }
    return fmt::format("{} {:>5} {}: {}\n", timestamp, level_name(level), written_target(target),
                       folded);
}

FileLogger::FileLogger(Level filter, const Clock& clock) : filter_(filter), clock_(clock) {}

FileLogger::~FileLogger() = default;

bool FileLogger::enabled(Level level, std::string_view target) const {
    if (level == Level::off)
        return false;
    return level <= (log::is_own_target(target) ? filter_ : Level::warn);
}

Result<void> FileLogger::open(const std::filesystem::path& folder) {
    LT_TRY(make_own_folder(folder, "log folder", "XDG_STATE_HOME"));
    LT_ASSIGN_OR_RETURN(UniqueFd fd, open_for_append(current_file(folder)));
    auto file = std::make_unique<LogFile>();
    file->folder = folder;
    struct stat st {};
    // An unreadable length counts as an empty file; the first rotation may then come late.
    file->size = ::fstat(fd.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    file->fd = std::move(fd);
    std::unique_ptr<LogFile> old;
    {
        std::scoped_lock lock(mutex_);
        old = std::exchange(file_, std::move(file));
    }
    return {};
}

void FileLogger::log(Level level, std::string_view target, std::string_view message) {
    if (!enabled(level, target))
        return;
    // Taken before the lock: lines of different threads may be slightly out of time order.
    std::string line = compose_line(format_timestamp(clock_.wall_now()), level, target, message);
    std::scoped_lock lock(mutex_);
    if (file_)
        write_line(*file_, line);
}

void FileLogger::write_line(LogFile& file, std::string_view line) {
    bool reopen = file.reopen_pending;
    // A file never rotates while empty, so an oversized line still lands in a fresh file.
    if (!reopen && file.size != 0 && file.size + line.size() > max_file_size) {
        shift_generations(file.folder);
        reopen = true;
    }
    if (reopen) {
        if (auto fd = open_for_append(current_file(file.folder))) {
            file.fd = std::move(*fd);
            file.size = 0;
            file.reopen_pending = false;
        } else {
            file.reopen_pending = true;
        }
    }
    std::size_t written = 0;
    while (written < line.size()) {
        ssize_t n = ::write(file.fd.get(), line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;  // a write error is swallowed
        written += static_cast<std::size_t>(n);
    }
    if (written != 0 && written < line.size()) {
        // The disk filled part-way: the piece goes, or the next line would be glued to it.
        // Appending left the offset at the file's end, so the piece is what lies before it.
        const off_t end = ::lseek(file.fd.get(), 0, SEEK_END);
        if (end >= static_cast<off_t>(written) &&
            ::ftruncate(file.fd.get(), end - static_cast<off_t>(written)) == 0)
            written = 0;
    }
    file.size += written;
}

void FileLogger::flush() {
    std::scoped_lock lock(mutex_);
}

std::optional<std::filesystem::path> FileLogger::file_path() const {
    std::scoped_lock lock(mutex_);
    if (!file_)
        return std::nullopt;
    return current_file(file_->folder);
}

void init_logger() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Lives for the whole process: any thread may log until the very end.
        auto* logger = new FileLogger(filter_from_env(std::getenv("LOOMTIDE_LOG")));
        process_logger.store(logger, std::memory_order_release);
        log::set_sink(logger, {logger->filter(), Level::warn});
        set_exit_hook(&flush_log);
    });
}

Result<void> init_log_file(const std::filesystem::path& folder) {
    FileLogger* logger = process_logger.load(std::memory_order_acquire);
    if (!logger)
        return {};
    return logger->open(folder);
}

void flush_log() {
    if (FileLogger* logger = process_logger.load(std::memory_order_acquire))
        logger->flush();
}

std::optional<std::filesystem::path> log_file_path() {
    FileLogger* logger = process_logger.load(std::memory_order_acquire);
    if (!logger)
        return std::nullopt;
    return logger->file_path();
}

}  // namespace lt::logging
