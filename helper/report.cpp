#include "helper/report.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>

#include "core/check.h"
#include "core/hex.h"
#include "core/json/writer.h"
#include "core/text.h"
#include "helper/os_error.h"
#include "helper/report_format.h"
#include "platform/elevation.h"
#include "platform/local_socket.h"

namespace lt::helper {

void merge_report(Report& into, const Report& other) {
    into.ok = into.ok && other.ok;
    if (!into.error)
        into.error = other.error;
    into.caller_rejected = into.caller_rejected || other.caller_rejected;
    into.placed += other.placed;
    into.removed += other.removed;
    into.notes.insert(into.notes.end(), other.notes.begin(), other.notes.end());
}

bool is_report_pipe_name(std::string_view name) {
    if (!name.starts_with(report_pipe_prefix))
        return false;
    std::string_view id = name.substr(report_pipe_prefix.size());
    return id.size() >= 8 && id.size() <= 64 &&
           std::all_of(id.begin(), id.end(), [](char c) { return hex_value(c) >= 0 || c == '-'; });
}

namespace {

// An error text (it may quote a field of the plan) cut so that its JSON string takes at most
// a quarter of what the launcher reads, leaving room for the rest of the report.
std::optional<std::string> capped_error(const std::optional<std::string>& error) {
    constexpr std::size_t budget = max_report_size / 4;
    if (!error || json::escaped_size(*error) <= budget)
        return error;
    constexpr std::string_view marker = "...";
    // Every character escapes to at most 6 bytes and a cut never lengthens the escaped text,
    // so the longest prefix that fits lies between these two byte counts.
    std::size_t low = (budget - 2 - marker.size()) / 6;
    std::size_t high = std::min(error->size(), budget);
    while (low < high) {
        std::size_t mid = low + (high - low + 1) / 2;
        std::string_view cut = first_chars(*error, mid, mid);
        if (json::escaped_size(std::string(cut) + std::string(marker)) <= budget)
            low = mid;
        else
            high = mid - 1;
    }
    return std::string(first_chars(*error, low, low)) + std::string(marker);
}

}  // namespace

std::string serialize_report_capped(const Report& original) {
    std::string whole = serialize_report(original);
    if (whole.size() <= max_report_size)
        return whole;
    Report report = original;
    report.error = capped_error(original.error);
    whole = serialize_report(report);
    if (whole.size() <= max_report_size)
        return whole;
    // Keep as many leading notes as fit, and say how many were left out, so the launcher
    // always reads the whole report and never leaves the helper blocked on a full pipe.
    auto with_notes = [&](std::size_t kept) {
        Report shorter = report;
        shorter.notes.resize(kept);
        shorter.notes.push_back(std::to_string(report.notes.size() - kept) +
                                " more notes left out");
        return serialize_report(shorter);
    };
    // Each kept note costs its JSON string and one comma; the closing note costs at most this.
    std::size_t size = with_notes(0).size();
    LT_CHECK(size <= max_report_size, "report too large without notes");
    std::size_t kept = 0;
    while (kept < report.notes.size()) {
        std::size_t cost = json::escaped_size(report.notes[kept]) + 1;
        if (size + cost > max_report_size)
            break;
        size += cost;
        ++kept;
    }
    std::string out = with_notes(kept);
    LT_CHECK(out.size() <= max_report_size, "report cap");
    return out;
}

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        std::size_t piece = std::min<std::size_t>(bytes.size(), 1 << 20);
        ssize_t n = ::write(fd, bytes.data(), piece);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return failure(with_system("can't write", errno));
        }
        if (n == 0)
            return failure("can't write: nothing was written");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void> send_report(std::string_view pipe_name, const Report& report) {
    if (!is_report_pipe_name(pipe_name))
        return failure("not a Loomtide report pipe");
    std::string bytes = serialize_report_capped(report);
    auto pipe = platform::connect_local(pipe_name);
    if (!pipe)
        return failure("can't reach Loomtide: " + pipe.error().message);
    // Anyone may bind an abstract name: only hand the report to the user who started us (or
    // to root).
    auto peer = platform::peer_credentials(pipe->get());
    if (!peer)
        return failure("can't reach Loomtide: " + peer.error().message);
    if (peer->uid != 0 && peer->uid != platform::invoking_user_id())
        return failure(with_system("can't reach Loomtide", EACCES));
    return write_all(pipe->get(), bytes);
}

std::string news_pipe_name(std::string_view report_pipe) {
    return std::string(report_pipe) + "-news";
}

namespace {

// Connected to whoever listens on `name`, when that is the user who started us or root.
Result<UniqueFd> connect_to_launcher(std::string_view name) {
    auto pipe = platform::connect_local(name);
    if (!pipe)
        return fail(pipe.error());
    auto peer = platform::peer_credentials(pipe->get());
    if (!peer)
        return fail(peer.error());
    if (peer->uid != 0 && peer->uid != platform::invoking_user_id())
        return failure(with_system("can't reach Loomtide", EACCES));
    return std::move(*pipe);
}

}  // namespace

bool LauncherNews::say(std::string_view line) {
    while (fd_ && !line.empty()) {
        ssize_t n = ::send(fd_.get(), line.data(), line.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            fd_.reset();
            return false;
        }
        line.remove_prefix(static_cast<std::size_t>(n));
    }
    return static_cast<bool>(fd_);
}

bool LauncherNews::waiting() {
    if (!fd_ && is_report_pipe_name(report_pipe_))
        if (auto connected = connect_to_launcher(news_pipe_name(report_pipe_)))
            fd_ = std::move(*connected);
    return say("{\"phase\":\"waiting\"}\n");
}

bool LauncherNews::idle(std::chrono::milliseconds span) {
    if (!fd_)
        return false;
    pollfd watched{fd_.get(), POLLIN | POLLRDHUP, 0};
    int ready = ::poll(&watched, 1, static_cast<int>(span.count()));
    if (ready <= 0)
        return true;  // nothing happened, or a signal cut the wait short
    if ((watched.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0) {
        fd_.reset();
        return false;
    }
    // The launcher says nothing on this socket: only its end closing counts.
    char byte = 0;
    if (::recv(fd_.get(), &byte, 1, MSG_DONTWAIT) == 0) {
        fd_.reset();
        return false;
    }
    std::this_thread::sleep_for(span);
    return true;
}

bool LauncherNews::going() {
    return say("{\"phase\":\"running\"}\n");
}

}  // namespace lt::helper
