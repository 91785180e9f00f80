#pragma once

#include <string_view>

namespace lt {

// Ends the program for a broken internal rule: runs the exit hook (the launcher flushes its log
// there), writes `message` to standard error and exits with code 101.
[[noreturn]] void die(std::string_view message);

// Ends the process with `code` after running the exit hook; state objects are never destroyed.
[[noreturn]] void exit_process(int code);

// The hook run by die() and exit_process() before the process ends (one per process).
using ExitHook = void (*)();
void set_exit_hook(ExitHook hook);

}  // namespace lt

#define LT_CHECK(cond, what) \
    do {                     \
        if (!(cond))         \
            ::lt::die(what); \
    } while (false)
