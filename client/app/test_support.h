#pragma once

// The launcher's commands over real parts for the app's tests: a library in a temporary data
// folder, a credential store in memory, an API client on 127.0.0.1, the fake application.

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "client/actions/account.h"
#include "client/api/api_client.h"
#include "client/api/browser_signin.h"
#include "client/app/dispatch.h"
#include "client/app/quit_guard.h"
#include "client/diagnostics/copy.h"
#include "client/diagnostics/report.h"
#include "client/library/detection.h"
#include "client/library/services.h"
#include "client/library/test_support.h"
#include "client/library/update_check.h"
#include "client/links/links.h"
#include "client/updater/updater.h"
#include "platform/credentials.h"
#include "platform/opener.h"
#include "tests/support/fake_app_host.h"
#include "tests/support/memory_credentials.h"

namespace lt::app::testing {

/// A call's arguments as the bridge hands them over, read from their text.
inline json::Value arguments(std::string_view text) {
    return json::Value::parse(text).value_or(json::Value::object());
}

/// How the test application runs spawned tasks.
enum class Tasks {
    now,      // at once, on the calling thread
    queued,   // when the test runs them (fake.run_all())
    threads,  // each on a thread of its own, joined when the host goes
};

/// The fake application, with spawned tasks run as `tasks` says and, with `system_opener`,
/// files shown through the system's opener as the launcher shows them.
class TestHost final : public AppHost {
public:
    explicit TestHost(Tasks tasks = Tasks::now, bool system_opener = false)
        : tasks_(tasks), system_opener_(system_opener) {}
    ~TestHost() override { join(); }

    /// Waits for every task thread started so far.
    void join() {
        for (std::thread& t : threads_) t.join();
        threads_.clear();
    }

    void emit(std::string_view event, std::string payload) override {
        fake.emit(event, std::move(payload));
    }
    bool post_to_main(std::function<void()> task) override {
        return fake.post_to_main(std::move(task));
    }
    void spawn(std::function<void()> task) override {
        if (tasks_ == Tasks::now)
            task();
        else if (tasks_ == Tasks::queued)
            fake.spawn(std::move(task));
        else
            threads_.emplace_back(std::move(task));
    }
    void show_main_window() override { fake.show_main_window(); }
    Result<void> open_url(const std::string& url) override { return fake.open_url(url); }
    Result<void> reveal_path(const std::filesystem::path& path) override {
        return system_opener_ ? platform::reveal_path(path) : fake.reveal_path(path);
    }
    Result<void> set_clipboard(std::string text) override {
        return fake.set_clipboard(std::move(text));
    }
    void request_exit(int code) override { fake.request_exit(code); }

    test::FakeAppHost fake;

private:
    Tasks tasks_;
    bool system_opener_;
    std::vector<std::thread> threads_;
};

/// Every command over real parts, wired as the launcher wires them. Spawned tasks run as the
/// host says; the library is open unless a test closes it (`services.library = nullptr`).
class CommandWorld {
public:
    explicit CommandWorld(Tasks tasks = Tasks::now,
                          const std::string& api_url = "http://127.0.0.1:9",
                          bool system_opener = false)
        : host(tasks, system_opener),
          api(api::build_api_client(api_url, api_url)),
          library(dir.path() / "data", library::testing::sandbox_locations(dir.path() / "root")) {
        guard.set_restart([this] { (void)updater::restart_to_update(updates); });
    }
    // No task may outlive the parts it reaches.
    ~CommandWorld() { host.join(); }

    /// Calls `name` and answers "ok <json>" or "error <json>" once it has answered; a call the
    /// dispatcher does not take answers "not taken".
    std::string call(std::string_view name, std::string args = "{}") {
        auto answered = std::make_shared<std::promise<std::string>>();
        if (!dispatcher.invoke_handler(name, arguments(args),
                                       [answered](bool ok, const std::string& j) {
                                           answered->set_value((ok ? "ok " : "error ") + j);
                                       }))
            return "not taken";
        return answered->get_future().get();
    }
    /// The same, without waiting: for calls that are to overlap.
    std::future<std::string> start(std::string_view name, std::string args = "{}") {
        auto answered = std::make_shared<std::promise<std::string>>();
        EXPECT_TRUE(dispatcher.invoke_handler(name, arguments(args),
                                              [answered](bool ok, const std::string& j) {
                                                  answered->set_value((ok ? "ok " : "error ") + j);
                                              }));
        return answered->get_future();
    }

    library::testing::TempDir dir;
    TestHost host;
    api::ApiClient api;
    test_support::MemoryCredentialStore credentials;
    Notify update_check;
    api::BrowserSignIn sign_in;
    links::PendingLink pending_link;
    library::Library library;
    LibraryJobs jobs{library};
    /// When set, what the quit guard sees instead of the library's queue.
    const ActiveJobs* busy = nullptr;
    QuitGuard guard{host, [this]() -> const ActiveJobs* { return busy ? busy : &jobs; }};
    /// Runs after the catalogue and the found products are forgotten at a sign-out.
    std::function<void()> after_forget;
    actions::AccountServices account{{api, credentials, update_check}, sign_in, [this] {
                                         actions::forget_account(host, library);
                                         if (after_forget)
                                             after_forget();
                                     }};
    diagnostics::DiagnosticsSources report{
        api,
        credentials,
        [] { return std::string("not checked yet"); },
        diagnostics::build_description("1.0.0", "Debian", api.api_url, api.account_url),
        {}};
    updater::UpdateStatus update_status{"not checked yet"};
    updater::PendingUpdate pending_update;
    std::atomic<int> restarts{0};
    updater::UpdaterServices updates{
        host, update_status, pending_update, {}, {}, [this](const std::optional<std::string>&) {
            ++restarts;
        }};
    std::atomic<int> detections{0};
    library::Services library_services{host, library, api, credentials, [this] { ++detections; }};
    CommandServices services{host,         guard,   api,    credentials, sign_in,
                             pending_link, account, report, updates,     &library_services};
    Dispatcher dispatcher{services};
};

}  // namespace lt::app::testing
