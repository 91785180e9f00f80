#include "helper/safe_fs.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "core/unique_fd.h"
#include "helper/os_error.h"
#include "helper/test_support.h"
#include "tests/support/squash_mount.h"
#include "tests/support/sync_journal.h"

namespace lt::helper {
namespace {

using namespace testing_support;

constexpr uid_t other_user = 65534;

// The refusal of a folder of root's that others may change.
std::string open_to(const std::string& folder, const std::string& who) {
    return folder + " can be changed by " + who +
           ", not only by an administrator; Loomtide installs there once an administrator "
           "makes it writable by root alone (chmod go-w " +
           folder + ")";
}

gid_t group_id(const char* name) {
    struct group* entry = ::getgrnam(name);
    return entry ? entry->gr_gid : static_cast<gid_t>(-1);
}

// A machine of temporary folders with the helper's context over them.
class Machine : public testing::Test {
protected:
    void SetUp() override {
        for (const fs::path& folder :
             {folders_.program_files, folders_.program_files_common, folders_.program_data,
              staging_, plugins_.vst3.parent_path(), obs_start()})
            fs::create_directories(folder);
        context_ = allowed_roots(folders_, std::nullopt);
        context_.staging_owner = StagingOwner{::geteuid(), data_};
    }

    Result<Placement> place(const op::Place& op, bool check_owners = true) {
        return place_file(context_, check_owners, op);
    }
    op::Place staged(InstallTarget root, std::string path, std::string_view content) {
        return staged_place(staging_, root, std::move(path), content);
    }
    fs::path vst3() const { return plugins_.vst3; }
    // Where an OBS walk starts, two levels above the OBS folder.
    fs::path obs_start() const { return plugins_.obs.parent_path().parent_path(); }

    static std::string error_of(const Result<Placement>& r) { return r ? "" : r.error().message; }

    static void require_root() {
        if (geteuid() != 0)
            GTEST_SKIP() << "owner checks need root";
    }

    // Every ".part" file below the root: a failed or finished copy leaves none.
    std::vector<fs::path> part_files() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::recursive_directory_iterator(dir_.path()))
            if (e.path().extension() == ".part")
                out.push_back(e.path());
        return out;
    }

    TempDir dir_;
    platform::SystemFolders folders_ = folders_below(dir_.path());
    // The asking user's data folder, and a product's staging folder in it.
    fs::path data_ = dir_.path() / "data";
    fs::path staging_ = data_ / "products" / "ex" / "staging";
    struct {
        fs::path vst3, obs;
    } plugins_{plugin_folder(folders_, InstallTarget::vst3),
               plugin_folder(folders_, InstallTarget::obs)};
    ApplyContext context_;
};

TEST_F(Machine, PlacesThroughNewFoldersAndReplacesFilesAndLinks) {
    auto op = staged(InstallTarget::vst3, "Ex.vst3/Contents/x86_64-linux/Ex.so", "plug-in");
    op.executable = true;
    EXPECT_EQ(place(op).value(), Placement::placed);
    fs::path target = vst3() / "Ex.vst3/Contents/x86_64-linux/Ex.so";
    EXPECT_EQ(read_text(target), "plug-in");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0755));

    // A link at the target's place is replaced itself; what it pointed at stays untouched.
    fs::path elsewhere = dir_.path() / "elsewhere";
    write_text(elsewhere, "keep");
    fs::remove(target);
    fs::create_symlink(elsewhere, target);
    auto again = staged(InstallTarget::vst3, "Ex.vst3/Contents/x86_64-linux/Ex.so", "new");
    EXPECT_EQ(place(again).value(), Placement::placed);
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(read_text(target), "new");
    EXPECT_EQ(read_text(elsewhere), "keep");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0644));
    EXPECT_TRUE(part_files().empty());
}

TEST_F(Machine, PlacedFilesAndShellRecordsOutliveAPowerCut) {
    test_support::start_sync_journal();
    EXPECT_EQ(place(staged(InstallTarget::vst3, "Ex.vst3/Ex.so", "plug-in")).value(),
              Placement::placed);
    EXPECT_TRUE(
        test_support::published_durably(test_support::sync_journal(), vst3() / "Ex.vst3/Ex.so"));

    // A plan's run of placements copies several files at once; each is still flushed before
    // it gets its name, and its folder after, but together: the disk is flushed for the whole
    // batch, not each file and folder on its own.
    Plan plan{1, {}};
    for (int i = 0; i < 6; ++i)
        plan.ops.push_back(staged(InstallTarget::vst3, "Run/f" + std::to_string(i) + ".so",
                                  std::string(100'000 + i, 'a' + i)));
    test_support::start_sync_journal();
    Report report = execute_plan(plan, context_, OwnerCheck::on);
    ASSERT_TRUE(report.ok) << report.error.value_or("");
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(test_support::published_durably(test_support::sync_journal(),
                                                    vst3() / ("Run/f" + std::to_string(i) + ".so")))
            << i;
    const auto journal = test_support::sync_journal();
    EXPECT_LE(std::count_if(journal.begin(), journal.end(),
                            [](const test_support::SyncEvent& e) {
                                return e.kind != test_support::SyncEvent::Kind::rename &&
                                       e.kind != test_support::SyncEvent::Kind::make_folder;
                            }),
              3);

    // Shortcuts and entries are written by the same replacing writer.
    UniqueFd folder(::open(vst3().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    test_support::start_sync_journal();
    EXPECT_TRUE(replace_file_at(folder.get(), "Ex.desktop", "[Desktop Entry]\n", 0644));
    EXPECT_TRUE(
        test_support::published_durably(test_support::sync_journal(), vst3() / "Ex.desktop"));
}

// A new folder reaches the disk in the folder it was made in, and a removal in the folder it was
// removed from, before the run reports: after a power cut, neither a placed file's folder
// vanishes nor does a removed file come back. A run that fails later still flushes what it
// removed.
TEST_F(Machine, NewFoldersAndRemovalsOutliveAPowerCut) {
    fs::remove_all(folders_.program_files);  // /opt itself is made too
    test_support::start_sync_journal();
    Report report =
        execute_plan(Plan{1,
                          {staged(InstallTarget::applications, "Maker/App/bin/app", "a"),
                           staged(InstallTarget::applications, "Maker/App/lib/l.so", "l")}},
                     context_, OwnerCheck::on);
    ASSERT_TRUE(report.ok) << report.error.value_or("");
    auto journal = test_support::sync_journal();
    const fs::path opt = folders_.program_files;
    for (const fs::path& folder :
         {opt, opt / "Maker", opt / "Maker/App", opt / "Maker/App/bin", opt / "Maker/App/lib"})
        EXPECT_TRUE(test_support::made_durably(journal, folder)) << folder;

    write_text(vst3() / "Ex/a.so", "a");
    write_text(vst3() / "Ex/keep.so", "k");
    test_support::start_sync_journal();
    report = execute_plan(Plan{1,
                               {op::Remove{InstallTarget::vst3, "Ex/a.so"},
                                op::Remove{InstallTarget::applications, "Maker/App/bin/app"},
                                op::Remove{InstallTarget::applications, "Maker/App/lib/l.so"},
                                op::RemoveEmptyDirs{InstallTarget::applications, "Maker/App/bin"},
                                op::RemoveEmptyDirs{InstallTarget::applications, "Maker/App/lib"},
                                staged(InstallTarget::components, "Ex.component/x", "c")}},
                          context_, OwnerCheck::on);
    EXPECT_EQ(report.error, "Components isn't an allowed install folder here");
    EXPECT_EQ(report.removed, 3u);
    journal = test_support::sync_journal();
    EXPECT_TRUE(test_support::removals_flushed(journal, vst3() / "Ex"));
    EXPECT_FALSE(fs::exists(opt / "Maker"));
    EXPECT_TRUE(test_support::removals_flushed(journal, opt));  // it lost "Maker"
}

// Where folders are flushed by their names (a FUSE home, whose user's own files the launcher
// removes itself), a folder removed by the run answers ENOENT to its flush: gone, it has nothing
// to flush, and the run that removed it succeeds.
TEST_F(Machine, AFolderRemovedBeforeItsFlushCountsAsFlushed) {
    if (!test_support::SquashMount::available())
        GTEST_SKIP() << "needs root and FUSE for a file system of that kind";
    TempDir backing, mounted;
    write_text(backing.path() / "Maker/App/bin/app", "a");
    test_support::SquashMount mount(backing.path(), mounted.path(), {"--own"});
    ASSERT_TRUE(mount.mounted());
    context_.install_folders[InstallTarget::applications] = mounted.path();
    Report report =
        execute_plan(Plan{1,
                          {op::Remove{InstallTarget::applications, "Maker/App/bin/app"},
                           op::RemoveEmptyDirs{InstallTarget::applications, "Maker/App/bin"}}},
                     context_, OwnerCheck::off);
    EXPECT_TRUE(report.ok) << report.error.value_or("");
    EXPECT_EQ(report.removed, 1u);
    EXPECT_FALSE(fs::exists(backing.path() / "Maker"));
}

// A home whose every lock is refused (a network home whose lock manager can't be reached): the
// user's own application still installs, new files and replaced ones, and leaves no temporary.
TEST_F(Machine, AHomeThatRefusesLocksTakesItsFiles) {
    if (!test_support::SquashMount::available())
        GTEST_SKIP() << "needs root and FUSE for a file system of that kind";
    TempDir backing, mounted;
    write_text(backing.path() / "Maker/App/old.bin", "old");
    test_support::SquashMount mount(backing.path(), mounted.path(), {"--own", "--no-locks"});
    ASSERT_TRUE(mount.mounted());
    context_.install_folders[InstallTarget::applications] = mounted.path();
    Report report =
        execute_plan(Plan{1,
                          {staged(InstallTarget::applications, "Maker/App/bin/app", "a"),
                           staged(InstallTarget::applications, "Maker/App/old.bin", "new")}},
                     context_, OwnerCheck::off);
    EXPECT_TRUE(report.ok) << report.error.value_or("");
    EXPECT_EQ(read_text(backing.path() / "Maker/App/bin/app"), "a");
    EXPECT_EQ(read_text(backing.path() / "Maker/App/old.bin"), "new");
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(backing.path()))
        if (e.is_regular_file())
            left.push_back(fs::relative(e.path(), backing.path()).string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"Maker/App/bin/app", "Maker/App/old.bin"}));
}

// The files of a run of placements are copied ahead on other threads, each making its folders.
// When an earlier placement fails, the run ends as one placement after another would have: no
// folder is left that only a later placement needed, up to the plug-in folder itself.
TEST_F(Machine, AFailedPlacementLeavesNoFolderMadeForLaterOnes) {
    // A big file whose content differs from the plan: the copies after it are done first.
    op::Place mismatch = staged(InstallTarget::vst3, "Keep/big.so", std::string(16'000'000, 'b'));
    mismatch.hash = blake3_hex(as_bytes("other"));
    struct Case {
        std::string what;
        op::Place first;
    };
    const Case cases[] = {
        {"no install folder", staged(InstallTarget::components, "Ex.component/x", "c")},
        {"checksum", mismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool first_in_vst3 = c.first.root == InstallTarget::vst3;
        fs::remove_all(folders_.program_files_common);  // /usr/local/lib: a fresh machine
        fs::remove_all(folders_.program_files / "Later");
        if (first_in_vst3)
            fs::create_directories(vst3() / "Keep");  // the first placement's own folders
        Plan plan{1, {c.first}};
        for (int i = 0; i < 12; ++i) {
            plan.ops.push_back(
                staged(InstallTarget::vst3,
                       "Later" + std::to_string(i % 3) + "/Sub/f" + std::to_string(i) + ".so",
                       std::string(1000 + i, 'x')));
            plan.ops.push_back(
                staged(InstallTarget::applications, "Later/bin" + std::to_string(i), "y"));
        }
        Report report = execute_plan(plan, context_, OwnerCheck::on);
        EXPECT_FALSE(report.ok);
        EXPECT_EQ(report.placed, 0u);
        EXPECT_FALSE(fs::exists(folders_.program_files / "Later"));
        if (first_in_vst3) {
            EXPECT_TRUE(fs::is_directory(vst3() / "Keep"));
            for (int i = 0; i < 3; ++i)
                EXPECT_FALSE(fs::exists(vst3() / ("Later" + std::to_string(i)))) << i;
        } else {
            EXPECT_FALSE(fs::exists(folders_.program_files_common));
        }
        EXPECT_TRUE(part_files().empty());
    }
}

// Folders a run made or changed are held open until they are flushed or can no longer be taken
// back: a run that makes and empties more folders than a process may hold open still works.
TEST_F(Machine, ARunMayTouchMoreFoldersThanItCanHoldOpen) {
    constexpr int folders = 400;
    Plan install{1, {}};
    Plan uninstall{1, {}};
    for (int i = 0; i < folders; ++i) {
        std::string path = "Many/f" + std::to_string(i) + "/a.so";
        install.ops.push_back(staged(InstallTarget::vst3, path, "x"));
        uninstall.ops.push_back(op::Remove{InstallTarget::vst3, path});
    }
    for (int i = 0; i < folders; ++i)
        uninstall.ops.push_back(
            op::RemoveEmptyDirs{InstallTarget::vst3, "Many/f" + std::to_string(i)});
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    struct rlimit low = old;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    Report placed = execute_plan(install, context_, OwnerCheck::on);
    Report removed = execute_plan(uninstall, context_, OwnerCheck::on);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_TRUE(placed.ok) << placed.error.value_or("");
    EXPECT_EQ(placed.placed, static_cast<std::uint64_t>(folders));
    EXPECT_EQ(removed, (Report{true, std::nullopt, false, 0, folders, {}}));
    EXPECT_FALSE(fs::exists(vst3() / "Many"));
}

TEST_F(Machine, SeedFilesAreLeftAloneButFoldersInTheWayFail) {
    write_text(vst3() / "Ex/settings.ini", "user's");
    fs::create_directories(vst3() / "Ex/dir");
    auto seed = staged(InstallTarget::vst3, "Ex/settings.ini", "default");
    seed.seed = true;
    EXPECT_EQ(place(seed).value(), Placement::skipped);
    EXPECT_EQ(read_text(vst3() / "Ex/settings.ini"), "user's");

    auto onto_folder = staged(InstallTarget::vst3, "Ex/dir", "x");
    seed.path = "Ex/dir";
    EXPECT_EQ(place(seed).value(), Placement::skipped);
    EXPECT_EQ(error_of(place(onto_folder)), "can't install VST3/Ex/dir: a folder is in the way");

    // In a run of placements too, the ones before and after it placed.
    seed.path = "Ex/settings.ini";
    Plan run{1,
             {staged(InstallTarget::vst3, "Ex/a.so", "a"), seed,
              staged(InstallTarget::vst3, "Ex/b.so", "b")}};
    Report report = execute_plan(run, context_, OwnerCheck::on);
    EXPECT_TRUE(report.ok) << report.error.value_or("");
    EXPECT_EQ(report.placed, 2u);
    EXPECT_EQ(read_text(vst3() / "Ex/settings.ini"), "user's");
    EXPECT_EQ(read_text(vst3() / "Ex/b.so"), "b");
}

TEST_F(Machine, RefusesStagedFilesThatAreNotPlainOrHaveChanged) {
    auto linked = staged(InstallTarget::vst3, "Ex/a", "abc");
    fs::create_hard_link(linked.source, staging_ / "second-name");
    auto symlinked = staged(InstallTarget::vst3, "Ex/b", "abc");
    fs::rename(symlinked.source, staging_ / "real");
    fs::create_symlink(staging_ / "real", symlinked.source);
    auto grown = staged(InstallTarget::vst3, "Ex/c", "abc");
    write_text(grown.source, "abcd");
    auto wrong_hash = staged(InstallTarget::vst3, "Ex/d", "");
    wrong_hash.hash = std::string(64, '0');

    EXPECT_EQ(error_of(place(linked)), "staged file " + linked.source + " isn't a plain file");
    EXPECT_EQ(error_of(place(symlinked)),
              "staged file " + symlinked.source + " isn't a plain file");
    EXPECT_EQ(error_of(place(grown)), "staged file " + grown.source + " has the wrong size");
    EXPECT_FALSE(fs::exists(vst3()));  // refused before any folder was made
    EXPECT_EQ(error_of(place(wrong_hash)), "Ex/d didn't match its checksum");
    EXPECT_FALSE(fs::exists(vst3() / "Ex/d"));
    EXPECT_TRUE(part_files().empty());

    auto empty = staged(InstallTarget::vst3, "Ex/d", "");
    EXPECT_EQ(place(empty).value(), Placement::placed);
    EXPECT_EQ(fs::file_size(vst3() / "Ex/d"), 0u);
}

TEST_F(Machine, StagedSourcesAreReachedWithoutFollowingAnyLink) {
    // The staging folder swapped for a link: to a folder that holds a file of the right content
    // (root would read another folder's file) and to /dev (root would open a device).
    fs::path elsewhere = dir_.path() / "elsewhere";
    auto lure = staged_place(elsewhere, InstallTarget::vst3, "Ex/lure", "abc");
    fs::path swapped = staging_ / "swapped";
    fs::create_directory_symlink(elsewhere, swapped);
    auto through_link = lure;
    through_link.source = (swapped / fs::path(lure.source).filename()).string();
    fs::create_directory_symlink("/dev", staging_ / "devices");
    auto device = staged(InstallTarget::vst3, "Ex/null", "");
    device.source = (staging_ / "devices/null").string();
    auto missing = staged(InstallTarget::vst3, "Ex/missing", "");
    missing.source = (staging_ / "missing").string();
    // Empty and "." components are no links; such a source still works.
    auto dotted = staged(InstallTarget::vst3, "Ex/dotted", "d");
    dotted.source = staging_.string() + "/.//" + fs::path(dotted.source).filename().string();

    struct Case {
        const op::Place& op;
        std::string error;
    };
    const Case cases[] = {
        {through_link, "staged file " + through_link.source + " isn't a plain file"},
        {device, "staged file " + device.source + " isn't a plain file"},
        {missing, "can't open staged file " + missing.source + ": No such file or directory"},
        {dotted, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op.source);
        EXPECT_EQ(error_of(place(c.op)), c.error);
    }
    EXPECT_FALSE(fs::exists(vst3() / "Ex/lure"));
    EXPECT_EQ(read_text(vst3() / "Ex/dotted"), "d");
}

TEST_F(Machine, CreatedFoldersAreOpenToEveryoneWhateverTheUmask) {
    // A fresh machine: /usr/local/lib itself is missing and made with the plug-in folders.
    fs::remove_all(folders_.program_files_common);
    auto plugin = staged(InstallTarget::vst3, "Ex.vst3/Contents/x86_64-linux/Ex.so", "v");
    auto obs = staged(InstallTarget::obs, "ex/bin/64bit/ex.so", "o");
    mode_t old = ::umask(077);
    auto placed_plugin = place(plugin);
    auto placed_obs = place(obs);
    ::umask(old);
    ASSERT_TRUE(placed_plugin) << placed_plugin.error().message;
    ASSERT_TRUE(placed_obs) << placed_obs.error().message;
    for (const fs::path& folder :
         {folders_.program_files_common, vst3(), vst3() / "Ex.vst3",
          vst3() / "Ex.vst3/Contents/x86_64-linux", plugins_.obs, plugins_.obs / "ex/bin/64bit"}) {
        SCOPED_TRACE(folder.string());
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms(0755));
    }
}

TEST_F(Machine, NobodyElseCanReadACopyBeforeItIsVerified) {
    // The staged path may name any file root can read; until its hash has matched, the copy
    // beside the target stays readable by root alone. inotify shows when its mode changed.
    fs::create_directories(vst3() / "Ex");
    UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_GE(::inotify_add_watch(watch.get(), (vst3() / "Ex").c_str(), IN_ATTRIB | IN_MODIFY), 0);
    auto wrong = staged(InstallTarget::vst3, "Ex/a.so", "not what the plan says");
    wrong.hash = blake3_hex(as_bytes("other"));
    EXPECT_EQ(error_of(place(wrong)), "Ex/a.so didn't match its checksum");
    auto right = staged(InstallTarget::vst3, "Ex/b.so", "plug-in");
    EXPECT_EQ(place(right).value(), Placement::placed);

    std::map<std::string, std::string> events;  // per temporary file: 'w' written, 'm' mode set
    alignas(inotify_event) char buffer[65536];
    ssize_t n;
    while ((n = ::read(watch.get(), buffer, sizeof buffer)) > 0) {
        for (char* p = buffer; p < buffer + n;) {
            auto* event = reinterpret_cast<inotify_event*>(p);
            std::string name = event->len ? event->name : "";
            if (name.ends_with(".part"))
                events[name.substr(1, 4)] += (event->mask & IN_ATTRIB) ? 'm' : 'w';
            p += sizeof(inotify_event) + event->len;
        }
    }
    EXPECT_EQ(events["a.so"].find('m'), std::string::npos);
    EXPECT_EQ(events["b.so"].back(), 'm');
    EXPECT_EQ(events["b.so"].find('w', events["b.so"].find('m')), std::string::npos);
    EXPECT_EQ(fs::status(vst3() / "Ex/b.so").permissions() & fs::perms::all, fs::perms(0644));
}

TEST_F(Machine, AFileThatGrowsDuringTheCopyIsRefused) {
    // /proc files claim a size of 0 but have content: the copy reads past the staged size.
    op::Place op{"/proc/" + std::to_string(::getpid()) + "/status",
                 InstallTarget::vst3,
                 "Ex/status",
                 blake3_hex(as_bytes("")),
                 0,
                 false,
                 false};
    // The launcher's own copy (no owner checks), which reads wherever the plan says.
    EXPECT_EQ(error_of(place(op, false)), "Ex/status changed size while being installed");
    EXPECT_FALSE(fs::exists(vst3() / "Ex/status"));
    EXPECT_TRUE(part_files().empty());
}

// A disk that can't take the file (a file-size limit stands in for a full disk: both fail the
// write): the file is named once, with the system's reason, and no partial copy stays.
TEST_F(Machine, AFileTheDiskCantTakeIsNamedWithTheSystemsReason) {
    op::Place big = staged(InstallTarget::vst3, "Ex/big.so", std::string(64'000, 'b'));
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit low = old;
    low.rlim_cur = 4096;
    auto* previous = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
    const std::string error = error_of(place(big));
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    ::signal(SIGXFSZ, previous);
    EXPECT_EQ(error, "can't write " + (vst3() / "Ex/big.so").string() + ": File too large");
    EXPECT_FALSE(fs::exists(vst3() / "Ex/big.so"));
    EXPECT_TRUE(part_files().empty());
}

TEST_F(Machine, NeverInstallsThroughALinkInTheFolderChain) {
    fs::path outside = dir_.path() / "outside";
    fs::create_directories(outside);
    fs::create_directories(vst3());
    fs::create_directory_symlink(outside, vst3() / "Ex.vst3");
    auto op = staged(InstallTarget::vst3, "Ex.vst3/Contents/a", "x");
    EXPECT_EQ(error_of(place(op)),
              (vst3() / "Ex.vst3").string() +
                  " is a link or junction; Loomtide never installs through links");
    EXPECT_TRUE(fs::is_empty(outside));

    // The install folder itself counts too.
    fs::remove(vst3() / "Ex.vst3");
    fs::remove(vst3());
    fs::create_directory_symlink(outside, vst3());
    EXPECT_EQ(error_of(place(op)),
              vst3().string() + " is a link or junction; Loomtide never installs through links");
    EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(Machine, FoldersMustBelongToAnAdministratorInTheHelperOnly) {
    require_root();
    fs::create_directories(vst3() / "Ex.vst3");
    ASSERT_EQ(::chown((vst3() / "Ex.vst3").c_str(), other_user, other_user), 0);
    auto op = staged(InstallTarget::vst3, "Ex.vst3/a", "x");
    std::string taken =
        (vst3() / "Ex.vst3").string() +
        " was created by another user, not an administrator; remove it and try again";
    EXPECT_EQ(error_of(place(op)), taken);
    EXPECT_EQ(place(op, false).value(), Placement::placed);  // the launcher doesn't check owners

    // A folder of root's that others may write to is no safer, but it is no one's to remove.
    ASSERT_EQ(::chown((vst3() / "Ex.vst3").c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod((vst3() / "Ex.vst3").c_str(), 0777), 0);
    EXPECT_EQ(error_of(place(op)), open_to((vst3() / "Ex.vst3").string(), "every user"));
}

// Every folder on the way to a file, from / down, must be root's and writable by root alone:
// else another user could swap what was just installed. One rule for every target: the
// plug-in folders share their parents, so a staff-writable /usr/local refuses them all alike.
TEST_F(Machine, EveryFolderOfAWalkIsChecked) {
    require_root();
    const fs::path support = folders_.program_data / "FernhollowSoundGuild";
    const fs::path common = folders_.program_files_common;  // /usr/local/lib
    const fs::path local = common.parent_path();            // /usr/local
    fs::create_directories(support);
    fs::create_directories(vst3());
    fs::create_directories(plugins_.obs);
    const gid_t staff = group_id("staff");
    struct Case {
        fs::path folder;
        uid_t owner;
        gid_t group;
        mode_t mode;
        InstallTarget target;
        std::string error;
    };
    const std::string taken =
        " was created by another user, not an administrator; remove it and try again";
    const Case cases[] = {
        {vst3(), 0, 0, 0777, InstallTarget::vst3, open_to(vst3().string(), "every user")},
        {vst3(), other_user, other_user, 0755, InstallTarget::vst3, vst3().string() + taken},
        // Debian's opt-in staff-writable /usr/local.
        {local, 0, staff, 02775, InstallTarget::obs, open_to(local.string(), "the group staff")},
        {local, 0, staff, 02775, InstallTarget::vst3, open_to(local.string(), "the group staff")},
        {local, 0, staff, 02775, InstallTarget::clap, open_to(local.string(), "the group staff")},
        {local, other_user, 0, 0755, InstallTarget::obs, local.string() + taken},
        {common, other_user, 0, 0755, InstallTarget::obs, common.string() + taken},
        {common, other_user, 0, 0755, InstallTarget::vst3, common.string() + taken},
        {common, 0, 0, 0757, InstallTarget::clap, open_to(common.string(), "every user")},
        {support, other_user, 0, 0755, InstallTarget::support, support.string() + taken},
        {support, 0, 0, 0757, InstallTarget::support, open_to(support.string(), "every user")},
        {folders_.program_data, 0, 0, 0777, InstallTarget::support,
         open_to(folders_.program_data.string(), "every user")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder.string() + " " + std::to_string(c.mode));
        if (c.group == static_cast<gid_t>(-1))
            continue;  // no staff group here
        struct stat before {};
        ASSERT_EQ(::stat(c.folder.c_str(), &before), 0);
        ASSERT_EQ(::chown(c.folder.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(::chmod(c.folder.c_str(), c.mode), 0);
        auto op = staged(c.target, "Ex/a.so", "a");
        EXPECT_EQ(error_of(place(op)), c.error);
        EXPECT_EQ(place(op, false).value(), Placement::placed);  // the launcher doesn't check
        ASSERT_EQ(::chown(c.folder.c_str(), before.st_uid, before.st_gid), 0);
        ASSERT_EQ(::chmod(c.folder.c_str(), before.st_mode & 07777), 0);
        EXPECT_EQ(place(op).value(), Placement::placed);
    }
}

// The folders above a walk may be links, as a system lays itself out (/usr/local/lib on another
// disk, say): where they lead is held to the same rule.
TEST_F(Machine, FoldersAboveAWalkAreCheckedWhereTheirLinksLead) {
    require_root();
    const fs::path elsewhere = dir_.path() / "elsewhere";
    fs::create_directories(elsewhere / "lib/vst3");
    fs::remove_all(folders_.program_files_common);
    fs::create_directory_symlink(elsewhere / "lib", folders_.program_files_common);
    auto op = staged(InstallTarget::vst3, "Ex/a.so", "a");
    EXPECT_EQ(place(op).value(), Placement::placed);
    EXPECT_EQ(read_text(elsewhere / "lib/vst3/Ex/a.so"), "a");
    ASSERT_EQ(::chmod(elsewhere.c_str(), 0777), 0);
    EXPECT_EQ(error_of(place(op)), open_to(elsewhere.string(), "every user"));
}

// A copier holds the folders of its last placement, staged side and target side, for its next
// one. Whatever changed in between is refused as a walk from the top refuses it; nothing goes
// into a held folder that is no longer at its place, even where a link now leads to it.
TEST_F(Machine, HeldFoldersAreCheckedAgainBeforeTheNextPlacement) {
    require_root();
    enum class Where { target, above_target, install_folder, staged, staging };
    enum class Change { none, link_to_it_moved, other_owner, open_to_all, new_folder };
    struct Case {
        Where where;
        Change change;
    };
    const Case cases[] = {
        {Where::target, Change::none},
        {Where::target, Change::link_to_it_moved},
        {Where::above_target, Change::link_to_it_moved},
        {Where::install_folder, Change::link_to_it_moved},
        {Where::target, Change::other_owner},
        {Where::above_target, Change::open_to_all},
        {Where::target, Change::new_folder},
        {Where::staged, Change::link_to_it_moved},
        {Where::staging, Change::link_to_it_moved},
        {Where::staged, Change::other_owner},
        {Where::staged, Change::new_folder},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string product = "P" + std::to_string(n++);
        const fs::path staged_folder = staging_ / product / "Contents";
        auto first = staged_place(staged_folder, InstallTarget::vst3, product + "/Contents/a", "a");
        auto second =
            staged_place(staged_folder, InstallTarget::vst3, product + "/Contents/b", "b");
        const fs::path folder = std::map<Where, fs::path>{
            {Where::target, vst3() / product / "Contents"},
            {Where::above_target, vst3() / product},
            {Where::install_folder, vst3()},
            {Where::staged, staged_folder},
            {Where::staging, staging_},
        }[c.where];
        const bool staged_side = c.where == Where::staged || c.where == Where::staging;
        SCOPED_TRACE(folder.string() + " " + std::to_string(static_cast<int>(c.change)));
        PlacementWalks walks;
        auto place_with_walks = [&](const op::Place& op) -> Result<Placement> {
            LT_ASSIGN_OR_RETURN(PreparedPlacement prepared,
                                prepare_placement(context_, true, op, nullptr, Flush::now, &walks));
            return publish_placement(prepared);
        };
        ASSERT_EQ(place_with_walks(first).value(), Placement::placed);

        const fs::path aside = folder.string() + ".aside";
        std::string error;
        switch (c.change) {
            case Change::none:
                break;
            case Change::link_to_it_moved:
                fs::rename(folder, aside);
                fs::create_directory_symlink(aside, folder);
                error = staged_side
                            ? "staged file " + second.source + " isn't a plain file"
                            : folder.string() +
                                  " is a link or junction; Loomtide never installs through links";
                break;
            case Change::other_owner:
                ASSERT_EQ(::chown(folder.c_str(), other_user, other_user), 0);
                error = staged_side ? "staged file " + second.source +
                                          " doesn't belong to the user who asked for this change"
                                    : folder.string() +
                                          " was created by another user, not an administrator; "
                                          "remove it and try again";
                break;
            case Change::open_to_all:
                ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
                error = open_to(folder.string(), "every user");
                break;
            case Change::new_folder:
                // The same name, another folder: the next file goes into the one now there.
                fs::rename(folder, aside);
                fs::create_directories(folder);
                if (staged_side)
                    fs::copy(aside, folder);
                break;
        }
        EXPECT_EQ(error_of(place_with_walks(second)), error);

        const fs::path placed = vst3() / second.path;
        EXPECT_EQ(fs::exists(placed), error.empty());
        if (!staged_side) {
            EXPECT_FALSE(fs::exists(aside / "b"));
        }
        if (c.change == Change::link_to_it_moved) {
            fs::remove(folder);
            fs::rename(aside, folder);
        }
        ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    }
}

// Root reads the staged file: it must be a file of the user who asked for the change, in that
// user's staging folder, or root would copy out (and make readable) what that user can't read.
TEST_F(Machine, StagedSourcesAreTheAskingUsersOwn) {
    require_root();
    fs::create_directories(staging_);
    for (fs::path at = staging_; at != dir_.path(); at = at.parent_path())
        ASSERT_EQ(::chown(at.c_str(), other_user, other_user), 0) << at;
    context_.staging_owner = StagingOwner{other_user, data_};
    auto owned = [&](std::string path, std::string_view content) {
        auto op = staged(InstallTarget::vst3, std::move(path), content);
        EXPECT_EQ(::chown(op.source.c_str(), other_user, other_user), 0);
        return op;
    };
    auto own_file = owned("Ex/own.so", "mine");
    auto roots_file = staged(InstallTarget::vst3, "Ex/roots.so", "root's");
    fs::create_directories(staging_ / "sub");
    auto roots_folder = owned("Ex/sub.so", "mine too");
    fs::rename(roots_folder.source, staging_ / "sub" / "file");
    roots_folder.source = (staging_ / "sub" / "file").string();
    const std::string shadow = read_text("/etc/shadow");
    op::Place system_file{"/etc/shadow", InstallTarget::vst3,
                          "Ex/shadow",   blake3_hex(as_bytes(shadow)),
                          shadow.size(), false,
                          false};
    auto other_product = owned("Ex/other.so", "x");
    fs::create_directories(data_ / "products" / "ex" / "cache");
    fs::rename(other_product.source, data_ / "products" / "ex" / "cache" / "x");
    other_product.source = (data_ / "products" / "ex" / "cache" / "x").string();
    // The user's staging folder inside a product folder of root's: what lies below a folder
    // that isn't the user's is never looked at, however it looks.
    auto roots_product = owned("Ex/root-product.so", "mine");
    const fs::path root_staging = data_ / "products" / "rootprod" / "staging";
    fs::create_directories(root_staging);
    ASSERT_EQ(::chown(root_staging.c_str(), other_user, other_user), 0);
    fs::rename(roots_product.source, root_staging / "file");
    roots_product.source = (root_staging / "file").string();

    const std::string not_in = " isn't in the staging folder of the user who asked for this change";
    const std::string not_theirs = " doesn't belong to the user who asked for this change";
    struct Case {
        const op::Place& op;
        std::string error;
    };
    const Case cases[] = {
        {own_file, ""},
        {roots_file, "staged file " + roots_file.source + not_theirs},
        {roots_folder, "staged file " + roots_folder.source + not_theirs},
        {system_file, "staged file /etc/shadow" + not_in},
        {other_product, "staged file " + other_product.source + not_in},
        {roots_product, "staged file " + roots_product.source + not_theirs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op.source);
        EXPECT_EQ(error_of(place(c.op)), c.error);
    }
    EXPECT_FALSE(fs::exists(vst3() / "Ex/shadow"));
    EXPECT_FALSE(fs::exists(vst3() / "Ex/roots.so"));

    // Nobody asked: no staged file is read where owners are checked.
    context_.staging_owner.reset();
    EXPECT_EQ(error_of(place(own_file)), "staged file " + own_file.source + not_in);
}

TEST_F(Machine, ComponentsHasNoFolderInTheHelper) {
    auto op = staged(InstallTarget::components, "Ex.component/a", "x");
    EXPECT_EQ(error_of(place(op)), "Components isn't an allowed install folder here");
}

TEST(TempPartName, ShapeLengthAndCounter) {
    std::string long_name(150, 'n');
    std::string first = temp_part_name(long_name);
    std::string second = temp_part_name("a.dll");
    EXPECT_TRUE(first.starts_with("." + std::string(100, 'n') + ".loomtide-"));
    EXPECT_EQ(first.find(std::string(101, 'n')), std::string::npos);
    EXPECT_TRUE(first.ends_with(".part"));
    // ".a.dll.loomtide-" + 12 hex digits + "-" + counter + ".part"
    ASSERT_TRUE(second.starts_with(".a.dll.loomtide-"));
    std::string digits = second.substr(16, 12);
    EXPECT_EQ(digits.find_first_not_of("0123456789abcdef"), std::string::npos);
    auto counter = [](const std::string& name) {
        std::size_t end = name.size() - 5;
        std::size_t begin = name.rfind('-', end) + 1;
        return std::stoull(name.substr(begin, end - begin));
    };
    EXPECT_EQ(counter(second), counter(first) + 1);
    // Multi-byte names stay within what Linux allows for a name.
    std::string accented;
    for (int i = 0; i < 100; ++i) accented += "\u00e9";  // two bytes each
    EXPECT_LE(temp_part_name(accented + accented).size(), 255u);
}

// ---- removal

class RemovalTest : public Machine {
protected:
    Result<Removal> remove(std::string path, bool check_owners = true) {
        return remove_file(context_, check_owners, InstallTarget::vst3, path, flushes_);
    }
    Result<void> prune(InstallTarget root, std::string path) {
        return remove_empty_dirs(context_, true, root, path, flushes_);
    }
    FolderFlushes flushes_;
};

TEST_F(RemovalTest, RemovesFilesAndForgivesWhatIsMissing) {
    write_text(vst3() / "Ex/a.so", "x");
    ASSERT_EQ(::chmod((vst3() / "Ex/a.so").c_str(), 0444), 0);  // read-only is no obstacle
    EXPECT_EQ(remove("Ex/a.so")->kind, Removal::Kind::removed);
    EXPECT_FALSE(fs::exists(vst3() / "Ex/a.so"));
    EXPECT_EQ(remove("Ex/a.so")->kind, Removal::Kind::absent);
    EXPECT_EQ(remove("Gone/a.so")->kind, Removal::Kind::absent);
}

TEST_F(RemovalTest, LeavesWhatIsNotSafeToRemoveWithANote) {
    fs::path outside = dir_.path() / "outside";
    write_text(outside / "victim", "keep");
    fs::create_directories(vst3() / "Ex/folder");
    fs::create_symlink(outside / "victim", vst3() / "Ex/link");
    fs::create_directory_symlink(outside, vst3() / "Linked");

    auto folder = remove("Ex/folder");
    EXPECT_EQ(folder->kind, Removal::Kind::left_in_place);
    EXPECT_EQ(folder->note, "Left VST3/Ex/folder in place: it isn't a regular file");
    EXPECT_EQ(remove("Ex/link")->note, "Left VST3/Ex/link in place: it isn't a regular file");
    EXPECT_EQ(remove("Linked/victim")->note,
              "Left VST3/Linked/victim in place: " + (vst3() / "Linked").string() +
                  " is a link or junction; Loomtide never installs through links");
    EXPECT_EQ(read_text(outside / "victim"), "keep");
    EXPECT_TRUE(fs::is_symlink(vst3() / "Ex/link"));

    if (geteuid() == 0) {
        write_text(vst3() / "User/a", "x");
        ASSERT_EQ(::chown((vst3() / "User").c_str(), other_user, other_user), 0);
        EXPECT_EQ(
            remove("User/a")->note,
            "Left VST3/User/a in place: " + (vst3() / "User").string() +
                " was created by another user, not an administrator; remove it and try again");
        EXPECT_EQ(remove("User/a", false)->kind, Removal::Kind::removed);
    }
}

TEST_F(RemovalTest, PrunesEmptyFoldersButNeverTheInstallFolder) {
    fs::create_directories(vst3() / "a/b/c");
    write_text(vst3() / "a/keep", "x");
    ASSERT_TRUE(prune(InstallTarget::vst3, "a/b/c"));
    EXPECT_FALSE(fs::exists(vst3() / "a/b"));
    EXPECT_TRUE(fs::exists(vst3() / "a/keep"));

    // Missing deepest folders don't stop the parents from being tried: a run stopped part way
    // through its pruning leaves the upper ones.
    fs::remove(vst3() / "a/keep");
    for (const char* left : {"a/b", "a"}) {
        SCOPED_TRACE(left);
        fs::create_directories(vst3() / left);
        ASSERT_TRUE(prune(InstallTarget::vst3, "a/b/c"));
        EXPECT_FALSE(fs::exists(vst3() / "a"));
        EXPECT_TRUE(fs::is_directory(vst3()));
    }

    // A file of that name stays; so does a link to a folder.
    write_text(vst3() / "f", "x");
    fs::create_directory_symlink(dir_.path(), vst3() / "l");
    ASSERT_TRUE(prune(InstallTarget::vst3, "f"));
    ASSERT_TRUE(prune(InstallTarget::vst3, "l"));
    EXPECT_TRUE(fs::exists(vst3() / "f"));
    EXPECT_TRUE(fs::is_symlink(vst3() / "l"));

    fs::create_directories(plugins_.obs / "ex");
    ASSERT_TRUE(prune(InstallTarget::obs, "ex"));
    EXPECT_TRUE(fs::is_directory(plugins_.obs));
    EXPECT_FALSE(fs::exists(plugins_.obs / "ex"));
}

// ---- plan execution

// Takes a lock on `path` for writing (a writer at work) or for reading (anyone who can read it)
// through an open file of its own; the lock lasts as long as the returned descriptor.
UniqueFd lock_file(const fs::path& path, short type) {
    UniqueFd fd(::open(path.c_str(), (type == F_WRLCK ? O_RDWR : O_RDONLY) | O_CLOEXEC));
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    EXPECT_EQ(::fcntl(fd.get(), F_OFD_SETLK, &lock), 0) << path;
    return fd;
}

TEST_F(Machine, TemporariesOfADeadRunGoButThoseOfAWriterAtWorkStay) {
    // What a helper killed half way through copies leaves: hidden files of the temporary shape.
    const fs::path stale = vst3() / "Ex/.a.so.loomtide-0123456789ab-7.part";
    const fs::path gone = vst3() / "Gone/.x.so.loomtide-0123456789ab-8.part";
    const fs::path read_locked = vst3() / "Ex/.r.so.loomtide-0123456789ab-6.part";
    const fs::path at_work = vst3() / "Ex/.w.so.loomtide-0123456789ab-5.part";
    for (const fs::path& file : {stale, gone, read_locked, at_work})
        write_text(file, "half of a file");
    write_text(vst3() / "Ex/.a.so.loomtide-notours.part", "not of that shape");
    fs::create_symlink(dir_.path() / "elsewhere", vst3() / "Ex/.b.so.loomtide-0123456789ab-9.part");

    // A writer at work holds its temporary file's lock for writing; a lock for reading (which
    // anyone who can read a finished copy may take) marks no writer and keeps nothing.
    UniqueFd writer = lock_file(at_work, F_WRLCK);
    UniqueFd reader = lock_file(read_locked, F_RDLCK);
    Report report = execute_plan(Plan{1,
                                      {staged(InstallTarget::vst3, "Ex/c.so", "c"),
                                       op::Remove{InstallTarget::vst3, "Gone/x.so"}}},
                                 context_, OwnerCheck::on);
    ASSERT_TRUE(report.ok) << report.error.value_or("");
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_FALSE(fs::exists(read_locked));
    EXPECT_EQ(read_text(at_work), "half of a file");
    EXPECT_TRUE(fs::exists(vst3() / "Ex/.a.so.loomtide-notours.part"));
    EXPECT_TRUE(fs::is_symlink(vst3() / "Ex/.b.so.loomtide-0123456789ab-9.part"));

    // Once that writer has ended, the next run takes its file for a dead run's.
    writer.reset();
    report = execute_plan(Plan{1, {staged(InstallTarget::vst3, "Ex/d.so", "d")}}, context_,
                          OwnerCheck::on);
    ASSERT_TRUE(report.ok) << report.error.value_or("");
    EXPECT_FALSE(fs::exists(at_work));
}

TEST_F(Machine, ExecutionStopsAtTheFirstFailure) {
    write_text(vst3() / "old.so", "x");
    Plan plan{1,
              {staged(InstallTarget::vst3, "Ex/a.so", "a"), op::Migrate{},
               op::Remove{InstallTarget::vst3, "old.so"},
               staged(InstallTarget::components, "Ex.component/x", "c"),
               staged(InstallTarget::vst3, "Ex/b.so", "b")}};
    Report report = execute_plan(plan, context_, OwnerCheck::on);
    EXPECT_FALSE(report.ok);
    EXPECT_EQ(report.error, "Components isn't an allowed install folder here");
    EXPECT_EQ(report.placed, 1u);
    EXPECT_EQ(report.removed, 1u);
    EXPECT_FALSE(fs::exists(vst3() / "Ex/b.so"));
    EXPECT_TRUE(part_files().empty());

    // A plan that fails validation runs nothing.
    Plan invalid{
        1, {staged(InstallTarget::vst3, "Ex/c.so", "c"), op::Remove{InstallTarget::vst3, "a//b"}}};
    report = execute_plan(invalid, context_, OwnerCheck::on);
    EXPECT_EQ(report, (Report{false, "bad path component in a//b", false, 0, 0, {}}));
    EXPECT_FALSE(fs::exists(vst3() / "Ex/c.so"));

    EXPECT_EQ(execute_plan(Plan{}, context_, OwnerCheck::on),
              (Report{true, std::nullopt, false, 0, 0, {}}));
}

// The files of a run of placements are copied several at a time, but they get their names in
// plan order: a failure anywhere in the run leaves every file before it placed and none after
// it, even those already copied, and no temporary file behind.
TEST_F(Machine, ARunOfPlacementsStopsAtItsFirstFailureInPlanOrder) {
    constexpr int files = 24;
    struct Case {
        int failing;
        bool missing;  // the staged file is gone, else its content doesn't match the plan
    };
    for (Case c : {Case{0, false}, Case{7, false}, Case{files - 1, false}, Case{11, true}}) {
        SCOPED_TRACE(c.failing);
        const std::string folder = "Run" + std::to_string(c.failing) + "/";
        Plan plan{1, {}};
        for (int i = 0; i < files; ++i)
            plan.ops.push_back(staged(InstallTarget::vst3, folder + std::to_string(i) + ".so",
                                      std::string(200'000, static_cast<char>('a' + i))));
        auto& bad = std::get<op::Place>(plan.ops[static_cast<std::size_t>(c.failing)]);
        if (c.missing)
            fs::remove(bad.source);
        else
            write_text(bad.source, std::string(bad.size, 'z'));
        Report report = execute_plan(plan, context_, OwnerCheck::on);
        EXPECT_FALSE(report.ok);
        EXPECT_NE(report.error.value_or("").find(c.missing ? "can't open staged file"
                                                           : "didn't match its checksum"),
                  std::string::npos)
            << report.error.value_or("");
        EXPECT_EQ(report.placed, static_cast<std::uint64_t>(c.failing));
        for (int i = 0; i < files; ++i) {
            fs::path target = vst3() / (folder + std::to_string(i) + ".so");
            if (i < c.failing)
                EXPECT_EQ(read_text(target), std::string(200'000, static_cast<char>('a' + i)));
            else
                EXPECT_FALSE(fs::exists(target)) << i;
        }
        EXPECT_TRUE(part_files().empty());
    }
}

// Sets or clears a file's immutable flag, which keeps even root from removing it; false where
// this process or file system can't.
bool set_immutable(const fs::path& path, bool on) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    int flags = 0;
    if (!fd || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0)
        return false;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

// The files of a run of removals go several at a time, but the run tells of them in plan
// order: its notes in plan order, and its first failure in plan order ends it, with every file
// before that gone and counted, and none after it counted.
TEST_F(Machine, ARunOfRemovalsTellsOfItsFilesInPlanOrder) {
    constexpr int files = 60;
    const std::map<int, std::string> left = {{5, "it isn't a regular file"},
                                             {40, "it isn't a regular file"},
                                             {47, "it isn't a regular file"}};
    for (int failing : {-1, 30}) {
        SCOPED_TRACE(failing);
        Plan plan{1, {}};
        auto path = [](int i) {
            return "Many/" + std::to_string(i / 20) + "/" + std::to_string(i);
        };
        for (int i = 0; i < files; ++i) {
            fs::create_directories((vst3() / path(i)).parent_path());
            if (i == 5)
                fs::create_directories(vst3() / path(i));
            else if (left.contains(i))
                fs::create_symlink(dir_.path(), vst3() / path(i));
            else
                write_text(vst3() / path(i), "x");
            plan.ops.push_back(op::Remove{InstallTarget::vst3, path(i)});
        }
        if (failing >= 0 && !set_immutable(vst3() / path(failing), true))
            GTEST_SKIP() << "needs a file system and the rights to make a file immutable";
        std::size_t completed = 0;
        Report report = execute_plan(plan, context_, OwnerCheck::on, &completed);
        if (failing >= 0) {
            ASSERT_TRUE(set_immutable(vst3() / path(failing), false));
        }
        const int end = failing >= 0 ? failing : files;
        std::vector<std::string> notes;
        for (const auto& [i, why] : left)
            if (i < end)
                notes.push_back("Left VST3/" + path(i) + " in place: " + why);
        EXPECT_EQ(report.notes, notes);
        EXPECT_EQ(report.removed, static_cast<std::uint64_t>(end) - notes.size());
        EXPECT_EQ(completed, static_cast<std::size_t>(end));
        EXPECT_EQ(report.ok, failing < 0);
        if (failing >= 0) {
            EXPECT_EQ(report.error,
                      "can't remove VST3/" + path(failing) + ": " + system_message(EPERM));
            EXPECT_TRUE(fs::exists(vst3() / path(failing)));
        }
        for (int i = 0; i < end; ++i)
            EXPECT_EQ(fs::exists(fs::symlink_status(vst3() / path(i))), left.contains(i)) << i;
        fs::remove_all(vst3() / "Many");
    }
}

TEST(EmptyContext, EveryOperationFailsWithItsOwnText) {
    ApplyContext empty;  // what the helper has when the system folders can't be found
    TempDir data;
    empty.staging_owner = StagingOwner{::geteuid(), data.path()};
    Report place = execute_plan(
        Plan{1, {staged_place(data.path() / "products/ex/staging", InstallTarget::clap, "a", "x")}},
        empty, OwnerCheck::on);
    EXPECT_EQ(place.error, "CLAP isn't an allowed install folder here");
    Report shortcut = execute_plan(
        Plan{1, {op::RemoveShortcut{InstallScope::machine, LinkLocation::desktop, {}, "Ex"}}},
        empty, OwnerCheck::on);
    EXPECT_EQ(shortcut.error, "shortcuts and Apps & features entries can't be written from here");
}

}  // namespace
}  // namespace lt::helper
