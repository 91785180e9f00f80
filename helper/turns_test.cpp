#include "helper/turns.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/unique_fd.h"
#include "helper/test_support.h"

namespace lt::helper {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// Whether a name in the queue is a numbered ticket ("<number>-...").
bool is_ticket(const char* name) {
    const char* at = name;
    while (*at >= '0' && *at <= '9') ++at;
    return at != name && *at == '-';
}

// Looks at every ticket in `queue` as a later run does: one it can lock while the ticket is
// still in the queue is a run's that nobody would count as alive.
int unlocked_tickets_seen(int queue) {
    int seen = 0;
    UniqueFd listing(::openat(queue, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* dir = listing ? ::fdopendir(listing.get()) : nullptr;
    if (!dir)
        return 0;
    (void)listing.release();
    while (const dirent* entry = ::readdir(dir)) {
        if (!is_ticket(entry->d_name))
            continue;
        UniqueFd fd(::openat(queue, entry->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd || ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0)
            continue;
        struct stat st {};
        // Its run unlinks it before letting go of it: linked and unlocked, it was never held.
        if (::fstat(fd.get(), &st) == 0 && st.st_nlink > 0)
            ++seen;
    }
    ::closedir(dir);
    return seen;
}

// Runs coming one after another at once, from several accounts, each taking the record and
// letting go of it: every one gets its turn, and no run's ticket is ever in the queue unlocked,
// where another run would take it for a dead run's and remove it (the run losing its place).
TEST(Turns, EveryTicketIsLockedFromTheMomentOtherRunsCanSeeIt) {
    TempDir dir;
    fs::create_directories(dir.path() / "queue");
    UniqueFd queue(::open((dir.path() / "queue").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(queue);
    write_text(dir.path() / ".lock", "");

    std::atomic<bool> done = false;
    std::atomic<int> unlocked = 0;
    std::thread looker([&] {
        while (!done) unlocked += unlocked_tickets_seen(queue.get());
    });
    std::atomic<int> failed = 0;
    std::vector<std::thread> runs;
    for (int i = 0; i < 4; ++i)
        runs.emplace_back([&] {
            // Each run opens the record's lock of its own, as separate helper programs do.
            UniqueFd lock(::open((dir.path() / ".lock").c_str(), O_RDWR | O_CLOEXEC));
            const auto until = std::chrono::steady_clock::now() + 1500ms;
            while (std::chrono::steady_clock::now() < until) {
                if (!take_turn(queue.get(), lock.get(), 10s, nullptr)) {
                    ++failed;
                    continue;
                }
                (void)::flock(lock.get(), LOCK_UN);
            }
        });
    for (std::thread& run : runs) run.join();
    done = true;
    looker.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(unlocked, 0);
    // Nothing of the runs is left in the queue.
    EXPECT_TRUE(fs::is_empty(dir.path() / "queue"));
}

}  // namespace
}  // namespace lt::helper
