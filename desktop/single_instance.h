#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace lt::desktop {

/// What a second launch hands to the running instance.
struct SecondLaunch {
    std::vector<std::string> args;  ///< the full argument list, program path first
    std::string cwd;                ///< its working folder

    bool operator==(const SecondLaunch&) const = default;
};

/// The abstract socket name of one user's instance: "<identifier>-si-<uid>". The abstract
/// namespace is shared by every user of the machine, hence the uid in the name and the peer
/// check on every connection.
std::string single_instance_name(std::string_view identifier, uid_t uid);

/// The listening side, held by the running instance.
class SingleInstanceListener {
public:
    explicit SingleInstanceListener(int fd) : fd_(fd) {}
    ~SingleInstanceListener();
    SingleInstanceListener(const SingleInstanceListener&) = delete;
    SingleInstanceListener& operator=(const SingleInstanceListener&) = delete;

    /// The listening socket, to watch for readability.
    int fd() const { return fd_; }

    /// Accepts one connection and reads its launch. A peer of another user, or one that sends
    /// no well-formed message within two seconds, is dropped unanswered (none); an accepted
    /// launch is acknowledged, which lets the second process exit.
    std::optional<SecondLaunch> accept_one();

private:
    int fd_;
};

/// Claims the name for this process. Null when another process of this user holds it: `self`
/// was then forwarded to it and acknowledged, and the caller should exit with 0. Fails when the
/// socket cannot be made, the holder is another user's (nothing is sent to it) or it does not
/// acknowledge within five seconds.
Result<std::unique_ptr<SingleInstanceListener>> claim_single_instance(const std::string& name,
                                                                      const SecondLaunch& self);

/// The wire form of a launch: cwd, then each argument, each ended by NUL.
std::string encode_launch(const SecondLaunch& launch);
std::optional<SecondLaunch> decode_launch(std::string_view bytes);

}  // namespace lt::desktop
