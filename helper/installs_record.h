#pragma once

// Machine-wide files are shared by every account of the computer, while each account's launcher
// keeps records of its own. The helper therefore keeps one machine-wide record, in a folder that
// only root may read or write, of what each account's installs list there (its claims): per
// product, every file with the content placed or kept for the account, every shortcut and Apps &
// features entry, the channel of the build and the data folder whose records list them. Which
// products an account installed is that account's to know: no launcher reads the record; the
// helper decides from it on every run.
//
// The rules. An account's uninstall or update leaves in place what another account's install
// still lists. A file another account's install of the same product on the same channel lists
// moves to the new content with this account's update, and that install's claim follows it
// (its launcher then finds the build it now has on disk); other content over a file another
// install lists is refused, naming the account and what to do. A claim stands only while its
// account exists and, where known, its data folder still holds the product's records: claims
// left by a removed account, a deleted data folder or an install that an older launcher removed
// block nothing, and they go from the record when a run meets them. Claims that name no data
// folder (an older helper's) stand while a data folder the account's record names still holds
// a product's records, or, where it names none, while the account exists.
//
// Across versions. Each record says its format. It keeps, besides the claims by product, every
// claim once more in the form a helper from before products were recorded reads ("files" and
// "shell" at the top), so that such a helper leaves in place what any product of the account
// lists. Such a helper writes the account's record back in its own form, without products,
// channels or the account's name: those claims then count as claims made without a product. A
// record of a newer format than this helper's is never changed: every run is refused until the
// helper is updated. Beside the record's folder a file anyone may read names the record's
// generation: a new one whenever a helper of another version changed the record since this
// helper's last run, which a launcher compares with the generation its listing of a product was
// made in.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "helper/context.h"
#include "helper/plan.h"
#include "helper/report.h"

namespace lt::helper {

/// What one account's install of one product lists of the machine-wide places.
struct ProductClaims {
    /// The channel of the build the install has; empty when unknown.
    std::string channel;
    /// The data folder whose products/<product> holds the install's records; empty when unknown.
    std::string data_folder;
    /// Full path of each file -> BLAKE3 of the content placed or kept there for the account.
    std::map<std::string, std::string> files;
    /// Shortcuts and Apps & features entries, by the names shell_item_name gives them.
    std::set<std::string> shell;

    bool empty() const { return files.empty() && shell.empty(); }
    bool operator==(const ProductClaims&) const = default;
};

/// The format of the record this helper writes; 1 is the form of a helper from before formats.
inline constexpr std::uint64_t installs_format = 2;

/// An account of the computer as the system knows it: its name and home folder (both empty
/// when the system can't say).
struct Account {
    std::string name;
    std::string home;
    bool operator==(const Account&) const = default;
};

/// What one account's installs list, by product id. The empty id holds claims recorded without
/// a product: by a helper that didn't know products yet, or for a plan that names none.
struct AccountInstalls {
    std::map<std::string, ProductClaims> products;
    /// The account that made the claims, as it was then; none when an older helper wrote them.
    std::optional<Account> account;
    /// The format the record was read in. One newer than installs_format holds nothing else.
    std::uint64_t format = installs_format;
    bool operator==(const AccountInstalls&) const = default;
};

std::string installs_json(const AccountInstalls& installs);
[[nodiscard]] Result<AccountInstalls> parse_installs(std::string_view text);

/// Every account's record in the folder held open as `dir_fd`, by uid. Only records that are
/// root's alone count: a file anyone else could have written there is passed over.
std::map<uid_t, AccountInstalls> read_records_at(int dir_fd);

/// An account of the computer, or none when there is no such account. The system's account
/// database unless a test gives its own.
using AccountLookup = std::function<std::optional<Account>(uid_t)>;
std::optional<Account> system_account(uid_t uid);

/// The file beside the record's folder that names the record's generation (see above).
std::filesystem::path generation_file(const std::filesystem::path& installs_folder);
/// The generation the file names while the record is as a helper of this version left it;
/// none when a helper of another version (or anything else) changed the record since, or there
/// is no such file of root's.
std::optional<std::string> record_generation(const std::filesystem::path& installs_folder);

/// The name under which a machine-scope shortcut or entry operation is recorded; empty for
/// other operations.
std::string shell_item_name(const Op& op);

/// The record of installs locked for one whole run of the helper: taken before the checks of
/// its first plan file and let go after its last, so that no other account's run decides on
/// what this one is changing, or changes it in between.
class HeldRecord {
public:
    /// Opens the record in `context.installs_folder` (made when missing) and locks it, waiting
    /// at most `context.record_lock_wait` for another run; none when the context has no record.
    [[nodiscard]] static Result<std::optional<HeldRecord>> take(const ApplyContext& context,
                                                                OwnerCheck owners);
    HeldRecord(HeldRecord&&) noexcept;
    HeldRecord& operator=(HeldRecord&&) noexcept;
    ~HeldRecord();

    struct Folder;
    const Folder& folder() const { return *folder_; }

private:
    explicit HeldRecord(std::unique_ptr<Folder> folder);
    std::unique_ptr<Folder> folder_;
};

/// Whether other accounts' claims, as the record holds them now, let the account `uid` run
/// `plan`, and whether the files it keeps are on disk: the refusal execute_plan_for_account
/// would give, found without changing anything but dropping claims that no longer stand; the
/// content of every kept file is checked here, where the run's checks are made. A run
/// of several plans checks them all before any runs, under one HeldRecord (`held`; without it
/// the record is locked for this call alone).
[[nodiscard]] Result<void> check_claims_for_account(const Plan& plan, const ApplyContext& context,
                                                    OwnerCheck owners, uid_t uid,
                                                    const AccountLookup& accounts = system_account,
                                                    const HeldRecord* held = nullptr);

/// Runs `plan`, which check_operations (or check_plan_file) passed in `context`, for the
/// account `uid` under the record in `context.installs_folder`, by the rules
/// above, and records what the account's install of the plan's product lists once it ends: all
/// the plan placed, kept and wrote when it succeeded; when it failed part-way, only what it
/// placed or wrote besides what the account listed before. Runs the plan as run_checked_plan
/// does when the context has no record folder. Under `held` when given, else under a lock of its
/// own.
Report execute_plan_for_account(const Plan& plan, const ApplyContext& context, OwnerCheck owners,
                                uid_t uid, const AccountLookup& accounts = system_account,
                                const HeldRecord* held = nullptr);

/// The full paths of the machine-wide files the plans of a run place or keep for the account
/// (what drop_unlisted_claims keeps), held as one text: a run may list millions of files.
class ListedFiles {
public:
    void add(std::string_view path);
    /// Whether `path` was added. Sorts what was added first, when anything was since.
    [[nodiscard]] bool contains(std::string_view path);

private:
    struct Entry {
        std::size_t at, size;  // where in text_
    };
    std::string_view path(const Entry& entry) const;

    std::string text_;
    std::vector<Entry> entries_;
    bool sorted_ = true;
};

/// Adds to `listed` the full path of every machine-wide file `plan` places or keeps for the
/// account.
void add_listed_files(const Plan& plan, const ApplyContext& context, ListedFiles& listed);

/// Once every plan of a run that lists all of the install's files (PlanInstall::lists_all)
/// succeeded: the account's claims on files of `product` that the run didn't place or keep
/// (`listed`) go. They are left by a change the account's launcher finished on its own after
/// a run stopped, and no longer on disk as the install has it.
[[nodiscard]] Result<void> drop_unlisted_claims(const ApplyContext& context, OwnerCheck owners,
                                                uid_t uid, const std::string& product,
                                                ListedFiles& listed,
                                                const HeldRecord* held = nullptr);

}  // namespace lt::helper
