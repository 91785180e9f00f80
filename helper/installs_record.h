#pragma once

// Machine-wide files are shared by every account of the computer, while each account's launcher
// keeps records of its own. The helper therefore keeps one machine-wide record, in a folder that
// only root writes, of what each account's installs list there: every file with the content
// placed for that account, and every shortcut and Apps & features entry. With it no account's
// uninstall removes what another account's install still lists, and no account's install puts
// other content over another account's file: that account's records could not follow it.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "core/result.h"
#include "helper/context.h"
#include "helper/plan.h"
#include "helper/report.h"

namespace lt::helper {

/// What one account's installs list of the machine-wide places.
struct AccountInstalls {
    /// Full path of each file -> BLAKE3 of the content placed there for the account.
    std::map<std::string, std::string> files;
    /// Shortcuts and Apps & features entries, by the names shell_item_name gives them.
    std::set<std::string> shell;
    bool operator==(const AccountInstalls&) const = default;
};

std::string installs_json(const AccountInstalls& installs);
[[nodiscard]] Result<AccountInstalls> parse_installs(std::string_view text);

/// Every account's record, by uid. Only records that are root's alone count: a file anyone else
/// could have written there is passed over.
std::map<uid_t, AccountInstalls> read_accounts(const std::filesystem::path& folder);

/// "alice's install" (the account's name, else its number): how messages name another account's
/// install.
std::string account_install_name(uid_t uid);

/// The name under which a machine-scope shortcut or entry operation is recorded; empty for
/// other operations.
std::string shell_item_name(const Op& op);

/// Runs `plan` for the account `uid` under the record in `context.installs_folder`: refuses a
/// placement of other content over a file another account's install lists, leaves in place what
/// another account's install lists instead of removing it, and records the account's files,
/// shortcuts and entries (those placed before the plan runs, those removed once it is done).
/// Runs the plan as execute_plan does when the context has no record folder.
Report execute_plan_for_account(const Plan& plan, const ApplyContext& context, OwnerCheck owners,
                                uid_t uid);

}  // namespace lt::helper
