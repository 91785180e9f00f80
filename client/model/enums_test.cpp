/*
 * Checks every enumeration's spelling table in both directions, the exact messages for texts that
 * match no entry, and the fallback that lets unknown post-install steps read as other.
 */
#include "client/model/enums.h"

#include <gtest/gtest.h>

#include <vector>

#include "client/model/test_support.h"

namespace lt::model {
namespace {

using testing::read_error;

// For each pair, spelling(), the written JSON (just the spelling in quotes) and the value read
// back from that JSON must all agree.
template <class E>
void expect_round_trip(std::initializer_list<std::pair<E, std::string_view>> table) {
    for (const auto& [value, text] : table) {
        SCOPED_TRACE(std::string(text));
        EXPECT_EQ(json::spelling(value), text);
        auto written = json::to_json(value);
        ASSERT_TRUE(written);
        EXPECT_EQ(*written, "\"" + std::string(text) + "\"");
        auto back = json::from_json<E>(*written);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, value);
    }
}

TEST(ModelEnums, SpellingsRoundTrip) {
    using T = InstallTarget;
    expect_round_trip<T>({{T::applications, "Applications"},
                          {T::vst3, "VST3"},
                          {T::components, "Components"},
                          {T::clap, "CLAP"},
                          {T::support, "Support"},
                          {T::obs, "OBS"}});
    expect_round_trip<Channel>(
        {{Channel::stable, "stable"}, {Channel::beta, "beta"}, {Channel::internal, "internal"}});
    expect_round_trip<Platform>(
        {{Platform::windows, "windows"}, {Platform::macos, "macos"}, {Platform::linux, "linux"}});
    expect_round_trip<Kind>({{Kind::app, "app"}, {Kind::plugin, "plugin"}});
    expect_round_trip<Arch>({{Arch::arm64, "arm64"}, {Arch::x86_64, "x86_64"}});
    expect_round_trip<ShellContext>(
        {{ShellContext::all, "all"}, {ShellContext::current, "current"}});
    expect_round_trip<AppDirBase>({{AppDirBase::program_files, "ProgramFiles"},
                                   {AppDirBase::local_app_data_programs, "LocalAppDataPrograms"}});
    expect_round_trip<ShortcutLocation>(
        {{ShortcutLocation::start_menu, "StartMenu"}, {ShortcutLocation::desktop, "Desktop"}});
    expect_round_trip<RegistryHive>({{RegistryHive::hklm, "HKLM"}, {RegistryHive::hkcu, "HKCU"}});
    expect_round_trip<JobPhase>({{JobPhase::queued, "queued"},
                                 {JobPhase::preparing, "preparing"},
                                 {JobPhase::downloading, "downloading"},
                                 {JobPhase::installing, "installing"},
                                 {JobPhase::verifying, "verifying"},
                                 {JobPhase::waiting, "waiting"}});
}

// Three or more entries are listed as "expected one of", and two as "`a` or `b`". Matching is
// exact and case-sensitive, so "Beta" fails at column 6, its closing quote. A non-string such as 1
// or an empty map fails with "expected value".
TEST(ModelEnums, UnknownTextsListTheSpellingsInOrder) {
    EXPECT_EQ(read_error<InstallTarget>(R"("AAX")"),
              "unknown variant `AAX`, expected one of `Applications`, `VST3`, `Components`, "
              "`CLAP`, `Support`, `OBS` at line 1 column 5");
    EXPECT_EQ(read_error<Channel>(R"("Beta")"),
              "unknown variant `Beta`, expected one of `stable`, `beta`, `internal` at line 1 "
              "column 6");
    EXPECT_EQ(read_error<Arch>(R"("x86")"),
              "unknown variant `x86`, expected `arm64` or `x86_64` at line 1 column 5");
    EXPECT_EQ(read_error<Kind>("{}"), "expected value at line 1 column 2");
    EXPECT_EQ(read_error<Channel>("1"), "expected value at line 1 column 1");
    // Matching runs on the unescaped text, and the one-key map form with a null value also names a
    // variant, so both of these read successfully.
    EXPECT_EQ(read_error<Channel>(R"("b\u0065ta")"), "(read fine)");
    EXPECT_EQ(read_error<Channel>(R"({"beta":null})"), "(read fine)");
}

// Reads through a held Value in buffered mode. An unknown string and even an object become other,
// so the vector still reads.
TEST(ModelEnums, PostInstallTakesUnknownStepsAsOther) {
    auto held = json::Value::parse(R"(["disable_legacy_tandrel_vst3","something_new",{"x":{}}])");
    ASSERT_TRUE(held);
    auto steps = json::from_value<std::vector<PostInstall>>(*held, json::Held::Mode::buffered);
    ASSERT_TRUE(steps) << steps.error().message;
    EXPECT_EQ(*steps, (std::vector<PostInstall>{PostInstall::disable_legacy_tandrel_vst3,
                                                PostInstall::other, PostInstall::other}));
}

}  // namespace
}  // namespace lt::model
