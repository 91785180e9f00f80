/*
 * Pins the plan text byte for byte and checks the report reader against the helper's own formats.
 * One case per op kind is written alone in a plan and then all together, and the combined text
 * must be read by helper::parse_plan and written again by the helper to the same bytes, which ties
 * the two sides' formats together. Report cases pair an input with the text it writes back or the
 * exact error message it gives, line and column included.
 */
#include "client/model/plan.h"

#include <gtest/gtest.h>

#include "client/model/test_support.h"
#include "helper/plan_format.h"
#include "helper/report_format.h"

namespace lt::model {
namespace {

// Starts from a fresh string each call, since serialize_helper_plan appends rather than replaces.
std::string plan_text(const Plan& plan) {
    std::string out;
    serialize_helper_plan(plan, out);
    return out;
}

TEST(ModelPlan, EmptyPlanGolden) {
    // 22 bytes: no white space anywhere, and version 1 comes from Plan's default.
    EXPECT_EQ(plan_text(Plan{}), R"({"version":1,"ops":[]})");
    EXPECT_EQ(plan_text(Plan{}).size(), 22u);
}

TEST(ModelPlan, EveryKindWithItsKeys) {
    // A 64-character hash shared by both place cases.
    const std::string h(64, 'a');
    struct Case {
        Op op;
        std::string text;
    };
    // Every kind appears, optional keys both absent and present (seed, folder, icon), plus a space
    // in a path, an escaped quote in display_name and the largest 32-bit size.
    const Case cases[] = {
        {op::Place{"/stage/a b.dll", InstallTarget::vst3, "T.vst3/a b.dll", h, 10, true, false},
         R"({"op":"place","source":"/stage/a b.dll","root":"VST3","path":"T.vst3/a b.dll","hash":")" +
             h + R"(","size":10,"executable":true})"},
        {op::Place{"s", InstallTarget::support, "p", h, 0, false, true},
         R"({"op":"place","source":"s","root":"Support","path":"p","hash":")" + h +
             R"(","size":0,"executable":false,"seed":true})"},
        {op::Remove{InstallTarget::clap, "T.clap"},
         R"({"op":"remove","root":"CLAP","path":"T.clap"})"},
        {op::RemoveEmptyDirs{InstallTarget::components, "T.component/Contents"},
         R"({"op":"remove_empty_dirs","root":"Components","path":"T.component/Contents"})"},
        {op::Migrate{}, R"({"op":"migrate","action":"disable_legacy_tandrel_vst3"})"},
        {op::Shortcut{InstallScope::machine, LinkLocation::start_menu, std::nullopt, "T",
                      InstallTarget::applications, "F/T/T.exe"},
         R"({"op":"shortcut","scope":"machine","location":"start_menu","name":"T","root":"Applications","target":"F/T/T.exe"})"},
        {op::Shortcut{InstallScope::user, LinkLocation::desktop, "Fernhollow", "T",
                      InstallTarget::applications, "T.exe"},
         R"({"op":"shortcut","scope":"user","location":"desktop","folder":"Fernhollow","name":"T","root":"Applications","target":"T.exe"})"},
        {op::RemoveShortcut{InstallScope::user, LinkLocation::start_menu, "F", "T"},
         R"({"op":"remove_shortcut","scope":"user","location":"start_menu","folder":"F","name":"T"})"},
        {op::UninstallEntry{InstallScope::machine, "Tandrel", "tandrel", "Tandrel \"2\"",
                            "Fernhollow Sound Guild", "2.0", InstallTarget::applications, "F/T",
                            std::nullopt, 4294967295u},
         R"({"op":"uninstall_entry","scope":"machine","key":"Tandrel","product":"tandrel",)"
         R"("display_name":"Tandrel \"2\"","publisher":"Fernhollow Sound Guild","display_version":"2.0",)"
         R"("root":"Applications","location":"F/T","estimated_size_kb":4294967295})"},
        {op::UninstallEntry{InstallScope::user, "K", "p", "D", "P", "1", InstallTarget::obs, "L",
                            "F/T/T.exe", 1},
         R"({"op":"uninstall_entry","scope":"user","key":"K","product":"p","display_name":"D",)"
         R"("publisher":"P","display_version":"1","root":"OBS","location":"L","icon":"F/T/T.exe",)"
         R"("estimated_size_kb":1})"},
        {op::RemoveUninstallEntry{InstallScope::user, "K"},
         R"({"op":"remove_uninstall_entry","scope":"user","key":"K"})"},
    };
    std::string all;
    Plan plan;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Each op alone in a version-1 plan, so a wrong tag or key order shows in its own case.
        EXPECT_EQ(plan_text(Plan{1, {c.op}}), R"({"version":1,"ops":[)" + c.text + "]}");
        // Joins the cases with commas, none before the first, to build the expected ops array of
        // the combined plan.
        all += (all.empty() ? "" : ",") + c.text;
        plan.ops.push_back(c.op);
    }
    // The ops in list order, and no white space outside the texts.
    EXPECT_EQ(plan_text(plan), R"({"version":1,"ops":[)" + all + "]}");

    // The helper reads the same text, and would write the same bytes for what it read.
    auto read = helper::parse_plan(plan_text(plan));
    // The helper must accept every kind the client writes.
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->ops.size(), plan.ops.size());
    // Equal bytes from the helper's serializer mean both sides agree on tags, key order and the
    // omitted keys.
    EXPECT_EQ(helper::serialize_helper_plan(*read), plan_text(plan));
}

TEST(ModelPlan, Report) {
    // The cases cover a bare {"ok":true} taking every default, the largest u64 for "removed", keys
    // in any order plus an unknown "elevated" that is dropped and everything written back in
    // record order, the array form, and errors for an empty array, a missing or doubled "ok", a
    // negative or fractional count and a string where a boolean is needed.
    testing::check_cases<Report>({
        {R"({"ok":true})",
         R"({"ok":true,"error":null,"caller_rejected":false,"placed":0,"removed":0,"notes":[]})"},
        {R"({"ok":false,"error":"disk full","caller_rejected":true,"placed":3,"removed":18446744073709551615,"notes":["kept a","skipped b"]})",
         ""},
        {R"({"notes":[],"error":null,"ok":true,"elevated":true})",
         R"({"ok":true,"error":null,"caller_rejected":false,"placed":0,"removed":0,"notes":[]})"},
        {R"([false,"e"])",
         R"({"ok":false,"error":"e","caller_rejected":false,"placed":0,"removed":0,"notes":[]})"},
        {"[]", "invalid length 0, expected struct Report with 6 elements at line 1 column 2"},
        {R"({"error":"x"})", "missing field `ok` at line 1 column 13"},
        {R"({"ok":true,"ok":true})", "duplicate field `ok` at line 1 column 15"},
        {R"({"ok":true,"placed":-1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 22"},
        {R"({"ok":true,"removed":1.5})",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 24"},
        {R"({"ok":"true"})",
         "invalid type: string \"true\", expected a boolean at line 1 column 12"},
    });
    // A trailing line feed is accepted as white space, unlike the "." that is refused further down
    // as trailing characters.
    EXPECT_TRUE(deserialize_report("{\"ok\":true}\n"));

    // What the helper writes reads back whole.
    helper::Report sent{false, "can't write \"x\"", false, 2, 1, {"kept a", "skipped b"}};
    // A report written by the helper, escaped quote and notes included, must read back field for
    // field.
    auto got = deserialize_report(helper::serialize_report(sent));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, (Report{false, "can't write \"x\"", false, 2, 1, {"kept a", "skipped b"}}));
    EXPECT_EQ(deserialize_report(R"({"ok":true}.)").error().message,
              "trailing characters at line 1 column 12");
}

}  // namespace
}  // namespace lt::model
