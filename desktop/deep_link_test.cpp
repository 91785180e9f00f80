/*
 * Checks how links are read from the command line and how URL schemes are registered.
 * XDG_DATA_HOME and XDG_CONFIG_HOME are pointed into a temporary folder, so the registration
 * writes its desktop entry and mimeapps.list there and never in the real home. Each registration
 * test unsets both variables at its end, because the process environment is shared by the tests
 * that follow.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "desktop/plugins.h"
#include "tests/support/files.h"
#include "tests/support/sync_journal.h"

namespace lt::desktop {
namespace {

TEST(LinkFromArgs, TakesExactlyOneUrlOfARegisteredScheme) {
    const std::vector<std::string> schemes{"loomtide"};
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> link;
    };
    const Case cases[] = {
        {{"/opt/loomtide", "loomtide://product/tandrel"}, "loomtide://product/tandrel"},
        {{"/opt/loomtide", "LoomTide://Updates/"}, "loomtide://Updates/"},
        {{"/opt/loomtide", "loomtide:library"}, "loomtide:library"},
        {{"/opt/loomtide"}, std::nullopt},
        {{"/opt/loomtide", "loomtide://library", "extra"}, std::nullopt},
        {{"/opt/loomtide", "https://example.test/"}, std::nullopt},
        {{"/opt/loomtide", "loomtides://library"}, std::nullopt},
        {{"/opt/loomtide", "--flag"}, std::nullopt},
        {{"/opt/loomtide", ":loomtide"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Cases with fewer than two arguments have no URL to show, so the trace falls back to
        // "(none)".
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "(none)");
        EXPECT_EQ(link_from_args(c.args, schemes), c.link);
    }
}

// Reads the whole file; a file that can't be opened reads as "".
std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(RegisterUrlSchemes, ADesktopEntryMadeTheSchemesDefault) {
    const test_support::TempDir temp;
    const std::filesystem::path& home = temp.path();
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    std::filesystem::create_directories(home / "config");
    // The user's other choices stay; an older handler of ours is replaced.
    std::ofstream(home / "config/mimeapps.list")
        << "[Added Associations]\ntext/plain=editor.desktop;\n\n[Default Applications]\n"
           "x-scheme-handler/loomtide=old.desktop\ntext/html=browser.desktop\n";

    // Worked quoting: `$` and `"` each get a backslash, `%` is doubled to `%%`, and then every
    // backslash is doubled again for the key's string value. So `run$1"%` ends up as
    // `run\\$1\\"%%` inside the quotes.
    ASSERT_TRUE(
        register_url_schemes("com.example.app", "Example", "/opt/My App/run$1\"%", {"LoomTide"}));
    EXPECT_EQ(slurp(home / "data/applications/com.example.app.url-handler.desktop"),
              "[Desktop Entry]\nType=Application\nName=Example\n"
              "Exec=\"/opt/My App/run\\\\$1\\\\\"%%\" %u\n"
              "MimeType=x-scheme-handler/loomtide;\nNoDisplay=true\nTerminal=false\n");
    // The old handler line is dropped, and ours is written first in the Default Applications
    // section. The text/html line and the Added Associations section are kept as they were.
    EXPECT_EQ(slurp(home / "config/mimeapps.list"),
              "[Added Associations]\ntext/plain=editor.desktop;\n\n[Default Applications]\n"
              "x-scheme-handler/loomtide=com.example.app.url-handler.desktop\n"
              "text/html=browser.desktop\n");

    // Without a list the section is made; a path with a line break can't be an Exec line.
    std::filesystem::remove(home / "config/mimeapps.list");
    // With the list removed, the read reports not_found. That counts as an empty list, so the
    // section is made alone.
    ASSERT_TRUE(register_url_schemes("com.example.app", "Example", "/opt/app", {"loomtide"}));
    EXPECT_EQ(slurp(home / "config/mimeapps.list"),
              "[Default Applications]\n"
              "x-scheme-handler/loomtide=com.example.app.url-handler.desktop\n");
    // A line break is a control character, so exec_argument fails before anything is written.
    EXPECT_FALSE(register_url_schemes("com.example.app", "Example", "/opt/a\nb", {"loomtide"}));
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
    std::filesystem::remove_all(home);
}

// At first start the folders are made: each reaches the disk with the files written in it, so
// a power cut never takes the handler away with its folder.
TEST(RegisterUrlSchemes, TheFoldersMadeForTheHandlerAreFlushedIntoTheirParents) {
    const test_support::TempDir temp;
    const std::filesystem::path& home = temp.path();
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    test_support::start_sync_journal();
    ASSERT_TRUE(register_url_schemes("com.example.app", "Example", "/opt/app", {"loomtide"}));
    const auto journal = test_support::sync_journal();
    // The test makes none of these folders beforehand, so the registration has to create all
    // three.
    for (const auto& folder : {home / "data", home / "data/applications", home / "config"}) {
        SCOPED_TRACE(folder);
        EXPECT_TRUE(test_support::made_durably(journal, folder));
    }
    EXPECT_TRUE(test_support::published_durably(journal, home / "config/mimeapps.list"));
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
}

// A dotfiles setup links mimeapps.list into a folder of its own: the link stays, and the file
// it leads to gets the defaults, with every other line of it kept.
TEST(RegisterUrlSchemes, WritesThroughALinkedListToItsTarget) {
    namespace fs = std::filesystem;
    struct Case {
        const char* what;
        // A relative link is read against the config folder, since through_links joins it to the
        // link's own parent.
        fs::path link_to;  // relative to the config folder, or absolute
        bool second_hop;   // the target is itself a link to dotfiles/real.list
        bool exists;
    };
    const test_support::TempDir temp;
    const fs::path home = temp.path();
    const Case cases[] = {
        {"a relative link", "../dotfiles/mimeapps.list", false, true},
        {"an absolute link", home / "dotfiles/mimeapps.list", false, true},
        {"a link to a link", "../dotfiles/mimeapps.list", true, true},
        {"a link to a file not made yet", "../dotfiles/mimeapps.list", false, false},
    };
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    const std::string others = "[Default Applications]\ntext/html=browser.desktop\n";
    const std::string ours = "x-scheme-handler/loomtide=com.example.app.url-handler.desktop\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from fresh folders, so the links and files of the previous case don't
        // carry over.
        fs::remove_all(home / "config");
        fs::remove_all(home / "dotfiles");
        fs::create_directories(home / "config");
        fs::create_directories(home / "dotfiles");
        const fs::path real = home / "dotfiles" / (c.second_hop ? "real.list" : "mimeapps.list");
        if (c.second_hop)
            fs::create_symlink("real.list", home / "dotfiles/mimeapps.list");
        if (c.exists)
            test_support::write_text(real, others);
        fs::create_symlink(c.link_to, home / "config/mimeapps.list");

        ASSERT_TRUE(register_url_schemes("com.example.app", "Example", "/opt/app", {"loomtide"}));
        // The link itself still points where it did: the write went to its final target and did
        // not replace it.
        EXPECT_TRUE(fs::is_symlink(home / "config/mimeapps.list"));
        EXPECT_EQ(fs::read_symlink(home / "config/mimeapps.list"), c.link_to);
        // When the target does not exist yet, the read through the link reports not_found, so a
        // fresh section is written at the place the link leads to.
        EXPECT_EQ(slurp(real),
                  c.exists ? "[Default Applications]\n" + ours + "text/html=browser.desktop\n"
                           : "[Default Applications]\n" + ours);
        // The atomic write must leave no stray file next to the link.
        EXPECT_FALSE(fs::exists(home / "config/mimeapps.list.tmp"));
    }
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace lt::desktop
