#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "desktop/plugins.h"
#include "tests/support/files.h"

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
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "(none)");
        EXPECT_EQ(link_from_args(c.args, schemes), c.link);
    }
}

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

    ASSERT_TRUE(
        register_url_schemes("com.example.app", "Example", "/opt/My App/run$1\"%", {"LoomTide"}));
    EXPECT_EQ(slurp(home / "data/applications/com.example.app.url-handler.desktop"),
              "[Desktop Entry]\nType=Application\nName=Example\n"
              "Exec=\"/opt/My App/run\\\\$1\\\\\"%%\" %u\n"
              "MimeType=x-scheme-handler/loomtide;\nNoDisplay=true\nTerminal=false\n");
    EXPECT_EQ(slurp(home / "config/mimeapps.list"),
              "[Added Associations]\ntext/plain=editor.desktop;\n\n[Default Applications]\n"
              "x-scheme-handler/loomtide=com.example.app.url-handler.desktop\n"
              "text/html=browser.desktop\n");

    // Without a list the section is made; a path with a line break can't be an Exec line.
    std::filesystem::remove(home / "config/mimeapps.list");
    ASSERT_TRUE(register_url_schemes("com.example.app", "Example", "/opt/app", {"loomtide"}));
    EXPECT_EQ(slurp(home / "config/mimeapps.list"),
              "[Default Applications]\n"
              "x-scheme-handler/loomtide=com.example.app.url-handler.desktop\n");
    EXPECT_FALSE(register_url_schemes("com.example.app", "Example", "/opt/a\nb", {"loomtide"}));
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
    std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace lt::desktop
