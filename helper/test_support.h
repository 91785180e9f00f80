#pragma once

// Fixtures shared by the helper's tests.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "core/hash.h"
#include "core/unique_fd.h"
#include "helper/context.h"
#include "helper/executor.h"
#include "helper/installs_record.h"
#include "helper/plan.h"
#include "tests/support/files.h"

namespace lt::helper::testing_support {

namespace fs = std::filesystem;

using test_support::read_text;
using test_support::write_text;

/// The helper's tests work in a folder that everyone may enter, as the real system folders are.
class TempDir : public test_support::TempDir {
public:
    TempDir() : test_support::TempDir(Access::everyone) {}
};

/// The eight system folders as folders below `root`.
inline platform::SystemFolders folders_below(const fs::path& root) {
    return {root / "ProgramFiles", root / "Common",         root / "ProgramData",
            root / "LocalAppData", root / "CommonPrograms", root / "PublicDesktop",
            root / "Programs",     root / "Desktop"};
}

/// A staged file with `content`, and the place operation that installs it at root/path.
inline op::Place staged_place(const fs::path& staging, InstallTarget root, std::string path,
                              std::string_view content) {
    fs::path source = staging / ("staged-" + std::to_string(std::hash<std::string>()(path)));
    write_text(source, content);
    return op::Place{
        source.string(), root, std::move(path), blake3_hex(as_bytes(content)), content.size(),
        false,           false};
}

/// Every account's record in the record folder `folder`, by uid, as a run reads them; none while
/// the folder is not root's alone.
inline std::map<uid_t, AccountInstalls> read_accounts(const fs::path& folder) {
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!dir || ::fstat(dir.get(), &st) != 0 || st.st_uid != 0 ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return {};
    return read_records_at(dir.get());
}

}  // namespace lt::helper::testing_support
