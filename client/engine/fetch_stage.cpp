/*
 * Downloads the chunks the plan lists as missing, then stages every file in the plan's writes four
 * at a time, switching the reporter from the downloading phase to the installing phase.
 * Downloading must finish first, because the Stager is built on the same ChunkDownloads and told
 * which chunks were just fetched before any file is staged.
 */
#include "client/engine/fetch_stage.h"

#include <span>
#include <string>

#include "client/engine/chunk_download.h"
#include "client/engine/stage.h"
#include "core/bounded_parallel.h"
#include "core/stop_point.h"

namespace lt::engine {

namespace {

constexpr std::size_t staging_threads = 4;

}  // namespace

Result<std::uint64_t> fetch_and_stage(const InstallRequest& request, const InstallPlan& plan) {
    ProgressReporter& reporter = *request.reporter;
    reporter.phase(model::JobPhase::downloading, plan.bytes_needed);
    // Cached bytes count as done from the start: with 100 needed and 30 to download, 70 is
    // reported at once.
    reporter.done_before(plan.bytes_needed - plan.bytes_to_download);
    auto shared_reporter = request.reporter;
    auto progress = [shared_reporter](std::uint64_t bytes) { shared_reporter->progress(bytes); };
    ChunkDownloads downloads{request.fetcher,    request.answer.chunk_base_url,
                             plan.key,           plan.cache,
                             request.stop,       progress,
                             request.retry_base, request.retry_wait};
    if (!plan.to_download.empty())
        LT_TRY(download_chunks(downloads, plan.to_download));

    reporter.phase(model::JobPhase::installing, plan.bytes_to_write);
    Stager stager(request, downloads, plan.changes.reuse);
    for (const auto& chunk : plan.to_download) stager.trust(chunk);
    // Files are staged several at once: reading, hashing and writing each is work for a core.
    auto stage_one = [&](const std::string& path, std::stop_token) -> Result<void> {
        const model::FileEntry& entry = plan.working_entry(path);
        LT_TRY(stager.stage(entry, plan.staging));
        reporter.progress(entry.size);
        stop_point("staging");
        return {};
    };
    LT_TRY(bounded_parallel(std::span<const std::string>(plan.changes.writes), staging_threads,
                            stage_one, request.stop));
    // A stop arriving as the last workers finish still yields cancelled rather than success.
    LT_TRY(check_stop(request.stop));
    // Adds bytes the stager fetched again to those the plan named.
    return plan.bytes_to_download + stager.refetched_bytes();
}

}  // namespace lt::engine
