/*
 * Runs `copy_diagnostics` against working sources. These are an in-memory credential store, a fake
 * app host that records its calls, an install root in a temporary folder, and a sink that captures
 * log records. One test checks the report's contents, the clipboard call and the log line on
 * success. The other makes both the store and the clipboard fail and checks which error comes
 * back.
 */
#include "client/diagnostics/copy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>

#include "client/api/session.h"
#include "client/diagnostics/library_facts.h"
#include "client/logging/logger.h"
#include "core/log.h"
#include "tests/support/fake_app_host.h"
#include "tests/support/files.h"
#include "tests/support/memory_credentials.h"

namespace lt::diagnostics {
namespace {

// The report built from real sources: a credential store, the update status, a log file on
// disk and the install locations under an override.
class CopyDiagnostics : public testing::Test {
protected:
    // Built afresh for each call. The library callback makes install locations under `dir_/root`,
    // passing a "folders" error as the second argument, and fills the install root and folders
    // through `install_folder_facts`.
    DiagnosticsSources sources() {
        return DiagnosticsSources{
            client_,
            store_,
            [] { return std::string("not checked yet"); },
            {"0.2.6", "release", "Debian", "x86_64, native", client_.api_url, client_.account_url},
            [this](Diagnostics& facts) {
                auto locations = engine::make_install_locations((dir_ / "root").string(),
                                                                fail("folders", "not used"));
                facts.install_root = *locations.install_root;
                facts.install_folders = install_folder_facts(locations);
            }};
    }
    // Keeps only the records of one level, as "target: message", so tests can compare whole log
    // lines.
    std::vector<std::string> lines(log::Level level) const {
        std::vector<std::string> out;
        for (const auto& r : log_.records())
            if (r.level == level)
                out.push_back(std::string(r.target) + ": " + r.message);
        return out;
    }

    test_support::TempDir temp_;
    // A reference to `temp_`'s path. Members are initialised in declaration order, so `temp_` must
    // stay declared above this line.
    const std::filesystem::path& dir_ = temp_.path();
    api::ApiClient client_ = api::build_api_client("http://127.0.0.1:9", "http://127.0.0.1:9");
    test_support::MemoryCredentialStore store_;
    test::FakeAppHost host_;
    log::CapturingSink log_;
};

TEST_F(CopyDiagnostics, PutsTheRedactedReportOnTheClipboardAndCountsItsLines) {
    model::Credentials session;
    session.token = "t";
    session.user.email = "ada@example.com";
    ASSERT_TRUE(api::store_credentials(store_, session).has_value());

    auto report = copy_diagnostics(host_, sources());
    ASSERT_TRUE(report.has_value()) << report.error().message;
    // The host receives exactly one call, to the clipboard, carrying the same text the function
    // returns.
    EXPECT_EQ(host_.take_calls(), std::vector<std::string>{"clipboard " + *report});
    EXPECT_NE(report->find("Signed in:      ada@example.com\n"), std::string::npos);
    EXPECT_NE(report->find("Self-update:    not checked yet\n"), std::string::npos);

    // Pins the exact layout of the install-folders section: the override value in the heading,
    // then each target's folder under the root, padded to one column.
    EXPECT_NE(report->find("Install folders (LOOMTIDE_INSTALL_ROOT=" + (dir_ / "root").string() +
                           "):\n  Applications " + (dir_ / "root" / "Applications").string() +
                           "\n  VST3         " + (dir_ / "root" / "VST3").string() + "\n"),
              std::string::npos);

    EXPECT_NE(report->find("Recent log (last "), std::string::npos);

    const auto count = std::count(report->begin(), report->end(), '\n');
    // The last info record must report the same newline count as the returned text.
    EXPECT_EQ(lines(log::Level::info).back(),
              "client_lib::diagnostics: diagnostics copied to the clipboard (" +
                  std::to_string(count) + " lines)");
}

// The store fails on reads and the clipboard fails too. Only the clipboard error is returned,
// because the store failure just changes the signed-in line, and exactly one warning is logged.
TEST_F(CopyDiagnostics, StoreFailureAndClipboardFailure) {
    store_.fail_with(test_support::MemoryCredentialStore::Op::read, "locked");
    host_.clipboard_error = "no display";
    auto report = copy_diagnostics(host_, sources());
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error().code, "clipboard");
    EXPECT_EQ(report.error().message, "no display");
    EXPECT_EQ(
        lines(log::Level::warn),
        std::vector<std::string>{"client_lib::ui: copy diagnostics failed: clipboard: no display"});

    // Gathering on its own shows the store's error text inside the signed-in line.
    Diagnostics facts = gather_diagnostics(sources());
    EXPECT_EQ(facts.signed_in, "unknown (keychain: secure storage error: locked)");
}

}  // namespace
}  // namespace lt::diagnostics
