/*
 * Table-driven checks of the target vocabulary: exact name parsing next to first-component lookup,
 * the fixed order of targets_in_paths and the name joiners, and the glob rules, including
 * byte-wise '?' and ASCII-only folding. Also covered: running time on patterns that would blow up
 * a backtracking matcher, the relative-path safety rule, the processor messages and joining the
 * application folder. Each table loop sets SCOPED_TRACE, so a failing row names its input.
 */
#include "client/engine/targets.h"

#include <gtest/gtest.h>

namespace lt::engine {
namespace {

using T = InstallTarget;

// Each row holds both expectations, so one table shows where the two lookups part: once a '/'
// follows, parse_target fails while target_of_path still finds the first component.
TEST(Targets, ParseTargetAndTargetOfPath) {
    struct Case {
        std::string_view text;
        std::optional<T> parsed, of_path;
    };
    // The "Applicationsx/a" row shows the first component must equal a name wholly, not merely
    // begin with it.
    const Case cases[] = {
        {"Applications", T::applications, T::applications},
        {"VST3", T::vst3, T::vst3},
        {"Components", T::components, T::components},
        {"CLAP", T::clap, T::clap},
        {"Support", T::support, T::support},
        {"OBS", T::obs, T::obs},
        {"vst3", std::nullopt, std::nullopt},   // case counts
        {"VST3 ", std::nullopt, std::nullopt},  // so do trailing blanks
        {"VST3/", std::nullopt, T::vst3},       // a path's first component is the target
        {"VST3/Example.vst3", std::nullopt, T::vst3},
        {"vst3/a", std::nullopt, std::nullopt},
        {"Support/", std::nullopt, T::support},
        {"/VST3/a", std::nullopt, std::nullopt},  // empty first component
        {"", std::nullopt, std::nullopt},
        {"Applicationsx/a", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(parse_target(c.text), c.parsed);
        EXPECT_EQ(target_of_path(c.text), c.of_path);
    }
    // The round trip over every target shows target_name and parse_target agree on all six names.
    for (T t : all_targets) EXPECT_EQ(parse_target(target_name(t)), t);
}

TEST(Targets, TargetsInPathsFollowsFixedOrder) {
    // Only `path` is set on each entry; the other FileEntry fields keep their defaults.
    auto entries = [](std::initializer_list<const char*> paths) {
        std::vector<model::FileEntry> files;
        for (const char* p : paths) {
            files.emplace_back();
            files.back().path = p;
        }
        return files;
    };
    // Support comes first and twice, yet the result puts VST3 first and lists Support once.
    EXPECT_EQ(targets_in_paths(entries({"Support/a", "VST3/b", "Support/c"})),
              (std::vector<T>{T::vst3, T::support}));
    // "nowhere/y" names no target and is skipped.
    EXPECT_EQ(targets_in_paths(entries({"OBS/x", "nowhere/y", "Applications/A/a.exe", "CLAP/c"})),
              (std::vector<T>{T::applications, T::clap, T::obs}));
    EXPECT_TRUE(targets_in_paths(entries({})).empty());
    // A case mismatch, an empty path and a leading slash all give either an unknown name or an
    // empty first component.
    EXPECT_TRUE(targets_in_paths(entries({"vst3/a", "", "/Support/a"})).empty());
    EXPECT_EQ(targets_query(), "Applications,VST3,Components,CLAP,Support,OBS");
}

TEST(Targets, NamesJoinInListOrFixedOrder) {
    // target_names keeps the caller's order: CLAP stays before VST3 although the fixed order puts
    // VST3 first.
    EXPECT_EQ(target_names(std::vector{T::clap, T::vst3}), "CLAP, VST3");
    EXPECT_EQ(target_names({}), "");
    // The set's own order is replaced by the fixed listing order.
    EXPECT_EQ(join_target_names({T::obs, T::applications, T::vst3}), "Applications, VST3, OBS");
}

TEST(GlobMatches, FollowsComponentRules) {
    struct Case {
        std::string_view pattern, path;
        bool matches;
    };
    const Case cases[] = {
        {"support/*.TXT", "Support/readme.txt", true},  // ASCII letters fold both ways
        {"Support/*", "Support/a/b", false},            // '*' stays inside one component
        {"Support/**/*.ini", "Support/x.ini", true},    // '**' may match nothing
        {"Support/**/*.ini", "Support/a/b/x.ini", true},
        {"Support/**/*.ini", "Support/a/b/x.ini/c", false},
        {"**", "", true},
        {"**", "a/b/c", true},
        {"a?c", "abbc", false},
        {"a?c", "abc", true},
        {"a?", "a", false},        // '?' needs one byte
        {"?", "\xC3\xA9", false},  // ... and one byte is not one character
        {"??", "\xC3\xA9", true},
        {"\xC3\x89", "\xC3\xA9", false},  // only ASCII letters fold
        {"Support/**", "Support", true},
        {"Support/**", "Support/a", true},
        {"Support/**", "Support/a/b", true},
        {"Support/*", "Support/", true},  // '*' matches an empty component
        {"a/b", "a//b", false},           // empty components count
        {"a//b", "a//b", true},
        {"a/**/b", "a/b", true},
        {"a/**/b", "a/x/y/b", true},
        {"a/**/b", "a/x/y/c", false},
        {"**/cache/*", "Applications/App/cache/x.bin", true},
        {"*", "", true},
        {"", "", true},
        {"", "a", false},
        {"abc", "ab", false},
        {"*a*b*c", "xaybzc", true},
        {"*a*b*c", "xaybz", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pattern << " vs " << c.path);
        EXPECT_EQ(glob_matches(c.pattern, c.path), c.matches);
    }
}

// Patterns built to make a backtracking matcher try every split: exponential matching would
// never finish (the test times out); these answer at once.
TEST(GlobMatches, HostilePatternsStayPolynomial) {
    // stars is "*a" 200 times and then "*b", and the text holds 4,000 'a's and no 'b'. A naive
    // matcher would try every split; the single backtrack point bounds the work to about 402 ×
    // 4,000 steps.
    std::string stars, text(4000, 'a');
    for (int i = 0; i < 200; ++i) stars += "*a";
    stars += "*b";
    std::string deep, path;
    // deep has 601 components (300 "**" and "a" pairs, then "b"), against a path of 301 "a"
    // components; the final "b" never matches.
    for (int i = 0; i < 300; ++i) {
        deep += "**/a/";
        path += "a/";
    }
    deep += "b";
    path += "a";
    EXPECT_FALSE(glob_matches(stars, text));
    EXPECT_FALSE(glob_matches(deep, path));
    // This call runs the hostile component list and the hostile component pattern together, so
    // both loops are exercised at once.
    EXPECT_FALSE(glob_matches(deep + "/" + stars, path + "/" + text));
}

TEST(IsSafeRelativePath, RefusesEscapesAndWindowsForms) {
    struct Case {
        std::string path;
        bool safe;
    };
    // The rows show the limits: 1,024 bytes in total passes, 1,025 fails, and a 256-byte component
    // fails even within 1,024 bytes. "CON" and a trailing blank pass, because no further
    // normalisation is applied.
    const Case cases[] = {
        {"", false},
        {std::string(1025, 'a'), false},
        {std::string(1024, 'a'), false},  // one component: no file system takes 1,024 bytes
        {std::string(255, 'a') + "/" + std::string(255, 'a') + "/" + std::string(255, 'a') + "/" +
             std::string(256, 'a'),
         false},
        {std::string(204, 'a') + "/" + std::string(204, 'a') + "/" + std::string(204, 'a') + "/" +
             std::string(204, 'a') + "/" + std::string(204, 'a'),
         true},  // 1,024 bytes
        {"/a", false},
        {"a/", false},
        {"a//b", false},
        {"a/./b", false},
        {"./a", false},
        {"a/../b", false},
        {"..", false},
        {".", false},
        {"C:x", false},
        {"a\\b", false},
        {std::string("a\0b", 3), false},
        {"Applications/My App/app.exe", true},
        {"a/.b", true},
        {"..a", true},
        {"a./b", true},
        {"CON", true},  // no further normalisation
        {"VST3/Example.vst3 ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.substr(0, 40));
        EXPECT_EQ(is_safe_relative_path(c.path), c.safe);
    }
}

TEST(Processor, SupportAndReasons) {
    // arm_twice shows that a repeated entry is not taken as a single processor, both for support
    // and for the message.
    const std::vector<Arch> none, x64{Arch::x86_64}, arm{Arch::arm64},
        both{Arch::arm64, Arch::x86_64}, arm_twice{Arch::arm64, Arch::arm64};
    EXPECT_TRUE(arch_supported(Arch::x86_64, none));
    EXPECT_TRUE(arch_supported(Arch::x86_64, x64));
    EXPECT_TRUE(arch_supported(Arch::x86_64, both));
    EXPECT_FALSE(arch_supported(Arch::x86_64, arm));
    EXPECT_FALSE(arch_supported(Arch::x86_64, arm_twice));

    struct Case {
        // Each row holds a reference to a vector declared above, which outlives the table.
        const std::vector<Arch>& archs;
        Platform platform;
        std::string_view reason;
    };
    const Case cases[] = {
        {x64, Platform::macos, "Requires an Intel Mac"},
        {x64, Platform::windows, "Requires an x64 processor"},
        {arm, Platform::macos, "Requires Apple silicon"},
        {arm, Platform::linux, "Requires an ARM64 processor"},
        {arm_twice, Platform::windows, "Not available for this computer's processor"},
        {both, Platform::macos, "Not available for this computer's processor"},
        {none, Platform::windows, "Not available for this computer's processor"},
    };
    for (const auto& c : cases) EXPECT_EQ(incompatible_reason(c.archs, c.platform), c.reason);
}

TEST(AppDirPath, JoinsFolderUnchanged) {
    model::WindowsInstall layout;
    EXPECT_EQ(app_dir_path(layout), std::nullopt);
    layout.app_dir = model::WindowsAppDir{.folder = "Foo"};
    EXPECT_EQ(app_dir_path(layout), "Applications/Foo");
    // A folder name with ".." and a trailing '/' comes back unchanged; app_dir_path does no
    // checking of its own.
    layout.app_dir->folder = "../Odd Name/";
    EXPECT_EQ(app_dir_path(layout), "Applications/../Odd Name/");
}

}  // namespace
}  // namespace lt::engine
