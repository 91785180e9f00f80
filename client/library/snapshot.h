#pragma once

// What the library tells the front-end: the whole library as one snapshot, sent whole on every
// change, what became of each job, and short notices.

#include <cstdint>
#include <optional>
#include <string_view>

#include "client/library/job_queue.h"
#include "client/library/library.h"
#include "client/model/payloads.h"
#include "core/app_host.h"

namespace lt::library {

/// The whole library now. Takes its locks one after another, never two at once, so it may be
/// called while the caller holds any single lock of the library (a reporter does).
model::LibrarySnapshot library_state(const Library& library);

/// Builds the snapshot and emits it as "library"; a failure is logged and dropped.
void emit_library(AppHost& app, const Library& library);

/// Emits "library" once the queue's `change` is shown: asks answered together share one
/// snapshot (built after every change up to the newest made so far), each answered only after
/// the snapshot that shows its row was emitted.
void emit_library_through(AppHost& app, Library& library, std::uint64_t change);

/// What became of a job, as the page's screen-reader lines tell it.
enum class JobOutcome { started, finished, failed, paused };

/// Emits "job" with the product's slug and name, the outcome, for a failure the error's text,
/// and for a verify job's end what its verify found ("verify": {"checked": number or null,
/// "damaged": number, "shell": bool}; no such key otherwise). Sent as it happens and never merged:
/// a busy page is handed only some of the library states, and a job can start and end between two
/// of them.
void emit_job(AppHost& app, const Library& library, std::string_view slug, JobOutcome outcome,
              std::string_view error = {}, const std::optional<VerifyFound>& found = {});

/// Logs "notice: {}" and emits `text` as "notice".
void emit_notice(AppHost& app, std::string_view text);

}  // namespace lt::library
