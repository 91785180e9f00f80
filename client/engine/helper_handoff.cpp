#include "client/engine/helper_handoff.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "client/engine/job_control.h"
#include "client/engine/log_targets.h"
#include "client/logging/logger.h"
#include "core/fs.h"
#include "core/hex.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "helper/report_format.h"
#include "helper/validate.h"
#include "platform/local_socket.h"
#include "platform/spawn.h"

namespace lt::engine {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view declined_text =
    "Loomtide needs an administrator's permission to change the Program Files and plug-in "
    "folders.";

constexpr std::string_view no_agent_text =
    "Loomtide couldn't ask for an administrator's permission to change the Program Files and "
    "plug-in folders: no authentication agent is running. Start Loomtide from your desktop "
    "session rather than through su or sudo, or start a polkit authentication agent, then try "
    "again.";

// What the launcher and its reader thread share during one run.
struct ReaderState {
    std::mutex mutex;
    std::condition_variable changed;
    pid_t helper_pid = 0;  // set once the program has started
    bool stop = false;     // set when the run gives up on the report
    int client_fd = -1;    // while the reader reads from it
};

// Waits for the started program to connect (anyone else is turned away), then reads its whole
// answer, keeping at most the report limit.
platform::CappedRead read_report(platform::LocalListener& listener, ReaderState* state) {
    pid_t pid = 0;
    {
        std::unique_lock lock(state->mutex);
        state->changed.wait(lock, [&] { return state->stop || state->helper_pid != 0; });
        if (state->stop)
            return {};
        pid = state->helper_pid;
    }
    const uid_t own_uid = ::getuid();
    auto is_helper = [&](const platform::PeerCredentials& peer) {
        return peer.pid == pid && (peer.uid == 0 || peer.uid == own_uid);
    };
    UniqueFd client;
    for (;;) {
        {
            std::lock_guard lock(state->mutex);
            if (state->stop)
                return {};
        }
        auto accepted = listener.accept_one(200ms, is_helper);
        if (accepted) {
            client = std::move(*accepted);
            break;
        }
        if (accepted.error().code != "timed_out")
            return {};
    }
    {
        std::lock_guard lock(state->mutex);
        if (state->stop)
            return {};
        state->client_fd = client.get();
    }
    auto read = platform::read_capped(client.get(), helper::max_report_size);
    {
        std::lock_guard lock(state->mutex);
        state->client_fd = -1;
    }
    if (!read)
        return {};
    return std::move(*read);
}

// Gives up on the report: the reader stops waiting for a client, and a client that never
// closes its end is cut off.
void release_reader(ReaderState& state) {
    std::lock_guard lock(state.mutex);
    state.stop = true;
    if (state.client_fd >= 0)
        ::shutdown(state.client_fd, SHUT_RDWR);
    state.changed.notify_all();
}

// One run's report socket and its reader. It outlives the caller's wait when the program is
// left running: then a thread of its own keeps it until the program has ended.
struct Run {
    explicit Run(platform::LocalListener bound) : listener(std::move(bound)) {
        std::promise<platform::CappedRead> promise;
        answer = promise.get_future();
        reader = std::thread([this, promise = std::move(promise)]() mutable {
            promise.set_value(read_report(listener, &state));
        });
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    ~Run() {
        if (reader.joinable()) {
            release_reader(state);
            reader.join();
        }
    }

    void started(pid_t pid) {
        std::lock_guard lock(state.mutex);
        state.helper_pid = pid;
        state.changed.notify_all();
    }

    // The report once the program has ended: waits at most `grace` for it, then cuts the
    // reader loose and waits at most `grace` more.
    platform::CappedRead collect(std::chrono::milliseconds grace) {
        if (answer.wait_for(grace) != std::future_status::ready) {
            release_reader(state);
            answer.wait_for(grace);
        }
        release_reader(state);
        reader.join();
        return answer.get();
    }

    platform::LocalListener listener;
    ReaderState state;
    std::future<platform::CappedRead> answer;
    std::thread reader;  // last: it starts once the rest is there
};

// The exit code of a reaped program, or why there is none.
Result<int> exit_code_of(int status) {
    if (status == -1)
        return fail("helper", "lost track of the installer helper");
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

std::string duration_text(std::chrono::milliseconds span) {
    auto minutes = std::chrono::duration_cast<std::chrono::minutes>(span).count();
    if (minutes >= 1)
        return fmt::format("{} minute{}", minutes, minutes == 1 ? "" : "s");
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(span).count();
    return fmt::format("{} second{}", seconds, seconds == 1 ? "" : "s");
}

// Leaves the program to finish on its own: a thread keeps its report socket (no one else may
// take the name, or its report) until it has ended, reaps it and logs how it ended.
void leave_running(std::unique_ptr<Run> run, pid_t pid, std::chrono::milliseconds grace) {
    LT_LOG_WARN(applier_log_target,
                "stopped waiting for the installer helper (process {}); it may still finish its "
                "changes",
                pid);
    try {
        std::thread([run = std::move(run), pid, grace]() mutable {
            Result<int> code = exit_code_of(platform::wait_for_exit(pid));
            platform::CappedRead bytes = run->collect(grace);
            auto report = parse_helper_report(bytes.bytes);
            std::string ended =
                code ? fmt::format("exit code {}", *code) : std::string("no exit code");
            if (report && report->ok)
                LT_LOG_INFO(applier_log_target,
                            "the installer helper left running ended ({}): ok, {} placed, {} "
                            "removed",
                            ended, report->placed, report->removed);
            else
                LT_LOG_WARN(applier_log_target, "the installer helper left running ended ({}): {}",
                            ended,
                            report ? report->error.value_or("failed") : report.error().message);
        }).detach();
    } catch (const std::exception&) {
        // No thread: the program stays unreaped, and the socket goes with `run` now.
    }
}

// The path between double quotes, with quotes, backslashes and control characters escaped.
std::string quoted_for_message(const std::u32string& text) {
    std::string out = "\"";
    for (char32_t c : text) {
        if (c == U'\\' || c == U'"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (is_control(c)) {
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
            append_utf8(out, c);
        }
    }
    return out + "\"";
}

}  // namespace

Result<std::string> helper_arguments(std::span<const PlanFile> plans, std::string_view pipe_name) {
    if (plans.empty() || plans.size() > helper::max_plans_per_run ||
        !helper::is_report_pipe_name(pipe_name))
        return fail("helper", "bad installer helper arguments");
    std::string text = "apply";
    for (const PlanFile& plan : plans) {
        const std::string& plan_path = plan.path.native();
        auto decoded = decode_utf8(plan_path);
        if (!decoded)
            return fail("helper", "the plan path isn't valid Unicode");
        bool refused = plan_path.ends_with('\\');
        for (char32_t c : *decoded) refused = refused || c == U'"' || is_control(c);
        if (refused)
            return fail("helper",
                        "can't pass " + quoted_for_message(*decoded) + " to the installer helper");
        if (plan.hash.size() != 64 || !all_hex(plan.hash))
            return fail("helper", "bad installer helper arguments");
        text += " \"" + plan_path + "\" " + plan.hash;
    }
    return text + " \"" + std::string(pipe_name) + "\"";
}

Result<std::string> helper_arguments(std::string_view plan_path, std::string_view hash,
                                     std::string_view pipe_name) {
    const PlanFile plan{std::string(plan_path), std::string(hash)};
    return helper_arguments(std::span(&plan, 1), pipe_name);
}

Result<helper::Report> parse_helper_report(std::string_view bytes) {
    auto report = helper::deserialize_report(bytes);
    if (!report)
        return fail("helper",
                    "unexpected answer from the installer helper: " + report.error().message);
    return std::move(*report);
}

Result<helper::Report> run_helper_elevated(const std::filesystem::path& program,
                                           const std::filesystem::path& plan_path,
                                           std::string_view hash, std::string_view pipe_name,
                                           const platform::Elevator& elevator,
                                           const HelperWait& wait,
                                           const std::function<Result<void>()>& write_plan) {
    const PlanFile plan{plan_path, std::string(hash)};
    return run_helper_elevated(program, std::span(&plan, 1), pipe_name, elevator, wait, write_plan);
}

namespace {

// The listener for the helper's report, opened once the plans' arguments check: `write_plans`
// may give the plans their hashes as it writes them, so until then the paths and the pipe's
// name are checked.
Result<std::unique_ptr<Run>> open_run(std::span<const PlanFile> plans, std::string_view pipe_name,
                                      const std::function<Result<void>()>& write_plans) {
    std::vector<PlanFile> before(plans.begin(), plans.end());
    for (PlanFile& plan : before)
        if (plan.hash.empty() && write_plans)
            plan.hash = std::string(64, '0');
    if (auto args = helper_arguments(before, pipe_name); !args)
        return fail(std::move(args).error());
    auto listener = platform::LocalListener::listen(pipe_name);
    if (!listener)
        return fail("helper", "couldn't open a channel to the installer helper");
    if (write_plans) {
        LT_TRY(write_plans());
        if (auto args = helper_arguments(plans, pipe_name); !args)
            return fail(std::move(args).error());
    }
    return std::make_unique<Run>(std::move(*listener));
}

std::vector<std::string> helper_argv(const std::filesystem::path& program,
                                     std::span<const PlanFile> plans, std::string_view pipe_name) {
    std::vector<std::string> argv = {program.string(), "apply"};
    for (const PlanFile& plan : plans) {
        argv.push_back(plan.path.string());
        argv.push_back(plan.hash);
    }
    argv.emplace_back(pipe_name);
    return argv;
}

// A helper that didn't end by the deadline, or when the run was paused: withdrawn when its
// prompt is still open (nothing ran), else waited for a moment more and left running. Nothing
// when it ended after all (`status` then holds how).
Result<void> settle_unfinished(std::unique_ptr<Run>& run, const platform::Elevator& elevator,
                               const platform::Elevator::Started& started, platform::WaitEnd end,
                               int& status, const HelperWait& wait,
                               std::chrono::steady_clock::time_point deadline) {
    const bool paused = end == platform::WaitEnd::stopped;
    if (elevator.withdraw(started)) {
        // The prompt is closed and nothing ran.
        platform::wait_for_exit(started.pid);
        release_reader(run->state);
        run->collect(wait.grace);
        if (paused)
            return fail(paused_error());
        return fail("auth_cancelled",
                    "nobody answered the administrator prompt within " + duration_text(wait.limit));
    }
    // At work as root: it can't be stopped half way, but it may be about to end.
    if (paused)
        end = platform::wait_for_exit_until(
            started.pid, status, {},
            std::min(deadline, std::chrono::steady_clock::now() + wait.grace));
    if (end == platform::WaitEnd::exited)
        return {};
    leave_running(std::move(run), started.pid, wait.grace);
    if (paused)
        return fail("helper_abandoned",
                    "paused while the installer helper was already changing files as an "
                    "administrator; it may still finish them, and trying again checks what it "
                    "did");
    return fail("helper_abandoned", "the installer helper hadn't finished after " +
                                        duration_text(wait.limit) +
                                        ", so Loomtide stopped waiting for it; it may still "
                                        "finish its changes, and trying again checks what it did");
}

// The report of a helper that ended with `exit_code` and sent `bytes`.
Result<helper::Report> report_of(const platform::CappedRead& bytes, int exit_code,
                                 const platform::Elevator::Started& started) {
    if (bytes.truncated)
        return fail("helper",
                    "unexpected answer from the installer helper: the answer is longer "
                    "than " +
                        std::to_string(helper::max_report_size) + " bytes");
    if (bytes.bytes.empty()) {
        // 126: the prompt was dismissed; 127: polkit refused (a rule saying no, wrong passwords,
        // no authentication agent). Either way the helper never ran, and the user was not
        // allowed: one answer for both.
        if (started.prompts && (exit_code == 126 || exit_code == 127)) {
            const std::string said = platform::prompt_said(started);
            LT_LOG_INFO(applier_log_target,
                        "the administrator prompt was {} (pkexec exit code {}){}{}",
                        exit_code == 126 ? "dismissed" : "refused", exit_code,
                        said.empty() ? "" : ": ", said);
            // No prompt was shown: declining is not what happened, and the way on is elsewhere.
            if (exit_code == 127 && platform::no_authentication_agent(said))
                return fail("auth_cancelled", std::string(no_agent_text));
            return fail("auth_cancelled", std::string(declined_text));
        }
        return fail("helper", "the installer helper ended without saying what it did (exit code " +
                                  std::to_string(static_cast<unsigned>(exit_code)) + ")");
    }
    return parse_helper_report(bytes.bytes);
}

}  // namespace

Result<helper::Report> run_helper_elevated(const std::filesystem::path& program,
                                           std::span<const PlanFile> plans,
                                           std::string_view pipe_name,
                                           const platform::Elevator& elevator,
                                           const HelperWait& wait,
                                           const std::function<Result<void>()>& write_plans) {
    LT_ASSIGN_OR_RETURN(std::unique_ptr<Run> run, open_run(plans, pipe_name, write_plans));
    const auto deadline = std::chrono::steady_clock::now() + wait.limit;
    if (wait.stop.stop_requested()) {
        release_reader(run->state);
        run->collect(wait.grace);
        return fail(paused_error());
    }
    auto started = elevator.start(helper_argv(program, plans, pipe_name));
    if (!started) {
        release_reader(run->state);  // nothing is coming
        run->collect(wait.grace);
        return fail(started.error());
    }
    run->started(started->pid);
    int status = 0;
    const platform::WaitEnd end =
        platform::wait_for_exit_until(started->pid, status, wait.stop, deadline);
    if (end != platform::WaitEnd::exited)
        LT_TRY(settle_unfinished(run, elevator, *started, end, status, wait, deadline));
    Result<int> exit_code = exit_code_of(status);
    if (!exit_code)
        release_reader(run->state);  // nothing is coming
    platform::CappedRead bytes = run->collect(wait.grace);
    if (!exit_code)
        return fail(exit_code.error());
    return report_of(bytes, *exit_code, *started);
}

}  // namespace lt::engine
