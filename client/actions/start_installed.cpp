#include "client/actions/start_installed.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "client/actions/log_targets.h"
#include "client/library/errors.h"
#include "client/library/queue.h"
#include "core/log.h"
#include "platform/spawn.h"

namespace lt::actions {

namespace {

namespace fs = std::filesystem;
using library::Library;

// Whether `path` is `folder` or below it; both resolved.
bool is_within(const fs::path& path, const fs::path& folder) {
    auto [end, unused] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return end == folder.end();
}

// The launch program as it resolves, when that lies inside the product's own folder: the
// top-level item of the build path (its application folder), or the target's folder for a
// program placed right in it. A link (the program, or a folder on its way) that leads out of
// there is refused: whatever it points at would run as the product.
std::optional<fs::path> confined_program(const Library& library,
                                         const model::InstalledProduct& record) {
    std::optional<fs::path> program = library::resolve_launch_path(library, record);
    if (!program)
        return std::nullopt;
    // "Applications/Demo/bin/demo" lives in "Applications/Demo"; "Applications/demo" in the
    // target's folder itself.
    const std::string& build_path = *record.launch_path;
    const std::size_t first = build_path.find('/');
    const std::size_t second = build_path.find('/', first + 1);
    const bool in_own_folder = second != std::string::npos;
    auto folder = engine::install_path(library::product_context(library, record.slug),
                                       build_path.substr(0, in_own_folder ? second : first));
    if (!folder)
        return std::nullopt;
    std::error_code ec;
    fs::path real_folder = fs::canonical(*folder, ec);
    if (ec)
        return std::nullopt;
    // The product's own folder is ours and never a link; a target's folder may be one.
    if (in_own_folder &&
        real_folder != fs::canonical(folder->parent_path(), ec) / folder->filename())
        return std::nullopt;
    fs::path real = fs::canonical(*program, ec);
    if (ec || !is_within(real, real_folder) || !fs::is_regular_file(real, ec))
        return std::nullopt;
    return real;
}

}  // namespace

Result<void> launch_installed(AppHost& app, const Library& library, std::string_view slug) {
    std::optional<model::InstalledProduct> record = library.installed().get(slug);
    if (!record)
        return fail(library::errors::not_installed());

    std::optional<fs::path> program = confined_program(library, *record);
    if (!program)
        return fail("missing_files", record->name + "'s files are missing; try Verify");

    auto pid = platform::spawn_program({*program, record->launch_args, program->parent_path()});
    if (!pid) {
        // A home mounted noexec answers only "Permission denied", which says nothing of why.
        std::string why = platform::programs_refused_in(program->parent_path())
                              .value_or(std::move(pid.error().message));
        return fail("launch_failed", "couldn't start " + record->name + ": " + why);
    }
    if (!platform::reap_in_background(*pid))
        LT_LOG_WARN(log_target_library,
                    "{}: no thread to wait for process {}; it stays a zombie once it ends", slug,
                    *pid);
    LT_LOG_INFO(log_target_library, "{}: started {} {}", slug, record->name, record->version);

    if (!library::nothing_pending_now(library))
        return {};
    LT_LOG_INFO(log_target_library, "quitting after launching {}", record->name);
    // A job may have been queued since the look above; the exit is only asked for when there
    // is still none.
    if (!library::nothing_pending_now(library)) {
        LT_LOG_INFO(log_target_library, "{}: staying open: work was queued meanwhile", slug);
        return {};
    }
    app.request_exit(0);
    return {};
}

}  // namespace lt::actions
