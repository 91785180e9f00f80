#include "helper/installs_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "core/fs.h"
#include "core/json/value.h"
#include "core/json/writer.h"
#include "helper/executor.h"
#include "helper/loomtide_folders.h"
#include "helper/os_error.h"
#include "helper/safe_fs.h"
#include "helper/validate.h"

namespace lt::helper {

namespace {

namespace fs = std::filesystem;

// One account's record: a line of JSON per file, a few hundred thousand files at most.
constexpr std::uint64_t max_installs_record_size = 64ull << 20;
constexpr std::string_view record_suffix = ".json";
constexpr std::string_view lock_name = ".lock";

std::optional<uid_t> uid_of_record(std::string_view name) {
    if (!name.ends_with(record_suffix))
        return std::nullopt;
    std::string_view digits = name.substr(0, name.size() - record_suffix.size());
    uid_t uid = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        std::to_string(uid) != digits)
        return std::nullopt;
    return uid;
}

std::string record_name(uid_t uid) {
    return std::to_string(uid) + std::string(record_suffix);
}

// A record file of root's that nobody else may write, read whole; none otherwise.
std::optional<AccountInstalls> read_record_at(int dir_fd, const std::string& name) {
    UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
        static_cast<std::uint64_t>(st.st_size) > max_installs_record_size)
        return std::nullopt;
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    auto parsed = parse_installs(text);
    if (!parsed)
        return std::nullopt;
    return std::move(*parsed);
}

// Every record in the folder held open as `dir_fd`, by uid.
std::map<uid_t, AccountInstalls> read_records_at(int dir_fd) {
    std::map<uid_t, AccountInstalls> records;
    int listing_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0)
        return records;
    DIR* dir = ::fdopendir(listing_fd);
    if (!dir) {
        ::close(listing_fd);
        return records;
    }
    while (const dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (auto uid = uid_of_record(name))
            if (auto record = read_record_at(dir_fd, name))
                records.emplace(*uid, std::move(*record));
    }
    ::closedir(dir);
    return records;
}

std::string location_text(LinkLocation location) {
    return location == LinkLocation::start_menu ? "start_menu" : "desktop";
}

std::string shortcut_item(LinkLocation location, const std::optional<std::string>& folder,
                          std::string_view name) {
    return "shortcut " + location_text(location) + " " + (folder ? *folder + "/" : "") +
           std::string(name);
}

// Where a file operation of the plan lands; empty when the context has no such install folder.
std::string full_path(const ApplyContext& context, InstallTarget root, std::string_view path) {
    auto folder = context.install_folders.find(root);
    if (folder == context.install_folders.end())
        return {};
    return (folder->second / path).string();
}

// The name of the other account's install that lists a file or shell item, if any.
std::optional<uid_t> listed_elsewhere(const std::map<uid_t, AccountInstalls>& others,
                                      const std::string& file, const std::string& item) {
    for (const auto& [uid, installs] : others)
        if ((!file.empty() && installs.files.contains(file)) ||
            (!item.empty() && installs.shell.contains(item)))
            return uid;
    return std::nullopt;
}

// "5 minutes", "1 second": how long a run waited.
std::string duration_words(std::chrono::milliseconds wait) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
    if (seconds >= 60) {
        const auto minutes = seconds / 60;
        return std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
    }
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

// Takes the lock, waiting at most `wait` for the run that holds it: a run of another account's
// can be slowed by that account (its staged files, the size of its plan), and nothing another
// user does may hold this run up for longer than that.
Result<void> lock_within(int fd, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    auto pause = std::chrono::milliseconds(10);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return fail("helper", with_system("can't lock the record of installs", errno));
        const auto now = std::chrono::steady_clock::now();
        if (now >= until)
            return fail("helper",
                        "another install or uninstall for all users of this computer has been "
                        "under way for over " +
                            duration_words(wait) + "; try again once it has finished");
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(pause, until - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(250));
    }
    return {};
}

class RecordFolder {
public:
    static Result<RecordFolder> open(const fs::path& folder, bool check_owners,
                                     std::chrono::milliseconds wait) {
        LT_ASSIGN_OR_RETURN(auto held, create_dirs_checked(folder, {}, true, check_owners));
        if (!held)
            return fail("helper", "can't open " + folder.string());
        RecordFolder opened(std::move(*held));
        // Only root can open the lock (0600 in a folder of root's): nobody else can hold it. It is
        // held for the whole plan, so that another account's run never decides on what this
        // one is about to change; only another helper run waits for it.
        opened.lock_.reset(::openat(opened.fd(), std::string(lock_name).c_str(),
                                    O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!opened.lock_)
            return fail("helper", with_system("can't open the record of installs", errno));
        LT_TRY(lock_within(opened.lock_.get(), wait));
        return opened;
    }

    int fd() const { return held_.fd(); }

    Result<void> write(uid_t uid, const AccountInstalls& installs) const {
        if (std::error_code ec =
                replace_file_at(fd(), record_name(uid), installs_json(installs), 0644))
            return fail("helper", "can't write the record of installs: " + ec.message());
        return {};
    }

private:
    explicit RecordFolder(HeldFolders held) : held_(std::move(held)) {}
    HeldFolders held_;
    UniqueFd lock_;
};

}  // namespace

std::string installs_json(const AccountInstalls& installs) {
    std::string out;
    json::Writer w(out, json::Style::pretty);
    w.begin_object();
    w.key("files");
    w.begin_object();
    for (const auto& [path, hash] : installs.files) {
        w.key(path);
        w.string(hash);
    }
    w.end_object();
    w.key("shell");
    w.begin_array();
    for (const std::string& item : installs.shell) {
        w.element();
        w.string(item);
    }
    w.end_array();
    w.end_object();
    out += '\n';
    return out;
}

Result<AccountInstalls> parse_installs(std::string_view text) {
    LT_ASSIGN_OR_RETURN(json::Value value, json::Value::parse(text));
    auto bad = [] { return fail("bad_record", "not a record of installs"); };
    if (value.type() != json::Value::Type::object)
        return bad();
    AccountInstalls installs;
    if (const json::Value* files = value.find("files")) {
        if (files->type() != json::Value::Type::object)
            return bad();
        for (const auto& [path, hash] : files->as_object()) {
            if (hash.type() != json::Value::Type::string)
                return bad();
            installs.files.emplace(std::string(path.view()), std::string(hash.as_string()));
        }
    }
    if (const json::Value* shell = value.find("shell")) {
        if (shell->type() != json::Value::Type::array)
            return bad();
        for (const json::Value& item : shell->as_array()) {
            if (item.type() != json::Value::Type::string)
                return bad();
            installs.shell.emplace(item.as_string());
        }
    }
    return installs;
}

std::map<uid_t, AccountInstalls> read_accounts(const fs::path& folder) {
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!dir || ::fstat(dir.get(), &st) != 0 || st.st_uid != 0 ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return {};
    return read_records_at(dir.get());
}

std::string account_install_name(uid_t uid) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_name && *found->pw_name)
        return std::string(found->pw_name) + "'s install";
    return "the install of account " + std::to_string(uid);
}

std::string shell_item_name(const Op& op) {
    if (const auto* link = std::get_if<op::Shortcut>(&op))
        return link->scope == InstallScope::machine
                   ? shortcut_item(link->location, link->folder, link->name)
                   : std::string();
    if (const auto* link = std::get_if<op::RemoveShortcut>(&op))
        return link->scope == InstallScope::machine
                   ? shortcut_item(link->location, link->folder, link->name)
                   : std::string();
    if (const auto* entry = std::get_if<op::UninstallEntry>(&op))
        return entry->scope == InstallScope::machine ? "entry " + entry->key : std::string();
    if (const auto* entry = std::get_if<op::RemoveUninstallEntry>(&op))
        return entry->scope == InstallScope::machine ? "entry " + entry->key : std::string();
    return {};
}

Report execute_plan_for_account(const Plan& plan, const ApplyContext& context, OwnerCheck owners,
                                uid_t uid) {
    const bool check_owners = owners == OwnerCheck::on;
    if (!context.installs_folder)
        return execute_plan(plan, context, owners);
    Report report;
    if (auto valid = validate_operations(plan); !valid) {
        report.error = valid.error().message;
        return report;
    }
    if (auto allowed = refuse_loomtide_folders(plan, context); !allowed) {
        report.error = allowed.error().message;
        return report;
    }
    auto folder =
        RecordFolder::open(*context.installs_folder, check_owners, context.record_lock_wait);
    if (!folder) {
        report.error = folder.error().message;
        return report;
    }
    std::map<uid_t, AccountInstalls> records = read_records_at(folder->fd());
    AccountInstalls own = records[uid];
    records.erase(uid);
    const AccountInstalls before = own;

    // What the account lists from now on, and what it lets go of once the plan is done.
    Plan to_run{plan.version, {}};
    std::vector<std::string> released_files, released_items;
    std::set<std::string> listed_now;  // placed or written by this plan: never released by it
    for (const Op& op : plan.ops) {
        std::string file, item = shell_item_name(op);
        if (const auto* place = std::get_if<op::Place>(&op)) {
            // A file kept for its users (written only where nothing is) is never put over
            // anything and never removed: theirs, not an install's.
            if (!place->seed)
                file = full_path(context, place->root, place->path);
            if (!file.empty()) {
                for (const auto& [other, installs] : records) {
                    auto listed = installs.files.find(file);
                    if (listed != installs.files.end() && listed->second != place->hash) {
                        report.error = "can't install " + std::string(target_name(place->root)) +
                                       "/" + place->path + ": " + account_install_name(other) +
                                       " has another file there.";
                        return report;
                    }
                }
                own.files[file] = place->hash;
                listed_now.insert(file);
            }
        } else if (const auto* remove = std::get_if<op::Remove>(&op)) {
            file = full_path(context, remove->root, remove->path);
            if (!file.empty())
                released_files.push_back(file);
            if (listed_elsewhere(records, file, {}))
                continue;  // it stays for the other account's install
        } else if (std::holds_alternative<op::RemoveShortcut>(op) ||
                   std::holds_alternative<op::RemoveUninstallEntry>(op)) {
            if (!item.empty()) {
                released_items.push_back(item);
                if (listed_elsewhere(records, {}, item))
                    continue;
            }
        } else if (!item.empty()) {
            own.shell.insert(item);
            listed_now.insert(item);
        }
        to_run.ops.push_back(op);
    }
    // Listed before anything is placed: whatever stops the plan, no other account's uninstall
    // takes what this one may already have there.
    if (own != before)
        if (auto written = folder->write(uid, own); !written) {
            report.error = written.error().message;
            return report;
        }
    report = execute_plan(to_run, context, owners);
    if (!report.ok || (released_files.empty() && released_items.empty()))
        return report;
    for (const std::string& file : released_files)
        if (!listed_now.contains(file))
            own.files.erase(file);
    for (const std::string& item : released_items)
        if (!listed_now.contains(item))
            own.shell.erase(item);
    if (auto written = folder->write(uid, own); !written) {
        report.ok = false;
        report.error = written.error().message;
    }
    return report;
}

}  // namespace lt::helper
