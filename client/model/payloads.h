#pragma once

// What the native side sends the front-end for it alone: the library snapshot with its rows,
// the pending deep link, the outcome of a browser sign-in and of a launch. All compact; none is
// read back.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "client/model/account.h"
#include "client/model/enums.h"
#include "client/model/stores.h"
#include "core/json/json.h"
#include "core/result.h"

namespace lt::model {

/// One row of the download queue: the job of one product.
struct DownloadEntry {
    std::string slug;
    std::string name;
    JobPhase phase = JobPhase::queued;
    std::uint64_t done = 0;   // bytes finished in this phase
    std::uint64_t total = 0;  // bytes expected in this phase
    std::uint64_t bytes_per_sec = 0;
    std::optional<std::string> error;  // the last failure's message
    bool paused = false;
    bool operator==(const DownloadEntry&) const = default;
};

/// A product found on disk that the launcher did not install.
struct DetectedProduct {
    std::optional<std::string> version;
    std::vector<InstallTarget> formats;
    bool operator==(const DetectedProduct&) const = default;
};

/// Where this computer puts each target, for the front-end to show the real folders: the folder
/// of every target that has one here, and the folder an application's own folder sits in for
/// each base a layout can name. Folders that are not UTF-8 are left out.
struct InstallFolders {
    std::map<InstallTarget, std::string> targets;
    std::map<AppDirBase, std::string> app_dir_bases;
    bool operator==(const InstallFolders&) const = default;
};

/// The whole library as the front-end shows it.
struct LibrarySnapshot {
    Platform platform = Platform::windows;
    InstalledStore installed;              // written as an array, in ascending slug order
    std::vector<DownloadEntry> downloads;  // non-queued rows before queued ones
    PrefsStore prefs;
    std::map<std::string, DetectedProduct> detected;
    bool auto_update = false;  // the effective setting: unset is false
    InstallFolders install_folders;
    /// Installed products without a job whose records say that files are damaged or that a
    /// change stopped part-way: a repair (any job of them) puts them right. In slug order.
    std::vector<std::string> needs_repair;
    bool operator==(const LibrarySnapshot&) const = default;
};

/// Where a navigation link leads.
struct LinkTarget {
    enum class Kind { library, updates, product, unknown_product };
    Kind kind = Kind::library;
    std::string slug;  // only for `product`
    bool operator==(const LinkTarget&) const = default;
};

/// How a browser sign-in started by a link ended.
struct SignedIn {
    Me user;
    bool operator==(const SignedIn&) const = default;
};
struct SignInFailed {
    std::string code;
    std::string message;
    bool operator==(const SignInFailed&) const = default;
};
using SignInResult = std::variant<SignedIn, SignInFailed>;

/// The result of `launch_product`.
enum class LaunchOutcome { updating, started };

/// The snapshot's compact text; fails only for a location that is not Unicode.
[[nodiscard]] Result<std::string> serialize_library_state(const LibrarySnapshot& snapshot);
/// A pending link's object, or null when none is waiting.
void serialize_pending_link(std::string& out, const std::optional<LinkTarget>& link);
void serialize_sign_in_result(std::string& out, const SignInResult& result);
void serialize_launch_outcome(std::string& out, LaunchOutcome outcome);

}  // namespace lt::model

namespace lt::json {

template <>
struct Enum<model::LaunchOutcome> {
    using E = model::LaunchOutcome;
    static constexpr EnumEntry<E> entries[] = {{E::updating, "updating"}, {E::started, "started"}};
};

template <>
struct Record<model::DownloadEntry> {
    using T = model::DownloadEntry;
    static constexpr std::string_view name = "DownloadEntry";
    static constexpr auto fields = std::tuple{
        required("slug", &T::slug),           required("name", &T::name),
        required("phase", &T::phase),         required("done", &T::done),
        required("total", &T::total),         required("bytes_per_sec", &T::bytes_per_sec),
        null_when_absent("error", &T::error), required("paused", &T::paused)};
};

template <>
struct Record<model::DetectedProduct> {
    using T = model::DetectedProduct;
    static constexpr std::string_view name = "DetectedProduct";
    static constexpr auto fields =
        std::tuple{null_when_absent("version", &T::version), required("formats", &T::formats)};
};

}  // namespace lt::json
