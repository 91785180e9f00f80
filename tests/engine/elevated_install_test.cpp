// The launcher's elevated path end to end: plan file, report socket and the real helper, which
// runs in a private mount namespace where the system folders are this test's folders.

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <stop_token>
#include <thread>

#include "client/engine/install.h"
#include "client/engine/installed_verify.h"
#include "client/engine/registry_entry.h"
#include "client/engine/shared_files.h"
#include "client/engine/stored_records.h"
#include "client/engine/uninstall_files.h"
#include "core/hash.h"
#include "core/stop_point.h"
#include "core/unique_fd.h"
#include "helper/installs_record.h"
#include "helper/test_support.h"
#include "helper/turns.h"
#include "helper/validate.h"
#include "platform/local_socket.h"
#include "tests/support/files.h"
#include "tests/support/install_support.h"
#include "tests/support/layouts.h"
#include "tests/support/sanitizers.h"

namespace lt::engine {
namespace {

using namespace testing_support;

// The system folders that the helper sees, as folders of the test.
const std::pair<const char*, const char*> namespace_mounts[] = {
    {"opt", "/opt"},           {"usr-local-lib", "/usr/local/lib"},
    {"var-lib", "/var/lib"},   {"usr-local-share", "/usr/local/share"},
    {"etc-skel", "/etc/skel"},
};

// Starts the program as root inside the namespace; the process keeps its id through every exec.
class NamespaceElevator : public platform::Elevator {
public:
    explicit NamespaceElevator(fs::path root) : root_(std::move(root)) {}

    Result<Started> start(const std::vector<std::string>& argv) const override {
        started = argv;
        ++runs;
        // The operations of the plan files the helper is given, as it reads them.
        ops_given = 0;
        for (std::size_t i = 2; i + 2 < argv.size(); i += 2)
            if (auto plan = helper::load_plan(argv[i], argv[i + 1]))
                ops_given += plan->ops.size();
        if (before_start)
            before_start(argv.back());
        std::string mounts;
        for (auto [mine, system] : namespace_mounts)
            mounts += "mount --bind '" + (root_ / mine).string() + "' " + system + " && ";
        std::vector<std::string> command = {"unshare", "--mount", "--propagation",        "private",
                                            "sh",      "-c",      mounts + "exec \"$@\"", "sh"};
        if (stall)
            command.insert(command.end(), {"env", std::string(stop_point_env) + "=copy"});
        if (answer)
            command = {"sh", "-c", "exit " + std::to_string(*answer)};
        else
            command.insert(command.end(), argv.begin(), argv.end());
        if (approve_after)
            command.insert(
                command.begin(),
                {"sh", "-c", "sleep " + std::to_string(approve_after->count()) + " && exec \"$@\"",
                 "sh"});
        pid_t pid = ::fork();
        if (pid == 0) {
            std::vector<char*> args;
            for (auto& a : command) args.push_back(a.data());
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        this->last_pid = pid;
        return Started{pid, answer.has_value() || approve_after.has_value()};
    }

    /// Instead of the helper: a prompt that ends with this exit code.
    std::optional<int> answer;
    /// A prompt that the user approves after this long; then the helper runs.
    std::optional<std::chrono::seconds> approve_after;
    /// The helper stops itself (SIGSTOP) half way through its first copy.
    bool stall = false;
    mutable std::atomic<pid_t> last_pid = 0;
    std::function<void(const std::string& pipe)> before_start;
    mutable std::vector<std::string> started;
    mutable int runs = 0;
    mutable std::size_t ops_given = 0;

private:
    fs::path root_;
};

class ElevatedInstall : public PublishedProduct {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root for the mount namespace";
        PublishedProduct::SetUp();
        for (auto [mine, system] : namespace_mounts) fs::create_directories(root_ / mine);
        // The launcher and its helper side by side, as installed: the helper names the
        // launcher as the entries' uninstaller.
        fs::create_directories(root_ / "bin");
        fs::copy_file(LT_HELPER_PROGRAM, root_ / "bin" / "loomtide-helper");
        write_file(root_ / "bin" / "loomtide", "#!/bin/sh\n", true);
        folders_ = {root_ / "opt",
                    root_ / "usr-local-lib",
                    root_ / "var-lib",
                    root_ / "home" / "data",
                    root_ / "usr-local-share" / "applications",
                    root_ / "usr-local-share" / "applications",
                    root_ / "home" / "data" / "applications",
                    root_ / "home" / "Desktop"};

        layout_ = test_support::demo_machine_layout();

        write_file(source_ / "Applications/Demo/Demo.exe", random_bytes(120'000, 1), true);
        write_file(source_ / "VST3/Demo.vst3/Contents/x86_64-win/Demo.vst3",
                   random_bytes(90'000, 2));
        write_file(source_ / "Support/Demo/presets.bin", random_bytes(5'000, 3));
    }

    InstallLocations machine_locations() const {
        return install_locations_for(make_install_locations(std::nullopt, folders_), layout_,
                                     std::nullopt);
    }

    std::shared_ptr<const Applier> applier(const NamespaceElevator& elevator) const {
        return make_applier(
            machine_locations(), data_dir() / "helper",
            {.launcher_exe = root_ / "bin" / "loomtide",
             .elevator = &elevator,
             .grace = std::chrono::seconds(1),
             .limits = {.ops = plan_ops_, .bytes = plan_bytes_, .files = plan_files_}});
    }

    Result<InstallOutcome> install_machine(const model::Install& answer,
                                           const NamespaceElevator& elevator,
                                           std::stop_token stop = {}) {
        InstallRequest request{.product_dir = product_dir(),
                               .reporter = std::make_shared<CountingReporter>(),
                               .fetcher = fetcher_,
                               .answer = answer,
                               .targets = {std::begin(all_targets), std::end(all_targets)},
                               .locations = machine_locations(),
                               .applier = applier(elevator),
                               .stop = std::move(stop),
                               .retry_base = std::chrono::milliseconds(1)};
        return install_build(request);
    }

    // The machine-wide files the helper lists for this account (the test runs as root), by
    // their paths as the helper sees them.
    std::map<std::string, std::string> listed_for_me() const {
        std::map<std::string, std::string> files;
        auto accounts = helper::testing_support::read_accounts(root_ / "var-lib/loomtide/installs");
        for (const auto& [product, claims] : accounts[0].products)
            files.insert(claims.files.begin(), claims.files.end());
        return files;
    }
    // As a launcher from before the record of installs left the installed product: its files,
    // and no record; then an update of one file of it is published.
    model::Install publish_update_of_unlisted_install() {
        fs::remove_all(root_ / "var-lib/loomtide/installs");
        fs::remove(product_dir() / listed_file_name);
        write_file(source_ / "Support/Demo/presets.bin", random_bytes(5'000, 4));
        return publish("2.0.0");
    }
    // Every file of the build by its path as the helper sees it (all machine-wide here).
    std::map<std::string, std::string> machine_files(const model::Install& answer) const {
        std::map<std::string, std::string> files;
        for (const model::FileEntry& entry : answer.manifest.files) {
            std::string path = install_path(machine_locations(), entry.path).value().string();
            for (auto [mine, system] : namespace_mounts)
                if (path.starts_with((root_ / mine).string() + "/"))
                    path = system + path.substr((root_ / mine).string().size());
            files[path] = entry.hash;
        }
        return files;
    }

    platform::SystemFolders folders_;
    std::size_t plan_ops_ = helper::max_plan_ops;            // what one plan file of a run holds
    std::size_t plan_files_ = helper::max_plans_per_run;     // how many plan files a run takes
    std::uint64_t plan_bytes_ = helper::max_plan_file_size;  // and its bytes
};

TEST_F(ElevatedInstall, MachineWideFilesShortcutAndEntryArePlacedAndRemoved) {
    model::Install v1 = publish();
    NamespaceElevator elevator(root_);
    // A stranger connects to the report socket first; the helper's report still arrives.
    std::optional<UniqueFd> stranger;
    elevator.before_start = [&](const std::string& pipe) {
        if (auto fd = platform::connect_local(pipe))
            stranger = std::move(*fd);
    };
    auto outcome = install_machine(v1, elevator);
    ASSERT_TRUE(outcome) << outcome.error().code << ": " << outcome.error().message;
    ASSERT_TRUE(stranger);

    const fs::path exe = root_ / "opt/Demo/Demo.exe";
    const fs::path plugin = root_ / "usr-local-lib/vst3/Demo.vst3/Contents/x86_64-win/Demo.vst3";
    const fs::path support = root_ / "var-lib/FernhollowSoundGuild/Demo/presets.bin";
    for (const fs::path& file : {exe, plugin, support})
        EXPECT_TRUE(fs::is_regular_file(file)) << file;
    struct stat st {};
    ASSERT_EQ(::stat(exe.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(tree_hashes(root_ / "opt/Demo")["Demo.exe"],
              expected_tree(v1.manifest)["Applications/Demo/Demo.exe"]);
    EXPECT_EQ(installed_display_version(machine_locations(), *layout_), "1.0.0");
    EXPECT_EQ(tree_hashes(root_ / "usr-local-share/applications").size(), 1u);
    // The plan file is gone once the helper has run.
    EXPECT_TRUE(!fs::exists(data_dir() / "helper") || fs::is_empty(data_dir() / "helper"));

    CountingReporter reporter;
    auto damaged = verify_installed_files(machine_locations(), product_dir(), reporter, {});
    ASSERT_TRUE(damaged);
    EXPECT_TRUE(damaged->empty());

    auto removed =
        uninstall_product_files(machine_locations(), *applier(elevator), product_dir(), "Demo");
    ASSERT_TRUE(removed) << removed.error().code << ": " << removed.error().message;
    for (const fs::path& file : {exe, plugin, support}) EXPECT_FALSE(fs::exists(file)) << file;
    EXPECT_FALSE(fs::exists(root_ / "usr-local-lib/vst3/Demo.vst3"));
    EXPECT_FALSE(installed_display_version(machine_locations(), *layout_));
    EXPECT_TRUE(tree_hashes(root_ / "usr-local-share/applications").empty());
    EXPECT_FALSE(fs::exists(product_dir()));
}

// A product that updates have grown past what one plan file of the helper holds (each update
// within it) is uninstalled whole: its removal goes to the helper as several plan files in one
// run, one approval, and nothing of it is left, nor its intent. (Slow by its nature: half a
// million files are made and removed.)
TEST_F(ElevatedInstall, AProductGrownPastOnePlanFileIsUninstalledWithOneApproval) {
    if (LT_ADDRESS_SANITIZER || LT_THREAD_SANITIZER)
        GTEST_SKIP() << "many minutes under the sanitizers; the plain build's suites run it";
    NamespaceElevator elevator(root_);
    ASSERT_TRUE(install_machine(publish(), elevator));
    // What the updates added: more files than one plan file holds, listed in the stored
    // manifest as an update lists them.
    model::Manifest grown = *read_stored_manifest(product_dir());
    const std::string nothing = blake3_hex(as_bytes(std::string_view()));
    const fs::path support = root_ / "var-lib/FernhollowSoundGuild";
    for (std::size_t i = 0; i <= helper::max_plan_ops; ++i) {
        const std::string rest = fmt::format("Demo/Library/{:03}/{:06}.wav", i / 1000, i);
        if (i % 1000 == 0)
            fs::create_directories(support / rest.substr(0, rest.rfind('/')));
        UniqueFd made(::open((support / rest).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(made) << rest;
        grown.files.push_back(model::FileEntry{"Support/" + rest, 0, nothing, false, {}});
    }
    ASSERT_TRUE(write_stored_manifest(product_dir(), grown));
    grown = {};

    elevator.runs = 0;
    auto removed =
        uninstall_product_files(machine_locations(), *applier(elevator), product_dir(), "Demo");
    ASSERT_TRUE(removed) << removed.error().code << ": " << removed.error().message;
    EXPECT_EQ(elevator.runs, 1) << "one password prompt is enough";
    // The program, "apply", each plan file with its hash, and the pipe.
    EXPECT_GE((elevator.started.size() - 3) / 2, 2u) << "not several plan files in the run";
    EXPECT_FALSE(fs::exists(support / "Demo"));
    EXPECT_FALSE(fs::exists(root_ / "opt/Demo"));
    EXPECT_FALSE(fs::exists(root_ / "usr-local-lib/vst3/Demo.vst3"));
    EXPECT_TRUE(tree_hashes(root_ / "usr-local-share/applications").empty());
    EXPECT_FALSE(installed_display_version(machine_locations(), *layout_));
    EXPECT_FALSE(fs::exists(product_dir()));
    EXPECT_TRUE(fs::is_empty(data_dir() / "helper"));
}

TEST_F(ElevatedInstall, AFreshAccountGetsItsFoldersAndAUserPartThatCantRunStopsEverything) {
    // No layout: the application goes to the user's programs folder, the plug-in and the
    // support files through the helper.
    layout_.reset();
    model::Install v1 = publish();
    NamespaceElevator elevator(root_);

    // Something in the way of the user's programs folder: nothing may be placed anywhere.
    write_file(root_ / "home/data/Programs", "not a folder");
    auto blocked = install_machine(v1, elevator);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().code, "install_failed");
    EXPECT_THAT(blocked.error().message,
                testing::HasSubstr("Programs/Fernhollow Sound Guild: Not a directory"));
    EXPECT_TRUE(tree_hashes(root_ / "usr-local-lib").empty());
    EXPECT_TRUE(tree_hashes(root_ / "var-lib").empty());
    EXPECT_TRUE(elevator.started.empty()) << "the helper ran";

    // A fresh account has no folders of its own at all: they are made, parents first.
    fs::remove_all(root_ / "home");
    auto outcome = install_machine(v1, elevator);
    ASSERT_TRUE(outcome) << outcome.error().code << ": " << outcome.error().message;
    EXPECT_TRUE(
        fs::is_regular_file(root_ / "home/data/Programs/Fernhollow Sound Guild/Demo/Demo.exe"));
    EXPECT_TRUE(
        fs::is_regular_file(root_ / "usr-local-lib/vst3/Demo.vst3/Contents/x86_64-win/Demo.vst3"));
    EXPECT_TRUE(fs::is_regular_file(root_ / "var-lib/FernhollowSoundGuild/Demo/presets.bin"));
}

TEST_F(ElevatedInstall, ACaseOnlyRenameBelowMachineFoldersIsOneHelperRun) {
    const fs::path resources = source_ / "VST3/Demo.vst3/Contents/Resources";
    write_file(resources / "Readme.txt", "read me");
    NamespaceElevator elevator(root_);
    ASSERT_TRUE(install_machine(publish(), elevator));

    fs::rename(resources / "Readme.txt", resources / "readme.txt");
    model::Install v2 = publish("2.0.0");
    elevator.runs = 0;
    auto outcome = install_machine(v2, elevator);
    ASSERT_TRUE(outcome) << outcome.error().code << ": " << outcome.error().message;
    EXPECT_EQ(elevator.runs, 1) << "one password prompt is enough";
    EXPECT_EQ(tree_hashes(root_ / "usr-local-lib/vst3/Demo.vst3/Contents/Resources").size(), 1u);
    EXPECT_TRUE(fs::exists(root_ / "usr-local-lib/vst3/Demo.vst3/Contents/Resources/readme.txt"));
}

// pkexec's 126 (the prompt dismissed) and 127 (polkit refused: a rule saying no, three wrong
// passwords, no authentication agent) are one answer: the user may not, and nothing ran.
TEST_F(ElevatedInstall, ADeclinedOrRefusedPromptIsAuthCancelledAndLeavesNothingBehind) {
    model::Install v1 = publish();
    for (int exit_code : {126, 127}) {
        SCOPED_TRACE(exit_code);
        NamespaceElevator elevator(root_);
        elevator.answer = exit_code;
        auto outcome = install_machine(v1, elevator);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(),
                  (Error{"auth_cancelled",
                         "Loomtide needs an administrator's permission to change the Program "
                         "Files and plug-in folders."}));
        ASSERT_EQ(elevator.started.size(), 5u);
        EXPECT_TRUE(platform::LocalListener::listen(elevator.started[4])) << "socket left bound";
        EXPECT_FALSE(fs::exists(elevator.started[2])) << "plan file left behind";
        EXPECT_FALSE(fs::exists(product_dir())) << "intent, staged copies or downloads kept";
        EXPECT_FALSE(fs::exists(root_ / "opt/Demo"));
    }
}

// The user pauses while the password prompt is still open: the prompt goes, nothing is
// installed or recorded, and the answer comes at once, not when the prompt would have ended.
TEST_F(ElevatedInstall, APauseDuringThePromptClosesItAndInstallsNothing) {
    model::Install v1 = publish();
    NamespaceElevator elevator(root_);
    elevator.approve_after = std::chrono::seconds(4);
    std::stop_source pause;
    std::jthread pauser([&] {
        while (elevator.last_pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        pause.request_stop();
    });
    auto outcome = install_machine(v1, elevator, pause.get_token());
    ASSERT_FALSE(outcome) << "installed and recorded after the pause";
    EXPECT_EQ(outcome.error(), (Error{"cancelled", "paused"}));
    // The prompt's process is gone: the helper, which would have run as that same process once
    // the prompt was approved, never can.
    EXPECT_NE(::kill(elevator.last_pid, 0), 0);
    EXPECT_FALSE(fs::exists(root_ / "opt/Demo"));
    EXPECT_TRUE(tree_hashes(root_ / "usr-local-lib").empty());
    EXPECT_FALSE(fs::exists(product_dir() / "manifest.json"));
    ASSERT_EQ(elevator.started.size(), 5u);
    EXPECT_FALSE(fs::exists(elevator.started[2])) << "plan file left behind";
}

// The helper is stuck half way through a copy: a pause ends the job within the grace, with
// nothing recorded; the helper finishes on its own later, and the records then catch up with
// the disk.
TEST_F(ElevatedInstall, APauseWhileTheHelperIsStuckEndsTheJobAndRecordsNothingHalfWay) {
    // The helper writes a shortcut's text with the paths its mount namespace shows, which are not
    // the ones the reconcile below sees from out here: no shortcut, so that the catching up is
    // judged on the files alone.
    layout_->shortcuts.clear();
    model::Install v1 = publish();
    NamespaceElevator elevator(root_);
    elevator.stall = true;
    std::stop_source pause;
    std::jthread pauser([&] {
        // Paused once the helper has stopped itself in the middle of a copy.
        for (;;) {
            pid_t pid = elevator.last_pid;
            std::string stat =
                pid ? test_support::read_text("/proc/" + std::to_string(pid) + "/stat")
                    : std::string();
            auto state = stat.find(") ");
            if (state != std::string::npos && stat[state + 2] == 'T')
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pause.request_stop();
    });
    auto started = std::chrono::steady_clock::now();
    auto outcome = install_machine(v1, elevator, pause.get_token());
    pauser.join();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, "helper_abandoned");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_FALSE(fs::exists(product_dir() / "manifest.json")) << "recorded half way";
    EXPECT_TRUE(fs::exists(product_dir() / "pending.json")) << "the intent must stay";
    EXPECT_EQ(::kill(elevator.last_pid, 0), 0) << "the helper at work was stopped";

    // The helper goes on and finishes what it read from the plan.
    ::kill(elevator.last_pid, SIGCONT);
    for (int i = 0; i < 1000 && ::kill(elevator.last_pid, 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto reconciled = reconcile_product(product_dir(), machine_locations(), {});
    ASSERT_TRUE(reconciled) << reconciled.error().message;
    EXPECT_EQ(*reconciled, Reconciled::installed);
    EXPECT_EQ(tree_hashes(root_ / "opt/Demo")["Demo.exe"],
              expected_tree(v1.manifest)["Applications/Demo/Demo.exe"]);
}

// Another account's run holds the record of installs: the job says it waits for it, and the
// wait ends with its turn, a pause, or the wait's own bound; only the turn changes anything.
TEST_F(ElevatedInstall, AJobWaitingForAnotherAccountsRunSaysSoAndEndsItsWaitOnAPause) {
    model::Install v1 = publish();
    const fs::path installs = root_ / "var-lib/loomtide/installs";
    fs::create_directories(installs);
    fs::permissions(installs, fs::perms::owner_all);
    struct Case {
        const char* what;
        bool pause;
        std::chrono::milliseconds limit;
        std::string outcome;
    };
    const Case cases[] = {
        {"a pause", true, std::chrono::minutes(1), "cancelled: paused"},
        {"the bound", false, std::chrono::seconds(5),
         "install_failed: " + std::string(helper::turn_abandoned_text)},
        {"its turn", false, std::chrono::minutes(1), "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UniqueFd other_run(
            ::open((installs / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(other_run);
        ASSERT_EQ(::flock(other_run.get(), LOCK_EX), 0);
        NamespaceElevator elevator(root_);
        auto reporter = std::make_shared<CountingReporter>();
        std::stop_source pause;
        std::jthread other([&] {
            for (int i = 0; i < 1000 && !reporter->waiting; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (c.pause)
                pause.request_stop();
            else if (c.limit > std::chrono::minutes(0) && c.limit < std::chrono::minutes(1))
                std::this_thread::sleep_for(c.limit * 2);
            else
                std::this_thread::sleep_for(std::chrono::seconds(1));
            other_run.reset();
        });
        auto machine = make_applier(machine_locations(), data_dir() / "helper",
                                    {.launcher_exe = root_ / "bin" / "loomtide",
                                     .elevator = &elevator,
                                     .grace = std::chrono::seconds(5),
                                     .limit = c.limit});
        InstallRequest request{.product_dir = product_dir(),
                               .reporter = reporter,
                               .fetcher = fetcher_,
                               .answer = v1,
                               .targets = {std::begin(all_targets), std::end(all_targets)},
                               .locations = machine_locations(),
                               .applier = machine,
                               .stop = pause.get_token(),
                               .retry_base = std::chrono::milliseconds(1)};
        auto outcome = install_build(request);
        other.join();
        EXPECT_EQ(outcome ? "ok" : outcome.error().code + ": " + outcome.error().message,
                  c.outcome);
        EXPECT_EQ(reporter->waits, (std::vector<bool>{true, false}));
        EXPECT_EQ(fs::exists(root_ / "opt/Demo"), c.outcome == "ok");
        EXPECT_EQ(fs::exists(product_dir() / "manifest.json"), c.outcome == "ok");
        // The helper has ended: nothing of it is left to change anything later.
        EXPECT_NE(::kill(elevator.last_pid, 0), 0);
    }
}

TEST_F(ElevatedInstall, AnUpdateListsEveryFileOfAnInstallTheHelperHadNoRecordOf) {
    NamespaceElevator elevator(root_);
    const model::Install v1 = publish();
    ASSERT_TRUE(install_machine(v1, elevator));
    EXPECT_EQ(listed_for_me(), machine_files(v1));
    auto listed = [&] {
        return listed_by_helper(product_dir(), applier(elevator)->record_generation());
    };
    EXPECT_TRUE(listed());
    // The note holds for manifest.json as it was written, not for one changed since.
    const fs::path manifest = product_dir() / manifest_file_name;
    const std::string text = test_support::read_text(manifest);
    test_support::write_text(manifest, text + " ");
    EXPECT_FALSE(listed());
    test_support::write_text(manifest, text);
    ASSERT_TRUE(listed());

    const model::Install v2 = publish_update_of_unlisted_install();
    auto outcome = install_machine(v2, elevator);
    ASSERT_TRUE(outcome) << outcome.error().code << ": " << outcome.error().message;
    EXPECT_EQ(outcome->files_written, 1u);
    // The files the update left alone are listed too: another account's uninstall leaves them.
    EXPECT_EQ(listed_for_me(), machine_files(v2));
    EXPECT_TRUE(listed());
}

// A helper of an older release wrote the record back without this install's claims (it knew
// nothing of products): the launcher's note no longer stands for the record, and the next
// update lists every file again.
TEST_F(ElevatedInstall, AnUpdateListsEveryFileAgainOnceAnotherVersionsHelperChangedTheRecord) {
    NamespaceElevator elevator(root_);
    const model::Install v1 = publish();
    ASSERT_TRUE(install_machine(v1, elevator));
    ASSERT_TRUE(listed_by_helper(product_dir(), applier(elevator)->record_generation()));
    const fs::path record = root_ / "var-lib/loomtide/installs/0.json";
    test_support::write_text(record.string() + ".new", R"({"files":{},"shell":[]})");
    fs::rename(record.string() + ".new", record);
    EXPECT_FALSE(listed_by_helper(product_dir(), applier(elevator)->record_generation()));

    write_file(source_ / "Support/Demo/presets.bin", random_bytes(5'000, 4));
    const model::Install v2 = publish("2.0.0");
    auto outcome = install_machine(v2, elevator);
    ASSERT_TRUE(outcome) << outcome.error().code << ": " << outcome.error().message;
    EXPECT_EQ(outcome->files_written, 1u);
    EXPECT_EQ(listed_for_me(), machine_files(v2));
    EXPECT_TRUE(listed_by_helper(product_dir(), applier(elevator)->record_generation()));
}

// A helper run stopped after its last operation, before its record was written, and the
// launcher finished the update on its own: the record still lists a file the update took away.
// The next change lists every file, and the helper's record then holds just those, also when
// the change goes to it in several plan files.
TEST_F(ElevatedInstall, ClaimsAnUpdateFinishedWithoutTheHelperLetGoOfGoWithTheNextChange) {
    NamespaceElevator elevator(root_);
    plan_ops_ = 1;
    write_file(source_ / "Support/Demo/Extra.bin", random_bytes(700, 20));
    const model::Install v1 = publish();
    ASSERT_TRUE(install_machine(v1, elevator));
    const fs::path record = root_ / "var-lib/loomtide/installs/0.json";
    const std::string listed_then = test_support::read_text(record);

    fs::remove(source_ / "Support/Demo/Extra.bin");
    const model::Install v2 = publish("2.0.0");
    ASSERT_TRUE(install_machine(v2, elevator));
    ASSERT_FALSE(fs::exists(install_path(machine_locations(), "Support/Demo/Extra.bin").value()));
    test_support::write_text(record.string() + ".new", listed_then);
    fs::rename(record.string() + ".new", record);
    ASSERT_NE(listed_for_me(), machine_files(v2));
    EXPECT_FALSE(listed_by_helper(product_dir(), applier(elevator)->record_generation()));

    write_file(source_ / "Support/Demo/presets.bin", random_bytes(5'000, 4));
    const model::Install v3 = publish("3.0.0");
    elevator.started.clear();
    auto outcome = install_machine(v3, elevator);
    ASSERT_TRUE(outcome) << outcome.error().code << ": " << outcome.error().message;
    ASSERT_GT(elevator.started.size(), 2u + 2 + 1) << "the update fit in one plan file";
    EXPECT_EQ(listed_for_me(), machine_files(v3));
}

// A change that goes to the helper as several plan files of one run is listed for the
// account's install as one plan file's would be: every file any of them placed or kept, under
// the product and the build's channel; the uninstall in several takes every claim back.
TEST_F(ElevatedInstall, AChangeInSeveralPlanFilesIsListedAsInOne) {
    NamespaceElevator elevator(root_);
    plan_ops_ = 1;
    for (int i = 0; i < 8; ++i)
        write_file(source_ / ("Support/Demo/Sounds/" + std::to_string(i) + ".bin"),
                   random_bytes(100, 10 + i));
    const model::Install v1 = publish();
    ASSERT_TRUE(install_machine(v1, elevator));
    auto claims = [&]() -> std::optional<helper::ProductClaims> {
        auto mine =
            helper::testing_support::read_accounts(root_ / "var-lib/loomtide/installs")[0].products;
        if (mine.size() != 1 || !mine.contains(v1.slug))
            return std::nullopt;  // none, or some listed under no product or another
        return mine.at(v1.slug);
    };
    ASSERT_GT(elevator.started.size(), 2u + 2 * 2 + 1) << "the install fit in one plan file";
    ASSERT_TRUE(claims());
    EXPECT_EQ(claims()->files, machine_files(v1));
    EXPECT_EQ(claims()->channel, "stable");
    const std::set<std::string> shell = claims()->shell;
    EXPECT_FALSE(shell.empty());

    // An update the helper has no record of: the files it leaves alone are kept, and listed,
    // also when no one plan file could list them all.
    const model::Install v2 = publish_update_of_unlisted_install();
    plan_bytes_ = 800;
    auto outcome = install_machine(v2, elevator);
    ASSERT_TRUE(outcome) << outcome.error().code << ": " << outcome.error().message;
    ASSERT_TRUE(claims());
    EXPECT_EQ(claims()->files, machine_files(v2));

    elevator.runs = 0;
    auto removed =
        uninstall_product_files(machine_locations(), *applier(elevator), product_dir(), "Demo");
    ASSERT_TRUE(removed) << removed.error().code << ": " << removed.error().message;
    EXPECT_EQ(elevator.runs, 1);
    EXPECT_GT(elevator.started.size(), 2u + 2 * 2 + 1) << "the uninstall fit in one plan file";
    EXPECT_TRUE(helper::testing_support::read_accounts(root_ / "var-lib/loomtide/installs")[0]
                    .products.empty());
    EXPECT_FALSE(fs::exists(root_ / "opt/Demo"));
}

// Planning refuses a change at the count of operations of the plan the helper would be given:
// placements, removals and their folders' prunes, shortcuts and entries, an old uninstaller's
// removal. One operation less than the change takes is refused before anything is fetched;
// exactly as many go through the helper, one plan file each.
TEST_F(ElevatedInstall, PlanningRefusesAtTheCountOfThePlanTheHelperIsGiven) {
    NamespaceElevator elevator(root_);
    plan_ops_ = 1;
    struct Case {
        const char* what;
        std::function<model::Install()> publish_change;
    };
    const Case cases[] = {
        {"a first install with shortcuts and an entry",
         [&] {
             write_file(source_ / "Support/Demo/Old/Deep/a.bin", random_bytes(100, 5));
             return publish();
         }},
        {"an update that removes a folder's files and an old uninstaller",
         [&] {
             fs::remove_all(source_ / "Support/Demo/Old");
             write_file(source_ / "Support/Demo/New/b.bin", random_bytes(100, 6));
             write_file(root_ / "opt/Demo/Uninstall.exe", "an earlier installer's");
             return publish("2.0.0");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const model::Install change = c.publish_change();
        plan_files_ = 1;
        auto counted = install_machine(change, elevator);
        ASSERT_FALSE(counted);
        std::size_t ops = 0;
        ASSERT_EQ(std::sscanf(counted.error().message.c_str(),
                              "Demo has more files than Loomtide can install at once: %zu "
                              "operations, at most 1",
                              &ops),
                  1)
            << counted.error().message;

        plan_files_ = ops - 1;
        elevator.runs = 0;
        auto refused = install_machine(change, elevator);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, "bad_build");
        EXPECT_EQ(refused.error().message,
                  fmt::format("Demo has more files than Loomtide can install at once: {} "
                              "operations, at most {}",
                              ops, ops - 1));
        EXPECT_EQ(elevator.runs, 0);
        EXPECT_FALSE(fs::exists(product_dir() / pending_file_name));

        plan_files_ = ops;
        auto outcome = install_machine(change, elevator);
        ASSERT_TRUE(outcome) << outcome.error().code << ": " << outcome.error().message;
        EXPECT_EQ(elevator.runs, 1);
        EXPECT_EQ(elevator.started.size(), 2 + 2 * ops + 1);  // one plan file an operation
        EXPECT_EQ(elevator.ops_given, ops);
    }
    EXPECT_FALSE(fs::exists(root_ / "opt/Demo/Uninstall.exe"));
    EXPECT_FALSE(fs::exists(root_ / "var-lib/FernhollowSoundGuild/Demo/Old"));
}

TEST_F(ElevatedInstall, AnUpdateTakesWhatAnotherAccountsUpdatePutThereWithoutFetchingIt) {
    NamespaceElevator elevator(root_);
    ASSERT_TRUE(install_machine(publish(), elevator));
    const std::string plugin = "VST3/Demo.vst3/Contents/x86_64-win/Demo.vst3";
    const std::string newer = random_bytes(90'000, 5);
    write_file(source_ / plugin, newer);
    const model::Install v2 = publish("2.0.0");
    // Another account's update of Demo on the same channel put the new plug-in there.
    write_file(install_path(machine_locations(), plugin).value(), newer);

    forget_served();
    auto outcome = install_machine(v2, elevator);
    ASSERT_TRUE(outcome) << outcome.error().code << ": " << outcome.error().message;
    EXPECT_EQ(outcome->files_written, 0u);
    EXPECT_TRUE(served().empty()) << "fetched what was there";
    EXPECT_EQ(listed_for_me(), machine_files(v2));
    CountingReporter reporter;
    EXPECT_EQ(verify_installed_files(machine_locations(), product_dir(), reporter, {}).value(),
              std::set<std::string>());
}

// Reedbank and Marram of this account share machine-wide reeds; Reedbank's beta moved them and
// went. Reedbank's stable build puts Marram's own reeds back, through the helper, unless another
// account's install lists what is there: then nothing of that account's is touched.
TEST_F(ElevatedInstall, MachineWideReedsGoBackToTheOtherProductsBuildOnlyWhereNoAccountListsThem) {
    layout_.reset();  // plug-ins: every file is machine-wide
    const std::string reeds = "Support/Shared/Reeds.bin";
    const std::string stable_reeds = random_bytes(5'000, 40);
    const std::string beta_reeds = random_bytes(5'000, 41);
    auto build_of = [&](const std::string& slug, const std::string& plugin,
                        const std::string& content, const std::string& version) {
        fs::remove_all(source_);
        write_file(source_ / plugin, random_bytes(20'000, static_cast<unsigned>(slug.size())));
        write_file(source_ / reeds, content);
        model::Install answer = publish(version);
        answer.slug = slug;
        answer.name = slug == "reedbank" ? "Reedbank" : "Marram";
        return answer;
    };
    const model::Install reedbank =
        build_of("reedbank", "VST3/Reedbank.vst3", stable_reeds, "1.0.0");
    const model::Install marram = build_of("marram", "CLAP/Marram.clap", stable_reeds, "1.0.0");
    const model::Install reedbank_beta =
        build_of("reedbank", "VST3/Reedbank.vst3", beta_reeds, "1.1.0");
    auto dir_of = [&](const model::Install& answer) {
        return data_dir() / "products" / answer.slug;
    };
    auto claims_but = [&](const model::Install& answer) {
        std::vector<OtherProduct> others;
        for (const model::Install* other : {&reedbank, &marram})
            if (other->slug != answer.slug && fs::exists(dir_of(*other) / manifest_file_name))
                others.push_back({other->name, dir_of(*other), machine_locations()});
        return index_claimed_files(others);
    };
    NamespaceElevator elevator(root_);
    auto install_of = [&](const model::Install& answer) -> std::string {
        InstallRequest request{.product_dir = dir_of(answer),
                               .reporter = std::make_shared<CountingReporter>(),
                               .fetcher = fetcher_,
                               .answer = answer,
                               .targets = {std::begin(all_targets), std::end(all_targets)},
                               .locations = machine_locations(),
                               .applier = applier(elevator),
                               .retry_base = std::chrono::milliseconds(1),
                               .claimed = claims_but(answer)};
        auto done = install_build(request);
        return done ? "installed" : done.error().message;
    };
    const fs::path on_disk = root_ / "var-lib/FernhollowSoundGuild/Shared/Reeds.bin";
    const std::string seen_by_helper = "/var/lib/FernhollowSoundGuild/Shared/Reeds.bin";
    const std::string stable_hash = find_file_entry(marram.manifest, reeds)->hash;
    const std::string beta_hash = find_file_entry(reedbank_beta.manifest, reeds)->hash;

    ASSERT_EQ(install_of(reedbank), "installed");
    ASSERT_EQ(install_of(marram), "installed");
    model::Install beta = reedbank_beta;
    beta.channel = model::Channel::beta;
    ASSERT_EQ(install_of(beta), "installed");
    ASSERT_EQ(test_support::read_text(on_disk), beta_reeds);
    ASSERT_TRUE(uninstall_product_files(machine_locations(), *applier(elevator), dir_of(reedbank),
                                        "Reedbank", {}, claims_but(reedbank)));
    ASSERT_EQ(test_support::read_text(on_disk), beta_reeds);

    // Another account that installed Reedbank's beta lists the new reeds: the helper refuses.
    const fs::path records = root_ / "var-lib/loomtide/installs";
    helper::AccountInstalls nobody;
    nobody.account = helper::Account{"nobody", "/nonexistent"};
    nobody.products["reedbank"] = {"beta", "", {{seen_by_helper, beta_hash}}, {}};
    const fs::path nobody_record = records / "65534.json";
    write_file(nobody_record, helper::installs_json(nobody));
    fs::permissions(nobody_record, fs::perms(0600));
    EXPECT_EQ(install_of(reedbank),
              "can't install Support/Shared/Reeds.bin: nobody's install of it is on the beta "
              "channel and has another file there. Choose the beta channel for it too, or ask "
              "nobody to uninstall it first.");
    EXPECT_EQ(test_support::read_text(on_disk), beta_reeds);
    EXPECT_EQ(helper::testing_support::read_accounts(records)[65534]
                  .products["reedbank"]
                  .files[seen_by_helper],
              beta_hash);

    // Once that account's install is gone, Marram's claim follows its reeds back.
    fs::remove(nobody_record);
    ASSERT_EQ(install_of(reedbank), "installed");
    EXPECT_EQ(test_support::read_text(on_disk), stable_reeds);
    EXPECT_EQ(read_stored_manifest(dir_of(marram)), marram.manifest);
    auto mine = helper::testing_support::read_accounts(records)[0].products;
    EXPECT_EQ(mine["marram"].files[seen_by_helper], stable_hash);
    EXPECT_EQ(mine["reedbank"].files[seen_by_helper], stable_hash);
}

}  // namespace
}  // namespace lt::engine
