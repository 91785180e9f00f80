#include "core/task_pool.h"

namespace lt {

TaskPool::TaskPool(std::size_t threads) {
    if (threads == 0)
        threads = 1;
    workers_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

TaskPool::~TaskPool() {
    {
        std::scoped_lock lock(mutex_);
        closing_ = true;
    }
    cv_.notify_all();
    for (auto& t : workers_) t.join();
}

void TaskPool::post(std::function<void()> task) {
    {
        std::scoped_lock lock(mutex_);
        queue_.push_back(std::move(task));
    }
    cv_.notify_one();
}

void TaskPool::work() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
            if (queue_.empty())
                return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();
    }
}

}  // namespace lt
