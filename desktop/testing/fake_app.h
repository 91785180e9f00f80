#pragma once

// An application handle for the tests of modules that emit events, post work to the main
// thread, look up shared state or open windows, without GTK or a display.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/handle.h"

namespace lt::desktop {

class FakeWindow final : public Window {
public:
    FakeWindow(AppHandle& owner, WindowOptions opts) : options(std::move(opts)), owner_(owner) {}
    const std::string& label() const override { return options.label; }
    AppHandle& app() override { return owner_; }
    // Each action appends its name to calls and updates the matching flag. close only records; the
    // window stays until remove_window.
    void unminimize() override { calls.push_back("unminimize"), minimized = false; }
    void show() override { calls.push_back("show"), visible = true; }
    void set_focus() override { calls.push_back("set_focus"); }
    void hide() override { calls.push_back("hide"), visible = false; }
    void close() override { calls.push_back("close"); }
    bool is_visible() const override { return visible; }
    bool is_minimized() const override { return minimized; }
    // Always false, since the fake has no maximize state.
    bool is_maximized() const override { return false; }

    WindowOptions options;
    bool visible = true;
    bool minimized = false;
    std::vector<std::string> calls;  ///< in order: "unminimize", "show", "set_focus", ...

private:
    AppHandle& owner_;
};

/// Records what the code under test asks of the application. Posted tasks wait until
/// run_posted(); emitted events are recorded and handed to native listeners at once.
/// Thread-safe where the real handle is.
class FakeApp final : public AppHandle {
public:
    struct Emitted {
        std::optional<std::string> label;  ///< none: emitted to every window
        std::string event;
        std::string payload;
        bool operator==(const Emitted&) const = default;
    };

    explicit FakeApp(std::filesystem::path root = {}, std::string identifier = "com.example.test")
        : root_(std::move(root)), identifier_(std::move(identifier)) {}

    const std::string& identifier() const override { return identifier_; }
    const std::string& product_name() const override { return product_; }
    const std::string& version() const override { return version_; }

    // Always accepts the task; nothing runs until run_posted.
    bool post_to_main(std::function<void()> task) override {
        std::scoped_lock lock(mutex_);
        posted_.push_back(std::move(task));
        return true;
    }
    /// Runs the posted tasks (and those they post) in order; answers how many ran.
    int run_posted() {
        // Each task runs outside the lock, so a task may post more work; those tasks run in the
        // same drain, which ends only when the queue is empty.
        int n = 0;
        for (;;) {
            std::function<void()> task;
            {
                std::scoped_lock lock(mutex_);
                if (posted_.empty())
                    return n;
                task = std::move(posted_.front());
                posted_.pop_front();
            }
            task();
            ++n;
        }
    }

    void emit(std::string_view event, std::string payload) override {
        record({std::nullopt, std::string(event), std::move(payload)});
    }
    void emit_to(std::string_view label, std::string_view event, std::string payload) override {
        record({std::string(label), std::string(event), std::move(payload)});
    }
    std::uint64_t listen(std::string event, std::function<void(const std::string&)> h) override {
        std::scoped_lock lock(mutex_);
        // Ids start at 1 and only grow, so an id is never reused after unlisten.
        listeners_[next_] = {std::move(event), std::move(h)};
        return next_++;
    }
    void unlisten(std::uint64_t id) override {
        std::scoped_lock lock(mutex_);
        listeners_.erase(id);
    }
    std::vector<Emitted> emitted() const {
        std::scoped_lock lock(mutex_);
        return emitted_;
    }

    Window* window(std::string_view label) override {
        auto it = windows_.find(std::string(label));
        return it == windows_.end() ? nullptr : it->second.get();
    }
    // Fails while fail_windows is set, or when the label is already taken; otherwise the new
    // window is stored under its label.
    Result<Window*> create_window(const WindowOptions& options) override {
        if (fail_windows)
            return fail("window", "the web view could not be created");
        if (windows_.count(options.label))
            return fail("window", "a window with this label exists");
        auto& w = windows_[options.label];
        w = std::make_unique<FakeWindow>(*this, options);
        return w.get();
    }
    FakeWindow* fake_window(std::string_view label) {
        // The static_cast holds because windows_ holds only FakeWindow objects.
        return static_cast<FakeWindow*>(window(label));
    }
    void remove_window(std::string_view label) { windows_.erase(std::string(label)); }

    void exit(int code) override {
        std::scoped_lock lock(mutex_);
        exit_codes_.push_back(code);
    }
    std::vector<int> exit_codes() const {
        std::scoped_lock lock(mutex_);
        return exit_codes_;
    }

    // For root "/r" and the default identifier this is "/r/data/com.example.test", and log_dir is
    // "/r/state/com.example.test/logs".
    Result<std::filesystem::path> data_dir() const override { return root_ / "data" / identifier_; }
    Result<std::filesystem::path> log_dir() const override {
        return root_ / "state" / identifier_ / "logs";
    }

    bool fail_windows = false;  ///< create_window fails while set

private:
    void record(Emitted e) {
        // Handlers are copied under the lock and called after it is released, so a handler may
        // emit, listen or unlisten without deadlocking.
        std::vector<std::function<void(const std::string&)>> handlers;
        {
            std::scoped_lock lock(mutex_);
            for (const auto& [id, l] : listeners_)
                if (l.first == e.event)
                    handlers.push_back(l.second);
            emitted_.push_back(e);
        }
        // Listeners are matched by exact event name; the target label plays no part.
        for (auto& h : handlers) h(e.payload);
    }

    std::filesystem::path root_;
    std::string identifier_;
    std::string product_ = "Loomtide";
    std::string version_ = "0.2.6";
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> posted_;
    std::vector<Emitted> emitted_;
    std::map<std::uint64_t, std::pair<std::string, std::function<void(const std::string&)>>>
        listeners_;
    std::uint64_t next_ = 1;
    std::map<std::string, std::unique_ptr<FakeWindow>> windows_;
    std::vector<int> exit_codes_;
};

}  // namespace lt::desktop
