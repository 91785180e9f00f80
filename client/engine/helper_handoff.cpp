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
#include <optional>
#include <thread>

#include "client/engine/job_control.h"
#include "client/engine/log_targets.h"
#include "client/logging/logger.h"
#include "core/fs.h"
#include "core/hex.h"
#include "core/json/value.h"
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

// What the program has said of its run on the news socket (helper/report.h): whether it waits
// for another account's run, since when, and how long it waited before.
struct NewsState {
    std::mutex mutex;
    pid_t helper_pid = 0;
    bool stop = false;
    int client_fd = -1;
    bool waiting = false;
    std::chrono::steady_clock::time_point since;
    std::chrono::steady_clock::duration waited{};
};

struct NewsView {
    bool waiting = false;
    std::chrono::steady_clock::time_point since;
    std::chrono::steady_clock::duration waited{};
};

// Passes the program's news on to the caller while the caller's call lasts: a program left
// running outlives it, and so does what the caller listened with.
class Teller {
public:
    explicit Teller(std::function<void(bool)> told) : told_(std::move(told)) {}
    void tell(bool waiting) {
        std::lock_guard lock(mutex_);
        if (!told_)
            return;
        told_(waiting);
        shown_ = waiting;
    }
    // Ends the telling; a wait still shown ends with it (the job goes on, or ends, where it was).
    void close() {
        std::lock_guard lock(mutex_);
        if (told_ && shown_)
            told_(false);
        told_ = {};
    }

private:
    std::mutex mutex_;
    std::function<void(bool)> told_;
    bool shown_ = false;
};

// Follows one line of news; unknown lines are for a later launcher.
void take_news(std::string_view line, NewsState& state, const std::function<void(bool)>& told) {
    auto value = json::Value::parse(line);
    if (!value || value->type() != json::Value::Type::object)
        return;
    const json::Value* phase = value->find("phase");
    if (!phase || phase->type() != json::Value::Type::string)
        return;
    const bool waiting = phase->as_string() == "waiting";
    if (!waiting && phase->as_string() != "running")
        return;
    {
        std::lock_guard lock(state.mutex);
        if (state.waiting == waiting)
            return;
        const auto now = std::chrono::steady_clock::now();
        if (waiting)
            state.since = now;
        else
            state.waited += now - state.since;
        state.waiting = waiting;
    }
    LT_LOG_INFO(applier_log_target, "the installer helper {}",
                waiting ? "waits for another account's install on this computer"
                        : "goes on: its turn came");
    if (told)
        told(waiting);
}

// Waits for the started program to connect to the news socket, then follows what it says
// until it closes its end or the run stops listening.
void read_news(platform::LocalListener& listener, NewsState* state,
               const std::function<void(bool)>& told) {
    pid_t pid = 0;
    UniqueFd client;
    for (;;) {
        {
            std::lock_guard lock(state->mutex);
            if (state->stop)
                return;
            pid = state->helper_pid;
        }
        if (pid == 0) {
            std::this_thread::sleep_for(50ms);
            continue;
        }
        const uid_t own_uid = ::getuid();
        auto accepted = listener.accept_one(200ms, [&](const platform::PeerCredentials& peer) {
            return peer.pid == pid && (peer.uid == 0 || peer.uid == own_uid);
        });
        if (accepted) {
            client = std::move(*accepted);
            break;
        }
        if (accepted.error().code != "timed_out")
            return;
    }
    {
        std::lock_guard lock(state->mutex);
        if (state->stop)
            return;
        state->client_fd = client.get();
    }
    // A few short lines in a run; more than this is no news of ours.
    constexpr std::size_t most = std::size_t{64} * 1024;
    std::string pending;
    std::size_t total = 0;
    char buffer[512];
    for (;;) {
        ssize_t n = ::read(client.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || (total += static_cast<std::size_t>(n)) > most)
            break;
        pending.append(buffer, static_cast<std::size_t>(n));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            take_news(std::string_view(pending).substr(0, end), *state, told);
            pending.erase(0, end + 1);
        }
    }
    std::lock_guard lock(state->mutex);
    state->client_fd = -1;
}

// One run's report socket and its reader, and its news socket and reader when the news socket
// could be had. It outlives the caller's wait when the program is left running: then a thread
// of its own keeps it until the program has ended.
struct Run {
    Run(platform::LocalListener bound, std::optional<platform::LocalListener> news_bound,
        std::function<void(bool)> told)
        : listener(std::move(bound)), news_listener(std::move(news_bound)) {
        std::promise<platform::CappedRead> promise;
        answer = promise.get_future();
        reader = std::thread([this, promise = std::move(promise)]() mutable {
            promise.set_value(read_report(listener, &state));
        });
        if (news_listener)
            news_reader = std::thread(
                [this, told = std::move(told)] { read_news(*news_listener, &news, told); });
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    ~Run() {
        if (reader.joinable()) {
            release_reader(state);
            reader.join();
        }
        end_news();
    }

    void started(pid_t pid) {
        {
            std::lock_guard lock(state.mutex);
            state.helper_pid = pid;
            state.changed.notify_all();
        }
        std::lock_guard lock(news.mutex);
        news.helper_pid = pid;
    }

    NewsView news_now() {
        std::lock_guard lock(news.mutex);
        return {news.waiting, news.since, news.waited};
    }

    // Tells a program that still waits for its turn to stop waiting (it then ends having
    // changed nothing); false when it isn't waiting.
    bool stop_waiting() {
        std::lock_guard lock(news.mutex);
        if (!news.waiting || news.client_fd < 0)
            return false;
        ::shutdown(news.client_fd, SHUT_RDWR);
        return true;
    }

    // Stops listening for news once the program has ended, and says whether it still waited
    // for its turn then: what it said before it ended is read first.
    bool end_news() {
        if (!news_reader.joinable())
            return news_now().waiting;
        {
            std::lock_guard lock(news.mutex);
            news.stop = true;
            if (news.client_fd >= 0)
                ::shutdown(news.client_fd, SHUT_RDWR);  // what was sent is still read
        }
        news_reader.join();
        return news_now().waiting;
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
    std::optional<platform::LocalListener> news_listener;
    NewsState news;
    std::thread reader;  // these last: they start once the rest is there
    std::thread news_reader;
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
                                      const std::function<Result<void>()>& write_plans,
                                      std::function<void(bool)> told) {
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
    // The program says on the news socket when it waits for another account's run; without it
    // (the name taken), it can't, and its wait is bounded as an older launcher's is.
    std::optional<platform::LocalListener> news;
    if (auto bound = platform::LocalListener::listen(helper::news_pipe_name(pipe_name)))
        news = std::move(*bound);
    return std::make_unique<Run>(std::move(*listener), std::move(news), std::move(told));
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

// Waits for the started program to end, by `deadline` or a pause; the time it waits for its
// turn counts for neither bound but its own. A program still waiting for its turn when the
// wait ends is told to stop waiting (it then ends having changed nothing): a pause then ends
// the run at once.
Result<platform::WaitEnd> wait_for_helper(Run& run, pid_t pid, int& status, const HelperWait& wait,
                                          std::chrono::steady_clock::time_point deadline) {
    platform::WaitEnd end = platform::WaitEnd::timed_out;
    for (;;) {
        const NewsView now = run.news_now();
        const auto until = now.waiting ? now.since + wait.limit : deadline + now.waited;
        end = platform::wait_for_exit_until(
            pid, status, wait.stop, std::min(until, std::chrono::steady_clock::now() + 250ms));
        if (end != platform::WaitEnd::timed_out || std::chrono::steady_clock::now() >= until)
            break;
    }
    if (end == platform::WaitEnd::exited || !run.stop_waiting())
        return end;
    const bool paused = end == platform::WaitEnd::stopped;
    end = platform::wait_for_exit_until(pid, status, {},
                                        std::chrono::steady_clock::now() + wait.grace);
    if (end == platform::WaitEnd::exited && run.end_news() && paused) {
        run.collect(wait.grace);
        return fail(paused_error());
    }
    if (end != platform::WaitEnd::exited && paused)
        return platform::WaitEnd::stopped;
    return end;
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
    // What the program says of its wait is passed on while this call lasts; a wait still shown
    // ends with it.
    auto teller = std::make_shared<Teller>(wait.waiting);
    struct Closing {
        std::shared_ptr<Teller> teller;
        ~Closing() { teller->close(); }
    } closing{teller};
    LT_ASSIGN_OR_RETURN(
        std::unique_ptr<Run> run,
        open_run(plans, pipe_name, write_plans, [teller](bool waiting) { teller->tell(waiting); }));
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
    LT_ASSIGN_OR_RETURN(const platform::WaitEnd end,
                        wait_for_helper(*run, started->pid, status, wait, deadline));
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
