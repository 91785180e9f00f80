/*
 * Exercises the plan checks declared in validate.h case by case, each table pairing an input with
 * the exact error text expected, or an empty string for acceptance. Small builders make a
 * version-1 plan, a VST3 placement with an absolute staged source and a lower-case 64-digit hash,
 * and an uninstall entry whose fields each pass, so that each case changes one field and fails
 * only on it. Path cases go through both the direct parser and the whole-plan check. Load tests
 * write real files into a temporary folder to reach the file-reading refusals, including a link, a
 * folder and a sparse file.
 */
#include "helper/validate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/hash.h"
#include "core/relative_path.h"
#include "helper/executor.h"
#include "helper/safe_fs.h"
#include "helper/test_support.h"
#include "tests/support/path_rules.h"

namespace lt::helper {
namespace {

using namespace testing_support;

// Collapses a result to its message, so an expected acceptance compares as the empty string.
std::string error_of(const Result<void>& r) {
    return r ? "" : r.error().message;
}

// Version 1 is the version these plans carry; the cases below show version 2 refused.
Plan plan_of(std::vector<Op> ops) {
    return Plan{1, std::move(ops)};
}

// The absolute source and the 64 'a' hash pass the source and hash checks, and the size of 3 is
// far below max_placed_size, so a case built on this fails only on what it changes.
op::Place place(std::string path, InstallTarget root = InstallTarget::vst3) {
    return op::Place{
        "/home/u/staging/f", root, std::move(path), std::string(64, 'a'), 3, false, false};
}

// A machine-scope entry that passes as it stands, so each mutated copy below isolates the one
// field it alters.
op::UninstallEntry entry() {
    return op::UninstallEntry{
        InstallScope::machine,       "Loomtide-example", "example", "Example", "Fernhollow", "1.0",
        InstallTarget::applications, "Example",          {},        10};
}

TEST(RelativePath, ComponentsAndRefusals) {
    const std::string c255(255, 'x');
    const std::string c256(256, 'x');
    struct Case {
        std::string text;
        std::string error;  // empty: accepted
    };
    // Length is judged before anything else, so the empty text reports a length error and not a
    // bad component. A leading slash, a backslash or a control character refuses the whole path,
    // while an empty, ".", ".." or 256-byte component is refused as a component; 255 bytes is the
    // longest component accepted.
    const Case cases[] = {
        {"a/b.txt", ""},
        {c255, ""},
        {"", "bad path length: "},
        {std::string(1025, 'a'), "bad path length: " + std::string(1025, 'a')},
        {"/a", "not a plain relative path: /a"},
        {"a\\b", "not a plain relative path: a\\b"},
        {"a\tb", "not a plain relative path: a\tb"},
        {"a\u0085b", "not a plain relative path: a\u0085b"},
        {"a//b", "bad path component in a//b"},
        {"a/", "bad path component in a/"},
        {"a/./b", "bad path component in a/./b"},
        {"../b", "bad path component in ../b"},
        {c256, "bad path component in " + c256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        auto r = parse_relative_path(c.text);
        EXPECT_EQ(r ? "" : r.error().message, c.error);
    }
    // Components come back in order, with the separators dropped.
    EXPECT_EQ(parse_relative_path("x/y/z").value(), (std::vector<std::string>{"x", "y", "z"}));
}

// The helper's side of the one path rule, on a placement's path and a removal's alike.
TEST(RelativePath, KeepsTheOnePathRule) {
    // Each shared rule case is tried both as a CLAP placement and as a CLAP removal. A refusal may
    // come from either the whole-path test or the per-component test, so either message is
    // accepted.
    for (const auto& c : test_support::path_rule_cases()) {
        SCOPED_TRACE(c.why);
        for (const Plan& plan : {plan_of({place(c.rest, InstallTarget::clap)}),
                                 plan_of({op::Remove{InstallTarget::clap, c.rest}})}) {
            const std::string error = error_of(validate_plan(plan));
            if (c.ok) {
                EXPECT_EQ(error, "");
            } else {
                EXPECT_TRUE(error == "not a plain relative path: " + c.rest ||
                            error == "bad path component in " + c.rest)
                    << error;
            }
        }
    }
}

// Whatever name a placement's temporary file gets, the sweep knows it and no plan may name it.
TEST(RelativePath, NoPlanNamesTheHelpersTemporaryFiles) {
    // The names include an empty one, one longer than a 255-byte component, and one with non-ASCII
    // bytes in its middle, so recognising a temporary name and refusing it in plans must hold
    // whatever the input's length or encoding.
    for (const std::string& name :
         std::vector<std::string>{"plug.so", "", std::string(300, 'n'),
                                  std::string(150, 'x') + "\xc3\xa9" + std::string(120, 'y')}) {
        const std::string temp = temp_part_name(name);
        SCOPED_TRACE(temp);
        EXPECT_TRUE(is_temp_part_name(temp));
        // Every temporary name fails as a path component, so no plan can place or remove a file
        // under a name that the sweep claims.
        EXPECT_EQ(relative_path_fault("a/" + temp), PathFault::component);
    }
}

TEST(ShortcutNames, WindowsNameRules) {
    struct Case {
        std::optional<std::string> folder;
        std::string name;
        std::string error;
    };
    // Exact device names are refused case-insensitively, also with an extension or with a space
    // before one, while longer names such as CONSOLE and COM10 pass. A trailing dot, a colon or
    // 201 characters refuse the name. The folder is parsed as a relative path first and then
    // checked per component for the same reserved names.
    const Case cases[] = {
        {std::nullopt, "Example", ""},
        {std::nullopt, "CONSOLE", ""},
        {std::nullopt, "COM10", ""},
        {std::string("Fernhollow/Tools"), "Example", ""},
        {std::nullopt, "CON", "bad shortcut name CON"},
        {std::nullopt, "con.txt", "bad shortcut name con.txt"},
        {std::nullopt, "Nul .lnk", "bad shortcut name Nul .lnk"},
        {std::nullopt, "Example.", "bad shortcut name Example."},
        {std::nullopt, "a:b", "bad shortcut name a:b"},
        {std::nullopt, std::string(201, 'n'), "bad shortcut name " + std::string(201, 'n')},
        {std::string("Fernhollow/AUX"), "Example", "Fernhollow/AUX isn't a plain Windows path"},
        {std::string("a//b"), "Example", "bad path component in a//b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(check_shortcut_name(c.folder, c.name)), c.error);
    }
}

TEST(ValidatePlan, RefusesEachBadOperationWithItsText) {
    // Each call copies the passing entry, applies one change and wraps it in a plan of that single
    // operation.
    auto with = [](auto mutate) {
        op::UninstallEntry e = entry();
        mutate(e);
        return plan_of({e});
    };
    // Staged sources must be absolute paths with no ".." component. A "." component is still
    // accepted, as the "source with dot" case shows.
    op::Place relative_source = place("a");
    relative_source.source = "staging/f";
    op::Place drive_source = place("a");
    drive_source.source = "C:/stage/f";
    op::Place unc_source = place("a");
    unc_source.source = "\\\\server\\share/f";
    op::Place parent_source = place("a");
    parent_source.source = "/staging/../f";
    op::Place dotted_source = place("a");
    dotted_source.source = "/staging/./f";
    // The hash has the right length but is upper case, and the check accepts only lower-case hex.
    op::Place upper_hash = place("a");
    upper_hash.hash = std::string(64, 'A');
    const std::string h(64, 'b');
    // A plan placing VST3/A (and `ops`) that installs `product` from `channel`, keeping `kept`.
    auto installing = [](std::vector<KeptFile> kept, std::string product = "undertow",
                         std::optional<std::string> channel = "stable", std::vector<Op> ops = {}) {
        // The placement is inserted first, so every installing plan changes VST3/A, and a kept
        // file named A collides with it.
        ops.insert(ops.begin(), place("A"));
        return Plan{1, std::move(ops),
                    PlanInstall{std::move(product), std::move(channel), std::move(kept)}};
    };
    // This size is one byte over max_placed_size and is refused, while the next one is exactly
    // that bound and passes, so the limit is inclusive.
    op::Place huge = place("a");
    huge.size = 68'719'476'737ULL;
    op::Place largest = place("a");
    largest.size = 68'719'476'736ULL;

    struct Case {
        std::string what;
        Plan plan;
        std::string error;
    };
    // Duplicates are found case-insensitively within one root and reported under the later
    // spelling; the same path under another root counts as a separate path. A removal after a
    // placement of the same path is refused, but one before it is accepted, and so are two
    // identical removals. Product ids accept a hyphen but not a dot or upper case. A channel of
    // beta or stable, or none, is accepted. Kept files collide case-insensitively with placements,
    // with removals and with each other.
    const Case cases[] = {
        {"empty", plan_of({}), ""},
        {"version 2", Plan{2, {}}, "unsupported plan version 2"},
        {"relative source", plan_of({relative_source}), "bad staged source path: staging/f"},
        // Drive and UNC paths would resolve against the helper's working folder here.
        {"drive source", plan_of({drive_source}), "bad staged source path: C:/stage/f"},
        {"UNC source", plan_of({unc_source}), "bad staged source path: \\\\server\\share/f"},
        {"parent in source", plan_of({parent_source}), "bad staged source path: /staging/../f"},
        {"source with dot", plan_of({dotted_source}), ""},
        {"upper-case hash", plan_of({upper_hash}), "bad hash for a"},
        {"too large", plan_of({huge}), "a is too large"},
        {"64 GiB", plan_of({largest}), ""},
        {"placed twice", plan_of({place("Dir/A.txt"), place("dir/a.TXT")}),
         "VST3/dir/a.TXT is placed twice"},
        {"same path, other roots", plan_of({place("a"), place("a", InstallTarget::clap)}), ""},
        {"placed and removed", plan_of({place("Dir/A"), op::Remove{InstallTarget::vst3, "dir/a"}}),
         "VST3/dir/a is both placed and removed"},
        // A removal ahead of the placement makes way for a name whose case changed.
        {"removed, then placed",
         plan_of({op::Remove{InstallTarget::vst3, "dir/a"}, place("Dir/A")}), ""},
        {"removed twice",
         plan_of({op::Remove{InstallTarget::vst3, "a"}, op::Remove{InstallTarget::vst3, "a"}}), ""},
        {"key of 128", with([](auto& e) { e.key = std::string(128, 'k'); }), ""},
        {"key of 129", with([](auto& e) { e.key = std::string(129, 'k'); }),
         "bad uninstall key " + std::string(129, 'k')},
        {"key with slash", with([](auto& e) { e.key = "a/b"; }), "bad uninstall key a/b"},
        {"key ending in dot", with([](auto& e) { e.key = "ab."; }), "bad uninstall key ab."},
        // The launcher's own rule: a product it installs is never refused here.
        {"product with hyphen", with([](auto& e) { e.product = "ex-ample"; }), ""},
        {"product with dot", with([](auto& e) { e.product = "ex.ample"; }),
         "bad product id ex.ample"},
        {"product upper case", with([](auto& e) { e.product = "Example"; }),
         "bad product id Example"},
        {"blank display name", with([](auto& e) { e.display_name = " \u3000 "; }),
         "bad Apps & features text for Loomtide-example"},
        {"empty publisher and version",
         with([](auto& e) { e.publisher = "", e.display_version = ""; }), ""},
        {"long version", with([](auto& e) { e.display_version = std::string(65, '1'); }),
         "bad Apps & features text for Loomtide-example"},
        {"bad icon", with([](auto& e) { e.icon = "/abs"; }), "not a plain relative path: /abs"},
        {"bad shortcut target",
         plan_of({op::Shortcut{InstallScope::machine,
                               LinkLocation::desktop,
                               {},
                               "Ex",
                               InstallTarget::applications,
                               "a/../b"}}),
         "bad path component in a/../b"},
        {"bad removal key", plan_of({op::RemoveUninstallEntry{InstallScope::user, ""}}),
         "bad uninstall key "},
        // The install the plan changes: its product, channel and kept files.
        {"an install", installing({{InstallTarget::vst3, "b", h, 1}}), ""},
        {"no product", installing({}, "", "beta"), "bad product id "},
        {"unknown channel", installing({}, "undertow", "nightly"), "bad channel nightly"},
        {"an uninstall names no channel", installing({}, "undertow", std::nullopt), ""},
        {"kept and placed", installing({{InstallTarget::vst3, "A", h, 1}}),
         "VST3/A is both kept and changed"},
        {"kept and removed",
         installing({{InstallTarget::vst3, "gone", h, 1}}, "undertow", "stable",
                    {op::Remove{InstallTarget::vst3, "Gone"}}),
         "VST3/gone is both kept and changed"},
        {"kept twice",
         installing({{InstallTarget::clap, "c", h, 1}, {InstallTarget::clap, "C", h, 1}}),
         "CLAP/C is kept twice"},
        {"kept with a bad path", installing({{InstallTarget::clap, "../c", h, 1}}),
         "bad path component in ../c"},
        {"kept with a bad hash", installing({{InstallTarget::clap, "c", "x", 1}}),
         "bad hash for c"},
    };
    // Every case is checked through the whole-plan entry point, so the count bound and the
    // per-operation checks both apply.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(error_of(validate_plan(c.plan)), c.error);
    }
}

// A plan file holds a bounded number of operations, counted before they are looked at. A plan
// run in the process that made it has no file to bound: the uninstall of a product that updates
// grew past the bound runs whole.
TEST(ValidatePlan, CountsOperationsOfAPlanFileBeforeLookingAtThem) {
    // Exactly max_plan_ops operations passes the count, so that bound is inclusive too.
    Plan plan = plan_of(std::vector<Op>(max_plan_ops, op::Migrate{}));
    EXPECT_TRUE(validate_plan(plan));
    // One over the bound: validate_operations has no count and accepts the plan, and executing it
    // with owner checks off still succeeds.
    plan.ops.push_back(op::Migrate{});
    EXPECT_TRUE(validate_operations(plan));
    const Report report = execute_plan(plan, ApplyContext{}, OwnerCheck::off);
    EXPECT_TRUE(report.ok) << report.error.value_or("");
    // The invalid removal at the end shows the order of the checks. validate_plan reports the
    // count without reaching it, while validate_operations reaches it and reports its empty path.
    plan.ops.push_back(op::Remove{InstallTarget::vst3, ""});  // invalid, but never looked at
    EXPECT_EQ(error_of(validate_plan(plan)), "too many operations in one plan");
    EXPECT_EQ(error_of(validate_operations(plan)), "bad path length: ");
}

TEST(LoadPlan, RefusesWhatIsNotTheLaunchersPlan) {
    TempDir dir;
    const std::string text = R"({"version":1,"ops":[]})";
    fs::path plan = dir.path() / "plan.json";
    write_text(plan, text);
    // The plan bytes are hashed into lower-case hex. The upper-case copy has the same digits but
    // is refused with the same changed-file message as a hash of other bytes.
    std::string hash = blake3_hex(as_bytes(text));
    std::string upper = hash;
    for (char& c : upper) c = static_cast<char>(toupper(c));
    // The link points at the valid plan yet is still refused, because the file is read without
    // following a link at its place.
    fs::path link = dir.path() / "link.json";
    fs::create_symlink(plan, link);

    struct Case {
        std::string what;
        fs::path path;
        std::string hash;
        std::string error;
    };
    const Case cases[] = {
        {"hash of other bytes", plan, blake3_hex(as_bytes(text + " ")),
         "the plan file changed after Loomtide wrote it"},
        {"upper-case hash", plan, upper, "the plan file changed after Loomtide wrote it"},
        {"missing", dir.path() / "gone.json", hash,
         "can't open " + (dir.path() / "gone.json").string() + ": No such file or directory"},
        {"link to the plan", link, hash, link.string() + " isn't a plain file of a sensible size"},
        {"folder", dir.path(), hash,
         dir.path().string() + " isn't a plain file of a sensible size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto loaded = load_plan(c.path, c.hash);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().message, c.error);
    }
}

// The limit is inclusive: 5 bytes under a limit of 5 are read whole, while a limit of 4 refuses
// with the same size message as a link or a folder.
TEST(ReadSmallFile, LimitIsInclusiveAndLargerFilesAreNotRead) {
    TempDir dir;
    fs::path file = dir.path() / "f";
    write_text(file, "12345");
    EXPECT_EQ(read_small_file(file, 5).value(), "12345");
    auto over = read_small_file(file, 4);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, file.string() + " isn't a plain file of a sensible size");

    // A sparse plan one byte over the real limit fails without being read.
    fs::path big = dir.path() / "big.json";
    // ftruncate makes a file that reports one byte over max_plan_file_size while storing no data,
    // so the size refusal comes before any reading or hashing, and the hash argument never
    // matters.
    int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(max_plan_file_size + 1)), 0);
    ::close(fd);
    auto loaded = load_plan(big, std::string(64, '0'));
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message, big.string() + " isn't a plain file of a sensible size");
}

}  // namespace
}  // namespace lt::helper
