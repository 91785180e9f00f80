#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "client/library/job_queue.h"
#include "client/library/library.h"
#include "core/app_host.h"
#include "core/result.h"

namespace lt::app {

/// Carries out one job of the library's queue to its end.
using JobRunner = std::function<Result<void>(AppHost& app, library::Library& library,
                                             const library::Job& job, std::stop_token stop)>;

/// The launcher's entry: assembles the application on the desktop framework and runs its event
/// loop on this (the main) thread. Never returns: the process ends with the loop's exit code, or
/// with 101 and a message on standard error when start-up cannot go on. Jobs run through the
/// install engine, unless a test program hands in a stand-in `runner`.
[[noreturn]] void run(int argc, char** argv, JobRunner runner = {});

/// For test programs only, before run: the self-update asks `endpoint` (plain http to 127.0.0.1
/// allowed) and trusts `pubkey` (Base64 of a minisign public-key file).
void use_update_feed_for_tests(std::string endpoint, std::string pubkey);

}  // namespace lt::app
