#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "client/app/app_handle.h"

namespace lt::app::testing {

// Records what the shell asks of the application. Spawned tasks and posts queue up and run when
// the test says so, as the task pool and the event loop would run them later.
class FakeApp : public AppHandle {
public:
    void spawn(std::function<void()> task) override {
        std::lock_guard lock(mutex_);
        tasks.push_back(std::move(task));
    }
    bool post_to_main(std::function<void()> fn) override {
        std::lock_guard lock(mutex_);
        if (loop_gone)
            return false;
        posted.push_back(std::move(fn));
        return true;
    }
    void show_main_window() override { record("show"); }
    Result<void> emit_to_main(std::string_view event, std::string_view payload) override {
        record("emit " + std::string(event) + " " + std::string(payload));
        return {};
    }
    Result<void> reveal_path(const std::filesystem::path& path) override {
        record("reveal " + path.string());
        if (!reveal_error.empty())
            return fail("opener", reveal_error);
        return {};
    }
    void exit(int code) override { record("exit " + std::to_string(code)); }

    /// Runs queued tasks and posts until none are left.
    void run_all() {
        for (;;) {
            std::function<void()> fn;
            {
                std::lock_guard lock(mutex_);
                auto& queue = tasks.empty() ? posted : tasks;
                if (queue.empty())
                    return;
                fn = std::move(queue.front());
                queue.pop_front();
            }
            fn();
        }
    }

    std::vector<std::string> take_calls() {
        std::lock_guard lock(mutex_);
        return std::exchange(calls, {});
    }

    std::deque<std::function<void()>> tasks;
    std::deque<std::function<void()>> posted;
    std::vector<std::string> calls;
    std::string reveal_error;
    bool loop_gone = false;

private:
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls.push_back(std::move(call));
    }
    std::mutex mutex_;
};

}  // namespace lt::app::testing
