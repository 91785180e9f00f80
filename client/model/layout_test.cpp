/*
 * Checks the JSON reading and writing of the Windows layout records, the channel build and
 * windows.json. As the rows here use it, each check_cases row pairs an input with one of three
 * things: its written form, an empty string where it comes back unchanged, or the error message
 * with its position. The tables cover defaults written back, unknown members dropped, enumeration
 * spellings, duplicates, the array form and its early end, and number ranges. The last test also
 * reads and writes windows.json through parse_applied and serialize_applied.
 */
#include "client/model/layout.h"

#include <gtest/gtest.h>

#include "client/model/test_support.h"

namespace lt::model {
namespace {

using testing::check_cases;

constexpr std::string_view id = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

// Gives an object opening with channel, build_id, version and notes. rest follows notes directly,
// so it starts with the next member and has no leading comma; passing "notes":null makes a second
// notes.
std::string build(std::string_view rest) {
    return R"({"channel":"beta","build_id":")" + std::string(id) +
           R"(","version":"1.2.0","notes":"Fixes.",)" + std::string(rest) + "}";
}

TEST(ModelLayout, ChannelBuild) {
    // A negative total_size is accepted, as it reads as a signed i64.
    const std::string minimal = build(R"("total_size":-1,"published_at":"2025-03-01T12:00:00Z")");
    // The seven-element array form reads, since the last three fields (targets, archs and windows)
    // are defaulted or omitted when absent and may end the array early; "[]" fails, naming all ten
    // fields.
    check_cases<ChannelBuild>({
        // Defaulted keys come back written; no "windows" key without a layout.
        {minimal, build(R"("whats_new":"","total_size":-1,"published_at":"2025-03-01T12:00:00Z",)"
                        R"("targets":[],"archs":[])")},
        {build(R"("whats_new":"New","total_size":9223372036854775807,)"
               R"("published_at":"2025-03-01T12:00:00.5+02:00","targets":["VST3","CLAP"],)"
               R"("archs":["x86_64"],"windows":{"instdir":"VST3/P","shell_context":"current",)"
               R"("shortcuts":[],"preserve":[]})"),
         ""},
        // Any UUID form reads; written back lower-case with hyphens.
        {R"({"channel":"beta","build_id":"{0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B}","version":"1.2.0",)"
         R"("notes":"Fixes.","total_size":-1,"published_at":"2025-03-01T12:00:00Z","windows":null,"x":{}})",
         build(R"("whats_new":"","total_size":-1,"published_at":"2025-03-01T12:00:00Z",)"
               R"("targets":[],"archs":[])")},
        {R"(["stable",")" + std::string(id) + R"(","1","n","",5,"2025-03-01T12:00:00Z"])",
         R"({"channel":"stable","build_id":")" + std::string(id) +
             R"(","version":"1","notes":"n","whats_new":"","total_size":5,)"
             R"("published_at":"2025-03-01T12:00:00Z","targets":[],"archs":[]})"},
        {"[]",
         "invalid length 0, expected struct ChannelBuild with 10 elements at line 1 column 2"},
        {R"({"channel":"beta","build_id":")" + std::string(id) +
             R"(","version":"1","total_size":1,"published_at":"2025-03-01T12:00:00Z"})",
         "missing field `notes` at line 1 column 135"},
        {build(R"("notes":null)"), "duplicate field `notes` at line 1 column 110"},
        {R"({"channel":"beta","build_id":")" + std::string(id) + R"(","version":"1","notes":null})",
         "invalid type: null, expected a string at line 1 column 94"},
        {build(R"("total_size":1,"published_at":"2025-03-01T12:00:00Z","archs":["x86"])"),
         "unknown variant `x86`, expected `arm64` or `x86_64` at line 1 column 170"},
        {build(R"("total_size":1.5,"published_at":"2025-03-01T12:00:00Z")"),
         "invalid type: floating point `1.5`, expected i64 at line 1 column 119"},
    });
}

TEST(ModelLayout, WindowsInstall) {
    const std::string full =
        R"({"app_dir":{"base":"LocalAppDataPrograms","folder":"Fernhollow/Tandrel"},)"
        R"("instdir":"Applications/Fernhollow/Tandrel","launch":"Tandrel.exe","shell_context":"all",)"
        R"("shortcuts":[{"name":"Tandrel","target":"Tandrel.exe","location":"StartMenu",)"
        R"("folder":"Fernhollow","default_on":true},{"name":"Tandrel","target":"Tandrel.exe",)"
        R"("location":"Desktop","default_on":false}],"uninstall_entry":{"hive":"HKCU",)"
        R"("key":"Tandrel","display_name":"Tandrel","publisher":"Fernhollow Sound Guild"},)"
        R"("preserve":["Applications/Fernhollow/Tandrel/user/**"]})";
    // Array elements follow the field order app_dir, instdir, launch, shell_context, shortcuts,
    // uninstall_entry, preserve. So [null,"a",null,"current"] sets instdir and shell_context and
    // ends before shortcuts, which are written back as empty lists.
    check_cases<WindowsInstall>({
        {R"({"instdir":"VST3/P","shell_context":"all"})",
         R"({"instdir":"VST3/P","shell_context":"all","shortcuts":[],"preserve":[]})"},
        {full, ""},
        {R"({"app_dir":null,"launch":null,"uninstall_entry":null,"instdir":"a","shell_context":"all"})",
         R"({"instdir":"a","shell_context":"all","shortcuts":[],"preserve":[]})"},
        {R"({"instdir":"a","shell_context":"all","shortcuts":null})",
         "invalid type: null, expected a sequence at line 1 column 53"},
        {R"({"instdir":"a","shell_context":"everyone"})",
         "unknown variant `everyone`, expected `all` or `current` at line 1 column 41"},
        {R"({"shell_context":"all"})", "missing field `instdir` at line 1 column 23"},
        // The array form: optional fields may end it early; required ones may not.
        {"[]",
         "invalid length 1, expected struct WindowsInstall with 7 elements at line 1 column 2"},
        {"[null]",
         "invalid length 1, expected struct WindowsInstall with 7 elements at line 1 column 6"},
        {R"([null,"a"])",
         "invalid length 3, expected struct WindowsInstall with 7 elements at line 1 column 10"},
        {R"([null,"a",null,"current"])",
         R"({"instdir":"a","shell_context":"current","shortcuts":[],"preserve":[]})"},
    });
    // The unknown member "x" is dropped, and members are written back in field order, base before
    // folder, whatever order they came in.
    check_cases<WindowsAppDir>({
        {R"({"folder":"F/T","base":"ProgramFiles","x":[]})",
         R"({"base":"ProgramFiles","folder":"F/T"})"},
        {R"(["LocalAppDataPrograms"])",
         "invalid length 1, expected struct WindowsAppDir with 2 elements at line 1 column 24"},
        {R"({"base":"programfiles","folder":"F"})",
         "unknown variant `programfiles`, expected `ProgramFiles` or `LocalAppDataPrograms` at "
         "line 1 column 22"},
        {R"({"base":"ProgramFiles"})", "missing field `folder` at line 1 column 23"},
    });
    // In the duplicate row, column 30 is the closing quote of the second "key", so the duplicate
    // is found when its key is read, before the object closes.
    check_cases<WindowsUninstallEntry>({
        {R"(["HKCU","K","D","P"])",
         R"({"hive":"HKCU","key":"K","display_name":"D","publisher":"P"})"},
        {R"(["HKCU","K","D"])",
         "invalid length 3, expected struct WindowsUninstallEntry with 4 elements at line 1 column "
         "16"},
        {R"({"hive":"HKCR","key":"K","display_name":"D","publisher":"P"})",
         "unknown variant `HKCR`, expected `HKLM` or `HKCU` at line 1 column 14"},
        {R"({"hive":"HKLM","key":"K","key":"L"})", "duplicate field `key` at line 1 column 30"},
    });
    // A null folder reads as absent and is left out when written.
    check_cases<WindowsShortcut>({
        {R"({"name":"n","target":"t","location":"Desktop","default_on":false})", ""},
        {R"({"name":"n","target":"t","location":"StartMenu","folder":null,"default_on":true})",
         R"({"name":"n","target":"t","location":"StartMenu","default_on":true})"},
        {R"({"name":"n","target":"t","location":"Desktop"})",
         "missing field `default_on` at line 1 column 46"},
        {R"(["n","t","Desktop"])",
         "invalid length 4, expected struct WindowsShortcut with 5 elements at line 1 column 19"},
    });
}

TEST(ModelLayout, AppliedIsWindowsJson) {
    // size_kb holds 4294967295, the largest u32; the bad rows below show 4294967296 failing.
    const std::string text =
        R"({"layout":{"instdir":"Applications/P","shell_context":"current","shortcuts":[],)"
        R"("preserve":[]},"version":"2.0","desktop":true,"size_kb":4294967295})";
    // parse_applied accepts the trailing CR LF and spaces; the written text has none and no line
    // break at the end, so it must equal text exactly.
    auto a = parse_applied(text + "\r\n  ");
    ASSERT_TRUE(a) << a.error().message;
    std::string out;
    serialize_applied(out, *a);
    EXPECT_EQ(out, text);

    struct Bad {
        std::string text, message;
    };
    const Bad bad[] = {
        {text + "{}", "trailing characters at line 1 column 147"},
        {R"({"layout":{"instdir":"a","shell_context":"all"},"version":"1","desktop":true,)"
         R"("desktop":true,"size_kb":0})",
         "duplicate field `desktop` at line 1 column 86"},
        {R"({"layout":{"instdir":"a","shell_context":"all"},"version":"1","desktop":true,)"
         R"("size_kb":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 97"},
        {R"([{"instdir":"a","shell_context":"all"},"1",true])",
         "invalid length 3, expected struct Applied with 4 elements at line 1 column 48"},
    };
    // ASSERT_FALSE ends the test at the first bad text that reads, before error() is used on a
    // success.
    for (const auto& b : bad) {
        SCOPED_TRACE(b.text);
        auto r = parse_applied(b.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, b.message);
    }
}

}  // namespace
}  // namespace lt::model
