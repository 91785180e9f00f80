#include "client/engine/helper_handoff.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "core/fs.h"
#include "core/hex.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "helper/report_format.h"
#include "platform/local_socket.h"

namespace lt::engine {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view declined_text =
    "Loomtide needs an administrator's permission to change the Program Files and plug-in "
    "folders.";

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
platform::CappedRead read_report(platform::LocalListener& listener,
                                 const std::shared_ptr<ReaderState>& state) {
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

Result<std::string> helper_arguments(std::string_view plan_path, std::string_view hash,
                                     std::string_view pipe_name) {
    auto decoded = decode_utf8(plan_path);
    if (!decoded)
        return fail("helper", "the plan path isn't valid Unicode");
    bool refused = plan_path.ends_with('\\');
    for (char32_t c : *decoded) refused = refused || c == U'"' || is_control(c);
    if (refused)
        return fail("helper",
                    "can't pass " + quoted_for_message(*decoded) + " to the installer helper");
    if (hash.size() != 64 || !all_hex(hash) || !helper::is_report_pipe_name(pipe_name))
        return fail("helper", "bad installer helper arguments");
    return "apply \"" + std::string(plan_path) + "\" " + std::string(hash) + " \"" +
           std::string(pipe_name) + "\"";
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
                                           std::chrono::milliseconds grace,
                                           const std::function<Result<void>()>& write_plan) {
    if (auto args = helper_arguments(plan_path.native(), hash, pipe_name); !args)
        return fail(std::move(args).error());
    auto listener = platform::LocalListener::listen(pipe_name);
    if (!listener)
        return fail("helper", "couldn't open a channel to the installer helper");
    if (write_plan)
        LT_TRY(write_plan());

    auto state = std::make_shared<ReaderState>();
    std::promise<platform::CappedRead> promise;
    std::future<platform::CappedRead> answer = promise.get_future();
    std::thread reader([&listener, state, promise = std::move(promise)]() mutable {
        promise.set_value(read_report(*listener, state));
    });

    Result<int> exit_code = fail("helper", "the installer helper didn't start");
    bool prompts = false;
    auto started = elevator.start(
        {program.string(), "apply", plan_path.string(), std::string(hash), std::string(pipe_name)});
    if (!started) {
        exit_code = fail(started.error());
    } else {
        prompts = started->prompts;
        {
            std::lock_guard lock(state->mutex);
            state->helper_pid = started->pid;
            state->changed.notify_all();
        }
        int status = 0;
        pid_t waited;
        do {
            waited = ::waitpid(started->pid, &status, 0);
        } while (waited < 0 && errno == EINTR);
        if (waited != started->pid)
            exit_code = fail("helper", "lost track of the installer helper");
        else if (WIFEXITED(status))
            exit_code = WEXITSTATUS(status);
        else
            exit_code = 128 + WTERMSIG(status);
    }
    if (!exit_code)
        release_reader(*state);  // nothing is coming

    platform::CappedRead bytes;
    if (answer.wait_for(grace) != std::future_status::ready) {
        release_reader(*state);
        answer.wait_for(grace);
    }
    release_reader(*state);
    reader.join();
    bytes = answer.get();

    if (!exit_code)
        return fail(exit_code.error());
    if (bytes.truncated)
        return fail("helper",
                    "unexpected answer from the installer helper: the answer is longer "
                    "than " +
                        std::to_string(helper::max_report_size) + " bytes");
    if (bytes.bytes.empty()) {
        if (prompts && *exit_code == 126)
            return fail("auth_cancelled", std::string(declined_text));
        if (prompts && *exit_code == 127)
            return fail("helper", "couldn't start the installer helper: not authorised");
        return fail("helper", "the installer helper ended without saying what it did (exit code " +
                                  std::to_string(static_cast<unsigned>(*exit_code)) + ")");
    }
    return parse_helper_report(bytes.bytes);
}

}  // namespace lt::engine
