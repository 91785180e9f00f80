/*
 * Runs the test host: each request from code under test is appended, under one mutex, to a call
 * log. Spawned tasks and main-thread posts wait in two deques until the test drains them through
 * run_all or run_posted. next pops one task under the lock and hands it back, so the task runs
 * unlocked and may queue more work or record calls without deadlocking. The opener and clipboard
 * calls record first and only then fail when their error string is set, so failed attempts still
 * show in the log.
 */
#include "tests/support/fake_app_host.h"

namespace lt::test {

void FakeAppHost::record(std::string call) {
    std::scoped_lock lock(mutex_);
    calls_.push_back(std::move(call));
}

void FakeAppHost::emit(std::string_view event, std::string payload_json) {
    std::scoped_lock lock(mutex_);
    // Both the call log and emitted_ are filled under the same lock, so take_calls and emitted()
    // never disagree about an event.
    calls_.push_back("emit " + std::string(event) + " " + payload_json);
    emitted_.emplace_back(std::string(event), std::move(payload_json));
}

bool FakeAppHost::post_to_main(std::function<void()> task) {
    std::scoped_lock lock(mutex_);
    // When set, the task is dropped instead of queued, and false tells the caller it will never
    // run.
    if (loop_gone)
        return false;
    posted_.push_back(std::move(task));
    return true;
}

void FakeAppHost::spawn(std::function<void()> task) {
    std::scoped_lock lock(mutex_);
    tasks_.push_back(std::move(task));
}

void FakeAppHost::show_main_window() {
    record("show");
}

Result<void> FakeAppHost::open_url(const std::string& url) {
    {
        std::scoped_lock lock(mutex_);
        calls_.push_back("open " + url);
        // Recorded before the error check, so opened() lists URLs whose open then failed.
        opened_.push_back(url);
    }
    if (!open_error.empty())
        return fail("opener", open_error);
    return {};
}

Result<void> FakeAppHost::reveal_path(const std::filesystem::path& path) {
    record("reveal " + path.string());
    if (!reveal_error.empty())
        return fail("opener", reveal_error);
    return {};
}

Result<void> FakeAppHost::set_clipboard(std::string text) {
    record("clipboard " + text);
    if (!clipboard_error.empty())
        return fail("clipboard", clipboard_error);
    return {};
}

void FakeAppHost::request_exit(int code) {
    record("exit " + std::to_string(code));
}

std::function<void()> FakeAppHost::next(bool tasks_too) {
    std::scoped_lock lock(mutex_);
    // Spawned tasks drain before posts. With spawn A and post B queued, run_all runs A then B; a
    // post C that A queues runs after B.
    auto& queue = tasks_too && !tasks_.empty() ? tasks_ : posted_;
    if (queue.empty())
        return {};
    // Moved out and popped while locked, so no other thread can take the same task.
    auto fn = std::move(queue.front());
    queue.pop_front();
    return fn;
}

void FakeAppHost::run_all() {
    while (auto fn = next(true)) fn();
}

int FakeAppHost::run_posted() {
    int n = 0;
    // Counts every post run, including those queued by posts that ran earlier in this loop.
    for (; auto fn = next(false); ++n) fn();
    return n;
}

std::vector<std::string> FakeAppHost::take_calls() {
    std::scoped_lock lock(mutex_);
    // Leaves the log empty, so the next take sees only later calls.
    return std::exchange(calls_, {});
}

std::vector<std::pair<std::string, std::string>> FakeAppHost::emitted() const {
    std::scoped_lock lock(mutex_);
    return emitted_;
}

std::vector<std::string> FakeAppHost::opened() const {
    std::scoped_lock lock(mutex_);
    return opened_;
}

std::size_t FakeAppHost::queued_tasks() const {
    std::scoped_lock lock(mutex_);
    return tasks_.size();
}

}  // namespace lt::test
