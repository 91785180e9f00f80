#pragma once

// Files that several products of this account list: two products that ship the same file. A
// shared file is removed only once no other product lists it. It moves to new content only
// together with the records of every product that lists it: a product that already lists the
// file may write new content, which then stands for all, and the other products' records follow
// it; a product that doesn't list it yet puts other content there only where that content is
// what every other product's own build gives the file (their records then follow back). A
// record that follows keeps, in followed.json, the content of its own build: while another
// product lists what the file holds, the record takes it as its own; once none does, its verify
// finds the file damaged and the repair puts back the build's content.
//
// Machine-wide files that other accounts' installs list are the helper's to decide on
// (helper/installs_record.h): no launcher reads what another account installed. Their side
// here: a machine-wide file another account's update moved to the build's new content is taken
// as it is, by planning and by verify, and the records follow it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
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
/// lists the file under, and the content its record gives the file. Paths are kept as their
/// text here and in ClaimedFiles: a path object holds each of its parts besides, and an index
/// holds a few of them for every file of every other product.
struct SharedRecord {
    /// One text for all the records of a product.
    std::shared_ptr<const std::string> product_dir;
    std::string path;
    std::string hash;
    std::uint64_t size = 0;
    /// The content its own build gives the file, when the record follows another's; else empty.
    std::string build = {};
};

/// A file that other products list.
struct ClaimedFile {
    /// Who is named when the file keeps its content: the first other product that lists it.
    std::string product;
    /// The contents the other products' records give the file, each once (more than one while
    /// a plan of it is under way). A list: nearly every file has one, and a set's node for each
    /// file of a large build adds up.
    std::vector<std::string> hashes;
    /// Those products' records, which follow the file when it moves to new content.
    std::vector<SharedRecord> records;
    /// A plan under way (an intent) lists it: its content is the intent's, whatever the records.
    bool intended = false;
};
/// By full path (install_path's, as text).
using ClaimedFiles = std::map<std::string, ClaimedFile>;

/// Another product of this account, as the index of shared files reads it: installed, or with
/// only the intent of an install that stopped before it was recorded.
struct OtherProduct {
    /// Empty for an intent only: the name its intent gives it, else its folder's.
    std::string name;
    /// Where its records are (manifest.json, and pending.json while a plan of it is under way).
    std::filesystem::path product_dir;
    /// For an intent only, the base its layout is taken into.
    InstallLocations locations;
    /// Not installed: only its intent names its files. An install that stopped may have put
    /// any of them on disk already, and resumes to put the rest, so they are claimed as an
    /// installed product's are.
    bool intent_only = false;
};

/// The files the records of `others` list, with those of a plan of them under way, at their
/// places on disk. Each product's records are read once, and only what the rules below need of
/// them is kept.
ClaimedFiles index_claimed_files(std::span<const OtherProduct> others);

/// The claim on the file a build path of this product puts on disk, if another product lists it.
const ClaimedFile* find_claim(const ClaimedFiles& claimed, const InstallLocations& locations,
                              std::string_view build_path);

/// Whether `hash` is, for every other product that lists the file, what its record gives it or
/// what its own build does: writing it moves no product's file to content it doesn't ship.
bool puts_back_their_builds(const ClaimedFile& file, std::string_view hash);

/// Refuses, before anything is fetched, a write of other content over a shared file that this
/// product doesn't list yet (`own`: the build paths its records list; what only its intent
/// lists is no more its own than the others' file), unless the content is what the others'
/// own builds give it (puts_back_their_builds):
/// {bad_build, "{name} can't install {path}: {other} has another file there."}.
[[nodiscard]] Result<void> check_shared_writes(
    std::string_view name, const model::Manifest& working, std::span<const std::string> writes,
    const std::set<std::string>& own, const InstallLocations& locations,
    const ClaimedFiles& claimed, std::stop_token stop = {});

/// Leaves out of `removes` the files this account's other products list: they stay for them.
/// (What other accounts' installs list the helper leaves in place.)
void drop_shared_removes(std::vector<std::string>& removes, const InstallLocations& locations,
                         const ClaimedFiles& claimed);

/// Once an install has put `placed` (build paths of `working`) on disk, before its own records
/// say so: the other products' records of those files that give other content now give this
/// install's entry, so that their verify accepts the file and their next plan compares against
/// what is really there. Only a file this product listed already can have moved to content
/// another's build doesn't give it (the check above refuses the rest). Each record that follows
/// keeps its build's content in followed.json, written first; one that follows back to it drops
/// it. The records follow while the intent still stands, so a crash leaves it for the reconcile
/// to do again. A record that can't be rewritten is left as it was and named in the result.
std::vector<std::string> follow_shared_records(const model::Manifest& working,
                                               std::span<const std::string> placed,
                                               const InstallLocations& locations,
                                               const ClaimedFiles& claimed);

/// Verify's side of a shared file: of the product in `product_dir`, the build paths whose record
/// follows content another product put there that no other product (`others`, asked only when
/// there is such a record) lists any more. That content is no build's of this product: the file
/// is damaged, and its repair puts the build's content back.
std::set<std::string> followed_content_unlisted(const std::filesystem::path& product_dir,
                                                const InstallLocations& locations,
                                                const std::function<ClaimedFiles()>& others);

/// Verify's side of another account's update: of the `damaged` build paths of the product in
/// `product_dir`, a machine-wide file (`machine_wide`) whose content is what `build` (the build
/// its channel has now) gives it was moved there by another account's update of the product on
/// the same channel; it is intact, and this product's record follows it. Answers the paths
/// still damaged. Each loop over the files answers a stop (a pause) with "cancelled".
[[nodiscard]] Result<std::set<std::string>> accept_moved_content(
    const std::filesystem::path& product_dir, std::set<std::string> damaged,
    const InstallLocations& locations, const model::Manifest& build,
    const std::function<bool(std::string_view build_path)>& machine_wide,
    std::stop_token stop = {});

/// Of the `damaged` build paths, the machine-wide ones (`machine_wide`) whose content on disk is
/// what `build` gives them: another account's install of the product's other channel put them
/// there while this account's claims didn't stand (its home away, say). Its repair would put
/// this account's build over files that install lists. Each loop over the files answers a stop
/// (a pause) with "cancelled".
[[nodiscard]] Result<std::vector<std::string>> held_as_in_build(
    const std::set<std::string>& damaged, const InstallLocations& locations,
    const model::Manifest& build,
    const std::function<bool(std::string_view build_path)>& machine_wide,
    std::stop_token stop = {});

}  // namespace lt::engine
