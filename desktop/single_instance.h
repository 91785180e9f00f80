#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/unique_fd.h"

namespace lt::desktop {

/// What a second launch hands to the running instance.
struct SecondLaunch {
    std::vector<std::string> args;  ///< the full argument list, program path first
    std::string cwd;                ///< its working folder

    bool operator==(const SecondLaunch&) const = default;
};

/// The folder of the instance that works on one data folder: "instance" in it. Launchers that
/// share a data folder share one instance whatever else their environments say (with or without
/// $XDG_RUNTIME_DIR, say), and nothing in a folder that other users may share (/tmp, a shared
/// cache folder) has a say in it. The data folder is made when missing, as this user's alone,
/// and must be this user's; the instance folder is made 0700 and refused unless it is a real
/// folder of this user that nobody else may enter, so no other user can take the instance's
/// socket first or reach it at all. What this user left in the way (a folder open to others, a
/// link, a file) is put right, said in `notes`: a loose folder is tightened, a link or socket
/// removed, anything else moved aside as "instance.old". Each refusal (another user's folder)
/// says which folder is wrong and what to do.
Result<std::filesystem::path> single_instance_folder(const std::filesystem::path& data_dir,
                                                     std::vector<std::string>* notes = nullptr);

/// The listening side, held by the running instance.
class SingleInstanceListener {
public:
    SingleInstanceListener(UniqueFd fd, UniqueFd lock_fd)
        : fd_(std::move(fd)), lock_fd_(std::move(lock_fd)) {}

    /// The listening socket, to watch for readability.
    int fd() const { return fd_.get(); }

    /// Accepts one waiting connection without reading from it, so a silent peer costs the
    /// caller nothing. None when nobody waits or the peer is another user's (dropped).
    std::optional<int> accept_peer();

    /// accept_peer, then read_launch.
    std::optional<SecondLaunch> accept_one();

private:
    UniqueFd fd_;
    UniqueFd lock_fd_;  // held locked while this instance runs
};

/// Reads one launch from an accepted connection and closes it. A peer that sends no
/// well-formed message within two seconds is dropped unanswered (none); an accepted launch is
/// acknowledged, which lets the second process exit. Blocks: keep it off the main thread.
std::optional<SecondLaunch> read_launch(int connection);

/// Claims the instance in `folder` (from single_instance_folder) for this process. Null when
/// another process of this user holds it: `self` was then forwarded to it and acknowledged,
/// and the caller should exit with 0. Fails when the socket cannot be made, the holder is not
/// this user (nothing is sent to it) or it does not acknowledge within five seconds.
///
/// Where the folder's file system can't lock (a network home whose lock manager is away) or
/// hold a socket (sshfs), or has no room for either file, the instance is the process that
/// holds a name on this computer made from the user and the instance folder (an abstract
/// socket, freed when its holder ends), and later launches reach it there; `notes` says so.
Result<std::unique_ptr<SingleInstanceListener>> claim_single_instance(
    const std::filesystem::path& folder, const SecondLaunch& self,
    std::vector<std::string>* notes = nullptr);

/// The wire form of a launch: cwd, then each argument, each ended by NUL.
std::string encode_launch(const SecondLaunch& launch);
std::optional<SecondLaunch> decode_launch(std::string_view bytes);

}  // namespace lt::desktop
