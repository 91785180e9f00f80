#include "helper/turns.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/unique_fd.h"
#include "core/uuid.h"
#include "helper/os_error.h"
#include "helper/safe_fs.h"

namespace lt::helper {
namespace {

using namespace std::chrono_literals;

// "<number>-<uuid>": the number orders the tickets, the rest makes each name one of a kind, so
// a dead ticket's name removed by one run is never a live ticket of another.
struct TicketName {
    std::uint64_t number = 0;
    std::string name;
    bool operator<(const TicketName& other) const {
        return std::tie(number, name) < std::tie(other.number, other.name);
    }
};

std::optional<TicketName> parse_ticket(std::string_view name) {
    const auto dash = name.find('-');
    if (dash == std::string_view::npos || dash == 0)
        return std::nullopt;
    std::uint64_t number = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + dash, number);
    if (ec != std::errc() || end != name.data() + dash)
        return std::nullopt;
    return TicketName{number, std::string(name)};
}

template <class Each>
void for_each_ticket(int queue_fd, Each&& each) {
    for (const std::string& name : entry_names(queue_fd))
        if (auto ticket = parse_ticket(name))
            each(*ticket);
}

// Whether the ticket's run is still there (it holds its ticket locked); a dead run's ticket
// is removed.
bool alive(int queue_fd, const TicketName& ticket) {
    UniqueFd fd(
        ::openat(queue_fd, ticket.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return false;
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0)
        return errno == EWOULDBLOCK;
    (void)::unlinkat(queue_fd, ticket.name.c_str(), 0);
    return false;
}

// A ticket in the making: a file under a name no run counts ("." and a uuid), locked before
// it takes its number. One a dead run left (older than any run takes to number its ticket)
// is removed.
constexpr auto draft_left_after = std::chrono::minutes(1);

bool is_draft(std::string_view name) {
    return name.size() > 2 && name.front() == '.';
}

void remove_dead_drafts(int queue_fd) {
    std::vector<std::string> dead;
    for (std::string& name : entry_names(queue_fd)) {
        if (!is_draft(name))
            continue;
        struct stat st {};
        if (::fstatat(queue_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        const auto made =
            std::chrono::system_clock::time_point(std::chrono::seconds(st.st_ctim.tv_sec));
        if (std::chrono::system_clock::now() - made > draft_left_after)
            dead.push_back(std::move(name));
    }
    for (const std::string& name : dead) {
        UniqueFd fd(
            ::openat(queue_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd && ::flock(fd.get(), LOCK_SH | LOCK_NB) == 0)
            (void)::unlinkat(queue_fd, name.c_str(), 0);
    }
}

class Ticket {
public:
    // A ticket numbered after every one in the folder. It is locked before it has its number:
    // a run that looks never takes it for a dead run's (which would cost this run its place).
    static Result<Ticket> take(int queue_fd) {
        remove_dead_drafts(queue_fd);
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string draft = "." + Uuid::v7().to_string();
            UniqueFd fd(::openat(queue_fd, draft.c_str(),
                                 O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!fd && errno == EEXIST)
                continue;
            if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
                const int error = errno;
                if (fd)
                    (void)::unlinkat(queue_fd, draft.c_str(), 0);
                return fail("helper", with_system("can't wait for the record of installs", error));
            }
            std::uint64_t last = 0;
            for_each_ticket(
                queue_fd, [&](const TicketName& ticket) { last = std::max(last, ticket.number); });
            TicketName mine{last + 1, std::to_string(last + 1) + "-" + Uuid::v7().to_string()};
            const bool named =
                ::linkat(queue_fd, draft.c_str(), queue_fd, mine.name.c_str(), 0) == 0;
            const int error = errno;
            (void)::unlinkat(queue_fd, draft.c_str(), 0);
            if (named)
                return Ticket(queue_fd, std::move(mine), std::move(fd));
            if (error != EEXIST)
                return fail("helper", with_system("can't wait for the record of installs", error));
        }
        return fail("helper", "can't wait for the record of installs: no free place in the queue");
    }

    Ticket(Ticket&& other) noexcept
        : queue_fd_(other.queue_fd_), name_(std::move(other.name_)), fd_(std::move(other.fd_)) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() {
        if (fd_)
            (void)::unlinkat(queue_fd_, name_.name.c_str(), 0);
    }

    // Whether a live run holds a ticket before this one.
    bool behind_another() const {
        bool behind = false;
        for_each_ticket(queue_fd_, [&](const TicketName& ticket) {
            if (!behind && ticket < name_ && alive(queue_fd_, ticket))
                behind = true;
        });
        return behind;
    }

private:
    Ticket(int queue_fd, TicketName name, UniqueFd fd)
        : queue_fd_(queue_fd), name_(std::move(name)), fd_(std::move(fd)) {}

    int queue_fd_;
    TicketName name_;
    UniqueFd fd_;
};

// "5 minutes", "1 second": how long a run waited.
std::string duration_words(std::chrono::milliseconds wait) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
    if (seconds >= 60) {
        const auto minutes = seconds / 60;
        return std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
    }
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

}  // namespace

Result<void> take_turn(int queue_fd, int lock_fd, std::chrono::milliseconds bound,
                       TurnWatch* watch) {
    LT_ASSIGN_OR_RETURN(Ticket ticket, Ticket::take(queue_fd));
    const auto start = std::chrono::steady_clock::now();
    bool said = false;
    bool heard = false;
    auto pause = 10ms;
    for (;;) {
        if (!ticket.behind_another()) {
            if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0)
                break;
            if (errno != EWOULDBLOCK && errno != EINTR)
                return fail("helper", with_system("can't lock the record of installs", errno));
        }
        if (!said) {
            said = true;
            heard = watch && watch->waiting();
        }
        if (heard) {
            if (!watch->idle(pause))
                return fail("helper", std::string(turn_abandoned_text));
        } else {
            // Nobody knows this run waits (a launcher that doesn't listen for it): a run of
            // another account's can be slowed by that account (its staged files, the size of
            // its plan), and nothing another user does may hold this run up for longer.
            const auto now = std::chrono::steady_clock::now();
            if (now - start >= bound)
                return fail("helper",
                            "another install or uninstall for all users of this computer has "
                            "been under way for over " +
                                duration_words(bound) + "; try again once it has finished");
            std::this_thread::sleep_for(
                std::min<std::chrono::steady_clock::duration>(pause, start + bound - now));
        }
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
    if (heard && !watch->going()) {
        (void)::flock(lock_fd, LOCK_UN);
        return fail("helper", std::string(turn_abandoned_text));
    }
    return {};
}

}  // namespace lt::helper
