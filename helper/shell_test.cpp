/*
 * Tests the two shell backends: the native one, reached through apply_shell_op, writes .desktop
 * launchers and JSON entry files in the registry folders, and the file-based one, reached through
 * apply_shell_op_to_root, writes JSON records below a root. Each fixture builds an ApplyContext
 * over a temporary folder and collects notes and folder flushes. The tests compare exact file
 * texts and refusal messages. They also check links in the way, folder modes under a tight umask,
 * and temporaries a dead run left. The execute_plan tests check that made and removed folders are
 * flushed.
 */
#include "helper/shell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.h"
#include "helper/test_support.h"
#include "tests/support/sync_journal.h"

namespace lt::helper {
namespace {

using namespace testing_support;

// Fields are positional. The second is the key that names the entry file, the third lands in
// LoomtideProduct and the uninstall link, and the last is EstimatedSize. The icon is left empty,
// so DisplayIcon becomes the launcher's path.
op::UninstallEntry entry_op(InstallScope scope = InstallScope::machine) {
    return op::UninstallEntry{
        scope,   "Loomtide-example",          "example", "Example",    "Fernhollow Sound Guild",
        "1.2.0", InstallTarget::applications, "Example", std::nullopt, 2048};
}

op::Shortcut shortcut_op(std::optional<std::string> folder = std::nullopt,
                         LinkLocation location = LinkLocation::start_menu) {
    // The target is relative to the applications folder, and SetUp writes that file, so by default
    // the shortcut points at an installed program.
    return op::Shortcut{InstallScope::machine,       location,
                        std::move(folder),           "Example",
                        InstallTarget::applications, "Example/bin/example"};
}

// The helper's native context over temporary folders, with an installed application.
class Shell : public testing::Test {
protected:
    void SetUp() override {
        // Native contexts put the applications folder at program_files, so this is the file
        // shortcut_op targets.
        write_text(folders_.program_files / "Example/bin/example", "#!/bin/sh\n");
        fs::create_directories(folders_.common_programs);
        // Entries name this file as the uninstaller; EntriesNeedTheLauncher shows the refusals
        // when it is absent.
        write_text(launcher_, "launcher");
        context_ = allowed_roots(folders_, launcher_);
    }
    Result<void> apply(const Op& op) {
        // The owner check is on, as in a real run.
        return apply_shell_op(op, context_, true, notes_, flushes_);
    }
    static std::string error_of(const Result<void>& r) { return r ? "" : r.error().message; }

    fs::path entry_file() const {
        // Only machine-scope entries are read back here; UserEntriesGoToTheUserHive looks in the
        // user folder.
        return uninstall_entry_file(platform::machine_registry_folder(folders_),
                                    "Loomtide-example");
    }

    TempDir dir_;
    platform::SystemFolders folders_ = folders_below(dir_.path());
    fs::path launcher_ = dir_.path() / "bin/loomtide";
    ApplyContext context_;
    std::vector<std::string> notes_;
    FolderFlushes flushes_;
};

TEST_F(Shell, ShortcutsAreDesktopLaunchersInNestedFolders) {
    ASSERT_TRUE(apply(shortcut_op("Fernhollow/Tools")));
    fs::path link = folders_.common_programs / "Fernhollow/Tools/Example.desktop";
    fs::path target = folders_.program_files / "Example/bin/example";
    // Exec quotes the target, Path is the target's folder and Icon reuses the target itself.
    EXPECT_EQ(read_text(link),
              "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Example\n"
              "Comment=Example\nExec=\"" +
                  target.string() + "\"\nPath=" + target.parent_path().string() +
                  "\nIcon=" + target.string() + "\nTerminal=false\n");
    // An installed target leaves no note.
    EXPECT_TRUE(notes_.empty());

    // Removing deletes the launcher and then both folders, never the menu folder itself.
    ASSERT_TRUE(apply(op::RemoveShortcut{InstallScope::machine, LinkLocation::start_menu,
                                         "Fernhollow/Tools", "Example"}));
    // Removal prunes both levels of the shortcut's folder but stops at the location's own folder.
    EXPECT_FALSE(fs::exists(folders_.common_programs / "Fernhollow"));
    EXPECT_TRUE(fs::is_directory(folders_.common_programs));
    // Removing what is already gone is quiet.
    EXPECT_TRUE(apply(op::RemoveShortcut{InstallScope::machine, LinkLocation::start_menu,
                                         "Fernhollow/Tools", "Example"}));
}

TEST_F(Shell, ExecLineQuotesWhatTheShellWouldExpand) {
    // In Exec, "$" is written as a doubled backslash before it and "%" is doubled, so "/opt/My
    // $App/run%x" becomes "/opt/My \\$App/run%%x". Icon keeps the raw path. An empty working
    // folder gives no Path line.
    EXPECT_EQ(desktop_entry_text("/opt/My $App/run%x", "", "My App"),
              "[Desktop Entry]\nType=Application\nVersion=1.0\nName=My App\nComment=My App\n"
              "Exec=\"/opt/My \\\\$App/run%%x\"\nIcon=/opt/My $App/run%x\nTerminal=false\n");
}

TEST_F(Shell, ShortcutsToMissingTargetsAreSkippedWithANote) {
    auto op = shortcut_op();
    op.target = "Example/missing";
    // A missing target is not an error: the operation succeeds, leaves one note and writes
    // nothing.
    ASSERT_TRUE(apply(op));
    ASSERT_EQ(notes_.size(), 1u);
    EXPECT_EQ(notes_[0], "Skipped the shortcut Example: " +
                             (folders_.program_files / "Example/missing").string() +
                             " isn't installed.");
    EXPECT_FALSE(fs::exists(folders_.common_programs / "Example.desktop"));
}

TEST_F(Shell, RefusesWhatTheHelperMayNotWrite) {
    auto user_shortcut = shortcut_op();
    user_shortcut.scope = InstallScope::user;
    // A folder where the launcher would go makes the write fail instead of replacing it.
    fs::create_directories(folders_.common_programs / "Example.desktop");
    // The native context here can write only machine scope, so user shortcuts and user entries are
    // both refused.
    EXPECT_EQ(error_of(apply(user_shortcut)),
              "user shortcuts (StartMenu) can't be written from here");
    EXPECT_EQ(error_of(apply(shortcut_op())),
              (folders_.common_programs / "Example.desktop").string() + " isn't a plain file");
    EXPECT_EQ(error_of(apply(entry_op(InstallScope::user))),
              "user Apps & features entries can't be written from here");
    EXPECT_EQ(error_of(apply(op::RemoveUninstallEntry{InstallScope::user, "K"})),
              "user Apps & features entries can't be written from here");
    // Operations that aren't shell ones are refused with their own message.
    EXPECT_EQ(error_of(apply(op::Migrate{})), "not a shortcut or Apps & features entry");

    fs::path outside = dir_.path() / "outside";
    fs::create_directories(outside);
    // A directory link inside the menu folder must refuse the shortcut and leave the link's target
    // untouched.
    fs::create_directory_symlink(outside, folders_.common_programs / "Linked");
    EXPECT_EQ(error_of(apply(shortcut_op("Linked"))),
              (folders_.common_programs / "Linked").string() +
                  " is a link or junction; Loomtide never installs through links");
    EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(Shell, EntriesAreRegistryFilesWrittenFromScratch) {
    auto op = entry_op();
    op.icon = "Example/icon.png";
    // A plug-in root moves InstallLocation to the VST3 folder. The icon is resolved against the
    // applications folder, not against the entry's root.
    op.root = InstallTarget::vst3;
    op.location = "Example.vst3";
    ASSERT_TRUE(apply(op));
    std::string vst3 = (plugin_folder(folders_, InstallTarget::vst3) / "Example.vst3").string();
    std::string icon = (folders_.program_files / "Example/icon.png").string();
    // Keys come out sorted, with DWORD values as bare integers. UninstallString is the quoted
    // launcher followed by the product link.
    EXPECT_EQ(
        read_text(entry_file()),
        "{\n  \"DisplayIcon\": \"" + icon +
            "\",\n  \"DisplayName\": \"Example\",\n"
            "  \"DisplayVersion\": \"1.2.0\",\n  \"EstimatedSize\": 2048,\n"
            "  \"InstallLocation\": \"" +
            vst3 +
            "\",\n  \"LoomtideProduct\": \"example\",\n"
            "  \"NoModify\": 1,\n  \"NoRepair\": 1,\n  \"Publisher\": \"Fernhollow Sound Guild\",\n"
            "  \"UninstallString\": \"\\\"" +
            launcher_.string() + "\\\" loomtide://product/example\"\n}");

    // A second write replaces the whole entry; a link put at its place is replaced, not
    // written through.
    fs::path victim = dir_.path() / "victim";
    write_text(victim, "keep");
    fs::remove(entry_file());
    // A link planted at the entry's place must be replaced by a plain file and its target kept
    // intact.
    fs::create_symlink(victim, entry_file());
    ASSERT_TRUE(apply(entry_op()));
    EXPECT_FALSE(fs::is_symlink(entry_file()));
    EXPECT_EQ(read_text(victim), "keep");
    std::string text = read_text(entry_file());
    // With no icon, DisplayIcon is the launcher.
    EXPECT_NE(text.find("\"DisplayIcon\": \"" + launcher_.string() + "\""), std::string::npos);

    ASSERT_TRUE(apply(op::RemoveUninstallEntry{InstallScope::machine, "Loomtide-example"}));
    EXPECT_FALSE(exists_no_follow(entry_file()));
    // A second removal of a missing entry still succeeds.
    EXPECT_TRUE(apply(op::RemoveUninstallEntry{InstallScope::machine, "Loomtide-example"}));
}

TEST_F(Shell, UserEntriesGoToTheUserHive) {
    // Allowing user scope sends the entry to the user registry folder.
    context_.writable_scopes = {InstallScope::user};
    ASSERT_TRUE(apply(entry_op(InstallScope::user)));
    EXPECT_TRUE(fs::exists(
        uninstall_entry_file(platform::user_registry_folder(folders_), "Loomtide-example")));
    // The entry file sits under the Uninstall key path of the hive folder, named after the key
    // plus ".json".
    EXPECT_EQ(uninstall_entry_file("/h", "K"),
              "/h/Software/Microsoft/Windows/CurrentVersion/Uninstall/K.json");
}

TEST_F(Shell, EntriesNeedTheLauncher) {
    context_.launcher_exe.reset();
    // A context with no launcher at all and one whose launcher path doesn't exist fail with
    // different messages. Neither creates the registry folders.
    EXPECT_EQ(error_of(apply(entry_op())), "can't find Loomtide to name as the uninstaller");
    context_.launcher_exe = dir_.path() / "gone";
    EXPECT_EQ(error_of(apply(entry_op())), "can't find Loomtide.exe next to the installer helper");
    EXPECT_FALSE(fs::exists(folders_.program_data / "loomtide"));
}

TEST_F(Shell, RemovingAnEntryWithoutAnyRegistryFolderSucceeds) {
    // Removal doesn't create the registry folders just to find them empty.
    EXPECT_TRUE(apply(op::RemoveUninstallEntry{InstallScope::machine, "Loomtide-example"}));
    EXPECT_FALSE(fs::exists(folders_.program_data / "loomtide"));
}

// Every folder below `base` down to `leaf`, `leaf` included.
std::vector<fs::path> folders_down_to(const fs::path& base, const fs::path& leaf) {
    std::vector<fs::path> out;
    // Walks up from the leaf with parent_path until it reaches base. For base /a and leaf /a/b/c
    // this gives /a/b/c then /a/b. The has_relative_path test stops the loop at the filesystem
    // root when the leaf isn't below base.
    for (fs::path at = leaf; at != base && at.has_relative_path(); at = at.parent_path())
        out.push_back(at);
    return out;
}

TEST_F(Shell, CreatedFoldersAreOpenToEveryoneWhateverTheUmask) {
    // Umask 077 alone would leave new folders at 0700, so a result of 0755 shows the modes are set
    // on purpose. The umask is restored before any assertion can end the test.
    mode_t old = ::umask(077);
    auto entry = apply(entry_op());
    auto link = apply(shortcut_op("Fernhollow/Tools"));
    ::umask(old);
    ASSERT_TRUE(entry) << entry.error().message;
    ASSERT_TRUE(link) << link.error().message;
    auto created = folders_down_to(folders_.program_data, entry_file().parent_path());
    for (const auto& f :
         folders_down_to(folders_.common_programs, folders_.common_programs / "Fernhollow/Tools"))
        created.push_back(f);
    for (const fs::path& folder : created) {
        SCOPED_TRACE(folder.string());
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms(0755));
    }
}

// A helper killed while it wrote a launcher or an entry leaves its temporary file in the menu or
// the registry: the next run that writes or removes there takes it away.
TEST_F(Shell, TemporariesOfADeadRunGoFromTheMenuAndTheRegistry) {
    // Writing once first creates the menu and registry folders, so the planted temporaries have
    // somewhere to sit.
    ASSERT_TRUE(apply(shortcut_op()));
    ASSERT_TRUE(apply(entry_op()));
    // These names follow the shape of the writers' temporary files: a leading dot, the final name,
    // a run tag, a counter and ".part".
    const fs::path in_menu =
        folders_.common_programs / ".Example.desktop.loomtide-0123456789ab-1.part";
    const fs::path in_registry =
        entry_file().parent_path() / ".Loomtide-example.json.loomtide-0123456789ab-2.part";
    // One plan writes and one removes; each must sweep the planted leftovers from both folders.
    const Plan plans[] = {
        {1, {shortcut_op(), entry_op()}},
        {1,
         {op::RemoveShortcut{InstallScope::machine, LinkLocation::start_menu, {}, "Example"},
          op::RemoveUninstallEntry{InstallScope::machine, "Loomtide-example"}}},
    };
    for (const Plan& plan : plans) {
        SCOPED_TRACE(plan.ops.size() == 2 && std::holds_alternative<op::Shortcut>(plan.ops[0])
                         ? "writing"
                         : "removing");
        // The leftovers are planted afresh before each plan, since the previous plan took them
        // away.
        write_text(in_menu, "[Desktop");
        write_text(in_registry, "{");
        Report report = execute_plan(plan, context_, OwnerCheck::on);
        ASSERT_TRUE(report.ok) << report.error.value_or("");
        EXPECT_FALSE(fs::exists(in_menu));
        EXPECT_FALSE(fs::exists(in_registry));
    }
}

// What a run made and removed in the menu and the registry reaches the disk before it reports:
// a new folder is flushed into the one it was made in, a removal into its folder.
TEST_F(Shell, MadeAndRemovedEntriesOutliveAPowerCut) {
    const Plan install{1, {shortcut_op("Fernhollow/Tools"), entry_op()}};
    // The journal records the syncs of one execute_plan run, and it is restarted for the uninstall
    // below.
    test_support::start_sync_journal();
    Report report = execute_plan(install, context_, OwnerCheck::on);
    ASSERT_TRUE(report.ok) << report.error.value_or("");
    auto journal = test_support::sync_journal();
    auto made = folders_down_to(folders_.program_data, entry_file().parent_path());
    // Only the shortcut's own folders are listed; the menu folder existed before the run.
    made.push_back(folders_.common_programs / "Fernhollow");
    made.push_back(folders_.common_programs / "Fernhollow/Tools");
    for (const fs::path& folder : made)
        EXPECT_TRUE(test_support::made_durably(journal, folder)) << folder;

    const Plan uninstall{1,
                         {op::RemoveShortcut{InstallScope::machine, LinkLocation::start_menu,
                                             "Fernhollow/Tools", "Example"},
                          op::RemoveUninstallEntry{InstallScope::machine, "Loomtide-example"}}};
    test_support::start_sync_journal();
    report = execute_plan(uninstall, context_, OwnerCheck::on);
    ASSERT_TRUE(report.ok) << report.error.value_or("");
    journal = test_support::sync_journal();
    // The launcher's folders went with it: the menu folder lost "Fernhollow".
    EXPECT_TRUE(test_support::removals_flushed(journal, folders_.common_programs));
    // The entry's removal must be flushed into the folder that held it.
    EXPECT_TRUE(test_support::removals_flushed(journal, entry_file().parent_path()));
}

TEST(UninstallValues, OrderAndUninstallString) {
    // A bare context with only the launcher path and the applications folder set: uninstall_values
    // only formats, and it succeeds although that launcher file doesn't exist.
    ApplyContext context;
    context.launcher_exe = "/opt/Loomtide/loomtide";
    context.install_folders[InstallTarget::applications] = "/opt";
    auto values = uninstall_values(Op(entry_op()), context);
    ASSERT_TRUE(values);
    std::vector<std::string> names;
    for (const auto& v : *values) names.push_back(v.name);
    EXPECT_EQ(names,
              (std::vector<std::string>{
                  "DisplayName", "DisplayVersion", "Publisher", "InstallLocation", "DisplayIcon",
                  "UninstallString", "EstimatedSize", "NoModify", "NoRepair", "LoomtideProduct"}));
    // Index 5 is UninstallString and index 6 is EstimatedSize, following the fixed order checked
    // just above.
    EXPECT_EQ(std::get<std::string>((*values)[5].data),
              "\"/opt/Loomtide/loomtide\" loomtide://product/example");
    EXPECT_EQ(std::get<std::uint32_t>((*values)[6].data), 2048u);
    // Any other operation kind fails here rather than yielding values.
    EXPECT_EQ(uninstall_values(Op(op::Migrate{}), context).error().message,
              "not an uninstall entry");
}

// ---- file-based backend (the install-root override)

class FileShell : public testing::Test {
protected:
    void SetUp() override {
        for (auto scope : {InstallScope::machine, InstallScope::user}) {
            for (auto location : {LinkLocation::start_menu, LinkLocation::desktop}) {
                // Each scope and location gets its own folder, such as
                // Shortcuts/machine/StartMenu, all below the temporary root.
                context_.shortcut_folders[{scope, location}] =
                    root_ / "Shortcuts" / scope_word(scope) / location_word(location);
            }
        }
        context_.install_folders[InstallTarget::applications] = root_ / "Applications";
        context_.launcher_exe = root_ / "Loomtide.exe";
        // Both scopes start writable; EntryRecordsAndTheirRemoval narrows this later to test the
        // refusal.
        context_.writable_scopes = {InstallScope::machine, InstallScope::user};
        context_.shell = ShellTarget::file_backed(root_ / "Registry");
        write_text(root_ / "Applications/Example/bin/example", "x");
    }
    Result<void> apply(const Op& op) {
        // The records go below the context's own shell root.
        return apply_shell_op_to_root(op, context_, context_.shell.root, notes_, flushes_);
    }
    static std::string error_of(const Result<void>& r) { return r ? "" : r.error().message; }

    TempDir dir_;
    fs::path root_ = dir_.path();
    ApplyContext context_;
    std::vector<std::string> notes_;
    FolderFlushes flushes_;
};

TEST_F(FileShell, EntryRecordsAndTheirRemoval) {
    ASSERT_TRUE(apply(entry_op()));
    // Entry records are named after the hive and the key: HKLM for machine scope, HKCU for user
    // scope.
    fs::path file = root_ / "Registry/HKLM/Loomtide-example.json";
    std::string text = read_text(file);
    // Sorted keys put DisplayIcon first, and with no icon it holds the launcher path.
    EXPECT_TRUE(text.starts_with("{\n  \"DisplayIcon\": \"" + (root_ / "Loomtide.exe").string()));
    EXPECT_TRUE(text.ends_with("\"\n}"));

    // Written through a temporary file and a rename: a link at the place is replaced.
    fs::path victim = root_ / "victim";
    write_text(victim, "keep");
    fs::remove(file);
    fs::create_symlink(victim, file);
    ASSERT_TRUE(apply(entry_op()));
    EXPECT_EQ(read_text(victim), "keep");
    // A rewrite over a planted link gives the same text, and the link's target keeps its contents.
    EXPECT_EQ(read_text(file), text);

    ASSERT_TRUE(apply(entry_op(InstallScope::user)));
    EXPECT_TRUE(fs::exists(root_ / "Registry/HKCU/Loomtide-example.json"));
    ASSERT_TRUE(apply(op::RemoveUninstallEntry{InstallScope::machine, "Loomtide-example"}));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(apply(op::RemoveUninstallEntry{InstallScope::machine, "Loomtide-example"}));

    // With user scope no longer writable, the same user entry that succeeded above is refused.
    context_.writable_scopes = {InstallScope::machine};
    EXPECT_EQ(error_of(apply(entry_op(InstallScope::user))),
              "user Apps & features entries can't be written from here");
}

TEST_F(FileShell, ShortcutRecordsInNestedFolders) {
    ASSERT_TRUE(apply(shortcut_op("Fernhollow/Tools")));
    fs::path folder = root_ / "Shortcuts/machine/StartMenu/Fernhollow/Tools";
    fs::path target = root_ / "Applications/Example/bin/example";
    // Shortcut records are .lnk files holding JSON of the description, the target and its folder
    // as working_dir.
    EXPECT_EQ(read_text(folder / "Example.lnk"),
              "{\n  \"description\": \"Example\",\n  \"target\": \"" + target.string() +
                  "\",\n  \"working_dir\": \"" + target.parent_path().string() + "\"\n}");

    // Removal deletes the record and prunes the folders of `folder`, never the shortcut folder.
    ASSERT_TRUE(apply(op::RemoveShortcut{InstallScope::machine, LinkLocation::start_menu,
                                         "Fernhollow/Tools", "Example"}));
    EXPECT_FALSE(fs::exists(root_ / "Shortcuts/machine/StartMenu/Fernhollow"));
    EXPECT_TRUE(fs::is_directory(root_ / "Shortcuts/machine/StartMenu"));

    // With the record already gone, the empty folders are still pruned.
    fs::create_directories(folder);
    ASSERT_TRUE(apply(op::RemoveShortcut{InstallScope::machine, LinkLocation::start_menu,
                                         "Fernhollow/Tools", "Example"}));
    EXPECT_FALSE(fs::exists(root_ / "Shortcuts/machine/StartMenu/Fernhollow"));
    // And with no folders at all there is nothing to do.
    EXPECT_TRUE(
        apply(op::RemoveShortcut{InstallScope::user, LinkLocation::desktop, "A/B", "Example"}));
}

TEST_F(FileShell, CreatedFoldersAreOpenToEveryoneWhateverTheUmask) {
    mode_t old = ::umask(077);
    auto entry = apply(entry_op());
    auto link = apply(shortcut_op("Fernhollow/Tools"));
    ::umask(old);
    ASSERT_TRUE(entry) << entry.error().message;
    ASSERT_TRUE(link) << link.error().message;
    auto created = folders_down_to(root_, root_ / "Registry/HKLM");
    for (const auto& f :
         folders_down_to(root_, root_ / "Shortcuts/machine/StartMenu/Fernhollow/Tools"))
        created.push_back(f);
    for (const fs::path& folder : created) {
        SCOPED_TRACE(folder.string());
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms(0755));
    }
}

TEST_F(FileShell, LinksInTheChainFailBothWays) {
    fs::path start = root_ / "Shortcuts/machine/StartMenu";
    fs::create_directories(start);
    fs::create_directory_symlink(root_, start / "Linked");
    std::string text =
        (start / "Linked").string() + " is a link; Loomtide never writes through links";
    EXPECT_EQ(error_of(apply(shortcut_op("Linked/Inner"))), text);
    EXPECT_EQ(error_of(apply(op::RemoveShortcut{InstallScope::machine, LinkLocation::start_menu,
                                                "Linked/Inner", "Example"})),
              text);

    auto missing = shortcut_op();
    missing.target = "Example/nothing";
    ASSERT_TRUE(apply(missing));
    // Exactly one note: the refusals above added none, and the missing target is skipped as in the
    // native backend.
    ASSERT_EQ(notes_.size(), 1u);
    EXPECT_FALSE(fs::exists(start / "Example.lnk"));
}

}  // namespace
}  // namespace lt::helper
