#include "client/engine/trash.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "client/engine/log_targets.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/stop_point.h"

namespace lt::engine {

namespace fs = std::filesystem;

namespace {

// Deletes `path` and what is below it, depth first, without following links; gives up early
// when asked to stop. The first error is kept in `error`; the rest goes on.
void delete_tree(const fs::path& path, std::stop_token stop, std::error_code& error) {
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(path, ec))) {
        fs::directory_iterator it(path, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            if (stop.stop_requested())
                return;
            delete_tree(it->path(), stop, error);
        }
        if (ec && !error)
            error = ec;
    }
    if (!fs::remove(path, ec) && ec && !error)
        error = ec;
}

// A link at the trash's place is not ours to follow (deleting what is in the trash would
// delete what it leads to): it goes, and a folder of our own takes its place when one is made.
void drop_link_at(const fs::path& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::unlink(folder.c_str()) == 0)
        LT_LOG_WARN(log_target, "removed the link {} where the trash folder belongs",
                    folder.string());
}

}  // namespace

Result<void> delete_now(const fs::path& path) {
    std::error_code error;
    delete_tree(path, {}, error);
    if (!error || error == std::errc::no_such_file_or_directory)
        return {};
    // A folder that is a mount point can't go itself; once empty, nothing of it is left.
    std::error_code ec;
    if (error == std::errc::device_or_resource_busy && fs::is_directory(fs::symlink_status(path)) &&
        fs::is_empty(path, ec) && !ec)
        return {};
    return fail(io_error(error));
}

Trash::Trash(fs::path folder)
    : folder_(std::move(folder)), worker_([this](std::stop_token stop) { run(stop); }) {}

// The worker's jthread asks it to stop and joins it.
Trash::~Trash() = default;

Result<void> Trash::discard(const fs::path& path) {
    if (!exists_no_follow(path))
        return {};
    // Each discard gets a folder of its own, so two folders of one name (two products' caches)
    // never meet, nor meet what a run before left.
    drop_link_at(folder_);
    std::error_code ec;
    fs::create_directory(folder_, ec);
    std::string own = (folder_ / "XXXXXX").string();
    if (!ec && ::mkdtemp(own.data()) != nullptr) {
        if (::rename(path.c_str(), (fs::path(own) / path.filename()).c_str()) == 0) {
            stop_point("clean-up");
            {
                std::lock_guard lock(mutex_);
                ++asked_;
            }
            changed_.notify_all();
            return {};
        }
        ::rmdir(own.c_str());
    }
    return delete_now(path);
}

void Trash::wait_until_emptied() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return emptied_ == asked_; });
}

void Trash::run(std::stop_token stop) {
    for (;;) {
        std::uint64_t pass;
        {
            std::unique_lock lock(mutex_);
            if (!changed_.wait(lock, stop, [&] { return emptied_ != asked_; }))
                return;
            pass = asked_;
        }
        drop_link_at(folder_);
        std::error_code ec;
        for (fs::directory_iterator it(folder_, ec); !ec && it != fs::directory_iterator();
             it.increment(ec)) {
            std::error_code failed;
            delete_tree(it->path(), stop, failed);
            if (stop.stop_requested())
                return;
            if (failed)
                LT_LOG_WARN(log_target, "couldn't delete {}: {}", it->path().string(),
                            failed.message());
        }
        {
            std::lock_guard lock(mutex_);
            emptied_ = pass;
        }
        changed_.notify_all();
    }
}

}  // namespace lt::engine
