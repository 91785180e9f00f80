#pragma once

// Files that several installs list: two products of this account that ship the same file, or
// this account's product and another account's install of a machine-wide file. One rule holds
// for both. A shared file is removed only once no other install lists it. It moves to new content
// only together with the records of every install that lists it: a product that already lists
// the file may write new content, which then stands for all, and the other products' records of
// this account follow it; a product that doesn't list it yet never puts other content there. No
// launcher can make another account's records follow, so other content over a file another
// account's install lists is always refused.

#include <filesystem>
#include <map>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "client/engine/install_locations.h"
#include "client/model/manifest.h"
#include "core/result.h"

namespace lt::engine {

/// Another product of this account that lists a file: where its records are, the build path it
/// lists the file under, and the content its record gives the file.
struct SharedRecord {
    std::filesystem::path product_dir;
    std::string path;
    std::string hash;
};

/// A file that other installs list.
struct ClaimedFile {
    /// Who is named when the file keeps its content: the first other product that lists it,
    /// else another account's install.
    std::string product;
    /// The contents the other products' records give the file (more than one while a plan of
    /// it is under way).
    std::set<std::string> hashes;
    /// Those products' records, which follow the file when it moves to new content.
    std::vector<SharedRecord> records;
    /// Another account's install that lists the file ("alice's install"), if any, and the
    /// contents such installs placed.
    std::string other_account;
    std::set<std::string> account_hashes;
};
/// By full path.
using ClaimedFiles = std::map<std::filesystem::path, ClaimedFile>;

/// The machine-wide files other accounts' installs list (the helper's record below ProgramData),
/// added to `claimed`. Nothing under the install-root override.
void add_other_accounts(ClaimedFiles& claimed, const InstallLocations& locations);

/// The machine-wide files the helper has recorded for this account's installs: full path ->
/// content.
using AccountFiles = std::map<std::filesystem::path, std::string>;
AccountFiles this_account_files(const InstallLocations& locations);

/// A file another account's install lists counts for this account only once the helper has
/// recorded it for this account too: one it hasn't is taken out of `intact` when the build has
/// it (`targets`), so that the install places it again, with the content it has, and the helper
/// records it; otherwise the other account's uninstall would take it away.
/// Each loop over the files answers a stop (a pause) with "cancelled".
[[nodiscard]] Result<void> unpresume_unrecorded(std::vector<model::FileEntry>& intact,
                                                std::span<const model::FileEntry> targets,
                                                const InstallLocations& locations,
                                                const ClaimedFiles& claimed,
                                                const AccountFiles& recorded,
                                                std::stop_token stop = {});

/// Refuses, before anything is fetched, a write of other content over a shared file that this
/// product doesn't list yet (`own`: the build paths its records list) or that another account's
/// install lists: {bad_build, "{name} can't install {path}: {other} has another file there."}.
[[nodiscard]] Result<void> check_shared_writes(
    std::string_view name, const model::Manifest& working, std::span<const std::string> writes,
    const std::set<std::string>& own, const InstallLocations& locations,
    const ClaimedFiles& claimed, std::stop_token stop = {});

/// Leaves out of `removes` the files this account's other products list: they stay for them. A
/// file only other accounts' installs list stays in: the helper then leaves the file in place
/// and records that this account no longer lists it.
void drop_shared_removes(std::vector<std::string>& removes, const InstallLocations& locations,
                         const ClaimedFiles& claimed);

/// After an install has put `placed` (build paths of `working`) on disk: the other products'
/// records of those files that give other content now give this install's entry, so that their
/// verify accepts the file and their next plan compares against what is really there. A record
/// that can't be rewritten is left as it was and named in the result.
std::vector<std::string> follow_shared_records(const model::Manifest& working,
                                               std::span<const std::string> placed,
                                               const InstallLocations& locations,
                                               const ClaimedFiles& claimed);

/// Verify's side of the same rule, for a record left behind (a crash between an install's files
/// and the other products' records): of the `damaged` build paths of the product in
/// `product_dir`, a file whose content is what another product of this account lists is intact,
/// and this product's record follows it. Answers the paths still damaged.
[[nodiscard]] Result<std::set<std::string>> accept_shared_content(
    const std::filesystem::path& product_dir, std::set<std::string> damaged,
    const InstallLocations& locations, const ClaimedFiles& claimed);

}  // namespace lt::engine
