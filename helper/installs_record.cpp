#include "helper/installs_record.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "core/fs.h"
#include "core/hash.h"
#include "core/hex.h"
#include "core/json/reader.h"
#include "core/json/value.h"
#include "core/json/walk.h"
#include "core/json/writer.h"
#include "core/stop_point.h"
#include "core/uuid.h"
#include "helper/executor.h"
#include "helper/os_error.h"
#include "helper/safe_fs.h"
#include "helper/shared_file_refusal.h"
#include "helper/turns.h"
#include "helper/validate.h"

namespace lt::helper {

namespace {

namespace fs = std::filesystem;

// One account's record: a line of JSON per file, of a few hundred bytes; a run places up to
// millions of files (64 plan files of up to 500,000 operations), and a record that can't be
// read would lose every claim in it.
constexpr std::uint64_t max_installs_record_size = 1ull << 30;
constexpr std::string_view record_suffix = ".json";
constexpr std::string_view lock_name = ".lock";
// Root's alone: which products an account installed is that account's to know.
constexpr mode_t folder_mode = 0700;
constexpr mode_t record_mode = 0600;
// The generation file beside the folder: anyone may read it, it tells nothing of anyone's
// installs.
constexpr mode_t generation_mode = 0644;
constexpr std::size_t max_generation_size = 4096;
constexpr std::string_view generation_suffix = ".generation";
// The folder of the tickets of runs waiting for the record, beside it (turns.h).
constexpr std::string_view queue_suffix = ".queue";

// The records of a product in an account's data folder (the launcher's layout): the manifest of
// the build on disk, or the intent of a plan under way.
constexpr std::string_view product_records[] = {"manifest.json", "pending.json"};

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

// A small file of root's that nobody else may write, read whole; none otherwise.
std::optional<std::string> read_roots_file_at(int dir_fd, const std::string& name,
                                              std::uint64_t most) {
    UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || static_cast<std::uint64_t>(st.st_size) > most)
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
    return text;
}

// A record file of root's that nobody else may write, read; none otherwise.
std::optional<AccountInstalls> read_record_at(int dir_fd, const std::string& name) {
    auto text = read_roots_file_at(dir_fd, name, max_installs_record_size);
    if (!text)
        return std::nullopt;
    auto parsed = parse_installs(*text);
    if (!parsed)
        return std::nullopt;
    return std::move(*parsed);
}

std::string location_text(LinkLocation location) {
    return location == LinkLocation::start_menu ? "start_menu" : "desktop";
}

std::string shortcut_item(LinkLocation location, const std::optional<std::string>& folder,
                          std::string_view name) {
    return "shortcut " + location_text(location) + " " + (folder ? *folder + "/" : "") +
           std::string(name);
}

// Where a file of the plan lands; empty when the context has no such install folder.
std::string full_path(const ApplyContext& context, InstallTarget root, std::string_view path) {
    auto folder = context.install_folders.find(root);
    if (folder == context.install_folders.end())
        return {};
    return (folder->second / path).string();
}

std::string shown_path(InstallTarget root, std::string_view path) {
    return std::string(target_name(root)) + "/" + std::string(path);
}

// "alice", else "account 61001".
std::string account_label(uid_t uid, const AccountLookup& accounts) {
    std::optional<Account> account = accounts(uid);
    if (account && !account->name.empty())
        return account->name;
    return "account " + std::to_string(uid);
}

// Whether claims recorded for an account belong to the account the system now has under its
// number: the same name and home, where the record says whose they are.
bool same_account(const AccountInstalls& installs, const std::optional<Account>& now) {
    if (!now)
        return false;
    if (!installs.account || *installs.account == Account{})
        return true;  // an older helper's record says nothing of whose
    if (*now == Account{})
        return true;  // the account database can't say
    return *installs.account == *now;
}

bool exists_no_follow(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Whether the data folder still holds the account's records of the product. What can't be
// looked at (a home that refuses root, a disk that fails) counts as holding them.
bool records_still_there(const std::string& data_folder, const std::string& product, uid_t uid) {
    const fs::path folder = fs::path(data_folder) / "products" / product;
    bool unknown = false;
    for (std::string_view name : product_records) {
        struct stat st {};
        if (::lstat((folder / name).c_str(), &st) == 0) {
            if (S_ISREG(st.st_mode) && st.st_uid == uid)
                return true;
        } else if (errno != ENOENT && errno != ENOTDIR) {
            unknown = true;
        }
    }
    return unknown;
}

// Why other content can't go over a file another account's install lists (`shown`), and what
// to do: `channel` when that install is of the same product on another channel.
std::string refusal(const std::string& shown, const std::string& who, const std::string& channel) {
    if (channel.empty())
        return another_file_there(shown, who + "'s install") + " Ask " + who +
               " to update or uninstall it first.";
    return another_file_there(shown,
                              who + "'s install of it is on the " + channel + " channel and") +
           " Choose the " + channel + " channel for it too, or ask " + who +
           " to uninstall it first.";
}

// How much of a kept file is looked at: its content once, in the checks made before any plan
// file of a run runs (under the record's lock, in folders only root may change); its presence
// again when its plan file runs.
enum class KeptCheck { presence, content };

// Whether the file open as `fd` holds `size` bytes whose BLAKE3 is `hash`.
bool holds_content(int fd, std::uint64_t size, const std::string& hash) {
    Blake3 hasher;
    std::vector<char> buffer(262'144);
    std::uint64_t allowance = size + 1;  // reading one byte more shows a longer file
    std::uint64_t total = 0;
    while (allowance > 0) {
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(allowance, buffer.size()));
        ssize_t n = ::read(fd, buffer.data(), want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        auto got = static_cast<std::size_t>(n);
        hasher.update({reinterpret_cast<const std::uint8_t*>(buffer.data()), got});
        total += got;
        allowance -= got;
    }
    return total == size && to_hex(hasher.finish()) == hash;
}

// A kept file is claimed with its content: it must be on disk as the plan says, a plain file
// reached without following a link, with the content named (else an account could claim any
// content on a file and hold every other account's install of it up).
Result<void> check_kept(const ApplyContext& context, bool check_owners, const KeptFile& kept,
                        KeptCheck check = KeptCheck::presence) {
    auto folder = context.install_folders.find(kept.root);
    if (folder == context.install_folders.end())
        return failure(std::string(target_name(kept.root)) +
                       " isn't an allowed install folder here");
    LT_ASSIGN_OR_RETURN(std::vector<std::string> components, parse_relative_path(kept.path));
    const std::string leaf = std::move(components.back());
    components.pop_back();
    LT_ASSIGN_OR_RETURN(auto held, create_dirs_checked(folder->second, components,
                                                       IfMissing::give_none, check_owners));
    auto not_there = [&] {
        return failure("can't record " + shown_path(kept.root, kept.path) +
                       ": it isn't on disk as the build has it; try again");
    };
    struct stat st {};
    if (!held || ::fstatat(held->fd(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != kept.size)
        return not_there();
    if (check == KeptCheck::presence)
        return {};
    UniqueFd file(
        ::openat(held->fd(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        !holds_content(file.get(), kept.size, kept.hash))
        return not_there();
    return {};
}

// How a refusal names a shortcut or an entry the plan writes.
std::string shown_item(const Op& op) {
    if (const auto* link = std::get_if<op::Shortcut>(&op))
        return std::string(link->location == LinkLocation::start_menu ? "the Start-menu"
                                                                      : "the desktop") +
               " shortcut \"" + (link->folder ? *link->folder + "/" : "") + link->name + "\"";
    if (const auto* entry = std::get_if<op::UninstallEntry>(&op))
        return "the Apps & features entry " + entry->key;
    return "it";
}

// When a folder's names last changed, to the nanosecond: every writer of a record renames or
// removes a file in it, whatever its version.
std::string changed_text(const struct stat& st) {
    return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

}  // namespace

// Not in the anonymous namespace, as the record folder that holds one.
struct GenerationState {
    std::string generation;
    std::string changed;  // the record folder's changed_text as the helper left it
    bool operator==(const GenerationState&) const = default;
};

namespace {

std::optional<GenerationState> parse_generation(std::string_view text) {
    auto value = json::Value::parse(text);
    if (!value || value->type() != json::Value::Type::object)
        return std::nullopt;
    const json::Value* generation = value->find("generation");
    const json::Value* changed = value->find("changed");
    if (!generation || !changed || generation->type() != json::Value::Type::string ||
        changed->type() != json::Value::Type::string || generation->as_string().empty())
        return std::nullopt;
    return GenerationState{std::string(generation->as_string()), std::string(changed->as_string())};
}

std::string generation_json(const GenerationState& state) {
    std::string out;
    json::Writer w(out, json::Style::pretty);
    w.begin_object();
    w.key("generation");
    w.string(state.generation);
    w.key("changed");
    w.string(state.changed);
    w.end_object();
    out += '\n';
    return out;
}

std::string generation_name(const fs::path& folder, std::string_view suffix = generation_suffix) {
    return folder.filename().string() + std::string(suffix);
}

// The queue's folder below `parent_fd`, made when missing; root's alone, like the record.
Result<UniqueFd> open_queue(int parent_fd, const std::string& name, const fs::path& parent,
                            bool check_owners) {
    if (::mkdirat(parent_fd, name.c_str(), folder_mode) != 0 && errno != EEXIST)
        return fail("helper", with_system("can't wait for the record of installs", errno));
    LT_ASSIGN_OR_RETURN(auto held,
                        check_folder_owner(parent_fd, name, parent / name, check_owners));
    if (!held)
        return fail("helper", "can't open " + (parent / name).string());
    UniqueFd queue(::openat(held->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!queue)
        return fail("helper", with_system("can't wait for the record of installs", errno));
    return queue;
}

// What to do about a record of a newer format than this helper writes.
std::string newer_record_text() {
    return "the record of installs on this computer was written by a newer version of the "
           "Loomtide installer helper; update Loomtide to its newest version and try again";
}

// Writes one account's record (below).
void write_installs(json::Writer& w, const AccountInstalls& installs);

}  // namespace

// Not in the anonymous namespace: HeldRecord::Folder, seen from the header, holds one.
class RecordFolder {
public:
    static Result<RecordFolder> open(const fs::path& folder, bool check_owners,
                                     std::chrono::milliseconds wait, TurnWatch* watch) {
        // Held with the folder above it, where the generation file is.
        const std::string name = folder.filename().string();
        LT_ASSIGN_OR_RETURN(auto held,
                            create_dirs_checked(folder.parent_path(), std::span(&name, 1),
                                                IfMissing::create, check_owners));
        if (!held || held->fds.size() < 2)
            return fail("helper", "can't open " + folder.string());
        RecordFolder opened(std::move(*held), generation_name(folder));
        // Only root can open the lock (0600 in a folder of root's): nobody else can hold it. It is
        // held for the whole plan, so that another account's run never decides on what this
        // one is about to change; only another helper run waits for it.
        opened.lock_.reset(::openat(opened.fd(), std::string(lock_name).c_str(),
                                    O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!opened.lock_)
            return fail("helper", with_system("can't open the record of installs", errno));
        // The queue of runs waiting for it is beside the folder: a ticket made or removed in
        // the folder itself would look like another helper's change of the record.
        LT_ASSIGN_OR_RETURN(UniqueFd queue,
                            open_queue(opened.parent_fd(), generation_name(folder, queue_suffix),
                                       folder.parent_path(), check_owners));
        LT_TRY(take_turn(queue.get(), opened.lock_.get(), wait, watch));
        opened.keep_private();
        opened.take_generation();
        return opened;
    }

    RecordFolder(RecordFolder&&) = default;
    RecordFolder& operator=(RecordFolder&&) = delete;
    ~RecordFolder() { finish(); }

    // Names the generation beside the folder, with the folder as this run leaves it: once the
    // run has written all it writes, the lock still held. Not written, the next run starts a
    // new generation.
    void finish() {
        if (!lock_)
            return;
        UniqueFd self(::openat(fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat st {};
        if (!self || ::fstat(self.get(), &st) != 0)
            return;
        const GenerationState state{generation_, changed_text(st)};
        if (state != left_)
            (void)replace_file_at(parent_fd(), generation_name_, generation_json(state),
                                  generation_mode);
    }
    int fd() const { return held_.fd(); }

    Result<void> write(uid_t uid, const AccountInstalls& installs) const {
        if (installs.products.empty()) {
            if (::unlinkat(fd(), record_name(uid).c_str(), 0) != 0 && errno != ENOENT)
                return fail("helper", with_system("can't write the record of installs", errno));
            return {};
        }
        // Written in pieces as it is made: a record of millions of files is never held whole.
        auto write_record = [&](int file) -> Result<void> {
            Result<void> outcome;
            std::string piece;
            json::Writer w(piece, json::Style::pretty, [&](std::string_view text) {
                outcome = write_all(file, text);
                return outcome.has_value();
            });
            write_installs(w, installs);
            piece += '\n';
            w.finish();
            if (!outcome)
                return failure(std::move(outcome).error().message);
            return {};
        };
        if (auto written = replace_file_at(fd(), record_name(uid), write_record, record_mode);
            !written)
            return fail("helper", "can't write the record of installs: " + written.error().message);
        return {};
    }

private:
    RecordFolder(HeldFolders held, std::string generation_name)
        : held_(std::move(held)), generation_name_(std::move(generation_name)) {}

    int parent_fd() const { return held_.fds[held_.fds.size() - 2].get(); }

    // The generation the record is in: the one named beside it while nothing but a helper of
    // this version changed it since, else a new one.
    void take_generation() {
        UniqueFd self(::openat(fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat st {};
        if (auto text = read_roots_file_at(parent_fd(), generation_name_, max_generation_size))
            if (auto state = parse_generation(*text)) {
                left_ = *state;
                if (self && ::fstat(self.get(), &st) == 0 && state->changed == changed_text(st)) {
                    generation_ = state->generation;
                    return;
                }
            }
        generation_ = Uuid::v7().to_string();
    }

    // Records an earlier helper left readable by everyone become root's alone.
    void keep_private() const {
        // The held folder is open as a path only: its mode is changed through a descriptor of
        // the same folder.
        UniqueFd self(::openat(fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat st {};
        if (self && ::fstat(self.get(), &st) == 0 && (st.st_mode & 07777) != folder_mode)
            (void)::fchmod(self.get(), folder_mode);
        for (const std::string& name : entry_names(fd())) {
            if (!uid_of_record(name))
                continue;
            UniqueFd file(
                ::openat(fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            struct stat file_st {};
            if (file && ::fstat(file.get(), &file_st) == 0 && S_ISREG(file_st.st_mode) &&
                (file_st.st_mode & 077) != 0)
                (void)::fchmod(file.get(), file_st.st_mode & 0700);
        }
    }

    HeldFolders held_;
    std::string generation_name_;
    UniqueFd lock_;
    std::string generation_;
    GenerationState left_;  // as the last run of this version left it
};

struct HeldRecord::Folder {
    RecordFolder record;
};

namespace {

// The other accounts' claims as one run meets them: whether each stands, and what the run
// changes of them (claims that follow a moved file, claims that no longer stand).
class OtherAccounts {
public:
    OtherAccounts(std::map<uid_t, AccountInstalls> records, const AccountLookup& accounts)
        : records_(std::move(records)), accounts_(accounts) {}

    std::map<uid_t, AccountInstalls>& records() { return records_; }

    // Whether the account that made `uid`'s claims is still the account of that number: a
    // number given to a new account after the old one was removed doesn't carry its claims.
    bool exists(uid_t uid) {
        auto [at, fresh] = exists_.try_emplace(uid, false);
        if (fresh)
            at->second = same_account(records_[uid], accounts_(uid));
        return at->second;
    }

    // Whether an account's claim of `name` (a file's path or a shell item) in its install of
    // `product` stands; one that doesn't is dropped from its record.
    bool stands(uid_t uid, const std::string& product, const ProductClaims& claims,
                const std::string& name, bool is_file) {
        if (!exists(uid)) {
            gone_.insert(uid);
            return false;
        }
        if (product.empty()) {
            // Claimed before products were recorded: a file an older launcher took away is
            // nobody's any more.
            if (is_file && !exists_no_follow(name)) {
                stale_names_.insert({uid, name});
                return false;
            }
            return folderless_stands(uid);
        }
        if (claims.data_folder.empty())
            return folderless_stands(uid);
        return product_stands(uid, product, claims);
    }

    // Whether the data folder of the account's install of `product` still holds its records.
    bool product_stands(uid_t uid, const std::string& product, const ProductClaims& claims) {
        auto [at, fresh] = product_stands_.try_emplace({uid, product}, false);
        if (fresh) {
            at->second = records_still_there(claims.data_folder, product, uid);
            if (!at->second)
                stale_products_.insert({uid, product});
        }
        return at->second;
    }

    // Whether the account's claims that name no data folder (an older helper's, which records
    // none) stand. Where the account's record names data folders, such claims stand while one
    // of them still holds the records of its product: a deleted data folder takes them along.
    // Where it names none, nothing tells them stale: they stand while the account exists.
    bool folderless_stands(uid_t uid) {
        auto [at, fresh] = folderless_stand_.try_emplace(uid, true);
        if (!fresh)
            return at->second;
        bool named = false;
        bool held = false;
        for (const auto& [product, claims] : records_[uid].products) {
            if (product.empty() || claims.data_folder.empty())
                continue;
            named = true;
            if (product_stands(uid, product, claims)) {
                held = true;
                break;
            }
        }
        at->second = held || !named;
        return at->second;
    }

    // The first account whose standing claim lists a file (`is_file`) or a shell item.
    bool listed(const std::string& name, bool is_file) {
        for (auto& [uid, installs] : records_)
            for (auto& [product, claims] : installs.products) {
                const bool there =
                    is_file ? claims.files.contains(name) : claims.shell.contains(name);
                if (there && stands(uid, product, claims, name, is_file))
                    return true;
            }
        return false;
    }

    // The first account whose standing claim lists the shell item `name` for a product other
    // than `product`. (Items claimed before products were recorded are no product's to tell.)
    std::optional<uid_t> lists_for_another_product(const std::string& name,
                                                   const std::string& product) {
        for (auto& [uid, installs] : records_)
            for (auto& [other, claims] : installs.products)
                if (!other.empty() && other != product && claims.shell.contains(name) &&
                    stands(uid, other, claims, name, false))
                    return uid;
        return std::nullopt;
    }

    void follow(uid_t uid, const std::string& product, const std::string& file,
                const std::string& hash) {
        records_[uid].products[product].files[file] = hash;
        changed_.insert(uid);
    }

    // Drops what no longer stands and writes every record this run changed.
    Result<void> write(const RecordFolder& folder) {
        for (const auto& [uid, name] : stale_names_) {
            ProductClaims& legacy = records_[uid].products[""];
            legacy.files.erase(name);
            changed_.insert(uid);
        }
        for (const auto& [uid, product] : stale_products_) {
            records_[uid].products.erase(product);
            changed_.insert(uid);
        }
        for (const auto& [uid, stands] : folderless_stand_) {
            if (stands)
                continue;
            std::erase_if(records_[uid].products, [](const auto& product) {
                return product.first.empty() || product.second.data_folder.empty();
            });
            changed_.insert(uid);
        }
        for (uid_t uid : gone_) {
            records_[uid].products.clear();  // the account is gone: its record goes too
            changed_.insert(uid);
        }
        Result<void> outcome;
        for (uid_t uid : changed_) {
            AccountInstalls& installs = records_[uid];
            std::erase_if(installs.products,
                          [](const auto& product) { return product.second.empty(); });
            if (auto written = folder.write(uid, installs); !written && outcome)
                outcome = written;
        }
        changed_.clear();
        return outcome;
    }

private:
    std::map<uid_t, AccountInstalls> records_;
    const AccountLookup& accounts_;
    std::map<uid_t, bool> exists_;
    std::map<std::pair<uid_t, std::string>, bool> product_stands_;
    std::map<uid_t, bool> folderless_stand_;
    std::set<std::pair<uid_t, std::string>> stale_names_;
    std::set<std::pair<uid_t, std::string>> stale_products_;
    std::set<uid_t> gone_;
    std::set<uid_t> changed_;
};

// What one operation the run carries out does to the account's claims: it places a file or
// writes a shell item (whose names the operation gives), or neither.
enum class Effect : std::uint8_t { none, place, write_item };

// A claim of another account that follows a file the run moves to new content.
struct Follow {
    uid_t uid = 0;
    std::string product;
    std::string file;
    std::string hash;
    std::size_t op = 0;  // the operation of the run that places it
};

// The content the account's install of `product` listed for `file` before the run, if any
// (claims made without a product count for every product).
std::optional<std::string> listed_before(const AccountInstalls& own, const std::string& product,
                                         const std::string& file) {
    for (const std::string& in : {product, std::string()}) {
        auto claims = own.products.find(in);
        if (claims == own.products.end())
            continue;
        if (auto listed = claims->second.files.find(file); listed != claims->second.files.end())
            return listed->second;
    }
    return std::nullopt;
}

// What other accounts' claims on `file` make of placing `place` there: each standing claim of
// other content that the new content moves with it is passed to `follow`; any other is the
// refusal returned. A claim moves with it when it is of the same install (product and channel),
// or when it was made without a product or channel and is of the content this account's install
// listed: it is then taken to be of the build this account had, on the channel `had` (the one
// the account's install was on), and moves only to that channel's content.
std::optional<std::string> check_place(
    OtherAccounts& others, const AccountInstalls& before, const std::string& product,
    const std::optional<std::string>& channel, const std::optional<std::string>& had,
    const op::Place& place, const std::string& file, const AccountLookup& accounts,
    const std::function<void(uid_t, const std::string&)>& follow) {
    const std::string shown = shown_path(place.root, place.path);
    for (auto& [other, installs] : others.records())
        for (auto& [their_product, claims] : installs.products) {
            auto listed = claims.files.find(file);
            if (listed == claims.files.end() || listed->second == place.hash ||
                !others.stands(other, their_product, claims, file, true))
                continue;
            const bool same_product = !product.empty() && their_product == product;
            const bool shared_before =
                their_product.empty() && listed_before(before, product, file) == listed->second;
            if (same_product) {
                if (channel && claims.channel == *channel) {
                    follow(other, their_product);
                    continue;
                }
                return refusal(shown, account_label(other, accounts), claims.channel);
            }
            if (shared_before) {
                if (had && channel && *had == *channel) {
                    follow(other, their_product);
                    continue;
                }
                return refusal(shown, account_label(other, accounts), had.value_or(""));
            }
            // Which account installed what is named only to an account that shares the product
            // with it: a plan of any other product learns nothing of whose the file is.
            if (!product.empty() && installs.products.contains(product))
                return refusal(shown, account_label(other, accounts), std::string());
            return another_file_there(shown, "another account's install");
        }
    return std::nullopt;
}

// A shortcut or entry another account's install of another product lists is that install's: a
// plan never points it at something else. The same product's installs share theirs.
std::optional<std::string> check_shell_item(OtherAccounts& others, const std::string& product,
                                            const Op& op, const std::string& item,
                                            const AccountLookup& accounts) {
    if (!std::holds_alternative<op::Shortcut>(op) &&
        !std::holds_alternative<op::UninstallEntry>(op))
        return std::nullopt;
    std::optional<uid_t> other = others.lists_for_another_product(item, product);
    if (!other)
        return std::nullopt;
    const std::string who = account_label(*other, accounts);
    return "can't write " + shown_item(op) + ": " + who + "'s install has one there. Ask " + who +
           " to uninstall it first.";
}

// The claims an object of the record lists (files, shell items, channel, data folder) added to
// `claims`; false when a member has the wrong type.
bool read_claims(const json::Value& object, ProductClaims& claims) {
    if (const json::Value* files = object.find("files")) {
        if (files->type() != json::Value::Type::object)
            return false;
        for (const auto& [path, hash] : files->as_object()) {
            if (hash.type() != json::Value::Type::string)
                return false;
            claims.files.emplace(std::string(path.view()), std::string(hash.as_string()));
        }
    }
    if (const json::Value* shell = object.find("shell")) {
        if (shell->type() != json::Value::Type::array)
            return false;
        for (const json::Value& item : shell->as_array()) {
            if (item.type() != json::Value::Type::string)
                return false;
            claims.shell.emplace(item.as_string());
        }
    }
    for (auto [key, member] :
         {std::pair{"channel", &claims.channel}, std::pair{"data_folder", &claims.data_folder}}) {
        if (const json::Value* found = object.find(key)) {
            if (found->type() != json::Value::Type::string)
                return false;
            *member = std::string(found->as_string());
        }
    }
    return true;
}

// The account the record names, when it names one; false when it is not an account.
bool read_account(const json::Value& record, AccountInstalls& installs) {
    const json::Value* account = record.find("account");
    if (!account)
        return true;
    if (account->type() != json::Value::Type::object)
        return false;
    const json::Value* name = account->find("name");
    const json::Value* home = account->find("home");
    if (!name || !home || name->type() != json::Value::Type::string ||
        home->type() != json::Value::Type::string)
        return false;
    installs.account = Account{std::string(name->as_string()), std::string(home->as_string())};
    return true;
}

// Each product's claims, by its id; false when one is not a product's claims.
bool read_products(const json::Value& record, AccountInstalls& installs) {
    const json::Value* products = record.find("products");
    if (!products)
        return true;
    if (products->type() != json::Value::Type::object)
        return false;
    for (const auto& [product, object] : products->as_object()) {
        ProductClaims claims;
        if (product.view().empty() || object.type() != json::Value::Type::object ||
            !read_claims(object, claims))
            return false;
        if (!claims.empty())
            installs.products.emplace(std::string(product.view()), std::move(claims));
    }
    return true;
}

// Leaves out of `legacy` every claim a product of `installs` lists.
void drop_claims_of_products(ProductClaims& legacy, const AccountInstalls& installs) {
    auto of_a_product = [&](auto&& listed) {
        return std::any_of(installs.products.begin(), installs.products.end(),
                           [&](const auto& product) { return listed(product.second); });
    };
    std::erase_if(legacy.files, [&](const auto& file) {
        return of_a_product([&](const ProductClaims& claims) {
            auto at = claims.files.find(file.first);
            return at != claims.files.end() && at->second == file.second;
        });
    });
    std::erase_if(legacy.shell, [&](const std::string& item) {
        return of_a_product(
            [&](const ProductClaims& claims) { return claims.shell.contains(item); });
    });
}

// Whether a product of `installs` lists the file `path` with the content `hash`.
bool a_product_lists_file(const AccountInstalls& installs, const std::string& path,
                          const std::string& hash) {
    return std::any_of(installs.products.begin(), installs.products.end(), [&](const auto& p) {
        auto at = p.second.files.find(path);
        return at != p.second.files.end() && at->second == hash;
    });
}

bool a_product_lists_item(const AccountInstalls& installs, const std::string& item) {
    return std::any_of(installs.products.begin(), installs.products.end(),
                       [&](const auto& p) { return p.second.shell.contains(item); });
}

// The record as this helper writes it, read straight into the claims it names, with no document
// of it held beside them (a record may list millions of files). It reads that form alone: the
// format first, each member once, files and items in the order written, nothing else. None for
// any other text, which the document's reader then reads with its own rules and errors; what
// this reads, that reader reads alike.
class WrittenRecord {
public:
    explicit WrittenRecord(std::string_view text) : r_(text) {}

    std::optional<AccountInstalls> read() {
        AccountInstalls installs;
        ProductClaims legacy;
        unsigned seen = 0;
        bool products_read = false;
        bool read_before_products = false;
        const bool ok = json::read_object(r_, "", [&](std::string_view key, bool) {
            const unsigned bit = top_bit(key);
            // The format comes first; a record without one is an older helper's.
            if (bit == 0 || (seen & bit) != 0 || (seen == 0) != (key == "format") ||
                !r_.object_colon())
                return false;
            seen |= bit;
            if (key == "format")
                return read_format();
            if (key == "account")
                return read_account(installs);
            if (key == "products") {
                products_read = read_products(installs);
                return products_read;
            }
            // The top's copies of the products' claims: the rest are claims of no product.
            const AccountInstalls* products = products_read ? &installs : nullptr;
            read_before_products |= !products_read;
            if (key == "files")
                return read_files(legacy, products);
            return read_items(legacy, products);
        });
        if (!ok || !r_.end())
            return std::nullopt;
        installs.format = installs_format;
        if (read_before_products)
            drop_claims_of_products(legacy, installs);
        if (!legacy.empty())
            installs.products.emplace("", std::move(legacy));
        return installs;
    }

private:
    static unsigned top_bit(std::string_view key) {
        constexpr std::string_view keys[] = {"format", "account", "products", "files", "shell"};
        for (std::size_t i = 0; i < std::size(keys); ++i)
            if (key == keys[i])
                return 1u << i;
        return 0;
    }

    bool read_text(std::string& out) {
        if (r_.skip_ws() != '"')
            return false;
        r_.eat();
        std::string_view text;
        if (!r_.parse_string(text))
            return false;
        out.assign(text);
        return true;
    }

    bool read_format() {
        const int c = r_.skip_ws();
        json::Number number;
        if (c < '0' || c > '9' || !r_.parse_number(true, number))
            return false;
        return number.kind == json::Number::Kind::u64 && number.u == installs_format;
    }

    bool read_account(AccountInstalls& installs) {
        Account account;
        unsigned seen = 0;
        const bool ok = json::read_object(r_, "", [&](std::string_view key, bool) {
            const unsigned bit = key == "name" ? 1u : key == "home" ? 2u : 0u;
            if (bit == 0 || (seen & bit) != 0 || !r_.object_colon())
                return false;
            seen |= bit;
            return read_text(bit == 1 ? account.name : account.home);
        });
        if (!ok || seen != 3)
            return false;
        installs.account = std::move(account);
        return true;
    }

    bool read_products(AccountInstalls& installs) {
        std::string last;
        bool any = false;
        return json::read_object(r_, "", [&](std::string_view key, bool) {
            if (key.empty() || (any && key <= last) || !r_.object_colon())
                return false;
            any = true;
            last.assign(key);
            ProductClaims claims;
            if (!read_claims(claims))
                return false;
            if (!claims.empty())
                installs.products.emplace_hint(installs.products.end(), last, std::move(claims));
            return true;
        });
    }

    bool read_claims(ProductClaims& claims) {
        unsigned seen = 0;
        return json::read_object(r_, "", [&](std::string_view key, bool) {
            const unsigned bit = key == "channel"       ? 1u
                                 : key == "data_folder" ? 2u
                                 : key == "files"       ? 4u
                                 : key == "shell"       ? 8u
                                                        : 0u;
            if (bit == 0 || (seen & bit) != 0 || !r_.object_colon())
                return false;
            seen |= bit;
            switch (bit) {
                case 1:
                    return read_text(claims.channel);
                case 2:
                    return read_text(claims.data_folder);
                case 4:
                    return read_files(claims, nullptr);
                default:
                    return read_items(claims, nullptr);
            }
        });
    }

    // A claims' files, in the order written; those `products` list with the same content are
    // left out.
    bool read_files(ProductClaims& claims, const AccountInstalls* products) {
        std::string path, hash;
        bool any = false;
        return json::read_object(r_, "", [&](std::string_view key, bool) {
            if ((any && key <= path) || !r_.object_colon())
                return false;
            any = true;
            path.assign(key);
            if (!read_text(hash))
                return false;
            if (!products || !a_product_lists_file(*products, path, hash))
                claims.files.emplace_hint(claims.files.end(), path, hash);
            return true;
        });
    }

    bool read_items(ProductClaims& claims, const AccountInstalls* products) {
        std::string item, last;
        return json::read_array(r_, "", [&] {
            if (!read_text(item) || (!last.empty() && item <= last) || item.empty())
                return false;
            last = item;
            if (!products || !a_product_lists_item(*products, item))
                claims.shell.emplace_hint(claims.shell.end(), item);
            return true;
        });
    }

    json::Reader r_;
};

// Calls `each` with every name the sorted containers `sources` hold, once, in order, with the
// first source that holds it: what inserting them all into one container, in turn, would hold.
template <class Sorted, class Each>
void for_each_merged(const std::vector<const Sorted*>& sources, const Each& each) {
    using Iterator = typename Sorted::const_iterator;
    auto name = [](const Iterator& at) -> const std::string& {
        if constexpr (requires { at->first; })
            return at->first;
        else
            return *at;
    };
    std::vector<std::pair<Iterator, Iterator>> at;
    at.reserve(sources.size());
    for (const Sorted* source : sources) at.emplace_back(source->begin(), source->end());
    for (;;) {
        std::optional<std::size_t> first;
        for (std::size_t i = 0; i < at.size(); ++i)
            if (at[i].first != at[i].second &&
                (!first || name(at[i].first) < name(at[*first].first)))
                first = i;
        if (!first)
            return;
        each(*at[*first].first);
        const std::string& taken = name(at[*first].first);
        for (std::size_t i = 0; i < at.size(); ++i)
            if (i != *first && at[i].first != at[i].second && name(at[i].first) == taken)
                ++at[i].first;
        ++at[*first].first;
    }
}

// Writes one account's record. Its claims are written as they are held, never copied: a record
// may list millions of files.
void write_installs(json::Writer& w, const AccountInstalls& installs) {
    auto files_member = [&](const auto& each_file) {
        w.key("files");
        w.begin_object();
        each_file([&](const std::pair<const std::string, std::string>& file) {
            w.key(file.first);
            w.string(file.second);
        });
        w.end_object();
    };
    auto shell_member = [&](const auto& each_item) {
        w.key("shell");
        w.begin_array();
        each_item([&](const std::string& item) {
            w.element();
            w.string(item);
        });
        w.end_array();
    };
    w.begin_object();
    w.key("format");
    w.u64(installs_format);
    if (installs.account) {
        w.key("account");
        w.begin_object();
        w.key("name");
        w.string(installs.account->name);
        w.key("home");
        w.string(installs.account->home);
        w.end_object();
    }
    w.key("products");
    w.begin_object();
    for (const auto& product : installs.products) {
        if (product.first.empty())
            continue;
        const ProductClaims& claims = product.second;
        w.key(product.first);
        w.begin_object();
        w.key("channel");
        w.string(claims.channel);
        w.key("data_folder");
        w.string(claims.data_folder);
        files_member([&](const auto& write) {
            for (const auto& file : claims.files) write(file);
        });
        shell_member([&](const auto& write) {
            for (const std::string& item : claims.shell) write(item);
        });
        w.end_object();
    }
    w.end_object();
    // Every claim once more where a helper from before products reads them: its uninstall then
    // leaves in place what any product of the account lists. Claims with no product are here
    // alone. A file two products list is written with the content of the first.
    std::vector<const std::map<std::string, std::string>*> all_files;
    std::vector<const std::set<std::string>*> all_shell;
    for (const auto& [product, claims] : installs.products) {
        all_files.push_back(&claims.files);
        all_shell.push_back(&claims.shell);
    }
    files_member([&](const auto& write) { for_each_merged(all_files, write); });
    shell_member([&](const auto& write) { for_each_merged(all_shell, write); });
    w.end_object();
}

}  // namespace

std::string installs_json(const AccountInstalls& installs) {
    std::string out;
    json::Writer w(out, json::Style::pretty);
    write_installs(w, installs);
    out += '\n';
    return out;
}

Result<AccountInstalls> parse_installs(std::string_view text) {
    if (auto read = WrittenRecord(text).read())
        return std::move(*read);
    LT_ASSIGN_OR_RETURN(json::Value value, json::Value::parse(text));
    auto bad = [] { return fail("bad_record", "not a record of installs"); };
    if (value.type() != json::Value::Type::object)
        return bad();
    AccountInstalls installs;
    installs.format = 1;  // a helper's from before formats
    if (const json::Value* format = value.find("format")) {
        if (format->type() != json::Value::Type::number ||
            format->as_number().kind != json::Number::Kind::u64 || format->as_number().u < 2)
            return bad();
        installs.format = format->as_number().u;
        if (installs.format > installs_format)
            return installs;  // nothing of it is read: not even where its claims are
    }
    ProductClaims legacy;
    if (!read_account(value, installs) || !read_products(value, installs) ||
        !read_claims(value, legacy))
        return bad();
    legacy.channel.clear();
    legacy.data_folder.clear();
    // From format 2 on, the top holds every product's claims once more: those with no product
    // are the rest.
    if (installs.format >= 2)
        drop_claims_of_products(legacy, installs);
    if (!legacy.empty())
        installs.products.emplace("", std::move(legacy));
    return installs;
}

std::map<uid_t, AccountInstalls> read_records_at(int dir_fd) {
    std::map<uid_t, AccountInstalls> records;
    for (const std::string& name : entry_names(dir_fd))
        if (auto uid = uid_of_record(name))
            if (auto record = read_record_at(dir_fd, name))
                records.emplace(*uid, std::move(*record));
    return records;
}

std::optional<Account> system_account(uid_t uid) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    int error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (error == 0 && !found)
        return std::nullopt;  // no such account
    if (found)
        return Account{found->pw_name ? found->pw_name : "", found->pw_dir ? found->pw_dir : ""};
    return Account{};  // the database can't say: taken to exist
}

fs::path generation_file(const fs::path& installs_folder) {
    return installs_folder.parent_path() / generation_name(installs_folder);
}

std::optional<std::string> record_generation(const fs::path& installs_folder) {
    UniqueFd parent(
        ::open(installs_folder.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent)
        return std::nullopt;
    auto text =
        read_roots_file_at(parent.get(), generation_name(installs_folder), max_generation_size);
    std::optional<GenerationState> state = text ? parse_generation(*text) : std::nullopt;
    struct stat st {};
    if (!state ||
        ::fstatat(parent.get(), installs_folder.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) !=
            0 ||
        !S_ISDIR(st.st_mode) || st.st_uid != 0 || state->changed != changed_text(st))
        return std::nullopt;
    return state->generation;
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

namespace {

// The record of installs, locked for the run, as one account's run of `plan` meets it.
struct RunView {
    std::unique_ptr<RecordFolder> opened;  // when the run holds no lock of its own
    const RecordFolder* folder = nullptr;
    AccountInstalls before;  // the account's own claims
    OtherAccounts others;
    std::string product;
    std::optional<std::string> channel;
    std::optional<std::string> had;  // the channel of the account's install before the run
    std::optional<Account> account;  // the account as the system has it now
    bool stale_own = false;          // the record under its number was another account's
};

// The record folder a change works in: the run's while it holds one, else one opened and locked
// for this change alone (kept alive by `opened`).
Result<const RecordFolder*> record_folder_of(const ApplyContext& context, OwnerCheck owners,
                                             const HeldRecord* held,
                                             std::unique_ptr<RecordFolder>& opened) {
    if (held)
        return &held->folder().record;
    LT_ASSIGN_OR_RETURN(auto folder,
                        RecordFolder::open(*context.installs_folder, owners == OwnerCheck::on,
                                           context.record_lock_wait, context.turn_watch));
    opened = std::make_unique<RecordFolder>(std::move(folder));
    return opened.get();
}

Result<RunView> open_run_view(const Plan& plan, const ApplyContext& context, OwnerCheck owners,
                              uid_t uid, const AccountLookup& accounts, const HeldRecord* held) {
    std::unique_ptr<RecordFolder> opened;
    LT_ASSIGN_OR_RETURN(const RecordFolder* folder,
                        record_folder_of(context, owners, held, opened));
    std::map<uid_t, AccountInstalls> records = read_records_at(folder->fd());
    for (const auto& [other, installs] : records)
        if (installs.format > installs_format)
            return fail("helper", newer_record_text());
    AccountInstalls before = std::move(records[uid]);
    records.erase(uid);
    std::optional<Account> account = accounts(uid);
    bool stale_own = false;
    if (account && !same_account(before, account)) {
        before = {};  // claims of a removed account that had the same number
        stale_own = true;
    }
    const std::string product = plan.install ? plan.install->product : std::string();
    std::optional<std::string> had;
    if (auto claims = before.products.find(product);
        claims != before.products.end() && !claims->second.channel.empty())
        had = claims->second.channel;
    else if (plan.install)
        had = plan.install->from_channel;
    return RunView{
        std::move(opened), folder,
        std::move(before), OtherAccounts(std::move(records), accounts),
        product,           plan.install ? plan.install->channel : std::optional<std::string>(),
        std::move(had),    std::move(account),
        stale_own};
}

// One account's run of a plan as the record sees it: the claims the run makes, the plan less
// what stays for other accounts, and the account's record once the run is over. The steps are
// taken in order: decide, list_before_running, (the run), settle, write.
class AccountRun {
public:
    AccountRun(const Plan& plan, const ApplyContext& context, RunView& view, uid_t uid,
               const AccountLookup& accounts)
        : plan_(plan), context_(context), view_(view), uid_(uid), accounts_(accounts) {
        // The account's other installs whose records its data folder no longer holds (a change
        // its launcher finished on its own, with no run of the helper) list nothing any more.
        std::erase_if(view_.before.products, [&](const auto& listed) {
            const auto& [other, claims] = listed;
            return !other.empty() && other != view_.product && !claims.data_folder.empty() &&
                   !records_still_there(claims.data_folder, other, uid_);
        });
        new_product_ = !before().products.contains(product());
        // Assigned, not chosen by a conditional: one of a const and a plain claims would be a
        // const copy, copied once more.
        if (!new_product_)
            planned_ = before().products.at(product());
        if (context_.staging_owner)
            planned_.data_folder = context_.staging_owner->data_folder.string();
        if (new_product_ && view_.channel)
            planned_.channel = *view_.channel;
    }

    // What each operation of the plan does to the claims, and which stay for other accounts'
    // installs; fails when the plan would take what another account's install holds.
    Result<void> decide(bool check_owners) {
        check_owners_ = check_owners;
        effects_.reserve(plan_.ops.size());
        for (std::size_t at = 0; at < plan_.ops.size(); ++at) {
            LT_ASSIGN_OR_RETURN(const bool runs, take_operation(at));
            if (!runs)
                skipped_.push_back(at);
        }
        if (plan_.install)
            for (const KeptFile& kept : plan_.install->kept) {
                LT_TRY(check_kept(context_, check_owners, kept));
                planned_.files.insert_or_assign(full_path(context_, kept.root, kept.path),
                                                kept.hash);
            }
        leave_out_skipped();
        find_listed_now();
        return {};
    }

    // Lists the run's claims before anything is placed: whatever stops the plan, no other
    // account's uninstall takes what this one may already have there. Written as the account's
    // record with this product's claims swapped in, not a copy of it. The record says whose
    // claims they are.
    Result<void> list_before_running() {
        AccountInstalls& own = view_.before;
        const bool restamped = view_.account && own.account != view_.account;
        if (view_.account)
            own.account = view_.account;
        auto [slot, added] = own.products.try_emplace(product());
        if (slot->second == planned_ && !restamped && !view_.stale_own) {
            if (added)
                own.products.erase(slot);
            return {};
        }
        std::swap(slot->second, planned_);
        Result<void> written = view_.folder->write(uid_, own);
        std::swap(slot->second, planned_);
        if (added)
            own.products.erase(slot);
        return written;
    }

    // The operations to run, in order; the run's i-th is the plan's at(i).
    const Plan& running() const { return skipped_.empty() ? plan_ : to_run_; }

    // Takes in what the run did: after a success all it claims; after a failure, what the
    // account listed before with what the run really placed or wrote (its first `completed`
    // operations). Other accounts' claims and the account's other products follow the files
    // the run placed.
    void settle(bool ok, std::size_t completed) {
        ProductClaims result = ok ? claims_after_success() : claims_after_failure(completed);
        auto placed = [&](std::size_t i) { return ok || i < completed; };
        follow_in_other_products(placed);
        if (ok) {
            follow_kept_in_other_products();
            forget_claims_without_product();
        }
        AccountInstalls& own = view_.before;
        own.products[product()] = std::move(result);
        std::erase_if(own.products, [](const auto& claims) { return claims.second.empty(); });
        for (const Follow& follow : follows_)
            if (placed(follow.op))
                view_.others.follow(follow.uid, follow.product, follow.file, follow.hash);
    }

    // Writes the account's record and the other accounts' the run changed.
    Result<void> write() {
        Result<void> written = view_.folder->write(uid_, view_.before);
        Result<void> others_written = view_.others.write(*view_.folder);
        return !written ? written : others_written;
    }

private:
    const AccountInstalls& before() const { return view_.before; }
    const std::string& product() const { return view_.product; }

    // Decides what the plan's operation `at` does to the claims; false when it stays out of the
    // run, for another account's install that lists what it would remove.
    Result<bool> take_operation(std::size_t at) {
        const Op& op = plan_.ops[at];
        const std::size_t ran = effects_.size();  // the operations of the run so far
        Effect effect = Effect::none;
        std::string item = shell_item_name(op);
        if (const auto* place = std::get_if<op::Place>(&op)) {
            // A file kept for its users (written only where nothing is) is never put over
            // anything and never removed: theirs, not an install's.
            std::string file =
                place->seed ? std::string() : full_path(context_, place->root, place->path);
            if (!file.empty()) {
                if (auto refusal = check_place(
                        view_.others, before(), product(), view_.channel, view_.had, *place, file,
                        accounts_, [&](uid_t other, const std::string& in) {
                            follows_.push_back({other, in, file, place->hash, ran});
                        }))
                    return failure(std::move(*refusal));
                planned_.files.insert_or_assign(std::move(file), place->hash);
                effect = Effect::place;
            }
        } else if (const auto* remove = std::get_if<op::Remove>(&op)) {
            std::string file = full_path(context_, remove->root, remove->path);
            if (!file.empty()) {
                const bool stays = view_.others.listed(file, true);
                released_files_.push_back(std::move(file));
                if (stays)
                    return false;  // it stays for the other account's install
            }
        } else if (std::holds_alternative<op::RemoveShortcut>(op) ||
                   std::holds_alternative<op::RemoveUninstallEntry>(op)) {
            if (!item.empty()) {
                const bool stays = view_.others.listed(item, false);
                released_items_.push_back(std::move(item));
                if (stays)
                    return false;
            }
        } else if (!item.empty()) {
            if (auto refusal = check_shell_item(view_.others, product(), op, item, accounts_))
                return failure(std::move(*refusal));
            planned_.shell.insert(std::move(item));
            effect = Effect::write_item;
        }
        effects_.push_back(effect);
        return true;
    }

    // The plan less its skipped operations (a copy only when something is skipped).
    void leave_out_skipped() {
        if (skipped_.empty())
            return;
        to_run_ = Plan(plan_.version, {});
        to_run_.ops.reserve(plan_.ops.size() - skipped_.size());
        for (std::size_t at = 0, next_skip = 0; at < plan_.ops.size(); ++at) {
            if (next_skip < skipped_.size() && skipped_[next_skip] == at) {
                ++next_skip;
                continue;
            }
            to_run_.ops.push_back(plan_.ops[at]);
        }
    }

    // What the run's i-th operation places: the file's path and content.
    std::pair<std::string, std::string> placed_file(std::size_t i) const {
        const auto& place = std::get<op::Place>(running().ops[i]);
        return {full_path(context_, place.root, place.path), place.hash};
    }

    // Calls `each` with every name this plan places, keeps or writes.
    template <class Each>
    void for_each_listed_now(const Each& each) const {
        for (std::size_t i = 0; i < effects_.size(); ++i) {
            if (effects_[i] == Effect::place)
                each(placed_file(i).first);
            else if (effects_[i] == Effect::write_item)
                each(shell_item_name(running().ops[i]));
        }
        if (plan_.install)
            for (const KeptFile& kept : plan_.install->kept)
                each(full_path(context_, kept.root, kept.path));
    }

    // What the plan both lets go of and places, keeps or writes: never released.
    void find_listed_now() {
        if (released_files_.empty() && released_items_.empty())
            return;
        std::set<std::string> released(released_files_.begin(), released_files_.end());
        released.insert(released_items_.begin(), released_items_.end());
        for_each_listed_now([&](const std::string& name) {
            if (released.contains(name))
                listed_now_.insert(name);
        });
    }

    ProductClaims claims_after_success() {
        ProductClaims result = std::move(planned_);
        if (view_.channel)
            result.channel = *view_.channel;
        for (const std::string& file : released_files_)
            if (!listed_now_.contains(file))
                result.files.erase(file);
        for (const std::string& item : released_items_)
            if (!listed_now_.contains(item))
                result.shell.erase(item);
        return result;
    }

    ProductClaims claims_after_failure(std::size_t completed) const {
        ProductClaims result = new_product_ ? ProductClaims{} : before().products.at(product());
        result.data_folder = planned_.data_folder;
        if (new_product_)
            result.channel = planned_.channel;
        for (std::size_t i = 0; i < completed; ++i) {
            if (effects_[i] == Effect::place)
                result.files.insert_or_assign(placed_file(i).first, placed_file(i).second);
            else if (effects_[i] == Effect::write_item)
                result.shell.insert(shell_item_name(running().ops[i]));
        }
        return result;
    }

    // The account's other products that list a file the run placed follow it as their records
    // do.
    template <class Placed>
    void follow_in_other_products(const Placed& placed) {
        auto& products = view_.before.products;
        const bool other_products = std::any_of(
            products.begin(), products.end(), [&](const auto& p) { return p.first != product(); });
        if (!other_products)
            return;
        for (std::size_t i = 0; i < effects_.size(); ++i) {
            if (effects_[i] != Effect::place || !placed(i))
                continue;
            auto [file, hash] = placed_file(i);
            for (auto& [other_product, claims] : products)
                if (other_product != product() && !other_product.empty())
                    if (auto listed = claims.files.find(file); listed != claims.files.end())
                        listed->second = hash;
        }
    }

    // A file the plan keeps that the account's other products list with other content: they
    // follow what is there, once it is seen to hold the kept content. A run killed after it
    // placed the file, before it listed them following it, left their claims naming the
    // content before.
    void follow_kept_in_other_products() {
        if (!plan_.install)
            return;
        for (const KeptFile& kept : plan_.install->kept) {
            const std::string file = full_path(context_, kept.root, kept.path);
            bool seen = false;
            for (auto& [other_product, claims] : view_.before.products) {
                if (other_product == product() || other_product.empty())
                    continue;
                auto listed = claims.files.find(file);
                if (listed == claims.files.end() || listed->second == kept.hash)
                    continue;
                if (!seen && !check_kept(context_, check_owners_, kept, KeptCheck::content))
                    break;
                seen = true;
                listed->second = kept.hash;
            }
        }
    }

    // Claims made without a product that this product now lists or let go of are its.
    void forget_claims_without_product() {
        auto legacy = view_.before.products.find("");
        if (product().empty() || legacy == view_.before.products.end())
            return;
        auto forget = [&](const std::string& name) {
            legacy->second.files.erase(name);
            legacy->second.shell.erase(name);
        };
        for_each_listed_now(forget);
        for (const std::string& name : released_files_) forget(name);
        for (const std::string& name : released_items_) forget(name);
    }

    const Plan& plan_;
    const ApplyContext& context_;
    RunView& view_;
    const uid_t uid_;
    const AccountLookup& accounts_;
    bool new_product_ = false;
    bool check_owners_ = true;
    ProductClaims planned_;             // the product's claims once the run has succeeded
    std::vector<std::size_t> skipped_;  // operations of the plan left out of the run
    std::vector<Effect> effects_;       // what the run's i-th operation does to the claims
    std::vector<Follow> follows_;
    std::vector<std::string> released_files_, released_items_;
    Plan to_run_;                       // the run's operations, when some of the plan's are skipped
    std::set<std::string> listed_now_;  // let go of, yet still listed by the run
};

}  // namespace

HeldRecord::HeldRecord(std::unique_ptr<Folder> folder) : folder_(std::move(folder)) {}
HeldRecord::HeldRecord(HeldRecord&&) noexcept = default;
HeldRecord& HeldRecord::operator=(HeldRecord&&) noexcept = default;
HeldRecord::~HeldRecord() = default;

Result<std::optional<HeldRecord>> HeldRecord::take(const ApplyContext& context, OwnerCheck owners) {
    if (!context.installs_folder)
        return std::optional<HeldRecord>();
    LT_ASSIGN_OR_RETURN(auto folder,
                        RecordFolder::open(*context.installs_folder, owners == OwnerCheck::on,
                                           context.record_lock_wait, context.turn_watch));
    return std::optional<HeldRecord>(
        HeldRecord(std::make_unique<Folder>(Folder{std::move(folder)})));
}

Result<void> check_claims_for_account(const Plan& plan, const ApplyContext& context,
                                      OwnerCheck owners, uid_t uid, const AccountLookup& accounts,
                                      const HeldRecord* held) {
    if (!context.installs_folder)
        return {};
    LT_ASSIGN_OR_RETURN(auto view, open_run_view(plan, context, owners, uid, accounts, held));
    Result<void> outcome;
    for (const Op& op : plan.ops) {
        const auto* place = std::get_if<op::Place>(&op);
        if (!place || place->seed)
            continue;
        const std::string file = full_path(context, place->root, place->path);
        if (file.empty())
            continue;
        if (auto refused =
                check_place(view.others, view.before, view.product, view.channel, view.had, *place,
                            file, accounts, [](uid_t, const std::string&) {})) {
            outcome = failure(std::move(*refused));
            break;
        }
    }
    for (const Op& op : plan.ops) {
        if (!outcome)
            break;
        if (auto refused =
                check_shell_item(view.others, view.product, op, shell_item_name(op), accounts))
            outcome = failure(std::move(*refused));
    }
    if (outcome && plan.install)
        for (const KeptFile& kept : plan.install->kept)
            if (outcome = check_kept(context, owners == OwnerCheck::on, kept, KeptCheck::content);
                !outcome)
                break;
    (void)view.others.write(*view.folder);
    return outcome;
}

Report execute_plan_for_account(const Plan& plan, const ApplyContext& context, OwnerCheck owners,
                                uid_t uid, const AccountLookup& accounts, const HeldRecord* held) {
    if (!context.installs_folder)
        return run_checked_plan(plan, context, owners);
    Report report;
    auto view = open_run_view(plan, context, owners, uid, accounts, held);
    if (!view) {
        report.error = view.error().message;
        return report;
    }
    AccountRun run(plan, context, *view, uid, accounts);
    Result<void> ready = run.decide(owners == OwnerCheck::on);
    if (ready)
        ready = run.list_before_running();
    if (!ready) {
        report.error = ready.error().message;
        (void)view->others.write(*view->folder);
        return report;
    }
    std::size_t completed = 0;
    // Leaving operations out keeps a checked plan valid.
    report = run_checked_plan(run.running(), context, owners, &completed);
    run.settle(report.ok, completed);
    stop_point("listing");
    if (auto written = run.write(); !written) {
        report.ok = false;
        if (!report.error)
            report.error = written.error().message;
    }
    return report;
}

void ListedFiles::add(std::string_view added) {
    entries_.push_back({text_.size(), added.size()});
    text_ += added;
    sorted_ = false;
}

std::string_view ListedFiles::path(const Entry& entry) const {
    return std::string_view(text_).substr(entry.at, entry.size);
}

bool ListedFiles::contains(std::string_view wanted) {
    if (!sorted_) {
        std::sort(entries_.begin(), entries_.end(),
                  [&](const Entry& a, const Entry& b) { return path(a) < path(b); });
        sorted_ = true;
    }
    auto found =
        std::lower_bound(entries_.begin(), entries_.end(), wanted,
                         [&](const Entry& entry, std::string_view p) { return path(entry) < p; });
    return found != entries_.end() && path(*found) == wanted;
}

void add_listed_files(const Plan& plan, const ApplyContext& context, ListedFiles& listed) {
    for (const Op& op : plan.ops)
        if (const auto* place = std::get_if<op::Place>(&op); place && !place->seed)
            if (std::string file = full_path(context, place->root, place->path); !file.empty())
                listed.add(file);
    if (plan.install)
        for (const KeptFile& kept : plan.install->kept)
            if (std::string file = full_path(context, kept.root, kept.path); !file.empty())
                listed.add(file);
}

Result<void> drop_unlisted_claims(const ApplyContext& context, OwnerCheck owners, uid_t uid,
                                  const std::string& product, ListedFiles& listed,
                                  const HeldRecord* held) {
    if (!context.installs_folder)
        return {};
    std::unique_ptr<RecordFolder> opened;
    LT_ASSIGN_OR_RETURN(const RecordFolder* held_or_opened,
                        record_folder_of(context, owners, held, opened));
    const RecordFolder& folder = *held_or_opened;
    std::optional<AccountInstalls> own = read_record_at(folder.fd(), record_name(uid));
    if (!own || own->format > installs_format)
        return {};
    auto claims = own->products.find(product);
    if (claims == own->products.end())
        return {};
    const std::size_t had = claims->second.files.size();
    std::erase_if(claims->second.files,
                  [&](const auto& file) { return !listed.contains(file.first); });
    if (claims->second.files.size() == had)
        return {};
    if (claims->second.empty())
        own->products.erase(claims);
    return folder.write(uid, *own);
}

}  // namespace lt::helper
