// Runs loomtide-helper as the launcher does: a plan file, its hash and a listening report pipe.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "core/hash.h"
#include "core/stop_point.h"
#include "helper/report.h"
#include "helper/test_support.h"
#include "platform/local_socket.h"
#include "tests/support/lease_holder.h"
#include "tests/support/squash_mount.h"

namespace lt::helper {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

struct Outcome {
    int exit_code = -1;
    std::string out;
    std::string err;
};

std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

// Runs `argv` and collects its output; a program that hasn't ended within a bound far beyond
// what any of these runs needs is killed (exit code -1). With `caller`, it runs as pkexec leaves
// a program: the program is root's, and its parent is a process of the user `caller` (the one
// who asked).
Outcome run(const std::vector<std::string>& argv, std::optional<uid_t> caller = std::nullopt) {
    int out[2], err[2], go[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(go, O_CLOEXEC), 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    auto exec_program = [&] {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execvp(args[0], args.data());
        _exit(127);
    };
    pid_t child = ::fork();
    if (child == 0) {
        ::setpgid(0, 0);
        if (!caller)
            exec_program();
        pid_t program = ::fork();
        if (program == 0) {
            char ready = 0;
            if (::read(go[0], &ready, 1) != 1)
                _exit(127);
            exec_program();
        }
        // The caller becomes the asking user while the program it started stays root's.
        const gid_t group = static_cast<gid_t>(*caller);
        if (program < 0 || ::setgroups(0, nullptr) != 0 || ::setresgid(group, group, group) != 0 ||
            ::setresuid(*caller, *caller, *caller) != 0 || ::write(go[1], "g", 1) != 1)
            _exit(127);
        int status = 0;
        ::waitpid(program, &status, 0);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128);
    }
    ::close(out[1]);
    ::close(err[1]);
    ::close(go[0]);
    ::close(go[1]);
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, 60s, [&] { return ended; }))
            ::kill(-child, SIGKILL);
    });
    Outcome result;
    std::thread err_reader([&] { result.err = drain(err[0]); });
    result.out = drain(out[0]);
    err_reader.join();
    int status = 0;
    ::waitpid(child, &status, 0);
    {
        std::lock_guard lock(mutex);
        ended = true;
    }
    changed.notify_all();
    watchdog.join();
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string place_json(const op::Place& op) {
    return R"({"op":"place","source":)" + json_string(op.source) + R"(,"root":")" +
           std::string(target_name(op.root)) + R"(","path":)" + json_string(op.path) +
           R"(,"hash":")" + op.hash + R"(","size":)" + std::to_string(op.size) +
           R"(,"executable":)" + (op.executable ? "true" : "false") + "}";
}

// How a test starts the program.
struct Start {
    /// A PKEXEC_UID in the program's environment (pkexec sets it; a root shell may pass it on).
    std::optional<uid_t> pkexec_uid;
    /// The process's umask.
    mode_t umask = 022;
    /// A machine whose /usr/local (the test's "usr-local") has no lib folder yet.
    bool no_usr_local_lib = false;
    /// The program as the namespace sees it, when not the copy in the test's own folder.
    std::optional<fs::path> program = std::nullopt;
    /// Where the program stops itself (core/stop_point.h).
    std::optional<std::string> stop_at = std::nullopt;
};

const std::string usage =
    "usage: loomtide-helper apply <plan.json> | daemon (Windows: apply <plan.json> <hash> "
    "<pipe>)\n";

// A copy of the program in a folder of its own, with a launcher beside it, and the system
// folders it writes to as temporary folders.
class HelperProgram : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(bin_);
        fs::copy_file(LT_HELPER_PROGRAM, program_);
        write_text(bin_ / "loomtide", "launcher");
        for (const char* folder : {"opt", "usr-local-lib", "var-lib", "usr-local-share"})
            fs::create_directories(root_ / folder);
    }

    std::string pipe_name() {
        static int counter = 0;
        return std::string(report_pipe_prefix) + "0190a7c4-" + std::to_string(getpid()) + "-" +
               std::to_string(counter++);
    }

    // Writes the plan and returns its hash.
    std::string write_plan(std::string_view text, const fs::path& path) {
        write_text(path, text);
        return blake3_hex(as_bytes(text));
    }

    // Listens on `pipe`, runs `argv` and returns the run with the report bytes (empty: none).
    std::pair<Outcome, std::string> run_with_pipe(const std::vector<std::string>& argv,
                                                  const std::string& pipe,
                                                  std::optional<uid_t> caller = std::nullopt) {
        auto listener = platform::LocalListener::listen(pipe);
        EXPECT_TRUE(listener);
        std::string report;
        std::thread reader([&] {
            // The report must come from the elevated helper.
            auto client = listener->accept_one(
                20s, [](const platform::PeerCredentials& peer) { return peer.uid == 0; });
            if (!client)
                return;
            report = platform::read_capped(client->get(), max_report_size).value().bytes;
        });
        Outcome result = run(argv, caller);
        if (report.empty())
            (void)platform::connect_local(pipe);  // release a reader still waiting
        reader.join();
        return {result, report};
    }

    // The program in a private mount namespace whose system folders are the test's folders.
    std::vector<std::string> in_namespace(const std::vector<std::string>& args,
                                          const Start& start = {}) {
        const std::pair<fs::path, std::string> table[] = {
            {root_ / "opt", "/opt"},
            start.no_usr_local_lib ? std::pair{root_ / "usr-local", "/usr/local"}
                                   : std::pair{root_ / "usr-local-lib", "/usr/local/lib"},
            {root_ / "var-lib", "/var/lib"},
            {root_ / "usr-local-share", "/usr/local/share"},
        };
        std::string mounts;
        for (const auto& [mine, system] : table)
            mounts += "mount --bind '" + mine.string() + "' " + system + " && ";
        char mask[8];
        std::snprintf(mask, sizeof mask, "%03o", static_cast<unsigned>(start.umask));
        std::vector<std::string> argv = {"unshare",
                                         "--mount",
                                         "--propagation",
                                         "private",
                                         "sh",
                                         "-c",
                                         mounts + "umask " + mask + " && exec \"$@\"",
                                         "sh"};
        if (start.pkexec_uid || start.stop_at)
            argv.push_back("env");
        if (start.pkexec_uid)
            argv.push_back("PKEXEC_UID=" + std::to_string(*start.pkexec_uid));
        if (start.stop_at)
            argv.push_back(std::string(stop_point_env) + "=" + *start.stop_at);
        argv.push_back(start.program.value_or(program_).string());
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    // A whole product: an application with two shortcuts and an entry, a plug-in, a preset.
    std::string example_install_plan() {
        auto app = staged_place(staging_, InstallTarget::applications, "Example/bin/example",
                                "#!/bin/sh\n");
        app.executable = true;
        auto plugin = staged_place(staging_, InstallTarget::vst3,
                                   "Example.vst3/Contents/x86_64-linux/Example.so", "vst3");
        auto preset =
            staged_place(staging_, InstallTarget::support, "Example/Presets/Init.preset", "p");
        return R"({"version":1,"ops":[)" + place_json(app) + "," + place_json(plugin) + "," +
               place_json(preset) + "," +
               R"({"op":"migrate","action":"disable_legacy_tandrel_vst3"},)"
               R"({"op":"shortcut","scope":"machine","location":"start_menu","folder":"Fernhollow","name":"Example","root":"Applications","target":"Example/bin/example"},)"
               R"({"op":"shortcut","scope":"machine","location":"desktop","name":"Example","root":"Applications","target":"Example/bin/example"},)"
               R"({"op":"shortcut","scope":"machine","location":"desktop","name":"Missing","root":"Applications","target":"Example/bin/missing"},)"
               R"({"op":"uninstall_entry","scope":"machine","key":"Loomtide-example","product":"example","display_name":"Example","publisher":"Fernhollow Sound Guild","display_version":"1.0.0","root":"Applications","location":"Example","estimated_size_kb":12}]})";
    }
    // The same product's removal.
    static constexpr std::string_view example_uninstall_plan =
        R"({"version":1,"ops":[)"
        R"({"op":"remove","root":"Applications","path":"Example/bin/example"},)"
        R"({"op":"remove","root":"VST3","path":"Example.vst3/Contents/x86_64-linux/Example.so"},)"
        R"({"op":"remove","root":"VST3","path":"Example.vst3/Contents/gone.so"},)"
        R"({"op":"remove_empty_dirs","root":"Applications","path":"Example/bin"},)"
        R"({"op":"remove_empty_dirs","root":"VST3","path":"Example.vst3/Contents/x86_64-linux"},)"
        R"({"op":"remove_shortcut","scope":"machine","location":"start_menu","folder":"Fernhollow","name":"Example"},)"
        R"({"op":"remove_shortcut","scope":"machine","location":"desktop","folder":null,"name":"Example"},)"
        R"({"op":"remove_uninstall_entry","scope":"machine","key":"Loomtide-example"}]})";
    // Where the machine-wide registry keeps the product's entry.
    fs::path example_entry() const {
        return root_ /
               "var-lib/loomtide/registry/HKLM/Software/Microsoft/Windows/CurrentVersion/"
               "Uninstall/Loomtide-example.json";
    }

    static void require_root() {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for the mount namespace and setpriv";
    }

    // The data folder and the product's staging folder become `user`'s, as the launcher of
    // that user makes them.
    void give_data_folder_to(uid_t user) {
        fs::create_directories(staging_);
        for (fs::path at = staging_; at != root_; at = at.parent_path())
            ASSERT_EQ(::chown(at.c_str(), user, user), 0) << at;
    }

    TempDir dir_;
    fs::path root_ = dir_.path();
    fs::path bin_ = root_ / "bin";
    fs::path program_ = bin_ / "loomtide-helper";
    // The launcher's data folder: plans in its "helper" folder, a product's staged files in
    // its "products" folder.
    fs::path helper_dir_ = root_ / "data" / "helper";
    fs::path staging_ = root_ / "data" / "products" / "example" / "staging";
};

TEST_F(HelperProgram, CommandLine) {
    const std::string p = program_.string();
    struct Case {
        std::vector<std::string> argv;
        int exit_code;
        std::string out, err;
    };
    const Case cases[] = {
        {{p}, 2, "", usage},
        {{p, "--version"}, 0, "loomtide-helper 0.1.0\n", ""},
        {{p, "--version", "x"}, 2, "", usage},
        {{p, "--VERSION"}, 2, "", usage},
        {{p, "apply", "a", "b"}, 2, "", usage},
        {{p, "apply", "a", "b", "c", "d"}, 2, "", usage},
        {{p, "\xff", "a", "b", "c"}, 2, "", usage},
        {{p, "daemon"}, 2, "", usage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv.size() > 1 ? c.argv[1] : "(none)");
        Outcome r = run(c.argv);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(HelperProgram, NotElevatedSendsNothing) {
    require_root();
    fs::path plan = root_ / "plan.json";
    std::string hash = write_plan(R"({"version":1,"ops":[]})", plan);
    std::string pipe = pipe_name();
    auto [r, report] = run_with_pipe({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                      program_.string(), "apply", plan.string(), hash, pipe},
                                     pipe);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "loomtide-helper must run elevated\n");
    EXPECT_EQ(report, "");
}

TEST_F(HelperProgram, PlansThatDoNotLoadAreReported) {
    require_root();
    std::string pipe = pipe_name();
    fs::path missing = root_ / "missing.json";
    auto [r, report] =
        run_with_pipe(in_namespace({"apply", missing.string(), std::string(64, '0'), pipe}), pipe);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(
        report,
        R"({"ok":false,"error":"can't open )" + missing.string() +
            R"(: No such file or directory","caller_rejected":false,"placed":0,"removed":0,"notes":[]})");

    fs::path plan = root_ / "plan.json";
    write_plan(R"({"version":1,"ops":[]})", plan);
    std::tie(r, report) =
        run_with_pipe(in_namespace({"apply", plan.string(), std::string(64, '0'), pipe}), pipe);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(
        report,
        R"({"ok":false,"error":"the plan file changed after Loomtide wrote it","caller_rejected":false,"placed":0,"removed":0,"notes":[]})");
}

TEST_F(HelperProgram, EmptyPlanAndBadPipeName) {
    require_root();
    fs::path plan = root_ / "plan.json";
    std::string hash = write_plan("{\"ops\":[],\"version\":1}\n", plan);
    std::string pipe = pipe_name();
    auto [r, report] = run_with_pipe(in_namespace({"apply", plan.string(), hash, pipe}), pipe);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(
        report,
        R"({"ok":true,"error":null,"caller_rejected":false,"placed":0,"removed":0,"notes":[]})");

    // A pipe name of the wrong form: the plan is still applied, nothing is sent, exit code 1.
    Outcome bad = run(in_namespace({"apply", plan.string(), hash, "\\\\.\\pipe\\elsewhere"}));
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.err, "");
}

TEST_F(HelperProgram, AppliesAWholePlanAndUndoesIt) {
    require_root();
    std::string install = example_install_plan();
    fs::path plan = helper_dir_ / "install.json";
    std::string hash = write_plan(install, plan);
    std::string pipe = pipe_name();
    auto [r, report] = run_with_pipe(in_namespace({"apply", plan.string(), hash, pipe}), pipe);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(
        report,
        R"({"ok":true,"error":null,"caller_rejected":false,"placed":3,"removed":0,"notes":["Skipped the shortcut Missing: /opt/Example/bin/missing isn't installed."]})");

    // The files went where the system folders are, and nowhere else.
    EXPECT_EQ(read_text(root_ / "opt/Example/bin/example"), "#!/bin/sh\n");
    EXPECT_EQ(fs::status(root_ / "opt/Example/bin/example").permissions() & fs::perms::all,
              fs::perms(0755));
    EXPECT_EQ(read_text(root_ / "usr-local-lib/vst3/Example.vst3/Contents/x86_64-linux/Example.so"),
              "vst3");
    EXPECT_EQ(read_text(root_ / "var-lib/FernhollowSoundGuild/Example/Presets/Init.preset"), "p");
    std::string menu = read_text(root_ / "usr-local-share/applications/Fernhollow/Example.desktop");
    EXPECT_NE(menu.find("Exec=\"/opt/Example/bin/example\"\n"), std::string::npos);
    // Linux has no shared desktop: the machine-wide one is the menu that every user sees.
    EXPECT_TRUE(fs::exists(root_ / "usr-local-share/applications/Example.desktop"));
    EXPECT_FALSE(fs::exists(root_ / "usr-local-share/applications/Missing.desktop"));
    std::string entry = read_text(example_entry());
    EXPECT_NE(entry.find("\"UninstallString\": \"\\\"" + (bin_ / "loomtide").string() +
                         "\\\" loomtide://product/example\""),
              std::string::npos);
    EXPECT_NE(entry.find("\"InstallLocation\": \"/opt/Example\""), std::string::npos);

    std::string uninstall(example_uninstall_plan);
    hash = write_plan(uninstall, plan);
    std::tie(r, report) = run_with_pipe(in_namespace({"apply", plan.string(), hash, pipe}), pipe);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(
        report,
        R"({"ok":true,"error":null,"caller_rejected":false,"placed":0,"removed":2,"notes":[]})");
    EXPECT_FALSE(fs::exists(root_ / "opt/Example"));
    EXPECT_TRUE(fs::is_directory(root_ / "usr-local-lib/vst3"));
    EXPECT_FALSE(fs::exists(root_ / "usr-local-lib/vst3/Example.vst3"));
    EXPECT_FALSE(fs::exists(root_ / "usr-local-share/applications/Fernhollow"));
    EXPECT_FALSE(fs::exists(root_ / "usr-local-share/applications/Example.desktop"));
    EXPECT_FALSE(fs::exists(example_entry()));
}

// A change larger than one plan file may hold comes as several plan files in one run (one
// approval): applied in order as one change, each read and checked before any runs, so that a
// plan refused anywhere changes nothing.
TEST_F(HelperProgram, AppliesSeveralPlansInOneRun) {
    require_root();
    // The uninstall of the example product in two plan files, its removals in the first.
    const std::string uninstall(example_uninstall_plan);
    const std::size_t cut = uninstall.find(R"({"op":"remove_empty_dirs")");
    const std::string first = uninstall.substr(0, cut - 1) + "]}";
    const std::string second = R"({"version":1,"ops":[)" + uninstall.substr(cut);
    const fs::path first_file = helper_dir_ / "plan-1.json";
    const fs::path second_file = helper_dir_ / "plan-1-2.json";

    struct Case {
        const char* what;
        std::string second_plan;
        int exit_code;
        std::string report;
    };
    const Case cases[] = {
        {"the second plan refused: nothing of the first runs",
         R"({"version":1,"ops":[{"op":"remove","root":"VST3","path":"/etc/passwd"}]})", 1,
         R"({"ok":false,"error":"not a plain relative path: /etc/passwd","caller_rejected":false,"placed":0,"removed":0,"notes":[]})"},
        {"the plans name two installs: nothing of the first runs",
         second.substr(0, second.size() - 1) + R"(,"install":{"product":"other"}})", 1,
         R"({"ok":false,"error":"the plans of one run change different installs","caller_rejected":false,"placed":0,"removed":0,"notes":[]})"},
        {"both applied", second, 0,
         R"({"ok":true,"error":null,"caller_rejected":false,"placed":0,"removed":2,"notes":[]})"},
    };
    std::string install = example_install_plan();
    fs::path plan = helper_dir_ / "install.json";
    std::string hash = write_plan(install, plan);
    std::string pipe = pipe_name();
    ASSERT_EQ(
        run_with_pipe(in_namespace({"apply", plan.string(), hash, pipe}), pipe).first.exit_code, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string first_hash = write_plan(first, first_file);
        const std::string second_hash = write_plan(c.second_plan, second_file);
        auto [r, report] = run_with_pipe(in_namespace({"apply", first_file.string(), first_hash,
                                                       second_file.string(), second_hash, pipe}),
                                         pipe);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(report, c.report);
        EXPECT_EQ(fs::exists(root_ / "opt/Example/bin/example"), c.exit_code != 0);
    }
    EXPECT_FALSE(fs::exists(root_ / "opt/Example"));
    EXPECT_FALSE(fs::exists(root_ / "usr-local-lib/vst3/Example.vst3"));
    EXPECT_FALSE(fs::exists(root_ / "usr-local-share/applications/Example.desktop"));
    EXPECT_FALSE(fs::exists(example_entry()));
}

// Another account's claim on a file of a later plan file, or a file a later plan file keeps
// that isn't on disk, refuses the run before the first plan file places anything, as it does
// when the run is one plan file.
TEST_F(HelperProgram, ALaterPlanFilesRefusalStopsTheWholeRun) {
    require_root();
    const struct passwd* other = ::getpwnam("nobody");
    if (!other)
        GTEST_SKIP() << "needs an account other than root";
    const fs::path records = root_ / "var-lib/loomtide/installs";
    fs::create_directories(records);
    fs::permissions(records, fs::perms::owner_all, fs::perm_options::replace);
    write_text(records / (std::to_string(other->pw_uid) + ".json"),
               R"({"products":{"other":{"channel":"stable","files":{)"
               R"("/usr/local/lib/vst3/Example.vst3/Example.so":")" +
                   blake3_hex(as_bytes(std::string_view("theirs"))) + R"("}}}})");
    fs::permissions(records / (std::to_string(other->pw_uid) + ".json"),
                    fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);

    auto app =
        staged_place(staging_, InstallTarget::applications, "Example/bin/example", "#!/bin/sh\n");
    auto plugin = staged_place(staging_, InstallTarget::vst3, "Example.vst3/Example.so", "mine");
    auto preset = staged_place(staging_, InstallTarget::support, "Example/Init.preset", "p");
    const std::string missing_kept = R"({"root":"VST3","path":"Example.vst3/Kept.so","hash":")" +
                                     std::string(64, 'a') + R"(","size":4})";
    struct Case {
        const char* what;
        std::string later_ops;
        std::string later_kept;
        std::string error;
    };
    const Case cases[] = {
        {"another account's file", place_json(plugin), "",
         "can't install VST3/Example.vst3/Example.so: another account's install has another "
         "file there."},
        {"a kept file not on disk", place_json(preset), missing_kept,
         "can't record VST3/Example.vst3/Kept.so: it isn't on disk as the build has it; try "
         "again"},
    };
    for (const Case& c : cases)
        for (const bool split : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (split ? ", two plan files" : ", one plan file"));
            std::vector<std::string> args = {"apply"};
            auto add_plan = [&](const std::string& ops, const std::string& kept, const char* name) {
                const fs::path plan = helper_dir_ / name;
                args.push_back(plan.string());
                args.push_back(write_plan(R"({"version":1,"ops":[)" + ops +
                                              R"(],"install":{"product":"example","kept":[)" +
                                              kept + "]}}",
                                          plan));
            };
            if (split) {
                add_plan(place_json(app), "", "plan-1.json");
                add_plan(c.later_ops, c.later_kept, "plan-1-2.json");
            } else {
                add_plan(place_json(app) + "," + c.later_ops, c.later_kept, "plan.json");
            }
            const std::string pipe = pipe_name();
            args.push_back(pipe);
            auto [r, report] = run_with_pipe(in_namespace(args), pipe);
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(report,
                      R"({"ok":false,"error":")" + c.error +
                          R"(","caller_rejected":false,"placed":0,"removed":0,"notes":[]})");
            EXPECT_FALSE(fs::exists(root_ / "opt/Example")) << "the first plan file ran";
            EXPECT_FALSE(fs::exists(records / "0.json")) << "the record of installs changed";
        }
}

// A run of several plan files is one change for the other accounts too: while it is between
// two plan files, another account's run waits for it, and is then refused by what it placed,
// instead of getting in between and leaving the first run failed part-way.
TEST_F(HelperProgram, AnotherAccountsRunNeverGetsBetweenTwoPlanFiles) {
    require_root();
    constexpr uid_t other = 65534;
    // Root's run: its own data folder (where its launcher records the install), two plan
    // files, the shared file in the second.
    const fs::path roots_staging = root_ / "root-data/products/example/staging";
    write_text(root_ / "root-data/products/example/pending.json", "{}");
    auto app = staged_place(roots_staging, InstallTarget::applications, "Example/bin/example",
                            "#!/bin/sh\n");
    auto roots_shared = staged_place(roots_staging, InstallTarget::vst3, "Shared.vst3/a.so", "a");
    const std::string install = R"(,"install":{"product":"example","channel":"stable"}})";
    std::vector<std::string> first_run = {"apply"};
    for (const auto& [ops, name] : {std::pair{place_json(app), "plan-1.json"},
                                    std::pair{place_json(roots_shared), "plan-1-2.json"}}) {
        const fs::path plan = root_ / "root-data/helper" / name;
        first_run.push_back(plan.string());
        first_run.push_back(write_plan(R"({"version":1,"ops":[)" + ops + "]" + install, plan));
    }
    const std::string first_pipe = pipe_name();
    first_run.push_back(first_pipe);
    // The other account's run: the same path with other content.
    give_data_folder_to(other);
    auto others_shared = staged_place(staging_, InstallTarget::vst3, "Shared.vst3/a.so", "b");
    ASSERT_EQ(::chown(others_shared.source.c_str(), other, other), 0);
    const fs::path others_plan = helper_dir_ / "plan.json";
    const std::string others_hash =
        write_plan(R"({"version":1,"ops":[)" + place_json(others_shared) + "]}", others_plan);
    const std::string second_pipe = pipe_name();

    std::pair<Outcome, std::string> first, second;
    std::thread first_thread([&] {
        first = run_with_pipe(in_namespace(first_run, {.pkexec_uid = std::nullopt,
                                                       .umask = 022,
                                                       .no_usr_local_lib = false,
                                                       .program = std::nullopt,
                                                       .stop_at = "next-plan-file"}),
                              first_pipe);
    });
    // The first run, stopped once its first plan file is applied.
    std::optional<pid_t> stopped;
    for (int tries = 0; !stopped && tries < 500; ++tries) {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::error_code ec;
            if (fs::read_symlink(entry.path() / "exe", ec) == program_ &&
                read_text(entry.path() / "stat").find(") T ") != std::string::npos)
                stopped = std::stoi(entry.path().filename().string());
        }
        if (!stopped)
            std::this_thread::sleep_for(20ms);
    }
    if (!stopped) {
        first_thread.join();
        FAIL() << "the first run never stopped between its plan files";
    }
    EXPECT_TRUE(fs::exists(root_ / "opt/Example/bin/example"));
    std::mutex mutex;
    std::condition_variable changed;
    bool second_ended = false;
    std::thread second_thread([&] {
        auto ran =
            run_with_pipe(in_namespace({"apply", others_plan.string(), others_hash, second_pipe},
                                       {.pkexec_uid = other}),
                          second_pipe, other);
        std::lock_guard lock(mutex);
        second = std::move(ran);
        second_ended = true;
        changed.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        EXPECT_FALSE(changed.wait_for(lock, 2s, [&] { return second_ended; }))
            << "the other account's run got in between: " << second.second;
    }
    ::kill(*stopped, SIGCONT);
    first_thread.join();
    second_thread.join();

    EXPECT_EQ(first.first.exit_code, 0) << first.second;
    EXPECT_TRUE(first.second.starts_with(R"({"ok":true)")) << first.second;
    EXPECT_EQ(read_text(root_ / "usr-local-lib/vst3/Shared.vst3/a.so"), "a");
    EXPECT_EQ(second.first.exit_code, 1);
    EXPECT_EQ(second.second,
              R"({"ok":false,"error":"can't install VST3/Shared.vst3/a.so: another account's )"
              R"(install has another file there.",)"
              R"("caller_rejected":false,"placed":0,"removed":0,"notes":[]})");
}

TEST_F(HelperProgram, RefusesBadPlansBeforeWritingAnything) {
    require_root();
    fs::path staging = staging_;
    auto good = staged_place(staging, InstallTarget::vst3, "Example.clap", "clap");
    std::string first = R"({"op":"place","source":)" + json_string(good.source) +
                        R"(,"root":"VST3","path":"Example.clap","hash":")" + good.hash +
                        R"(","size":4,"executable":false})";
    auto plan_with = [&](std::string_view second) {
        return R"({"version":1,"ops":[)" + first + "," + std::string(second) + "]}";
    };
    fs::path real = root_ / "real.json";
    std::string real_hash =
        write_plan(plan_with(R"({"op":"migrate","action":"disable_legacy_tandrel_vst3"})"), real);
    fs::path link = root_ / "link.json";
    fs::create_symlink(real, link);

    struct Case {
        std::string what;
        std::string text;  // written to its own plan file unless empty
        fs::path path;     // else this file with real_hash
        std::string error;
    };
    const Case cases[] = {
        {"absolute path",
         plan_with(R"({"op":"remove","root":"VST3","path":"/etc/passwd"})"),
         {},
         "not a plain relative path: /etc/passwd"},
        {"parent component",
         plan_with(R"({"op":"remove","root":"VST3","path":"a/../../etc"})"),
         {},
         "bad path component in a/../../etc"},
        {"unknown key",
         plan_with(R"({"op":"remove","root":"VST3","path":"a","mode":"x"})"),
         {},
         "invalid plan: unknown field `mode`, expected `root` or `path` at line 1 column "},
        {"link to a plan", "", link, link.string() + " isn't a plain file of a sensible size"},
        // The error quotes the field; the report still fits what the launcher reads.
        {"huge staged source",
         plan_with(R"({"op":"place","source":"/)" + std::string(2 << 20, 'a') +
                   R"(","root":"VST3","path":"b","hash":")" + good.hash +
                   R"(","size":4,"executable":false})"),
         {},
         "bad staged source path: /aaaa"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path path = c.path;
        std::string hash = real_hash;
        if (!c.text.empty()) {
            path = root_ / "plan.json";
            hash = write_plan(c.text, path);
        }
        std::string pipe = pipe_name();
        auto [r, report] = run_with_pipe(in_namespace({"apply", path.string(), hash, pipe}), pipe);
        EXPECT_EQ(r.exit_code, 1);
        std::string prefix = R"({"ok":false,"error":")" + c.error;
        EXPECT_EQ(report.substr(0, prefix.size()), prefix);
        EXPECT_FALSE(fs::exists(root_ / "usr-local-lib/vst3"));
    }
}

TEST_F(HelperProgram, NamesTheLauncherBesideIt) {
    require_root();
    const std::string plan_text =
        R"({"version":1,"ops":[{"op":"uninstall_entry","scope":"machine","key":"K","product":"ex",)"
        R"("display_name":"Ex","publisher":"P","display_version":"1","root":"Applications",)"
        R"("location":"Ex","estimated_size_kb":1}]})";
    fs::path plan = root_ / "plan.json";
    std::string hash = write_plan(plan_text, plan);
    fs::path entry = root_ /
                     "var-lib/loomtide/registry/HKLM/Software/Microsoft/Windows/"
                     "CurrentVersion/Uninstall/K.json";
    auto uninstaller = [&]() -> std::string {
        std::string pipe = pipe_name();
        auto [r, report] = run_with_pipe(in_namespace({"apply", plan.string(), hash, pipe}), pipe);
        if (r.exit_code != 0)
            return report;
        std::string text = read_text(entry);
        std::size_t start = text.find("\"UninstallString\": \"\\\"") + 22;
        return text.substr(start, text.find("\\\"", start) - start);
    };

    // "loomtide" wins over "client"; "client" alone serves; without either there is none.
    write_text(bin_ / "client", "launcher");
    EXPECT_EQ(uninstaller(), (bin_ / "loomtide").string());
    fs::remove(bin_ / "loomtide");
    EXPECT_EQ(uninstaller(), (bin_ / "client").string());
    fs::remove(bin_ / "client");
    EXPECT_EQ(
        uninstaller(),
        R"({"ok":false,"error":"can't find Loomtide to name as the uninstaller","caller_rejected":false,"placed":0,"removed":0,"notes":[]})");
}

TEST_F(HelperProgram, StopsAtAFolderOwnedByAnotherUser) {
    require_root();
    fs::create_directories(root_ / "usr-local-lib/vst3/Example.vst3");
    ASSERT_EQ(::chown((root_ / "usr-local-lib/vst3/Example.vst3").c_str(), 65534, 65534), 0);
    fs::path staging = staging_;
    auto first = staged_place(staging, InstallTarget::support, "Example/a", "a");
    auto second = staged_place(staging, InstallTarget::vst3, "Example.vst3/x.so", "vst3");
    auto third = staged_place(staging, InstallTarget::support, "Example/b", "b2");
    fs::path plan = helper_dir_ / "plan.json";
    std::string hash = write_plan(R"({"version":1,"ops":[)" + place_json(first) + "," +
                                      place_json(second) + "," + place_json(third) + "]}",
                                  plan);
    std::string pipe = pipe_name();
    auto [r, report] = run_with_pipe(in_namespace({"apply", plan.string(), hash, pipe}), pipe);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(
        report,
        R"({"ok":false,"error":"/usr/local/lib/vst3/Example.vst3 was created by another user, not an administrator; remove it and try again","caller_rejected":false,"placed":1,"removed":0,"notes":[]})");
    EXPECT_TRUE(fs::exists(root_ / "var-lib/FernhollowSoundGuild/Example/a"));
    EXPECT_FALSE(fs::exists(root_ / "var-lib/FernhollowSoundGuild/Example/b"));
}

// Started by pkexec for an ordinary user, the helper reads only that user's own staged files:
// a plan naming a root-only file with its right hash and size gets nothing out of it.
TEST_F(HelperProgram, ReadsOnlyTheAskingUsersStagedFiles) {
    require_root();
    constexpr uid_t user = 65534;
    give_data_folder_to(user);
    auto users = staged_place(staging_, InstallTarget::vst3, "Ex.vst3/a.so", "mine");
    ASSERT_EQ(::chown(users.source.c_str(), user, user), 0);
    auto roots = staged_place(staging_, InstallTarget::vst3, "Ex.vst3/b.so", "root's");
    const std::string shadow = read_text("/etc/shadow");
    op::Place system_file{"/etc/shadow",
                          InstallTarget::vst3,
                          "Ex.vst3/shadow",
                          blake3_hex(as_bytes(shadow)),
                          shadow.size(),
                          false,
                          false};

    struct Case {
        const op::Place& op;
        std::string error;
    };
    const Case cases[] = {
        {system_file,
         "staged file /etc/shadow isn't in the staging folder of the user who asked for this "
         "change"},
        {roots,
         "staged file " + roots.source + " doesn't belong to the user who asked for this change"},
        {users, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op.source);
        fs::path plan = helper_dir_ / "plan.json";
        std::string hash = write_plan(R"({"version":1,"ops":[)" + place_json(c.op) + "]}", plan);
        std::string pipe = pipe_name();
        auto [r, report] = run_with_pipe(
            in_namespace({"apply", plan.string(), hash, pipe}, {.pkexec_uid = user}), pipe, user);
        if (c.error.empty()) {
            EXPECT_EQ(r.exit_code, 0) << report;
            EXPECT_EQ(read_text(root_ / "usr-local-lib/vst3" / c.op.path), "mine");
        } else {
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(report,
                      R"({"ok":false,"error":")" + c.error +
                          R"(","caller_rejected":false,"placed":0,"removed":0,"notes":[]})");
            EXPECT_FALSE(fs::exists(root_ / "usr-local-lib/vst3" / c.op.path));
        }
    }
}

// The asking user holds a write lease on a staged file: any other open of it waits for the
// user's program to let go (the lease-break time, 45 s, at every file), while other accounts'
// runs wait for this one. The helper waits for nothing of the user's: the run fails at once.
TEST_F(HelperProgram, AUsersLeaseOnAStagedFileFailsTheRunAtOnce) {
    require_root();
    constexpr uid_t user = 65534;
    give_data_folder_to(user);
    auto leased = staged_place(staging_, InstallTarget::vst3, "Ex.vst3/a.so", "mine");
    ASSERT_EQ(::chown(leased.source.c_str(), user, user), 0);

    // The user's program: takes the lease and keeps it, ignoring the kernel's call to let go.
    test_support::LeaseHolder holder(leased.source, user);
    ASSERT_TRUE(holder.held()) << "the user couldn't take a lease";

    fs::path plan = helper_dir_ / "plan.json";
    std::string hash = write_plan(R"({"version":1,"ops":[)" + place_json(leased) + "]}", plan);
    std::string pipe = pipe_name();
    const auto started = std::chrono::steady_clock::now();
    auto [r, report] = run_with_pipe(
        in_namespace({"apply", plan.string(), hash, pipe}, {.pkexec_uid = user}), pipe, user);
    const auto took = std::chrono::steady_clock::now() - started;
    holder.let_go();

    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(report, R"({"ok":false,"error":"can't open staged file )" + leased.source +
                          R"(: another program holds a lease on it; close that program and try )"
                          R"(again","caller_rejected":false,"placed":0,"removed":0,"notes":[]})");
    EXPECT_FALSE(fs::exists(root_ / "usr-local-lib/vst3/Ex.vst3/a.so"));
    // Far below the lease-break time, which a wait for the lease would take.
    EXPECT_LT(took, 30s);
}

// Homes on other machines' terms, where root is refused: one whose server counts root as nobody
// (NFS's root squash, the default of school and company homes), and a user's own FUSE mount
// that lets in only that user. The helper reads the plan and the staged files with the user's
// rights and places them; a mount that lets in none of the user's processes (its group is
// another) is told as such, with what to do.
TEST_F(HelperProgram, ReadsTheUsersFilesOnHomesThatRefuseRoot) {
    require_root();
    if (!test_support::SquashMount::available())
        GTEST_SKIP() << "no FUSE here";
    constexpr uid_t user = 65533;  // unknown to the system: its processes get nobody's group
    const fs::path backing = root_ / "backing", home = root_ / "home";
    const fs::path data = home / "data";
    fs::create_directories(backing / "data/helper");
    fs::create_directories(backing / "data/products/example/staging");
    fs::create_directories(home);
    auto place = staged_place(backing / "data/products/example/staging", InstallTarget::vst3,
                              "Ex.vst3/a.so", "mine");
    place.source = (data / fs::path(place.source).lexically_relative(backing / "data")).string();
    std::string hash = write_plan(R"({"version":1,"ops":[)" + place_json(place) + "]}",
                                  backing / "data/helper/plan.json");
    for (const auto& entry : fs::recursive_directory_iterator(backing / "data"))
        ASSERT_EQ(::lchown(entry.path().c_str(), user, user), 0);
    ASSERT_EQ(::chown((backing / "data").c_str(), user, user), 0);
    fs::permissions(backing / "data", fs::perms::owner_all);

    const fs::path plan = data / "helper/plan.json";
    struct Case {
        std::string what;
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {"root squashed to nobody", {}, ""},
        {"the user's own mount", {"--own=65533:65534"}, ""},
        {"a mount of the user's with another group",
         {"--own=65533:65533"},
         "can't open " + plan.string() + ": Permission denied (" + home.string() +
             " doesn't let Loomtide's helper in, even with your rights: where your home is a "
             "FUSE mount, mount it with the option allow_root; else set XDG_DATA_HOME to a "
             "folder on a local disk)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root_ / "usr-local-lib/vst3");
        test_support::SquashMount mount(backing, home, c.args);
        ASSERT_TRUE(mount.mounted()) << "lt-squash-fs didn't mount";
        // Root itself can't look in.
        EXPECT_NE(::access(plan.c_str(), R_OK), 0);
        std::string pipe = pipe_name();
        auto [r, report] = run_with_pipe(
            in_namespace({"apply", plan.string(), hash, pipe}, {.pkexec_uid = user}), pipe, user);
        if (c.error.empty()) {
            EXPECT_EQ(r.exit_code, 0) << report;
            EXPECT_EQ(read_text(root_ / "usr-local-lib/vst3/Ex.vst3/a.so"), "mine");
        } else {
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(report,
                      R"({"ok":false,"error":")" + c.error +
                          R"(","caller_rejected":false,"placed":0,"removed":0,"notes":[]})");
        }
    }
}

// What a run's errors say never tells whether something exists in another user's private
// folder: not for a plan named there, not for a staged source there, however the plan's own
// path is written. Each pair differs only in whether the other user has the thing asked for.
TEST_F(HelperProgram, ErrorsNeverTellWhatIsInAnotherUsersFolder) {
    require_root();
    constexpr uid_t user = 65534, other = 65533;
    auto give = [](const fs::path& top, uid_t to) {
        ASSERT_EQ(::chown(top.c_str(), to, to), 0);
        for (const auto& entry : fs::recursive_directory_iterator(top))
            ASSERT_EQ(::lchown(entry.path().c_str(), to, to), 0) << entry.path();
    };
    // The other user's private folder: a file where a plan would be, and a staging folder.
    const fs::path theirs = root_ / "theirs";
    write_text(theirs / "helper/plan.json", R"({"version":1,"ops":[]})");
    write_text(theirs / "products/example/staging/secret", "secret");
    give(theirs, other);
    fs::permissions(theirs, fs::perms::owner_all);
    // The user's own folder, where a plan of the user's is named by a path whose text leads
    // into the other user's folder: "link" goes two levels down, the ".." come back up.
    const fs::path own = root_ / "own";
    fs::create_directories(own / "a/b");
    fs::create_symlink(own / "a/b", own / "link");
    const fs::path twisted = own / "link/../../theirs/helper/plan.json";  // really own/theirs/...
    // A folder everyone may write to, as /tmp is: the user's plan there, and the other user's
    // folders beside it.
    const fs::path shared = root_ / "shared";
    fs::create_directories(shared / "products/example/staging");
    write_text(shared / "products/example/staging/secret", "secret");
    give(shared / "products", other);
    fs::permissions(shared / "products", fs::perms::owner_all);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);

    auto run_plan = [&](const fs::path& written, const fs::path& named, const std::string& source) {
        op::Place place{source, InstallTarget::vst3, "Ex.vst3/x", std::string(64, '0'), 6, false,
                        false};
        std::string hash =
            write_plan(R"({"version":1,"ops":[)" + place_json(place) + "]}", written);
        give(written.parent_path(), user);
        std::string pipe = pipe_name();
        auto [r, report] = run_with_pipe(
            in_namespace({"apply", named.string(), hash, pipe}, {.pkexec_uid = user}), pipe, user);
        EXPECT_EQ(r.exit_code, 1);
        return report;
    };
    give(own, user);
    struct Case {
        std::string what;
        std::function<std::string(const std::string& found)> run;  // with "found" or not
        std::string error;  // for the pair's second run, whose names it doesn't have
    };
    const fs::path missing_plan = theirs / "helper/none.json";
    const Case cases[] = {
        {"a plan in their folder",
         [&](const std::string& found) {
             const fs::path named = found == "found" ? theirs / "helper/plan.json" : missing_plan;
             std::string pipe = pipe_name();
             auto [r, report] =
                 run_with_pipe(in_namespace({"apply", named.string(), std::string(64, '0'), pipe},
                                            {.pkexec_uid = user}),
                               pipe, user);
             return report;
         },
         "can't open " + missing_plan.string() + ": Permission denied"},
        {"a source in their staging, the plan named through a link and ..",
         [&](const std::string& found) {
             return run_plan(
                 own / "theirs/helper/plan.json", twisted,
                 (theirs / "products" / (found == "found" ? "example" : "none") / "staging/secret")
                     .string());
         },
         "staged file " + (theirs / "products/none/staging/secret").string() +
             " isn't in the staging folder of the user who asked for this change"},
        {"a source in their folder below a folder everyone may write to",
         [&](const std::string& found) {
             return run_plan(
                 shared / "helper/plan.json", shared / "helper/plan.json",
                 (shared / "products" / (found == "found" ? "example" : "none") / "staging/secret")
                     .string());
         },
         "staged file " + (shared / "products/none/staging/secret").string() +
             " doesn't belong to the user who asked for this change"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string with = c.run("found"), without = c.run("not found");
        auto error_of = [](const std::string& report) {
            auto at = report.find(R"("error":")");
            return at == std::string::npos
                       ? report
                       : report.substr(at + 9, report.find(R"(","caller)") - at - 9);
        };
        EXPECT_EQ(error_of(without), c.error) << without;
        // The same sentence but for the names asked for.
        std::string expected = c.error;
        for (auto [from, to] : {std::pair{std::string("none.json"), std::string("plan.json")},
                                std::pair{std::string("/none/"), std::string("/example/")}})
            if (auto at = expected.find(from); at != std::string::npos)
                expected.replace(at, from.size(), to);
        EXPECT_EQ(error_of(with), expected) << with;
    }
    EXPECT_FALSE(fs::exists(root_ / "usr-local-lib/vst3/Ex.vst3"));
}

// PKEXEC_UID names the asking user only where pkexec set it: pkexec becomes the program it
// starts, so the program's parent is the asking user's. A root launcher started from a
// "pkexec bash" shell inherits the variable and starts the helper itself: its own staged files
// are root's, and placing them works.
TEST_F(HelperProgram, TrustsPkexecUidOnlyFromPkexec) {
    require_root();
    constexpr uid_t user = 65534;
    auto roots = staged_place(staging_, InstallTarget::vst3, "Ex.vst3/roots.so", "root's");
    fs::path plan = helper_dir_ / "plan.json";
    std::string hash = write_plan(R"({"version":1,"ops":[)" + place_json(roots) + "]}", plan);
    struct Case {
        std::string what;
        std::optional<uid_t> caller;  // the parent's user: pkexec's caller
        std::string error;
    };
    const Case cases[] = {
        {"a root process passed it on", std::nullopt, ""},
        {"pkexec set it", user,
         "staged file " + roots.source + " doesn't belong to the user who asked for this change"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string pipe = pipe_name();
        auto [r, report] =
            run_with_pipe(in_namespace({"apply", plan.string(), hash, pipe}, {.pkexec_uid = user}),
                          pipe, c.caller);
        std::string error = c.error.empty() ? "null" : R"(")" + c.error + R"(")";
        EXPECT_EQ(report, R"({"ok":)" + std::string(c.error.empty() ? "true" : "false") +
                              R"(,"error":)" + error + R"(,"caller_rejected":false,"placed":)" +
                              (c.error.empty() ? "1" : "0") + R"(,"removed":0,"notes":[]})");
        EXPECT_EQ(fs::exists(root_ / "usr-local-lib/vst3/Ex.vst3/roots.so"), c.error.empty());
        fs::remove_all(root_ / "usr-local-lib/vst3/Ex.vst3");
    }
}

// Another user holds every lock a user can take on the folders the helper writes: the install
// folders, a product's folder, the menu and the machine-wide registry. The helper locks nothing
// they can open and waits for no lock, so it installs and uninstalls as if they weren't there.
TEST_F(HelperProgram, AnotherUsersLocksNeverStallTheHelper) {
    require_root();
    const fs::path registry =
        root_ /
        "var-lib/loomtide/registry/HKLM/Software/Microsoft/Windows/CurrentVersion/Uninstall";
    const fs::path locked[] = {
        root_ / "opt",
        root_ / "opt/Example",
        root_ / "opt/Example/bin",
        root_ / "usr-local-lib/vst3",
        root_ / "usr-local-lib/vst3/Example.vst3/Contents/x86_64-linux",
        root_ / "var-lib/FernhollowSoundGuild/Example/Presets",
        root_ / "usr-local-share/applications",
        root_ / "usr-local-share/applications/Fernhollow",
        registry,
    };
    for (const fs::path& folder : locked) fs::create_directories(folder);
    // A stale temporary file a killed run left after making it readable: anyone may lock it.
    const fs::path stale = registry / ".Loomtide-example.json.loomtide-0123456789ab-3.part";
    write_text(stale, "{");

    // flock(1) as the other user, one process per lock, the last one waiting on our pipe.
    std::vector<std::string> holder = {"setpriv", "--reuid=65534", "--regid=65534",
                                       "--clear-groups"};
    auto lock = [&](const fs::path& path) {
        holder.insert(holder.end(), {"flock", "--exclusive", "--nonblock", path.string()});
    };
    for (const fs::path& folder : locked) lock(folder);
    lock(stale);
    holder.insert(holder.end(), {"sh", "-c", "echo held; exec cat"});
    int to_holder[2], from_holder[2];
    ASSERT_EQ(::pipe2(to_holder, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from_holder, O_CLOEXEC), 0);
    pid_t holder_pid = ::fork();
    if (holder_pid == 0) {
        ::dup2(to_holder[0], 0);
        ::dup2(from_holder[1], 1);
        std::vector<char*> args;
        for (auto& a : holder) args.push_back(a.data());
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        _exit(127);
    }
    ::close(to_holder[0]);
    ::close(from_holder[1]);
    char held[5] = {};
    ASSERT_EQ(::read(from_holder[0], held, 4), 4) << "the other user couldn't take the locks";
    ASSERT_EQ(std::string(held), "held");

    fs::path plan = helper_dir_ / "plan.json";
    std::string pipe = pipe_name();
    std::string hash = write_plan(example_install_plan(), plan);
    auto [r, report] = run_with_pipe(in_namespace({"apply", plan.string(), hash, pipe}), pipe);
    EXPECT_EQ(r.exit_code, 0) << report;
    EXPECT_TRUE(report.starts_with(R"({"ok":true)")) << report;
    EXPECT_TRUE(fs::exists(example_entry()));
    EXPECT_FALSE(fs::exists(stale));

    hash = write_plan(std::string(example_uninstall_plan), plan);
    std::tie(r, report) = run_with_pipe(in_namespace({"apply", plan.string(), hash, pipe}), pipe);
    EXPECT_EQ(r.exit_code, 0) << report;
    EXPECT_TRUE(report.starts_with(R"({"ok":true)")) << report;
    EXPECT_FALSE(fs::exists(root_ / "opt/Example/bin/example"));
    EXPECT_FALSE(fs::exists(example_entry()));

    ::close(to_holder[1]);  // ends the holder, and with it every lock
    ::close(from_holder[0]);
    int status = 0;
    ::waitpid(holder_pid, &status, 0);
}

// Installed machine-wide where only root can change it, as the launcher asks, the helper
// changes nothing in its own folder or in the launcher's, whatever the plan names: a program
// of root's there is what every account's next elevation runs as root. The launcher beside it
// is a link here, so its folder is known only by where the link leads.
TEST_F(HelperProgram, NeverChangesLoomtidesOwnFolders) {
    require_root();
    const fs::path installed = root_ / "opt/loomtide";
    const fs::path launcher = root_ / "usr-local-lib/clap/LoomtideLauncher/loomtide";
    fs::create_directories(installed);
    fs::copy_file(LT_HELPER_PROGRAM, installed / "loomtide-helper");
    write_text(launcher, "launcher");
    fs::create_symlink("/usr/local/lib/clap/LoomtideLauncher/loomtide", installed / "loomtide");
    // Compared by hash: a failure shows two lines, not a program's bytes.
    auto hash_of = [](const fs::path& file) { return blake3_hex(as_bytes(read_text(file))); };
    const std::string helper_hash = hash_of(installed / "loomtide-helper");

    auto program = staged_place(staging_, InstallTarget::applications, "loomtide/loomtide-helper",
                                "#!/bin/sh\nid\n");
    program.executable = true;
    auto as = [&](InstallTarget root, std::string path) {
        op::Place place = program;
        place.root = root;
        place.path = std::move(path);
        return place_json(place);
    };
    struct Case {
        std::string what;
        std::string op;
        std::string error;  // empty: applied
    };
    const std::string never =
        ", where Loomtide itself is installed; the installer helper never changes anything there";
    const Case cases[] = {
        {"replace the helper", as(InstallTarget::applications, "loomtide/loomtide-helper"),
         "Applications/loomtide/loomtide-helper is in /opt/loomtide" + never},
        {"replace the launcher's link", as(InstallTarget::applications, "loomtide/loomtide"),
         "Applications/loomtide/loomtide is in /opt/loomtide" + never},
        {"replace the launcher", as(InstallTarget::clap, "LoomtideLauncher/loomtide"),
         "CLAP/LoomtideLauncher/loomtide is in /usr/local/lib/clap/LoomtideLauncher" + never},
        {"add a program", as(InstallTarget::applications, "loomtide/bin/tool"),
         "Applications/loomtide/bin/tool is in /opt/loomtide" + never},
        {"remove the helper",
         R"({"op":"remove","root":"Applications","path":"loomtide/loomtide-helper"})",
         "Applications/loomtide/loomtide-helper is in /opt/loomtide" + never},
        {"a product beside it", as(InstallTarget::applications, "Example/bin/example"), ""},
    };
    // In one plan file, or in two of one run (a large uninstall's): either way the harmless
    // first operation must not have run.
    for (const Case& c : cases)
        for (const bool split : {false, true}) {
            SCOPED_TRACE(c.what + (split ? " (second plan file)" : ""));
            auto first = staged_place(staging_, InstallTarget::vst3, "Example.vst3/a.so", "vst3");
            std::vector<std::string> args = {"apply"};
            auto add_plan = [&](const std::string& ops, const char* name) {
                const fs::path plan = helper_dir_ / name;
                const std::string hash = write_plan(R"({"version":1,"ops":[)" + ops + "]}", plan);
                args.push_back(plan.string());
                args.push_back(hash);
            };
            if (split) {
                add_plan(place_json(first), "plan-1.json");
                add_plan(c.op, "plan-1-2.json");
            } else {
                add_plan(place_json(first) + "," + c.op, "plan.json");
            }
            std::string pipe = pipe_name();
            args.push_back(pipe);
            auto [r, report] = run_with_pipe(
                in_namespace(args, {.pkexec_uid = std::nullopt,
                                    .umask = 022,
                                    .no_usr_local_lib = false,
                                    .program = fs::path("/opt/loomtide/loomtide-helper")}),
                pipe);
            if (c.error.empty()) {
                EXPECT_EQ(r.exit_code, 0) << report;
                EXPECT_EQ(read_text(root_ / "opt/Example/bin/example"), "#!/bin/sh\nid\n");
            } else {
                EXPECT_EQ(r.exit_code, 1);
                EXPECT_EQ(report,
                          R"({"ok":false,"error":")" + c.error +
                              R"(","caller_rejected":false,"placed":0,"removed":0,"notes":[]})");
                EXPECT_FALSE(fs::exists(root_ / "usr-local-lib/vst3/Example.vst3"));
                EXPECT_FALSE(fs::exists(root_ / "var-lib/loomtide/installs/0.json"))
                    << "the record of installs changed";
            }
            EXPECT_EQ(hash_of(installed / "loomtide-helper"), helper_hash);
            EXPECT_EQ(read_text(launcher), "launcher");
            EXPECT_EQ(fs::read_symlink(installed / "loomtide"),
                      "/usr/local/lib/clap/LoomtideLauncher/loomtide");
            EXPECT_FALSE(fs::exists(installed / "bin"));
        }
}

// Under umask 077, on a machine whose /usr/local has no lib folder yet: every folder the helper
// makes, the missing parents of the install folders too, is open to every user.
TEST_F(HelperProgram, FoldersItMakesAreOpenToEveryoneWhateverTheUmask) {
    require_root();
    fs::create_directories(root_ / "usr-local/share");
    fs::path plan = helper_dir_ / "plan.json";
    std::string hash = write_plan(example_install_plan(), plan);
    std::string pipe = pipe_name();
    auto [r, report] = run_with_pipe(
        in_namespace({"apply", plan.string(), hash, pipe},
                     {.pkexec_uid = std::nullopt, .umask = 077, .no_usr_local_lib = true}),
        pipe);
    EXPECT_EQ(r.exit_code, 0) << report;
    for (const char* folder :
         {"usr-local/lib", "usr-local/lib/vst3", "usr-local/lib/vst3/Example.vst3/Contents",
          "opt/Example", "opt/Example/bin", "var-lib/FernhollowSoundGuild",
          "var-lib/loomtide/registry", "usr-local-share/applications",
          "usr-local-share/applications/Fernhollow"}) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(fs::status(root_ / folder).permissions() & fs::perms::all, fs::perms(0755));
    }
}

}  // namespace
}  // namespace lt::helper
