#pragma once

// The one stand-in for the running application in tests of headless modules.

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/app_host.h"

namespace lt::test {

/// Records what the code under test asks of the application, in order, as lines of `calls`
/// ("emit link null", "show", "open https://…", "reveal /a/b", "clipboard text", "exit 0").
/// Spawned tasks and posts queue up and run when the test says so, as the task pool and the event
/// loop would run them later. Thread-safe.
class FakeAppHost final : public AppHost {
public:
    void emit(std::string_view event, std::string payload_json) override;
    bool post_to_main(std::function<void()> task) override;
    void spawn(std::function<void()> task) override;
    void show_main_window() override;
    Result<void> open_url(const std::string& url) override;
    Result<void> reveal_path(const std::filesystem::path& path) override;
    Result<void> set_clipboard(std::string text) override;
    void request_exit(int code) override;

    /// Runs queued tasks and posts (spawned tasks first) until none are left, including those
    /// they queue.
    void run_all();
    /// Runs only the posted main-thread work (and what it posts); answers how many ran.
    int run_posted();

    /// The calls recorded since the last take.
    std::vector<std::string> take_calls();
    /// Every event emitted, as (event, payload).
    std::vector<std::pair<std::string, std::string>> emitted() const;
    /// Every URL asked to open, also those that failed.
    std::vector<std::string> opened() const;
    std::size_t queued_tasks() const;

    // Failures to report; empty: the call succeeds.
    std::string open_error;
    std::string reveal_error;
    std::string clipboard_error;
    /// While set, post_to_main refuses as after the event loop has ended.
    bool loop_gone = false;

private:
    void record(std::string call);
    std::function<void()> next(bool tasks_too);

    mutable std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    std::deque<std::function<void()>> posted_;
    std::vector<std::string> calls_;
    std::vector<std::pair<std::string, std::string>> emitted_;
    std::vector<std::string> opened_;
};

}  // namespace lt::test
