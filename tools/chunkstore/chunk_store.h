#pragma once

// The chunk store of the dev server: sealed frames as files named by chunk id in one folder,
// answered at GET <prefix><id>. Mounted by loomtide-devserver, tests and benchmarks.

#include <cstdint>
#include <filesystem>
#include <string>

namespace httplib {
class Server;
}

namespace lt::tools {

/// Serves every file of `dir` whose name is a chunk id (64 lower-case hex digits) at
/// `prefix` + id, e.g. prefix "/chunks/". Other ids answer 404. `prefix` starts and ends
/// with '/'. With `bytes_per_second` not 0, all answers together go out no faster than that,
/// so a download lasts long enough to be watched.
void mount_chunk_store(httplib::Server& server, const std::string& prefix,
                       std::filesystem::path dir, std::uint64_t bytes_per_second = 0);

}  // namespace lt::tools
