/*
 * Pins the exact compact texts the front-end receives: the library snapshot in empty, single-row
 * and full forms, a failing location, every pending-link kind, both sign-in results, and both
 * launch outcomes.
 */
#include "client/model/payloads.h"

#include <gtest/gtest.h>

namespace lt::model {
namespace {

// Turns a failure into text so one EXPECT_EQ covers both the success and the error case.
std::string snapshot_text(const LibrarySnapshot& s) {
    auto r = serialize_library_state(s);
    return r ? *r : "failed: " + r.error().message;
}

TEST(ModelPayloads, LibrarySnapshot) {
    // Even an empty snapshot writes every section, with auto_update false and the default
    // platform.
    EXPECT_EQ(snapshot_text({}),
              R"({"platform":"windows","installed":[],"downloads":[],"prefs":{},"detected":{},)"
              R"("settings":{"auto_update":false},)"
              R"("install_folders":{"targets":{},"app_dir_bases":{}},"needs_repair":[]})");

    LibrarySnapshot one;
    // An absent error is written as null, not left out.
    one.downloads.push_back(
        {"example", "Example", JobPhase::downloading, 1048576, 5242880, 0, std::nullopt, true});
    // With the third Prefs field unset, no desktop_shortcut key appears, while an unset channel or
    // target list is written as null ("b" below writes channel null).
    one.prefs["example"] = Prefs{Channel::beta, std::nullopt, std::nullopt};
    EXPECT_EQ(
        snapshot_text(one),
        R"({"platform":"windows","installed":[],"downloads":[{"slug":"example",)"
        R"("name":"Example","phase":"downloading","done":1048576,"total":5242880,)"
        R"("bytes_per_sec":0,"error":null,"paused":true}],"prefs":{"example":)"
        R"({"channel":"beta","targets":null}},"detected":{},"settings":{"auto_update":false},)"
        R"("install_folders":{"targets":{},"app_dir_bases":{}},"needs_repair":[]})");

    LibrarySnapshot full;
    // Fields are given by position; the expected text shows which key each one becomes, for
    // instance 9 as size and 1740830400 as installed_at.
    full.installed["tandrel"] =
        InstalledProduct{"tandrel",
                         "Tandrel",
                         Kind::plugin,
                         Channel::stable,
                         *read_uuid_text("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a60"),
                         "1.0.4",
                         9,
                         std::nullopt,
                         {},
                         {"/sandbox/VST3/Tandrel.vst3"},
                         {InstallTarget::vst3},
                         1740830400};
    full.downloads.push_back({"loomstation", "Loomstation", JobPhase::verifying, 1, 2, 3,
                              "Not enough disk space.", false});
    // Inserted "b" before "a", but written in key order: "a" first.
    full.prefs["b"] = Prefs{std::nullopt, std::nullopt, true};
    full.prefs["a"] = Prefs{Channel::internal, std::vector{InstallTarget::clap}, false};
    full.detected["z"] = DetectedProduct{std::nullopt, {InstallTarget::vst3}};
    full.detected["y"] = DetectedProduct{"2.1", {InstallTarget::clap, InstallTarget::vst3}};
    full.auto_update = true;
    full.needs_repair = {"tandrel"};
    // The quotes in the folder are escaped in the text, and the targets are written in enum order,
    // VST3 before Support.
    full.install_folders.targets = {{InstallTarget::support, "/var/lib/Fernhollow \"Guild\""},
                                    {InstallTarget::vst3, "/usr/local/lib/vst3"}};
    full.install_folders.app_dir_bases = {{AppDirBase::local_app_data_programs, "/home/u/Programs"},
                                          {AppDirBase::program_files, "/opt"}};
    EXPECT_EQ(
        snapshot_text(full),
        R"({"platform":"windows","installed":[{"slug":"tandrel","name":"Tandrel",)"
        R"("kind":"plugin","channel":"stable","build_id":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a60",)"
        R"("version":"1.0.4","size":9,"launch_path":null,"launch_args":[],)"
        R"("locations":["/sandbox/VST3/Tandrel.vst3"],"targets":["VST3"],"installed_at":1740830400}],)"
        R"("downloads":[{"slug":"loomstation","name":"Loomstation","phase":"verifying",)"
        R"("done":1,"total":2,"bytes_per_sec":3,"error":"Not enough disk space.","paused":false}],)"
        R"("prefs":{"a":{"channel":"internal","targets":["CLAP"],"desktop_shortcut":false},)"
        R"("b":{"channel":null,"targets":null,"desktop_shortcut":true}},)"
        R"("detected":{"y":{"version":"2.1","formats":["CLAP","VST3"]},)"
        R"("z":{"version":null,"formats":["VST3"]}},"settings":{"auto_update":true},)"
        R"("install_folders":{"targets":{"VST3":"/usr/local/lib/vst3",)"
        R"("Support":"/var/lib/Fernhollow \"Guild\""},)"
        R"("app_dir_bases":{"ProgramFiles":"/opt","LocalAppDataPrograms":"/home/u/Programs"}},)"
        R"("needs_repair":["tandrel"]})");

    // A location whose bytes are not valid UTF-8 fails the whole snapshot with the path's message.
    full.installed["tandrel"].locations.push_back(std::filesystem::path("/sandbox/\xc3"));
    EXPECT_EQ(snapshot_text(full), "failed: path contains invalid UTF-8 characters");
}

TEST(ModelPayloads, LinksSignInAndLaunch) {
    struct Case {
        std::optional<LinkTarget> link;
        std::string_view text;
    };
    // The slug is written only for product: library, updates and unknown_product carry none, even
    // when a slug is set.
    const Case links[] = {
        {std::nullopt, "null"},
        {LinkTarget{LinkTarget::Kind::library, ""}, R"({"kind":"library"})"},
        {LinkTarget{LinkTarget::Kind::updates, ""}, R"({"kind":"updates"})"},
        {LinkTarget{LinkTarget::Kind::product, "tandrel"},
         R"({"kind":"product","slug":"tandrel"})"},
        {LinkTarget{LinkTarget::Kind::unknown_product, "ignored"}, R"({"kind":"unknown_product"})"},
    };
    for (const auto& c : links) {
        std::string out;
        serialize_pending_link(out, c.link);
        EXPECT_EQ(out, c.text);
    }

    std::string out;
    serialize_sign_in_result(out, SignInFailed{"wrong_browser_sign_in",
                                               "That sign-in was started somewhere else. Choose "
                                               "Sign in with your browser again."});
    EXPECT_EQ(out,
              R"({"status":"failed","code":"wrong_browser_sign_in","message":"That sign-in was )"
              R"(started somewhere else. Choose Sign in with your browser again."})");
    out.clear();
    // An absent display_name is written as null.
    serialize_sign_in_result(out, SignedIn{Me{"u1", "a@b.c", std::nullopt, true}});
    EXPECT_EQ(out, R"({"status":"signed_in","user":{"user_id":"u1","email":"a@b.c",)"
                   R"("display_name":null,"staff":true}})");

    out.clear();
    // Both outcomes land in the same string, which shows the writer appends and adds no separator.
    serialize_launch_outcome(out, LaunchOutcome::updating);
    serialize_launch_outcome(out, LaunchOutcome::started);
    EXPECT_EQ(out, R"("updating""started")");
}

}  // namespace
}  // namespace lt::model
