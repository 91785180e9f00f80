/*
 * Keeps credentials in memory, keyed by service and account, behind one mutex. Each read, write
 * and remove first counts its call, then returns the failure text set by fail_with for that
 * operation if there is one, and only otherwise touches the entries, so tests can check both
 * stored secrets and how often each operation was attempted, failed ones included.
 */
#include "tests/support/memory_credentials.h"

namespace lt::test_support {

namespace {

template <class Map, class Op>
std::optional<std::string> failure_of(const Map& failures, Op op) {
    // Returns a copy of the text set for `op`, or none when that operation has no failure set.
    auto it = failures.find(op);
    if (it == failures.end())
        return std::nullopt;
    return it->second;
}

}  // namespace

platform::CredentialResult<std::optional<std::string>> MemoryCredentialStore::read(
    std::string_view service, std::string_view account) {
    std::scoped_lock lock(mutex_);
    // Counted before the failure check, so calls() includes attempts that failed.
    ++calls_[Op::read];
    if (auto text = failure_of(failures_, Op::read))
        return tl::make_unexpected(platform::CredentialError{*text});
    auto it = entries_.find(Key{service, account});
    // A missing entry is a success holding an empty optional, not an error.
    if (it == entries_.end())
        return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
}

platform::CredentialResult<void> MemoryCredentialStore::write(std::string_view service,
                                                              std::string_view account,
                                                              std::string_view secret) {
    std::scoped_lock lock(mutex_);
    ++calls_[Op::write];
    if (auto text = failure_of(failures_, Op::write))
        return tl::make_unexpected(platform::CredentialError{*text});
    // Replaces any secret already stored for the same service and account.
    entries_[Key{service, account}] = std::string(secret);
    return {};
}

platform::CredentialResult<void> MemoryCredentialStore::remove(std::string_view service,
                                                               std::string_view account) {
    std::scoped_lock lock(mutex_);
    ++calls_[Op::remove];
    if (auto text = failure_of(failures_, Op::remove))
        return tl::make_unexpected(platform::CredentialError{*text});
    // Removing an absent entry still succeeds.
    entries_.erase(Key{service, account});
    return {};
}

void MemoryCredentialStore::fail_with(Op op, std::string text) {
    std::scoped_lock lock(mutex_);
    // Replaces any earlier failure text for the same operation.
    failures_[op] = std::move(text);
}

int MemoryCredentialStore::calls(Op op) const {
    std::scoped_lock lock(mutex_);
    auto it = calls_.find(op);
    // find rather than [] keeps a query from adding an entry; an operation never called reads 0.
    return it == calls_.end() ? 0 : it->second;
}

}  // namespace lt::test_support
