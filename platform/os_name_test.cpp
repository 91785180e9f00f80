/*
 * Checks pretty_name_of on os-release texts: double, single and no quotes, backslash escapes, an
 * empty value, a missing key, empty input and a repeated key.
 */
#include "platform/os_name.h"

#include <gtest/gtest.h>

namespace lt::platform {
namespace {

TEST(OsName, ReadsPrettyNameLikeAShell) {
    struct Case {
        std::string_view text;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"PRETTY_NAME='Arch Linux'", "Arch Linux"},
        {"PRETTY_NAME=Plain", "Plain"},
        {R"(PRETTY_NAME="Say \"hi\" \\ now")", R"(Say "hi" \ now)"},
        {"PRETTY_NAME=\"\"\n", std::nullopt},
        {"NAME=Debian\n", std::nullopt},
        {"", std::nullopt},
        {"PRETTY_NAME=first\nPRETTY_NAME=second", "second"},
    };
    // The text is streamed into each failure message to show which case failed.
    for (const Case& c : cases) EXPECT_EQ(pretty_name_of(c.text), c.name) << c.text;
}

}  // namespace
}  // namespace lt::platform
