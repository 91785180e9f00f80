#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace lt::helper {

// A plan is the list of file, shortcut and Apps & features operations that one helper run applies
// in order. The launcher builds the same types for the operations it applies in its own process
// and writes them as the plan file; the helper reads that file back into them. One definition
// serves both programs, so the two sides cannot drift apart.

/// The six install targets in their fixed order.
enum class InstallTarget : std::uint8_t { applications, vst3, components, clap, support, obs };
enum class InstallScope : std::uint8_t { machine, user };
enum class LinkLocation : std::uint8_t { start_menu, desktop };
enum class MigrateAction : std::uint8_t { disable_legacy_tandrel_vst3 };

/// "Applications", "VST3", ... (also the plan's JSON texts).
std::string_view target_name(InstallTarget target);
/// "machine" or "user".
std::string_view scope_word(InstallScope scope);
/// "StartMenu" or "Desktop": the words used in messages, not the plan's JSON texts.
std::string_view location_word(LinkLocation location);

namespace op {

struct Place {
    std::string source;  // absolute path of the staged file
    InstallTarget root{};
    std::string path;  // relative, "/"-separated
    std::string hash;  // BLAKE3, 64 lower-case hex digits
    std::uint64_t size = 0;
    bool executable = false;
    bool seed = false;  // only written when nothing exists at its place yet
    bool operator==(const Place&) const = default;
};

struct Remove {
    InstallTarget root{};
    std::string path;
    bool operator==(const Remove&) const = default;
};

struct RemoveEmptyDirs {
    InstallTarget root{};
    std::string path;
    bool operator==(const RemoveEmptyDirs&) const = default;
};

struct Migrate {
    MigrateAction action{};
    bool operator==(const Migrate&) const = default;
};

struct Shortcut {
    InstallScope scope{};
    LinkLocation location{};
    std::optional<std::string> folder;
    std::string name;
    InstallTarget root{};
    std::string target;
    bool operator==(const Shortcut&) const = default;
};

struct RemoveShortcut {
    InstallScope scope{};
    LinkLocation location{};
    std::optional<std::string> folder;
    std::string name;
    bool operator==(const RemoveShortcut&) const = default;
};

struct UninstallEntry {
    InstallScope scope{};
    std::string key;
    std::string product;
    std::string display_name;
    std::string publisher;
    std::string display_version;
    InstallTarget root{};
    std::string location;
    std::optional<std::string> icon;  // below the Applications folder, whatever `root` is
    std::uint32_t estimated_size_kb = 0;
    bool operator==(const UninstallEntry&) const = default;
};

struct RemoveUninstallEntry {
    InstallScope scope{};
    std::string key;
    bool operator==(const RemoveUninstallEntry&) const = default;
};

}  // namespace op

/// One operation; the alternatives stand in the order of the plan format's kind table.
using Op = std::variant<op::Place, op::Remove, op::RemoveEmptyDirs, op::Migrate, op::Shortcut,
                        op::RemoveShortcut, op::UninstallEntry, op::RemoveUninstallEntry>;

/// A machine-wide file already on disk with the content the account's install lists, which the
/// plan doesn't place: recorded for the account as if the plan had placed it.
struct KeptFile {
    InstallTarget root{};
    std::string path;
    std::string hash;
    std::uint64_t size = 0;
    bool operator==(const KeptFile&) const = default;
};

/// Whose install a plan changes, where the helper keeps its record of installs: the product,
/// the channel of the build it brings (none for an uninstall), the files kept, and the channel
/// of the build the account's install has before the plan (none when it has none, or for an
/// uninstall). `lists_all`: the plans of the run name every machine-wide file the install has
/// once they succeed, placed or kept (none for an uninstall), so that any other file the record
/// lists for it goes (claims left by a change the launcher finished without the helper).
struct PlanInstall {
    std::string product;
    std::optional<std::string> channel;
    std::vector<KeptFile> kept;
    std::optional<std::string> from_channel = std::nullopt;
    bool lists_all = false;
    bool operator==(const PlanInstall&) const = default;
};

struct Plan {
    std::uint32_t version = 1;
    std::vector<Op> ops;
    std::optional<PlanInstall> install;

    Plan() = default;
    Plan(std::uint32_t plan_version, std::vector<Op> plan_ops,
         std::optional<PlanInstall> plan_install = std::nullopt)
        : version(plan_version), ops(std::move(plan_ops)), install(std::move(plan_install)) {}
    bool operator==(const Plan&) const = default;
};

}  // namespace lt::helper
