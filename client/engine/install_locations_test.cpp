/*
 * Tests install_locations against fixed fake system folders and a "/sandbox" override, comparing
 * results as flattened text. The tests cover the root table built each way, a failed folder
 * lookup, product copies per layout, and the folders shown to the front-end. They also cover
 * build-path resolution and refusals, reading the override from the environment, and both helper
 * contexts.
 */
#include "client/engine/install_locations.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "client/engine/targets.h"

namespace lt::engine {
namespace {

namespace fs = std::filesystem;
using T = InstallTarget;

// Folders that only name places; nothing here touches the disk.
platform::SystemFolders folders() {
    // The expectations below tie "/sys-pf" to Program Files, "/sys-data" to program data,
    // "/home/u/local" to local app data and "/home/u/programs" to the user's start-menu programs.
    // The plug-in folders resolve under "/sys-common".
    return {"/sys-pf",       "/sys-common",         "/sys-data",        "/home/u/local",
            "/sys-programs", "/sys-public-desktop", "/home/u/programs", "/home/u/desktop"};
}

InstallLocations ordinary() {
    return make_install_locations(std::nullopt, folders());
}

// The folders are passed but ignored, which is why the test asserts known_folders stays unset
// under the override.
InstallLocations sandbox() {
    return make_install_locations("/sandbox", folders());
}

// With no base the layout has no app_dir, which resolves to Program Files rather than to the
// default.
model::WindowsInstall layout_with(std::optional<model::AppDirBase> base) {
    model::WindowsInstall layout;
    if (base)
        layout.app_dir = model::WindowsAppDir{*base, "Fernhollow/Loomstation"};
    return layout;
}

// Folds a success and a failure into one string, so each case can state its expectation as a
// single text.
std::string describe(const Result<fs::path>& r) {
    return r ? r->string() : r.error().code + ": " + r.error().message;
}

TEST(InstallLocations, RootTableWithAndWithoutOverride) {
    struct Case {
        T target;
        std::string ordinary, sandbox;
    };
    const Case cases[] = {
        {T::applications, "/home/u/local/Programs/Fernhollow Sound Guild", "/sandbox/Applications"},
        {T::vst3, "/sys-common/vst3", "/sandbox/VST3"},
        {T::components, "unsupported_target: Audio Units only exist on macOS",
         "/sandbox/Components"},
        {T::clap, "/sys-common/clap", "/sandbox/CLAP"},
        {T::support, "/sys-data/FernhollowSoundGuild", "/sandbox/Support"},
        {T::obs, "/sys-common/obs-plugins", "/sandbox/OBS"},
    };
    InstallLocations o = ordinary(), s = sandbox();
    // Six targets, with components present as a reason in the ordinary table and as a folder in
    // the sandbox.
    EXPECT_EQ(o.roots.size(), 6u);
    EXPECT_EQ(s.roots.size(), 6u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ordinary);
        EXPECT_EQ(describe(target_root(o, c.target)), c.ordinary);
        EXPECT_EQ(describe(target_root(s, c.target)), c.sandbox);
    }
    EXPECT_EQ(o.known_folders, folders());
    EXPECT_FALSE(s.known_folders);
    EXPECT_EQ(s.install_root, fs::path("/sandbox"));
}

TEST(InstallLocations, FailedLookupBecomesEveryTargetsReason) {
    InstallLocations l = make_install_locations(
        std::nullopt, fail("system_folder", "can't find a system folder: no home"));
    EXPECT_FALSE(l.known_folders);
    for (T t : all_targets)
        EXPECT_EQ(describe(target_root(l, t)),
                  "unsupported_target: can't find a system folder: no home");
    // A failed lookup yields the default context, with no writable scope and an unavailable shell.
    EXPECT_TRUE(user_shell_context(l, fs::path("/bin/loomtide")).writable_scopes.empty());
    EXPECT_EQ(user_shell_context(l, std::nullopt).shell.kind,
              helper::ShellTarget::Kind::unavailable);
}

TEST(InstallLocations, ProductCopyFollowsLayout) {
    using B = model::AppDirBase;
    struct Case {
        std::optional<model::WindowsInstall> layout;
        std::string applications;
        bool per_user;
    };
    const Case cases[] = {
        {std::nullopt, "/home/u/local/Programs/Fernhollow Sound Guild", true},
        {layout_with(B::local_app_data_programs), "/home/u/local/Programs", true},
        {layout_with(B::program_files), "/sys-pf", false},
        {layout_with(std::nullopt), "/sys-pf", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.applications);
        InstallLocations copy = install_locations_for(ordinary(), c.layout, true);
        EXPECT_EQ(describe(target_root(copy, T::applications)), c.applications);
        EXPECT_EQ(applications_per_user(copy), c.per_user);
        EXPECT_EQ(copy.layout, c.layout);
        EXPECT_EQ(copy.desktop_shortcut, true);
        // The override ignores the layout.
        InstallLocations boxed = install_locations_for(sandbox(), c.layout, false);
        EXPECT_EQ(describe(target_root(boxed, T::applications)), "/sandbox/Applications");
    }
    // A copy of a copy is rebuilt, not merged: dropping the layout brings the default back.
    InstallLocations twice = install_locations_for(
        install_locations_for(ordinary(), layout_with(B::program_files), true), std::nullopt,
        std::nullopt);
    // The second copy has no layout and no shortcut choice and rebuilds the default roots, so it
    // equals the start-up record field by field.
    EXPECT_EQ(twice, ordinary());
}

// The folders the product page shows are where the files really go: each shown folder is the
// parent of what a build path of its target installs, with and without the override, for
// every base of an application folder.
TEST(InstallLocations, ShownFoldersAreWhereFilesGo) {
    using B = model::AppDirBase;
    for (const InstallLocations& l : {ordinary(), sandbox()}) {
        SCOPED_TRACE(l.install_root ? "override" : "system folders");
        model::InstallFolders shown = shown_install_folders(l);
        for (T t : all_targets) {
            auto path = install_path(l, std::string(target_name(t)) + "/Item");
            // Components has a reason in the ordinary record, so it is neither shown nor resolved,
            // and the counts agree at 0.
            ASSERT_EQ(shown.targets.count(t), path ? 1u : 0u) << target_name(t);
            if (path) {
                EXPECT_EQ(fs::path(shown.targets.at(t)) / "Item", *path);
            }
        }
        // Both bases are shown under the override too, where each maps to "/sandbox/Applications".
        ASSERT_EQ(shown.app_dir_bases.size(), 2u);
        for (B base : {B::program_files, B::local_app_data_programs}) {
            InstallLocations product = install_locations_for(l, layout_with(base), std::nullopt);
            EXPECT_EQ(fs::path(shown.app_dir_bases.at(base)) / "Fernhollow/Loomstation/a.exe",
                      *install_path(product, "Applications/Fernhollow/Loomstation/a.exe"));
        }
    }
    EXPECT_EQ(shown_install_folders(ordinary()).targets.at(T::vst3), "/sys-common/vst3");
    EXPECT_EQ(shown_install_folders(ordinary()).app_dir_bases.at(B::program_files), "/sys-pf");

    // Nothing to show when the lookup failed; a folder that is not UTF-8 is left out alone.
    EXPECT_EQ(shown_install_folders(make_install_locations(
                  std::nullopt, fail("system_folder", "can't find a system folder: no home"))),
              model::InstallFolders{});
    platform::SystemFolders odd = folders();
    // Only local app data is made non-UTF-8: the Applications root and the user-programs base
    // under it vanish, while Program Files and the plug-in folders stay.
    odd.local_app_data = "/home/\xff";
    model::InstallFolders partly = shown_install_folders(make_install_locations(std::nullopt, odd));
    EXPECT_FALSE(partly.targets.count(T::applications));
    EXPECT_FALSE(partly.app_dir_bases.count(B::local_app_data_programs));
    EXPECT_EQ(partly.app_dir_bases.at(B::program_files), "/sys-pf");
    EXPECT_EQ(partly.targets.at(T::clap), "/sys-common/clap");
}

TEST(InstallLocations, InstallPathAndSplit) {
    struct Case {
        std::string path;
        std::string ordinary, sandbox;
    };
    const std::string not_under =
        " isn't under Applications/, VST3/, Components/, CLAP/ or Support/";
    // The message lists targets after the path as given, so the empty path yields a message
    // beginning with the space.
    const Case cases[] = {
        {"Components/X.component/a", "unsupported_target: Audio Units only exist on macOS",
         "/sandbox/Components/X.component/a"},
        {"OBS/plugin/x.dll", "/sys-common/obs-plugins/plugin/x.dll", "/sandbox/OBS/plugin/x.dll"},
        {"Applications/Foo/Foo.exe", "/home/u/local/Programs/Fernhollow Sound Guild/Foo/Foo.exe",
         "/sandbox/Applications/Foo/Foo.exe"},
        {"VST3", "bad_build: VST3" + not_under, "bad_build: VST3" + not_under},
        {"VST3/", "bad_build: VST3/" + not_under, "bad_build: VST3/" + not_under},
        {"vst3/a", "bad_build: vst3/a" + not_under, "bad_build: vst3/a" + not_under},
        {"", "bad_build: " + not_under, "bad_build: " + not_under},
        // Whatever follows the target stays inside its folder.
        {"VST3//etc/passwd", "bad_build: VST3//etc/passwd" + not_under,
         "bad_build: VST3//etc/passwd" + not_under},
        {"Support/../../etc", "bad_build: Support/../../etc" + not_under,
         "bad_build: Support/../../etc" + not_under},
        {"Support/a/./b", "bad_build: Support/a/./b" + not_under,
         "bad_build: Support/a/./b" + not_under},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(describe(install_path(ordinary(), c.path)), c.ordinary);
        EXPECT_EQ(describe(install_path(sandbox(), c.path)), c.sandbox);
    }

    // split_target_path accepts the empty rest that install_path refuses.
    auto split = split_target_path("VST3/");
    ASSERT_TRUE(split);
    EXPECT_EQ(*split, (std::pair<T, std::string>{T::vst3, ""}));
    EXPECT_EQ(*split_target_path("Support/a/b"), (std::pair<T, std::string>{T::support, "a/b"}));
    for (std::string_view bad : {"vst3/a", "VST3", "/VST3/a"}) {
        auto refused = split_target_path(bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error(),
                  (Error{"bad_build", std::string(bad) + " isn't inside an install target"}));
    }
}

TEST(InstallLocations, ResolveInstallPaths) {
    std::vector<model::FileEntry> files(6);
    const char* paths[] = {"VST3/P.vst3/Contents/x.vst3", "Applications/App/a.exe",
                           "Applications/App/b.dll",      "Components/Q.component/c",
                           "Support/readme.txt",          "nowhere/x"};
    for (std::size_t i = 0; i < files.size(); ++i) files[i].path = paths[i];

    // The two "Applications/App" files collapse into one item, and "nowhere/x" and the Components
    // item are dropped. The order follows the build paths, not the resulting full paths.
    EXPECT_EQ(resolve_install_paths(ordinary(), files),
              (std::vector<fs::path>{"/home/u/local/Programs/Fernhollow Sound Guild/App",
                                     "/sys-data/FernhollowSoundGuild/readme.txt",
                                     "/sys-common/vst3/P.vst3"}));
    // In the sandbox, Components has a folder, so four items resolve.
    EXPECT_EQ(resolve_install_paths(sandbox(), files),
              (std::vector<fs::path>{"/sandbox/Applications/App", "/sandbox/Components/Q.component",
                                     "/sandbox/Support/readme.txt", "/sandbox/VST3/P.vst3"}));
    EXPECT_TRUE(resolve_install_paths(sandbox(), {}).empty());
}

TEST(InstallLocations, OverrideComesFromTheEnvironment) {
    // The caller's value is saved and restored afterwards, so other tests in this process still
    // see it.
    const char* saved = std::getenv(install_root_env);
    std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;

    ::setenv(install_root_env, "/sandbox", 1);
    EXPECT_EQ(init_install_locations(), sandbox());
    ::setenv(install_root_env, "", 1);  // present but empty still counts
    InstallLocations empty = init_install_locations();
    // The empty value is kept as an empty install root, and the system folders are not looked up.
    EXPECT_EQ(empty.install_root, fs::path(""));
    EXPECT_FALSE(empty.known_folders);

    if (restore)
        ::setenv(install_root_env, restore->c_str(), 1);
    else
        ::unsetenv(install_root_env);
}

TEST(InstallLocations, ApplyContexts) {
    using helper::InstallScope;
    using helper::LinkLocation;
    helper::ApplyContext boxed = override_shell_context("/sandbox");
    EXPECT_EQ(boxed.launcher_exe, fs::path("/sandbox/Loomtide.exe"));
    EXPECT_EQ(boxed.shell.kind, helper::ShellTarget::Kind::file_backed);
    EXPECT_EQ(boxed.shell.root, fs::path("/sandbox/Registry"));
    // All six targets are mapped below the sandbox, including components.
    EXPECT_EQ(boxed.install_folders.size(), 6u);
    EXPECT_EQ(boxed.install_folders.at(helper::InstallTarget::components),
              fs::path("/sandbox/Components"));
    EXPECT_EQ(boxed.shortcut_folders.at({InstallScope::user, LinkLocation::desktop}),
              fs::path("/sandbox/Shortcuts/user/Desktop"));
    EXPECT_EQ(boxed.shortcut_folders.at({InstallScope::machine, LinkLocation::start_menu}),
              fs::path("/sandbox/Shortcuts/machine/StartMenu"));
    EXPECT_EQ(boxed.writable_scopes, (std::set{InstallScope::machine, InstallScope::user}));

    helper::ApplyContext user = user_shell_context(ordinary(), fs::path("/bin/loomtide"));
    EXPECT_EQ(user.shell.kind, helper::ShellTarget::Kind::native);
    EXPECT_EQ(user.writable_scopes, std::set{InstallScope::user});
    // Only Applications appears, because the ordinary record has no layout and is therefore
    // per-user.
    EXPECT_EQ(user.install_folders, (std::map<helper::InstallTarget, fs::path>{
                                        {helper::InstallTarget::applications,
                                         "/home/u/local/Programs/Fernhollow Sound Guild"}}));
    EXPECT_EQ(user.shortcut_folders.at({InstallScope::user, LinkLocation::start_menu}),
              fs::path("/home/u/programs"));

    // A machine-wide Applications folder is the helper's to write, not the launcher's.
    auto machine =
        install_locations_for(ordinary(), layout_with(model::AppDirBase::program_files), false);
    EXPECT_TRUE(user_shell_context(machine, std::nullopt).install_folders.empty());
}

}  // namespace
}  // namespace lt::engine
