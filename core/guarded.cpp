#include "core/guarded.h"

#include <string>
#include <vector>

namespace lt {
namespace {

struct Held {
    const char* name;
    LockRank rank;
};

std::vector<Held>& held() {
    thread_local std::vector<Held> stack;
    return stack;
}

}  // namespace

namespace detail {

void push_lock_rank(const char* name, LockRank rank) {
    auto& stack = held();
    if (!stack.empty() && stack.back().rank >= rank)
        die(std::string("lock order violated: ") + name + " taken while holding " +
            stack.back().name);
    // A leaf nests under nothing but the outermost ranks (a reporter holds its lock while a
    // snapshot reads every other one; a writer swaps in what it has just written; a detection
    // run, a reconcile and a state going out read and change the library's state).
    if (rank == LockRank::leaf)
        for (const Held& outer : stack)
            if (outer.rank > LockRank::reporter)
                die(std::string("lock order violated: ") + name + " taken while holding " +
                    outer.name);
    stack.push_back({name, rank});
}

void pop_lock_rank() {
    held().pop_back();
}

}  // namespace detail

void die_poisoned(const char* name) {
    die(std::string(name) + " poisoned: an exception escaped while it was held");
}

}  // namespace lt
