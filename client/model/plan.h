/*
 * Describes each helper operation as a plain struct, gathers them in the Op variant, and gives
 * each a JSON record whose field tuple fixes the order of its keys. serialize_helper_plan walks a
 * Plan's ops in vector order and writes, for each, the tag op_tag picks by the variant's index,
 * then the struct's fields in the order its record lists them. Reordering a record's tuple or the
 * variant's alternatives therefore changes the plan text and its hash. Report goes the other way:
 * deserialize_report reads the helper's answer through the Report record, where only "ok" must be
 * present.
 */
#pragma once

// The plan the launcher hands the elevated helper, and the report it gets back. The plan's
// text is exactly what is stored as the plan file and hashed, so its form is fixed byte for
// byte: compact, keys in the order below, "op" first.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/model/enums.h"
#include "core/json/json.h"
#include "core/result.h"

namespace lt::model {

// Each value is written as the text its Enum entry further down gives it, so a new value needs an
// entry there as well.
enum class InstallScope { machine, user };
enum class LinkLocation { start_menu, desktop };
// With a single value, a default-built Migrate already carries it; the test expects
// {"op":"migrate","action":"disable_legacy_tandrel_vst3"} for op::Migrate{}.
enum class MigrateAction { disable_legacy_tandrel_vst3 };

namespace op {

// One file to place: the staged copy at source goes to path under the folder of root, with hash,
// size and executable written alongside as required keys.
struct Place {
    std::string source;  // the staged copy
    InstallTarget root = InstallTarget::applications;
    std::string path;  // relative to the root's folder
    std::string hash;
    std::uint64_t size = 0;
    bool executable = false;
    // Written only when true, so a plan whose places are not seeds has no "seed" key at all.
    bool seed = false;  // an existing file at the destination stays
    bool operator==(const Place&) const = default;
};

// Remove and RemoveEmptyDirs have the same fields. They stay separate types because the variant
// tells them apart by index, and so by tag, "remove" against "remove_empty_dirs".
struct Remove {
    InstallTarget root = InstallTarget::applications;
    std::string path;
    bool operator==(const Remove&) const = default;
};

struct RemoveEmptyDirs {
    InstallTarget root = InstallTarget::applications;
    std::string path;
    bool operator==(const RemoveEmptyDirs&) const = default;
};

struct Migrate {
    MigrateAction action = MigrateAction::disable_legacy_tandrel_vst3;
    bool operator==(const Migrate&) const = default;
};

// folder is optional and left out of the text when unset rather than written as null. The test
// shows a plan without it going straight from "location" to "name".
struct Shortcut {
    InstallScope scope = InstallScope::user;
    LinkLocation location = LinkLocation::start_menu;
    std::optional<std::string> folder;
    std::string name;
    InstallTarget root = InstallTarget::applications;
    std::string target;
    bool operator==(const Shortcut&) const = default;
};

// Names a shortcut by the same scope, location, folder and name a Shortcut op writes, without root
// or target.
struct RemoveShortcut {
    InstallScope scope = InstallScope::user;
    LinkLocation location = LinkLocation::start_menu;
    std::optional<std::string> folder;
    std::string name;
    bool operator==(const RemoveShortcut&) const = default;
};

// estimated_size_kb is 32 bits; the test writes its largest value, 4294967295, unchanged. icon is
// left out when unset.
struct UninstallEntry {
    InstallScope scope = InstallScope::user;
    std::string key;
    std::string product;  // the slug
    std::string display_name;
    std::string publisher;
    std::string display_version;
    InstallTarget root = InstallTarget::applications;
    std::string location;
    std::optional<std::string> icon;
    std::uint32_t estimated_size_kb = 0;
    bool operator==(const UninstallEntry&) const = default;
};

// An entry to remove is named by scope and key alone.
struct RemoveUninstallEntry {
    InstallScope scope = InstallScope::user;
    std::string key;
    bool operator==(const RemoveUninstallEntry&) const = default;
};

}  // namespace op

using Op = std::variant<op::Place, op::Remove, op::RemoveEmptyDirs, op::Migrate, op::Shortcut,
                        op::RemoveShortcut, op::UninstallEntry, op::RemoveUninstallEntry>;

// version defaults to 1, so Plan{} writes {"version":1,"ops":[]}, 22 bytes. It is written through
// the writer's u64 call although it is held in 32 bits.
struct Plan {
    std::uint32_t version = 1;
    std::vector<Op> ops;  // in the order the helper performs them
    bool operator==(const Plan&) const = default;
};

// Only ok must be present in the answer; every other field takes the default shown here when its
// key is missing.
struct Report {
    bool ok = false;
    std::optional<std::string> error;
    bool caller_rejected = false;
    std::uint64_t placed = 0;
    std::uint64_t removed = 0;
    std::vector<std::string> notes;
    bool operator==(const Report&) const = default;
};

/// Appends the plan's text. Writing into memory cannot fail.
void serialize_helper_plan(const Plan& plan, std::string& out);

/// Reads the helper's whole answer; only "ok" is required.
[[nodiscard]] Result<Report> deserialize_report(std::string_view answer);

/// The tag written as "op" for an operation ("place", "remove_empty_dirs", ...).
std::string_view op_tag(const Op& op);

}  // namespace lt::model

namespace lt::json {

template <>
struct Enum<model::InstallScope> {
    using E = model::InstallScope;
    static constexpr EnumEntry<E> entries[] = {{E::machine, "machine"}, {E::user, "user"}};
};

template <>
struct Enum<model::LinkLocation> {
    using E = model::LinkLocation;
    static constexpr EnumEntry<E> entries[] = {{E::start_menu, "start_menu"},
                                               {E::desktop, "desktop"}};
};

template <>
struct Enum<model::MigrateAction> {
    using E = model::MigrateAction;
    static constexpr EnumEntry<E> entries[] = {
        {E::disable_legacy_tandrel_vst3, "disable_legacy_tandrel_vst3"}};
};

namespace detail {
// A flag written only when set.
struct TrueOnlyCodec : Codec<bool> {
    // is_absent reports a false flag as absent, which is what lets omitted_when_absent skip "seed"
    // for every place that is not a seed.
    static bool is_absent(bool v) { return !v; }
};
}  // namespace detail

// The tuple order is the key order in the text: six required keys, then "seed" last and only when
// set.
template <>
struct Record<model::op::Place> {
    using T = model::op::Place;
    static constexpr std::string_view name = "Place";
    static constexpr auto fields =
        std::tuple{required("source", &T::source),
                   required("root", &T::root),
                   required("path", &T::path),
                   required("hash", &T::hash),
                   required("size", &T::size),
                   required("executable", &T::executable),
                   omitted_when_absent<detail::TrueOnlyCodec>("seed", &T::seed)};
};

template <>
struct Record<model::op::Remove> {
    using T = model::op::Remove;
    static constexpr std::string_view name = "Remove";
    static constexpr auto fields =
        std::tuple{required("root", &T::root), required("path", &T::path)};
};

template <>
struct Record<model::op::RemoveEmptyDirs> {
    using T = model::op::RemoveEmptyDirs;
    static constexpr std::string_view name = "RemoveEmptyDirs";
    static constexpr auto fields =
        std::tuple{required("root", &T::root), required("path", &T::path)};
};

template <>
struct Record<model::op::Migrate> {
    using T = model::op::Migrate;
    static constexpr std::string_view name = "Migrate";
    static constexpr auto fields = std::tuple{required("action", &T::action)};
};

template <>
struct Record<model::op::Shortcut> {
    using T = model::op::Shortcut;
    static constexpr std::string_view name = "Shortcut";
    // "folder" sits between "location" and "name" and is skipped when unset, so only these two
    // shapes of shortcut object occur.
    static constexpr auto fields = std::tuple{required("scope", &T::scope),
                                              required("location", &T::location),
                                              omitted_when_absent("folder", &T::folder),
                                              required("name", &T::name),
                                              required("root", &T::root),
                                              required("target", &T::target)};
};

template <>
struct Record<model::op::RemoveShortcut> {
    using T = model::op::RemoveShortcut;
    static constexpr std::string_view name = "RemoveShortcut";
    static constexpr auto fields =
        std::tuple{required("scope", &T::scope), required("location", &T::location),
                   omitted_when_absent("folder", &T::folder), required("name", &T::name)};
};

template <>
struct Record<model::op::UninstallEntry> {
    using T = model::op::UninstallEntry;
    static constexpr std::string_view name = "UninstallEntry";
    // "icon" comes after "location" and before "estimated_size_kb", and is skipped when unset, as
    // the second UninstallEntry case in the test shows.
    static constexpr auto fields = std::tuple{required("scope", &T::scope),
                                              required("key", &T::key),
                                              required("product", &T::product),
                                              required("display_name", &T::display_name),
                                              required("publisher", &T::publisher),
                                              required("display_version", &T::display_version),
                                              required("root", &T::root),
                                              required("location", &T::location),
                                              omitted_when_absent("icon", &T::icon),
                                              required("estimated_size_kb", &T::estimated_size_kb)};
};

template <>
struct Record<model::op::RemoveUninstallEntry> {
    using T = model::op::RemoveUninstallEntry;
    static constexpr std::string_view name = "RemoveUninstallEntry";
    static constexpr auto fields =
        std::tuple{required("scope", &T::scope), required("key", &T::key)};
};

// "error" is written as null when unset and, through with_array_default, may be left off the end
// of the array form; [false,"e"] reads with the rest defaulted. "[]" still fails because "ok" is
// required.
template <>
struct Record<model::Report> {
    using T = model::Report;
    static constexpr std::string_view name = "Report";
    static constexpr auto fields =
        std::tuple{required("ok", &T::ok),
                   null_when_absent("error", &T::error).with_array_default(),
                   defaulted("caller_rejected", &T::caller_rejected),
                   defaulted("placed", &T::placed),
                   defaulted("removed", &T::removed),
                   defaulted("notes", &T::notes)};
};

}  // namespace lt::json
