// The intent of a plan under way: how it is read, taken back, and reconciled with what is on
// disk, with the launcher's own shell backend (no install-root override).

#include "client/engine/pending.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>

#include "client/engine/stored_records.h"
#include "client/engine/winlayout.h"
#include "core/hash.h"
#include "helper/context.h"
#include "helper/executor.h"
#include "tests/support/files.h"

namespace lt::engine {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;

// The whole text the intent's writer hands out, piece by piece.
std::string pending_text(const model::PendingChange& change) {
    std::string text;
    EXPECT_TRUE(model::write_pending_text(
        [&](std::string_view piece) -> Result<void> {
            text += piece;
            return {};
        },
        change));
    return text;
}
using test_support::TempDir;
using test_support::write_text;

model::FileEntry entry_for(const std::string& path, std::string_view content) {
    std::string hash = blake3_hex(as_bytes(content));
    auto size = static_cast<std::uint32_t>(content.size());
    return {path, size, hash, false, {{hash, 0, size}}};
}

model::PendingChange intent(model::PendingAction action, model::Manifest manifest,
                            std::vector<std::string> removes = {}) {
    model::PendingChange change;
    change.action = action;
    change.manifest = std::move(manifest);
    change.removes = std::move(removes);
    return change;
}

TEST(PendingIntent, ReadsBackWithItsShellOperationsAndFilesToPlace) {
    TempDir dir;
    model::WindowsInstall layout;
    layout.app_dir = model::WindowsAppDir{model::AppDirBase::program_files, "Demo"};
    layout.instdir = "Applications/Demo";
    layout.shortcuts = {
        {"Demo", "Demo.exe", model::ShortcutLocation::start_menu, std::string("Maker"), true},
        {"Demo", "Demo.exe", model::ShortcutLocation::desktop, std::nullopt, false}};
    layout.uninstall_entry =
        model::WindowsUninstallEntry{model::RegistryHive::hklm, "Demo", "Demo", "Maker"};
    model::Applied old{layout, "1.0.0", false, 4};
    model::Applied now{layout, "2.0.0", false, 5};
    layout.uninstall_entry->key = "Demo2";  // the stored entry goes under its old key
    now.layout = layout;
    model::PendingChange change =
        intent(model::PendingAction::install, {1, {entry_for("Applications/Demo/Demo.exe", "2")}},
               {"Applications/Demo/old.dll"});
    change.applied = now;
    change.writes = std::vector<std::string>{"Applications/Demo/Demo.exe"};
    change.shell.ops = plan_windows_layout(old, now, "demo", true);
    ASSERT_EQ(change.shell.ops.size(), 4u);  // every kind: a desktop link and the old entry go
    ASSERT_TRUE(write_pending(dir.path(), change));
    EXPECT_EQ(read_pending(dir.path()), change);

    // An intent of a launcher that kept neither: every file counts as placed by it.
    write_text(dir.path() / pending_file_name,
               R"({"action":"uninstall","manifest":{"format":1,"files":[]},"applied":null,)"
               R"("record":null,"removes":["VST3/a.vst3"]})");
    auto older = read_pending(dir.path());
    ASSERT_TRUE(older);
    EXPECT_EQ(older->writes, std::nullopt);
    EXPECT_TRUE(older->shell.ops.empty());
}

TEST(PendingIntent, OnlyARegularFileIsRead) {
    TempDir dir;
    ASSERT_TRUE(write_pending(dir.path() / "elsewhere",
                              intent(model::PendingAction::uninstall, {}, {"VST3/a"})));
    const fs::path file = dir.path() / "product" / pending_file_name;
    {
        test_support::Fifo fifo(file);
        auto reading =
            std::async(std::launch::async, [&] { return read_pending(file.parent_path()); });
        if (reading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            fifo.release();
            FAIL() << "the intent's reader waited on a FIFO";
        }
        EXPECT_EQ(reading.get(), std::nullopt);
    }
    // A link is never followed, whether it leads to an intent or to endless zeros.
    for (const fs::path& target :
         {dir.path() / "elsewhere" / pending_file_name, fs::path("/dev/zero")}) {
        SCOPED_TRACE(target.string());
        fs::remove(file);
        fs::create_symlink(target, file);
        EXPECT_EQ(read_pending(file.parent_path()), std::nullopt);
    }
}

TEST(PendingIntent, APlanThatNeverRanTakesItsIntentBack) {
    TempDir dir;
    const fs::path product = dir.path() / "demo";
    ASSERT_TRUE(write_pending(
        product, intent(model::PendingAction::install, {1, {entry_for("VST3/a.vst3", "a")}})));
    const std::optional<std::string> bytes = read_pending_text(product);
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(
        write_pending(product, intent(model::PendingAction::uninstall, {}, {"VST3/a.vst3"})));
    ASSERT_TRUE(restore_pending(product, bytes));
    EXPECT_EQ(read_text(product / pending_file_name), *bytes);

    ASSERT_TRUE(restore_pending(product, std::nullopt));
    EXPECT_FALSE(fs::exists(product / pending_file_name));
    EXPECT_EQ(read_pending_text(product), std::nullopt);
}

// A build of `files` files named in several scripts; large ones take many pieces to write.
model::Manifest named_build(std::size_t files) {
    model::Manifest manifest{1, {}};
    for (std::size_t i = 0; i < files; ++i)
        manifest.files.push_back(
            entry_for("Support/S\xc3\xa9quences/\xe3\x82\xb5\xe3\x83\xb3\xe3\x83\x97\xe3\x83\xab " +
                          std::to_string(i) + ".wav",
                      std::to_string(i)));
    return manifest;
}

// The intent and manifest.json are written as their text is made: what lands on disk is the
// same text as the whole of it, and reads back as what was written.
TEST(PendingIntent, WrittenAsItIsMadeEachRecordIsItsWholeText) {
    struct Case {
        const char* what;
        model::PendingChange change;
    };
    model::PendingChange named = intent(model::PendingAction::install, named_build(3),
                                        {"VST3/Old \"quoted\" \\ back.vst3", "CLAP/a\tb\nc.clap"});
    named.writes = std::vector<std::string>{named.manifest.files[0].path};
    named.record = model::InstalledProduct{};
    named.record->slug = "demo";
    named.record->name = "D\xc3\xa9mo \"Pro\" \\ \xf0\x9f\x8e\xb9";
    named.record->version = "1.0.0";
    named.record->launch_args = {"--a=\"b\"", "\x01"};
    named.record->locations = {"/opt/D\xc3\xa9mo"};
    model::PendingChange large = intent(model::PendingAction::install, named_build(5000));
    large.writes = std::vector<std::string>{};
    for (const auto& entry : large.manifest.files) large.writes->push_back(entry.path);
    const Case cases[] = {
        {"an uninstall", intent(model::PendingAction::uninstall, {1, {}}, {"VST3/a.vst3"})},
        {"escapes and names in several scripts", named},
        {"a build whose text takes many pieces", large},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ASSERT_TRUE(write_pending(dir.path(), c.change));
        EXPECT_EQ(read_text(dir.path() / pending_file_name), pending_text(c.change));
        EXPECT_EQ(read_pending(dir.path()), c.change);

        ASSERT_TRUE(write_stored_manifest(dir.path(), c.change.manifest));
        std::string whole;
        model::serialize_manifest(whole, c.change.manifest);
        EXPECT_EQ(read_text(dir.path() / manifest_file_name), whole);
        EXPECT_EQ(read_stored_manifest(dir.path()), c.change.manifest);
    }
}

// The records of a build of many files are read back: an intent that couldn't be would leave
// the files of a plan stopped half way named by nothing, and a manifest.json that couldn't be
// would leave every installed file untrusted.
TEST(PendingIntent, TheRecordsOfALargeBuildReadBack) {
    TempDir dir;
    // 64,000 files of paths near the longest a build may have: manifest.json takes over
    // 64 MiB, the intent (which names each file again as written) over 128 MiB.
    std::string folders;
    for (char part : {'a', 'b', 'c', 'd'}) folders += std::string(235, part) + "/";
    model::PendingChange change = intent(model::PendingAction::install, {1, {}});
    change.writes.emplace();
    for (int i = 0; i < 64'000; ++i) {
        change.manifest.files.push_back(
            entry_for("Support/" + folders + std::to_string(i) + ".wav", std::to_string(i)));
        change.writes->push_back(change.manifest.files.back().path);
    }
    ASSERT_TRUE(write_stored_manifest(dir.path(), change.manifest));
    ASSERT_GT(fs::file_size(dir.path() / manifest_file_name), 64u << 20);
    EXPECT_EQ(read_stored_manifest(dir.path()), change.manifest);
    ASSERT_TRUE(write_pending(dir.path(), change));
    ASSERT_GT(fs::file_size(dir.path() / pending_file_name), 128u << 20);
    EXPECT_EQ(read_pending(dir.path()), change);
}

// A disk that fills while the intent is written leaves the earlier intent as it was: nothing
// is applied on a half-written one, and the earlier one still names what may be on disk.
TEST(PendingIntent, AWriteThatFailsPartWayKeepsTheEarlierIntent) {
    TempDir dir;
    const model::PendingChange earlier =
        intent(model::PendingAction::uninstall, {}, {"VST3/a.vst3"});
    ASSERT_TRUE(write_pending(dir.path(), earlier));
    const std::string earlier_text = read_text(dir.path() / pending_file_name);
    const model::PendingChange large = intent(model::PendingAction::install, named_build(5000));
    ASSERT_GT(pending_text(large).size(), 300'000u);
    // A file size limit stands in for the full disk: the first pieces are written.
    auto on_a_full_disk = [&] {
        ::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit = {150'000, 150'000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto written = write_pending(dir.path(), large);
        bool kept = !written && written.error().code == "io" &&
                    read_text(dir.path() / pending_file_name) == earlier_text &&
                    !fs::exists(dir.path() / "pending.json.tmp");
        std::_Exit(kept ? 0 : 1);
    };
    EXPECT_EXIT(on_a_full_disk(), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(read_pending(dir.path()), earlier);
}

// A machine laid out in a temporary folder, without the install-root override: the user's own
// shortcuts and entry are the launcher's to write, the machine's the helper's.
class ShellOfAStoppedPlan : public ::testing::Test {
protected:
    ShellOfAStoppedPlan() {
        const fs::path& r = dir_.path();
        folders_ = {r / "opt",
                    r / "usr-local-lib",
                    r / "var-lib",
                    r / "share",
                    r / "usr-share-apps",
                    r / "usr-share-apps",
                    r / "share" / "apps",
                    r / "Desktop"};
        base_ = make_install_locations(std::nullopt, folders_);
    }

    static model::WindowsInstall layout(bool per_user) {
        model::WindowsInstall l;
        l.app_dir = model::WindowsAppDir{per_user ? model::AppDirBase::local_app_data_programs
                                                  : model::AppDirBase::program_files,
                                         "Demo"};
        l.instdir = "Applications/Demo";
        l.launch = "Demo.exe";
        l.shell_context = per_user ? model::ShellContext::current : model::ShellContext::all;
        l.shortcuts = {
            {"Demo", "Demo.exe", model::ShortcutLocation::start_menu, std::string("Maker"), true}};
        l.uninstall_entry = model::WindowsUninstallEntry{
            per_user ? model::RegistryHive::hkcu : model::RegistryHive::hklm, "FernhollowDemo",
            "Demo", "Maker"};
        return l;
    }

    // The install of one file whose plan stopped once the file was placed.
    model::PendingChange stopped_after_files(bool per_user) {
        model::Applied applied{layout(per_user), "2.0.0", false, 1};
        InstallLocations where = install_locations_for(base_, applied.layout, std::nullopt);
        model::FileEntry exe = entry_for("Applications/Demo/Demo.exe", "#!/bin/sh\n");
        write_text(*install_path(where, exe.path), "#!/bin/sh\n");
        model::PendingChange change = intent(model::PendingAction::install, {1, {exe}});
        change.applied = applied;
        change.writes = std::vector<std::string>{exe.path};
        change.shell.ops = plan_windows_layout(std::nullopt, applied, "demo", true);
        EXPECT_TRUE(write_pending(product_, change));
        return change;
    }

    fs::path entry_file(const fs::path& base, std::string_view hive) const {
        return base / "loomtide" / "registry" / hive / "Software" / "Microsoft" / "Windows" /
               "CurrentVersion" / "Uninstall" / "FernhollowDemo.json";
    }

    TempDir dir_;
    platform::SystemFolders folders_;
    InstallLocations base_;
    fs::path product_ = dir_.path() / "data" / "products" / "demo";
};

TEST_F(ShellOfAStoppedPlan, TheUsersOwnShortcutAndEntryAreWrittenAtTheNextStart) {
    model::PendingChange change = stopped_after_files(true);
    auto done = reconcile_product(product_, base_, {});
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(*done, Reconciled::installed);
    EXPECT_TRUE(fs::is_regular_file(folders_.programs / "Maker" / "Demo.desktop"));
    EXPECT_NE(read_text(entry_file(folders_.local_app_data, "HKCU")).find(R"("2.0.0")"),
              std::string::npos);
    EXPECT_EQ(read_applied(product_), change.applied);
    EXPECT_FALSE(read_pending(product_));
}

TEST_F(ShellOfAStoppedPlan, TheMachinesWaitForTheNextJobUnlessTheHelperWroteThem) {
    model::PendingChange change = stopped_after_files(false);
    auto done = reconcile_product(product_, base_, {});
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(*done, Reconciled::still_pending);
    EXPECT_FALSE(fs::exists(folders_.common_programs));  // no prompt, no write at start-up
    EXPECT_FALSE(read_stored_manifest(product_));

    // The helper had finished them before the launcher stopped: the install is done.
    // Its launcher is the one beside it, not this process's program.
    write_text(dir_.path() / "bin" / "loomtide", "launcher");
    helper::ApplyContext machine =
        helper::allowed_roots(folders_, dir_.path() / "bin" / "loomtide");
    helper::Report report =
        helper::execute_plan(helper::Plan{1, change.shell.ops}, machine, helper::OwnerCheck::off);
    ASSERT_TRUE(report.ok) << report.error.value_or("");
    ASSERT_TRUE(fs::exists(entry_file(folders_.program_data, "HKLM")));
    done = reconcile_product(product_, base_, {});
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(*done, Reconciled::installed);
    EXPECT_EQ(read_stored_manifest(product_), change.manifest);
}

// A plan stopped after its removals and before its pruning: the folders it emptied are still
// there. An empty plug-in bundle is still a plug-in to a host that scans for one.
TEST_F(ShellOfAStoppedPlan, FoldersThatAStoppedRemovalEmptiedGoBeforeItIsRecorded) {
    struct Case {
        const char* name;
        model::PendingAction action;
        std::string removed;  // gone from disk; its folders are left
        const char* other;    // another file in one of those folders, or none
        Reconciled expected;
        const char* folder_left;  // the folder that stays afterwards (relative to its target)
    };
    const Case cases[] = {
        {"a machine-wide bundle waits for the uninstall's next run",
         model::PendingAction::uninstall, "VST3/Demo.vst3/Contents/x86_64-linux/demo.so", nullptr,
         Reconciled::still_pending, "Demo.vst3/Contents/x86_64-linux"},
        {"an update's emptied bundle waits for the next job", model::PendingAction::install,
         "CLAP/Old/Demo.clap", nullptr, Reconciled::still_pending, "Old"},
        {"a folder that holds another file stays, and the uninstall is done",
         model::PendingAction::uninstall, "VST3/Demo.vst3/Contents/x86_64-linux/demo.so",
         "VST3/Demo.vst3/Contents/x86_64-linux/other.so", Reconciled::uninstalled,
         "Demo.vst3/Contents/x86_64-linux"},
        {"the user's own folders are pruned at once", model::PendingAction::uninstall,
         "Applications/Demo/bin/Demo.exe", nullptr, Reconciled::uninstalled, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_.path() / "data");
        auto target = split_target_path(c.removed);
        ASSERT_TRUE(target);
        const fs::path root = *target_root(base_, target->first);
        fs::remove_all(root);
        fs::create_directories(install_path(base_, c.removed)->parent_path());
        if (c.other)
            write_text(*install_path(base_, c.other), "other");
        ASSERT_TRUE(write_pending(product_, intent(c.action, {}, {c.removed})));

        auto done = reconcile_product(product_, base_, {});
        ASSERT_TRUE(done) << done.error().message;
        EXPECT_EQ(*done, c.expected);
        EXPECT_EQ(read_pending(product_).has_value(), c.expected == Reconciled::still_pending);
        if (c.folder_left) {
            EXPECT_TRUE(fs::is_directory(root / c.folder_left));
        } else {
            EXPECT_TRUE(fs::is_directory(root));
            EXPECT_TRUE(fs::is_empty(root));
        }
    }
}

}  // namespace
}  // namespace lt::engine
