#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace lt {

/// Worker threads for command tasks and fire-and-forget work, started as tasks arrive. Tasks
/// block (HTTP, the credential store, the helper), so a task that finds every worker busy gets a
/// new one, up to `max_threads`; a worker idle for `idle_timeout` ends. Long-lived loops do not
/// belong here: they get a thread of their own. Tasks start in order of posting. Thread-safe.
/// The destructor finishes the queued tasks and joins the workers.
class TaskPool {
public:
    /// The pool for blocking tasks: the cap is generous, it only stops runaway spawning.
    TaskPool() : TaskPool(256) {}
    /// `on_rest`, when given, runs on the worker that ends the last task running while none is
    /// waiting: the pool has come to rest.
    explicit TaskPool(std::size_t max_threads,
                      std::chrono::milliseconds idle_timeout = std::chrono::seconds(30),
                      std::function<void()> on_rest = {});
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    void post(std::function<void()> task);

    /// Runs `fn` on the pool; the future holds its value (or exception).
    template <class F>
    auto submit(F fn) -> std::future<std::invoke_result_t<F>> {
        using R = std::invoke_result_t<F>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
        auto future = task->get_future();
        post([task] { (*task)(); });
        return future;
    }

    /// Workers alive now.
    std::size_t size() const;
    std::size_t max_size() const { return max_threads_; }

private:
    void work();
    void leave(std::unique_lock<std::mutex>& lock);

    const std::size_t max_threads_;
    const std::chrono::milliseconds idle_timeout_;
    const std::function<void()> on_rest_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::condition_variable drained_;
    std::deque<std::function<void()>> queue_;
    bool closing_ = false;
    std::size_t idle_ = 0;
    std::map<std::thread::id, std::thread> workers_;
    std::vector<std::thread> exited_;  // workers that ended, still to be joined
};

}  // namespace lt
