#include "core/task_pool.h"

namespace lt {

TaskPool::TaskPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout,
                   std::function<void()> on_rest)
    : max_threads_(max_threads == 0 ? 1 : max_threads),
      idle_timeout_(idle_timeout),
      on_rest_(std::move(on_rest)) {}

TaskPool::~TaskPool() {
    std::vector<std::thread> done;
    {
        std::unique_lock lock(mutex_);
        closing_ = true;
        cv_.notify_all();
        drained_.wait(lock, [&] { return workers_.empty(); });
        done.swap(exited_);
    }
    for (auto& t : done) t.join();
}

void TaskPool::post(std::function<void()> task) {
    std::vector<std::thread> done;
    {
        std::scoped_lock lock(mutex_);
        queue_.push_back(std::move(task));
        // Every waiting task needs a worker of its own: none may wait behind a blocked one.
        if (idle_ < queue_.size() && workers_.size() < max_threads_) {
            std::thread worker([this] { work(); });
            auto id = worker.get_id();
            workers_.emplace(id, std::move(worker));
        }
        done.swap(exited_);
    }
    cv_.notify_one();
    for (auto& t : done) t.join();
}

std::size_t TaskPool::size() const {
    std::scoped_lock lock(mutex_);
    return workers_.size();
}

void TaskPool::leave(std::unique_lock<std::mutex>& lock) {
    auto self = workers_.find(std::this_thread::get_id());
    exited_.push_back(std::move(self->second));
    workers_.erase(self);
    if (workers_.empty())
        drained_.notify_all();
    lock.unlock();
}

void TaskPool::work() {
    std::unique_lock lock(mutex_);
    // The worker may start before post() has recorded it; taking the lock waits for that.
    for (;;) {
        ++idle_;
        bool woken = cv_.wait_for(lock, idle_timeout_, [&] { return closing_ || !queue_.empty(); });
        --idle_;
        if (queue_.empty()) {
            if (closing_ || !woken)
                return leave(lock);
            continue;
        }
        std::function<void()> task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
        task = nullptr;  // its captures go before the worker waits again
        lock.lock();
        // Every other worker waits and no task is queued: this was the last one running.
        if (on_rest_ && queue_.empty() && idle_ + 1 == workers_.size()) {
            lock.unlock();
            on_rest_();
            lock.lock();
        }
    }
}

}  // namespace lt
