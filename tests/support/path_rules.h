#pragma once

// One table of relative paths for the one path rule, which the launcher's build check, the
// helper's plan validator and the publish tool each run: a path one of them takes and another
// refuses would be downloaded and staged, then refused by the helper.

#include <string>
#include <vector>

namespace lt::test_support {

struct PathRuleCase {
    std::string rest;  // the path below a target folder; the build path is "CLAP/" + rest
    bool ok;
    const char* why;
};

inline std::vector<PathRuleCase> path_rule_cases() {
    return {
        {"Plug.clap/Contents/plug.so", true, "a plain path"},
        {"Pl\xc3\xbcg \xe2\x80\x93 x.clap", true, "spaces and other letters"},
        {"a/.hidden/..dots./x.", true, "dots that are no '.' or '..' component"},
        {std::string(255, 'a'), true, "a component of 255 bytes"},
        {".Foo.loomtide-backup.part", true, "near the helper's temporary shape"},
        {".Foo.loomtide-0123456789ab.part", true, "the shape without its counter"},
        {"a\nb", false, "a line feed"},
        {"a\tb", false, "a tab"},
        {"a\x7f", false, "DEL"},
        {"a\xc2\x85", false, "a C1 control character"},
        {"a\xff", false, "bytes that aren't UTF-8"},
        {"a:b", false, "a colon"},
        {"a\\b", false, "a backslash"},
        {std::string(256, 'a'), false, "a component of 256 bytes"},
        {"x/" + std::string(256, 'b') + "/y", false, "a long folder component"},
        {".Foo.loomtide-0123456789ab-7.part", false, "the helper's temporary shape"},
        {"Foo/.x.loomtide-00000000000f-12.part/y", false, "a folder of that shape"},
        {"a//b", false, "an empty component"},
        {"a/./b", false, "a '.' component"},
        {"a/../b", false, "a '..' component"},
        {"a/", false, "a trailing slash"},
    };
}

}  // namespace lt::test_support
