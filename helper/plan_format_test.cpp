/*
 * Tests the plan file's JSON writer and reader against whole expected texts: each operation kind's
 * keys and their order, optional keys written only when set, the install section after the ops,
 * and round trips in which parsing the written text gives back an equal plan. Reader tests cover
 * the freedoms it allows (key order, trailing white space, null for an absent option) and each
 * refusal's message and position. Small helpers build a place op's JSON, wrap one op in a
 * version-1 plan and capture the writer's output as a string, so each check compares complete
 * strings.
 */
#include "helper/plan_format.h"

#include <gtest/gtest.h>

namespace lt::helper {
namespace {

// Sixty-four 'a' characters; the tests treat it only as text and never compute a hash.
const std::string hash(64, 'a');

// A place op with every required key in the writer's order and a size of 3; `extra` is spliced in
// before the closing brace, such as `,"seed":null`. The refusal tests find "3," to swap the size
// for other numbers.
std::string place_json(std::string_view extra = "") {
    return R"({"op":"place","source":"/s/f","root":"VST3","path":"a/b","hash":")" + hash +
           R"(","size":3,"executable":false)" + std::string(extra) + "}";
}

// Starts from an empty string, so the result is the plan text and nothing else.
std::string plan_text(const Plan& plan) {
    std::string out;
    serialize_helper_plan(plan, out);
    return out;
}

// Wraps one op's JSON as the only entry of a version-1 plan.
std::string plan_with(std::string_view op) {
    return R"({"version":1,"ops":[)" + std::string(op) + "]}";
}

// One op of each kind, written to exact bytes and read back. The place size 18446744073709551615
// is the largest u64 and estimated_size_kb 4294967295 the largest u32; both must come out as full
// decimals and survive the read.
TEST(PlanFormat, WriterFormAndRoundTrip) {
    // Fields in order: source, root, path, hash, size, executable, seed.
    op::Place seed{"/s/f", InstallTarget::support, "p/x", hash, 18446744073709551615ULL, true,
                   true};
    // The display name's quotes must come out escaped as \".
    Plan plan{1,
              {seed, op::Remove{InstallTarget::obs, "o"},
               op::RemoveEmptyDirs{InstallTarget::clap, "d"}, op::Migrate{},
               op::Shortcut{InstallScope::machine, LinkLocation::desktop, std::nullopt, "Ex",
                            InstallTarget::applications, "Ex/ex"},
               op::RemoveShortcut{InstallScope::user, LinkLocation::start_menu, "F/G", "Ex"},
               op::UninstallEntry{InstallScope::machine, "K", "ex", "Ex \"1\"", "P", "1.0",
                                  InstallTarget::vst3, "Ex.vst3", "Ex/icon.png", 4294967295u},
               op::RemoveUninstallEntry{InstallScope::user, "K"}}};
    std::string text = plan_text(plan);
    EXPECT_EQ(
        text,
        R"({"version":1,"ops":[)"
        R"({"op":"place","source":"/s/f","root":"Support","path":"p/x","hash":")" +
            hash +
            R"(","size":18446744073709551615,"executable":true,"seed":true},)"
            R"({"op":"remove","root":"OBS","path":"o"},)"
            R"({"op":"remove_empty_dirs","root":"CLAP","path":"d"},)"
            R"({"op":"migrate","action":"disable_legacy_tandrel_vst3"},)"
            R"({"op":"shortcut","scope":"machine","location":"desktop","name":"Ex","root":"Applications","target":"Ex/ex"},)"
            R"({"op":"remove_shortcut","scope":"user","location":"start_menu","folder":"F/G","name":"Ex"},)"
            R"({"op":"uninstall_entry","scope":"machine","key":"K","product":"ex","display_name":"Ex \"1\"","publisher":"P","display_version":"1.0","root":"VST3","location":"Ex.vst3","icon":"Ex/icon.png","estimated_size_kb":4294967295},)"
            R"({"op":"remove_uninstall_entry","scope":"user","key":"K"}]})");
    // Reading the written text must give an equal plan, so no field, including the largest
    // numbers, is lost.
    EXPECT_EQ(parse_plan(text).value(), plan);

    // A seed of false is left out.
    seed.seed = false;
    // A false seed writes no "seed" key at all, rather than "seed":false.
    EXPECT_EQ(plan_text(Plan{1, {seed}}).find("seed"), std::string::npos);
}

// The install section follows "ops", and each kept file has only root, path, hash and size, with
// no executable flag.
TEST(PlanFormat, TheInstallAPlanChangesComesAfterItsOperations) {
    Plan plan{1,
              {op::Remove{InstallTarget::obs, "o"}},
              PlanInstall{"undertow",
                          "beta",
                          {KeptFile{InstallTarget::vst3, "U.vst3/a", hash, 7},
                           KeptFile{InstallTarget::clap, "U.clap", hash, 0}}}};
    const std::string text = plan_text(plan);
    EXPECT_EQ(text, R"({"version":1,"ops":[{"op":"remove","root":"OBS","path":"o"}],)"
                    R"("install":{"product":"undertow","channel":"beta","kept":[)"
                    R"({"root":"VST3","path":"U.vst3/a","hash":")" +
                        hash + R"(","size":7},{"root":"CLAP","path":"U.clap","hash":")" + hash +
                        R"(","size":0}]}})");
    EXPECT_EQ(parse_plan(text).value(), plan);

    // An uninstall names no channel; a plan without it names no install at all.
    plan.install = PlanInstall{"undertow", std::nullopt, {}};
    // An install with no channel and no kept files still reads back equal.
    EXPECT_EQ(parse_plan(plan_text(plan)).value(), plan);
    // The reader takes "install" before the other keys, and a missing channel and missing kept
    // list become nullopt and an empty list.
    EXPECT_EQ(parse_plan(R"({"install":{"product":"undertow"},"version":1,"ops":[]})").value(),
              (Plan{1, {}, PlanInstall{"undertow", std::nullopt, {}}}));
    // A plan with no install writes no "install" key.
    EXPECT_EQ(plan_text(Plan{1, plan.ops}).find("install"), std::string::npos);
}

// A default plan is written as version 1 with an empty op list.
TEST(PlanFormat, EmptyPlanGolden) {
    EXPECT_EQ(plan_text(Plan{}), R"({"version":1,"ops":[]})");
    // Appends: a plan written after other text leaves that text alone.
    std::string out = "x";
    // The writer appends, so the "x" already in the string stays in front.
    serialize_helper_plan(Plan{}, out);
    EXPECT_EQ(out, R"(x{"version":1,"ops":[]})");
}

// Each kind alone, then all of them in one plan, checking key order, the "op" key first and
// byte-for-byte round trips.
TEST(PlanFormat, EveryKindWritesItsKeysInOrder) {
    const std::string h(64, 'a');
    struct Case {
        Op op;
        std::string text;
    };
    // The cases include a path with a space, a size of 0, a shortcut with and without a folder and
    // an uninstall entry with and without an icon.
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
        // Each op alone inside a plan must appear exactly as its case text.
        EXPECT_EQ(plan_text(Plan{1, {c.op}}), R"({"version":1,"ops":[)" + c.text + "]}");
        // `{"op":"` is 7 characters and the closing quote 1, so the first 8 + n characters must be
        // the op key with op_kind's name; for "remove" that is the 14 characters `{"op":"remove"`.
        EXPECT_EQ(c.text.substr(0, 8 + op_kind(c.op).size()),
                  R"({"op":")" + std::string(op_kind(c.op)) + "\"");
        // Commas go between texts but not before the first, matching the writer's list form.
        all += (all.empty() ? "" : ",") + c.text;
        plan.ops.push_back(c.op);
    }
    // The ops in list order, and no white space outside the texts.
    EXPECT_EQ(plan_text(plan), R"({"version":1,"ops":[)" + all + "]}");

    // The reader gets back every op, and writing what it read gives the same bytes.
    auto read = parse_plan(plan_text(plan));
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, plan);
    // Writing the plan read back gives the same bytes, so write, read, write is stable.
    EXPECT_EQ(plan_text(*read), plan_text(plan));
}

// The reader is freer than the writer: any key order, white space after the document and versions
// other than 1.
TEST(PlanFormat, ReaderAcceptsOtherOrdersAndNulls) {
    // Ops before version, and trailing \r\n\t and space, still read as the default plan.
    EXPECT_EQ(parse_plan("{\"ops\":[],\"version\":1}\r\n\t ").value(), Plan{});
    // The reader keeps version 2 as it is rather than refusing it.
    EXPECT_EQ(parse_plan(R"({"version":2,"ops":[]})")->version, 2u);

    // "op" may come after an op's fields, and an explicit false seed is accepted.
    auto op_last =
        parse_plan(plan_with(R"({"source":"/s/f","root":"VST3","path":"a/b","hash":")" + hash +
                             R"(","size":3,"executable":false,"seed":false,"op":"place"})"));
    ASSERT_TRUE(op_last) << op_last.error().message;
    EXPECT_FALSE(std::get<op::Place>(op_last->ops[0]).seed);

    const char* null_folder =
        R"({"op":"shortcut","scope":"user","location":"desktop","folder":null,"name":"Ex","root":"CLAP","target":"t"})";
    const char* no_folder =
        R"({"op":"shortcut","scope":"user","location":"desktop","name":"Ex","root":"CLAP","target":"t"})";
    // A null folder reads the same as no folder key.
    EXPECT_EQ(parse_plan(plan_with(null_folder)).value(), parse_plan(plan_with(no_folder)).value());
}

TEST(PlanFormat, ReaderRefusalsNameTheProblem) {
    // Two hundred nested arrays, used below as a path value to pass the reader's depth limit.
    const std::string nested = std::string(200, '[') + std::string(200, ']');
    struct Case {
        std::string text;
        std::string error;  // the message before " at line {} column {}"
    };
    // Each case breaks one rule: missing, unknown or duplicate keys at each level, wrong types,
    // unknown enum spellings, negative or fractional integers, trailing text and too deep nesting.
    const Case cases[] = {
        {R"({"version":1})", "missing field `ops`"},
        {R"({"version":1,"ops":[],"extra":0})",
         "unknown field `extra`, expected one of `version`, `ops`, `install`"},
        {R"({"version":1,"ops":[],"install":{"slug":"x"}})",
         "unknown field `slug`, expected one of `product`, `channel`, `kept`"},
        {R"({"version":1,"ops":[],"install":{"channel":"beta"}})", "missing field `product`"},
        {R"({"version":1,"ops":[],"install":{"product":"x","kept":[{"root":"VST3","path":"a",)"
         R"("hash":"h","size":1,"executable":true}]}})",
         "unknown field `executable`, expected one of `root`, `path`, `hash`, `size`"},
        {R"({"version":1,"ops":[],"install":[]})",
         "invalid type: sequence, expected struct PlanInstall"},
        {R"({"version":1,"version":1,"ops":[]})", "duplicate field `version`"},
        {R"({"version":1,"ops":[]}x)", "trailing characters"},
        {R"({"version":-1,"ops":[]})", "invalid value: integer `-1`, expected u32"},
        {plan_with(place_json(R"(,"seed":null)")), "invalid type: null, expected a boolean"},
        {plan_with(R"({"op":"Place"})"),
         "unknown variant `Place`, expected one of `place`, `remove`, `remove_empty_dirs`, "
         "`migrate`, `shortcut`, `remove_shortcut`, `uninstall_entry`, `remove_uninstall_entry`"},
        {plan_with(R"({"op":"remove","root":"VST3","path":"a","hash":"x"})"),
         "unknown field `hash`, expected `root` or `path`"},
        {plan_with(R"({"op":"remove","root":"vst3","path":"a"})"),
         "unknown variant `vst3`, expected one of `Applications`, `VST3`, `Components`, `CLAP`, "
         "`Support`, `OBS`"},
        {plan_with(R"({"root":"VST3","path":"a"})"), "missing field `op`"},
        {plan_with(R"({"op":"remove","root":"VST3","op":"remove","path":"a"})"),
         "duplicate field `op`"},
        {plan_with(R"({"op":"remove","root":"VST3"})"), "missing field `path`"},
        {plan_with(R"({"op":"remove","root":"VST3","path":"a","path":"b"})"),
         "duplicate field `path`"},
        {plan_with(R"(["remove","VST3","a"])"),
         "invalid type: sequence, expected internally tagged enum Op"},
        {plan_with(R"({"op":"migrate","action":"x"})"),
         "unknown variant `x`, expected `disable_legacy_tandrel_vst3`"},
        {plan_with(R"({"op":"remove_shortcut","scope":"all","location":"desktop","name":"n"})"),
         "unknown variant `all`, expected `machine` or `user`"},
        {plan_with(place_json().replace(place_json().find("3,"), 1, "-1")),
         "invalid value: integer `-1`, expected u64"},
        {plan_with(place_json().replace(place_json().find("3,"), 1, "1.5")),
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"version":1,"ops":[{"op":"remove","root":"VST3","path":)" + nested + "}]}",
         "recursion limit exceeded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        auto plan = parse_plan(c.text);
        ASSERT_FALSE(plan);
        // Only the message's start is compared, since the column after it differs from case to
        // case.
        EXPECT_EQ(plan.error().message.substr(0, c.error.size()), c.error);
        EXPECT_NE(plan.error().message.find(" at line 1 column "), std::string::npos);
    }
    // The largest u64 is accepted as a size, so the -1 refusal above is about the sign and not the
    // range.
    EXPECT_EQ(parse_plan(plan_with(place_json().replace(place_json().find("3,"), 1,
                                                        "18446744073709551615")))
                  .value()
                  .ops.size(),
              1u);
}

TEST(PlanFormat, PositionCountsLines) {
    auto plan = parse_plan("{\n  \"version\": 1,\n  \"ops\": [],\n  \"more\": 1\n}");
    ASSERT_FALSE(plan);
    const std::string expected =
        "unknown field `more`, expected one of `version`, `ops`, `install` at ";
    EXPECT_EQ(plan.error().message.substr(0, expected.size()), expected);
    EXPECT_NE(plan.error().message.find("at line 4 column"), std::string::npos);
}

}  // namespace
}  // namespace lt::helper
