/*
 * Keeps one exit hook and ends the process through _exit after running it, so no destructors or
 * atexit handlers run.
 */
#include "core/check.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace lt {
namespace {

std::atomic<ExitHook> exit_hook{nullptr};

void run_exit_hook() {
    // exchange takes the hook and clears it in one step, so it runs at most once even if both
    // exits race.
    if (auto hook = exit_hook.exchange(nullptr))
        hook();
}

}  // namespace

void set_exit_hook(ExitHook hook) {
    exit_hook.store(hook);
}

void die(std::string_view message) {
    run_exit_hook();
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    _exit(101);
}

void exit_process(int code) {
    run_exit_hook();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
}

}  // namespace lt
