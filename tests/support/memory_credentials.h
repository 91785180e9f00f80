#pragma once

// A credential store that lives in memory, standing in for the desktop's Secret Service.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/credentials.h"

namespace lt::test_support {

/// `fail_with` makes every later call of one kind fail with the given text, the way a locked or
/// missing store would.
class MemoryCredentialStore final : public platform::CredentialStore {
public:
    enum class Op { read, write, remove };

    platform::CredentialResult<std::optional<std::string>> read(std::string_view service,
                                                                std::string_view account) override;
    platform::CredentialResult<void> write(std::string_view service, std::string_view account,
                                           std::string_view secret) override;
    platform::CredentialResult<void> remove(std::string_view service,
                                            std::string_view account) override;

    void fail_with(Op op, std::string text);
    /// Number of calls of each kind so far.
    int calls(Op op) const;

private:
    using Key = std::pair<std::string, std::string>;

    mutable std::mutex mutex_;
    std::map<Key, std::string> entries_;
    std::map<Op, std::string> failures_;
    std::map<Op, int> calls_;
};

}  // namespace lt::test_support
