#pragma once

// pending.json in a product's folder: what a plan under way leaves once it is done. It is written
// before the plan is applied and removed once the product's records say what the plan did, so
// that whatever stops a plan half way, the records and this file together still name every file
// the product may have on disk.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/model/layout.h"
#include "client/model/manifest.h"
#include "client/model/stores.h"
#include "core/json/json.h"
#include "core/result.h"
#include "helper/plan.h"

namespace lt::model {

enum class PendingAction { install, uninstall };

/// The shortcut and Apps & features operations of a plan, in its order; written as the "ops"
/// of a plan file.
struct ShellOps {
    std::vector<helper::Op> ops;
    bool operator==(const ShellOps&) const = default;
};

struct PendingChange {
    PendingAction action = PendingAction::install;
    /// An install: what manifest.json, windows.json (none: no file) and the product's record in
    /// installed.json become.
    Manifest manifest;
    std::optional<Applied> applied;
    std::optional<InstalledProduct> record;
    /// The build paths the plan removes, which may still be there if it stopped.
    std::vector<std::string> removes;
    /// An install: the build paths the plan places. None in an intent of an older launcher,
    /// which said nothing of them: every file then counts as placed by the plan.
    std::optional<std::vector<std::string>> writes;
    /// The plan's shortcuts and Apps & features entries to write and to remove.
    ShellOps shell;
    bool operator==(const PendingChange&) const = default;
};

/// damaged.json in a product's folder: what the last verify found damaged or missing, which no
/// install has put right since. An install never takes these files as intact by their length.
struct Damaged {
    /// Build paths of files damaged or missing.
    std::vector<std::string> files;
    /// A shortcut or the Apps & features entry the installed layout has is missing.
    bool shell = false;
    bool empty() const { return files.empty() && !shell; }
    bool operator==(const Damaged&) const = default;
};

[[nodiscard]] Result<Damaged> parse_damaged(std::string_view text);
[[nodiscard]] Result<std::string> damaged_text(const Damaged& damaged);

/// A file of followed.json: a shared file whose record follows content another product of the
/// account put there, with the content this product's own build gives it.
struct FollowedFile {
    /// Its build path.
    std::string path;
    /// BLAKE3 of the content the product's build gives the file.
    std::string hash;
    bool operator==(const FollowedFile&) const = default;
};

/// followed.json in a product's folder. A file counts as followed only while its record gives
/// other content than `hash`; the product's own install writes its build's records and removes
/// the file.
struct Followed {
    std::vector<FollowedFile> files;
    bool operator==(const Followed&) const = default;
};

[[nodiscard]] Result<Followed> parse_followed(std::string_view text);
[[nodiscard]] Result<std::string> followed_text(const Followed& followed);

[[nodiscard]] Result<PendingChange> parse_pending(std::string_view text);
/// The compact text of pending.json, handed to `sink` a piece at a time: a large build's intent
/// is never held whole. The sink's error is returned as it is.
[[nodiscard]] Result<void> write_pending_text(
    const std::function<Result<void>(std::string_view)>& sink, const PendingChange& change);

}  // namespace lt::model

namespace lt::json {

template <>
struct Enum<model::PendingAction> {
    using E = model::PendingAction;
    static constexpr EnumEntry<E> entries[] = {{E::install, "install"},
                                               {E::uninstall, "uninstall"}};
};

template <>
struct Codec<model::ShellOps> {
    static bool read(Reader& r, model::ShellOps& out);
    static bool convert(const Value& v, model::ShellOps& out, Held& h);
    static void write(Writer& w, const model::ShellOps& v);
};

template <>
struct Record<model::Damaged> {
    using T = model::Damaged;
    static constexpr std::string_view name = "Damaged";
    static constexpr auto fields =
        std::tuple{defaulted("files", &T::files), defaulted("shell", &T::shell)};
};

template <>
struct Record<model::FollowedFile> {
    using T = model::FollowedFile;
    static constexpr std::string_view name = "FollowedFile";
    static constexpr auto fields =
        std::tuple{required("path", &T::path), required("hash", &T::hash)};
};

template <>
struct Record<model::Followed> {
    using T = model::Followed;
    static constexpr std::string_view name = "Followed";
    static constexpr auto fields = std::tuple{defaulted("files", &T::files)};
};

template <>
struct Record<model::PendingChange> {
    using T = model::PendingChange;
    static constexpr std::string_view name = "PendingChange";
    static constexpr auto fields = std::tuple{required("action", &T::action),
                                              defaulted("manifest", &T::manifest),
                                              null_when_absent("applied", &T::applied),
                                              null_when_absent("record", &T::record),
                                              defaulted("removes", &T::removes),
                                              null_when_absent("writes", &T::writes),
                                              defaulted("shell", &T::shell)};
};

}  // namespace lt::json
