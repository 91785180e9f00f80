#pragma once

// The library as the front-end receives it (one snapshot, sent whole on every change), the
// catalogue, the display name jobs and commands share, notices, target lists, and the library
// section of the diagnostics report.

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/library/library.h"
#include "client/model/account.h"
#include "client/model/payloads.h"
#include "core/app_host.h"

namespace lt::library {

/// The whole library now. Takes its locks one after another, never two at once, so it may be
/// called while the caller holds any single lock of the library (a reporter does).
model::LibrarySnapshot library_state(const Library& library);

/// Builds the snapshot and emits it as "library"; a failure is logged and dropped.
void emit_library(AppHost& app, const Library& library);

/// Logs "notice: {}" and emits `text` as "notice".
void emit_notice(AppHost& app, std::string_view text);

/// The catalogue becomes `products`, in their order.
void replace_catalogue(Library& library, std::vector<model::Product> products);

/// The installed record's name, else the catalogue product's, else the slug. Takes "store
/// lock" and then "catalog lock"; the queue calls it holding "queue lock".
std::string product_name(const Library& library, std::string_view slug);

/// One info line: "{context}: {n} products, {owned} owned, {installed} installed, updates for
/// [{slugs}]".
void log_catalogue_summary(const Library& library, std::string_view context,
                           const std::vector<model::Product>& products);

/// The targets' names joined with ", ", in the list's order.
std::string target_names(std::span<const model::InstallTarget> targets);
/// The same for a set, in the fixed target order.
std::string join_target_names(const std::set<model::InstallTarget>& targets);

/// "{slug} {version or (version unknown)} [{formats}]" per entry.
std::vector<std::string> found_on_disk_names(
    std::span<const std::pair<std::string, model::DetectedProduct>> detected);

/// One product in the diagnostics report.
struct ProductRow {
    struct Installed {
        std::string version;
        model::Channel channel = model::Channel::stable;
        std::uint64_t installed_at = 0;
        std::vector<model::InstallTarget> targets;
        std::vector<std::filesystem::path> locations;
        bool operator==(const Installed&) const = default;
    };

    std::string slug;
    std::string name;
    model::Kind kind = model::Kind::app;
    std::optional<bool> owned;  // unknown outside the catalogue
    std::vector<std::string> available;
    std::vector<std::string> cant_run;
    std::optional<std::vector<model::InstallTarget>> chosen;
    model::Channel channel = model::Channel::stable;
    std::optional<Installed> installed;
    std::optional<std::string> on_disk;
    std::optional<std::string> job;
    bool operator==(const ProductRow&) const = default;
};

/// Where one target goes here, or why it can't.
struct FolderRow {
    model::InstallTarget target = model::InstallTarget::applications;
    std::string name;
    std::string folder_or_reason;
    bool operator==(const FolderRow&) const = default;
};

struct LibraryReport {
    std::vector<ProductRow> products;
    std::vector<FolderRow> folders;
    std::optional<std::string> install_root;
    bool auto_update = false;
    bool operator==(const LibraryReport&) const = default;
};

/// The library section of the diagnostics report.
LibraryReport diagnostics_snapshot(const Library& library);

/// The answer of current_user: the user, or null when nobody is signed in.
std::string current_user_json(const std::optional<model::Me>& user);
/// The answer of launch_product: "updating" or "started".
std::string launch_outcome_json(model::LaunchOutcome outcome);

}  // namespace lt::library
