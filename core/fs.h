#pragma once

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>

#include "core/result.h"
#include "core/unique_fd.h"

namespace lt {

/// {io, the error's own text}: how file-system and OS failures become error records.
Error io_error(const std::error_code& ec);
/// The same for an errno value.
Error errno_error(int err);

/// Reads a whole file into memory. Only for files of our own making in folders only we write
/// to (and tools' inputs); anything another user or program could have put in place goes
/// through `read_small_file`.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

/// Whether the path's last component may be a symbolic link.
enum class Links { follow, refuse };

/// A regular file open for reading, with its size when it was opened.
struct RegularFile {
    UniqueFd fd;
    std::uint64_t size = 0;
};

/// Opens a regular file for reading and nothing else: a FIFO, a device or a link to one (a link
/// at all with `Links::refuse`) is refused as `not_regular` without blocking, since opening a
/// FIFO waits for a writer and opening a device can act by itself. The name is looked at before
/// it is opened and the open file checked again, so a swap in between is refused too.
///
/// Error codes:
///   not_found    nothing has the name; the system's text
///   open         the name could not be looked at or opened otherwise; the system's text
///   inspect      the opened file could not be looked at; the system's text
///   not_regular  "not a regular file": a folder, FIFO, device or socket, or a link when links
///                are refused
[[nodiscard]] Result<RegularFile> open_regular_file(const std::filesystem::path& path, Links links);

/// Reads a regular file of at most `limit` bytes whole. Nothing else is ever read: a FIFO, a
/// device or a link to one (a link at all with `Links::refuse`) is refused without blocking or
/// reading a byte, so no planted name can hang the caller or fill its memory. The file is looked
/// at before it is opened and checked again once open, so a swap in between is refused too. A
/// file that grows past `limit` while it is read is refused as too large.
///
/// Error codes: those of `open_regular_file`, and
///   too_large    "larger than N bytes", N the caller's cap
///   read         a read failed; the system's text followed by " (os error N)", N its number
[[nodiscard]] Result<std::string> read_small_file(const std::filesystem::path& path,
                                                  std::uint64_t limit, Links links = Links::refuse);

/// Takes group and other access away from the file or folder open as `fd`, setting `mode`,
/// when it is this user's and grants them any (something an older version left open).
void tighten_to_owner(int fd, unsigned mode);

/// Creates `folder` and every missing parent with `mode` (less the umask), each new folder
/// flushed into its parent before the call returns: once it has returned, the folders outlive a
/// power cut, and so does whatever is then written in them and flushed. Folders that exist
/// already are left as they are.
[[nodiscard]] Result<void> make_folders_durably(const std::filesystem::path& folder,
                                                unsigned mode = 0777);

/// The same as this user's alone (0700), and tightens
/// `folder` itself when it was left open: for folders that hold what is nobody else's business
/// (the log, the data folder with its plan files and report socket names).
[[nodiscard]] Result<void> make_private_folders(const std::filesystem::path& folder);

/// make_private_folders for a folder the launcher keeps (its data, state, cache or runtime
/// folder), then the checks that keep another user out of it: the folder must be a folder of
/// this user's, looked at without following a link (a link of this user's own making is
/// followed to such a folder; another user's link is refused), and its parent must be no
/// other user's and not open to everyone's changes (unless sticky), so nobody else can swap it
/// for a link. `what` names it in messages ("data folder") and `variable` is the environment
/// variable that moves it. Each refusal names the folder and what to do.
[[nodiscard]] Result<void> make_own_folder(const std::filesystem::path& folder,
                                           std::string_view what, std::string_view variable);

/// Whether anything is at `path`, a symbolic link itself (dangling or not) included.
bool exists_no_follow(const std::filesystem::path& path);

/// Writes all of `bytes` to `fd`, retrying short and interrupted writes; {io, text} on failure.
[[nodiscard]] Result<void> write_all(int fd, std::string_view bytes);

/// Replaces `target` with `bytes`: writes `temp` (by default `target` + ".tmp", in the same
/// folder), flushes it to disk, renames it over `target` and flushes the folder: a crash leaves
/// either the old or the new content, never a mix, and once the call returns the new content
/// outlives a power cut. The temporary file is removed on failure. A file already at the
/// temporary's name is removed, never opened or written through (a FIFO, a link, a second name
/// of another file); a folder there fails the write. Like any rename-based scheme it does not
/// protect against a concurrent writer of the same target.
[[nodiscard]] Result<void> write_file_atomically(const std::filesystem::path& target,
                                                 std::string_view bytes,
                                                 const std::filesystem::path& temp = {});

/// Hands one piece of a file's content on to where it goes.
using WritePiece = std::function<Result<void>(std::string_view)>;

/// The same for content made a piece at a time (a large record is never held whole):
/// `produce` hands each piece, in order, to the WritePiece it is given. An error of either
/// leaves `target` as it was and removes the temporary file.
[[nodiscard]] Result<void> write_file_atomically_in_pieces(
    const std::filesystem::path& target,
    const std::function<Result<void>(const WritePiece&)>& produce,
    const std::filesystem::path& temp = {});

/// Flushes a folder's entries (a rename or a new name in it) to disk; the system's error, or
/// none. `dir_fd` may be an O_PATH descriptor. File systems that can't flush folders count as
/// done, and so does a folder removed since it was opened.
[[nodiscard]] std::error_code sync_folder(int dir_fd);

}  // namespace lt
