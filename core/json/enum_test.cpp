/*
 * Tests the enumeration codecs through the text reader and through held Values in buffered and
 * argument modes. It covers accepted forms, error messages with and without a position, the
 * nesting level the map form adds, fallback values, and spelling round trips. Tree is a recursive
 * list type with a read-only codec, used to build deep nesting.
 */
#include <gtest/gtest.h>

#include "core/json/test_types.h"

namespace lt::json::testing {
namespace {

// Lists of lists ... of one channel, to reach any depth.
struct Tree {
    // Each '[' of the text becomes one more level of kids, so the test controls nesting depth by
    // the number of brackets.
    std::vector<Tree> kids;
    Channel leaf = Channel::stable;
};

}  // namespace
}  // namespace lt::json::testing

// Gives only read, since the tests build Trees only through from_json. A '[' starts a list of
// Trees; anything else is read as a Channel leaf.
template <>
struct lt::json::Codec<lt::json::testing::Tree> {
    static bool read(Reader& r, testing::Tree& t) {
        if (r.skip_ws() == '[')
            return Codec<std::vector<testing::Tree>>::read(r, t.kids);
        return Codec<testing::Channel>::read(r, t.leaf);
    }
};

namespace lt::json::testing {
namespace {

// Folds the result into one string, either the error message or "ok " plus the spelling, so a
// single comparison checks both outcome and message.
template <class T>
std::string text_result(std::string_view text) {
    auto r = from_json<T>(text);
    if (!r)
        return r.error().message;
    return "ok " + std::string(spelling(*r));
}

// A failure of Value::parse gets the "parse: " prefix, which separates rejections by the Value
// parser from rejections by the enumeration conversion.
template <class T>
std::string held_result(std::string_view text, Held::Mode mode) {
    auto v = Value::parse(text);
    if (!v)
        return "parse: " + v.error().message;
    auto r = from_value<T>(*v, mode);
    if (!r)
        return r.error().message;
    return "ok " + std::string(spelling(*r));
}

// Each text goes to three readers: from_json, whose errors carry line and column, and from_value
// in buffered and in argument mode, whose errors carry none.
TEST(JsonEnum, ThreeReadingModes) {
    struct Case {
        std::string_view text;
        std::string_view from_text, buffered, argument;
    };
    const Case channel[] = {
        {R"("beta")", "ok beta", "ok beta", "ok beta"},
        {R"({"beta":null})", "ok beta", "ok beta", "ok beta"},
        {R"({"beta":{}})", "invalid type: map, expected unit at line 1 column 8", "ok beta",
         "invalid type: map, expected unit"},
        {R"("b\u0065ta")", "ok beta", "ok beta", "ok beta"},
        {R"("Beta")",
         "unknown variant `Beta`, expected one of `stable`, `beta`, `internal` at line 1 column 6",
         "unknown variant `Beta`, expected one of `stable`, `beta`, `internal`",
         "unknown variant `Beta`, expected one of `stable`, `beta`, `internal`"},
        {R"(" stable")",
         "unknown variant ` stable`, expected one of `stable`, `beta`, `internal` at line 1 column "
         "9",
         "unknown variant ` stable`, expected one of `stable`, `beta`, `internal`",
         "unknown variant ` stable`, expected one of `stable`, `beta`, `internal`"},
        {"1", "expected value at line 1 column 1",
         "invalid type: integer `1`, expected string or map",
         "invalid type: integer `1`, expected string or map"},
        {"null", "expected value at line 1 column 1", "invalid type: null, expected string or map",
         "invalid type: null, expected string or map"},
        {R"({"beta":1})", "invalid type: integer `1`, expected unit at line 1 column 9",
         "invalid type: integer `1`, expected unit", "invalid type: integer `1`, expected unit"},
        {R"({"beta":nul})", "expected ident at line 1 column 12",
         "parse: expected ident at line 1 column 12", "parse: expected ident at line 1 column 12"},
        {R"({"nightly":null})",
         "unknown variant `nightly`, expected one of `stable`, `beta`, `internal` at line 1 column "
         "10",
         "unknown variant `nightly`, expected one of `stable`, `beta`, `internal`",
         "unknown variant `nightly`, expected one of `stable`, `beta`, `internal`"},
        {R"({"beta":null,"stable":null})", "expected value at line 1 column 12",
         "invalid value: map, expected map with a single key",
         "invalid value: map, expected map with a single key"},
        {R"({1:null})", "key must be a string at line 1 column 2",
         "parse: key must be a string at line 1 column 2",
         "parse: key must be a string at line 1 column 2"},
        {"{", "EOF while parsing an object at line 1 column 1",
         "parse: EOF while parsing an object at line 1 column 1",
         "parse: EOF while parsing an object at line 1 column 1"},
        {"", "EOF while parsing a value at line 1 column 0",
         "parse: EOF while parsing a value at line 1 column 0",
         "parse: EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : channel) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(text_result<Channel>(c.text), c.from_text);
        EXPECT_EQ(held_result<Channel>(c.text, Held::Mode::buffered), c.buffered);
        EXPECT_EQ(held_result<Channel>(c.text, Held::Mode::argument), c.argument);
    }
    // The text reader fails an empty or two-key map at the byte after its first member, where it
    // wants '}'. Held Values fail on the key count alone.
    const Case kind[] = {
        {"{}", "expected value at line 1 column 2",
         "invalid value: map, expected map with a single key",
         "invalid value: map, expected map with a single key"},
        {R"({"app":null,"plugin":null})", "expected value at line 1 column 11",
         "invalid value: map, expected map with a single key",
         "invalid value: map, expected map with a single key"},
        {R"({"app":{}})", "invalid type: map, expected unit at line 1 column 7", "ok app",
         "invalid type: map, expected unit"},
    };
    for (const auto& c : kind) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(text_result<Kind>(c.text), c.from_text);
        EXPECT_EQ(held_result<Kind>(c.text, Held::Mode::buffered), c.buffered);
        EXPECT_EQ(held_result<Kind>(c.text, Held::Mode::argument), c.argument);
    }
    // Two spellings give the "`a` or `b`" form of the list; the six of Target give the "one of"
    // form.
    EXPECT_EQ(text_result<Arch>(R"("x86")"),
              "unknown variant `x86`, expected `arm64` or `x86_64` at line 1 column 5");
    EXPECT_EQ(text_result<Target>(R"("x")"),
              "unknown variant `x`, expected one of `Applications`, `VST3`, `Components`, "
              "`CLAP`, `Support`, `OBS` at line 1 column 3");
}

TEST(JsonEnum, MapFormCountsOneLevel) {
    auto nested = [](int lists, std::string_view inner) {
        return std::string(static_cast<std::size_t>(lists), '[') + std::string(inner) +
               std::string(static_cast<std::size_t>(lists), ']');
    };
    // The map form's object counts as one nesting level. 126 lists plus that object read, and so
    // do 127 lists around a plain string.
    EXPECT_TRUE(from_json<Tree>(nested(126, R"({"beta":null})")));
    EXPECT_TRUE(from_json<Tree>(nested(127, R"("beta")")));
    // 127 lists plus the map form exceed the limit, and the error points at column 128, the
    // opening brace after 127 brackets.
    EXPECT_EQ(from_json<Tree>(nested(127, R"({"beta":null})")).error().message,
              "recursion limit exceeded at line 1 column 128");
}

// PostInstall has a fallback. An unknown string or unknown map key becomes PostInstall::other
// instead of failing, and the {} unit passes in buffered mode.
TEST(JsonEnum, FallbackTakesUnknownTexts) {
    auto v = Value::parse(R"(["disable_legacy_tandrel_vst3","something_new",{"x":{}}])");
    ASSERT_TRUE(v);
    auto list = from_value<std::vector<PostInstall>>(*v, Held::Mode::buffered);
    ASSERT_TRUE(list) << list.error().message;
    EXPECT_EQ(*list, (std::vector<PostInstall>{PostInstall::disable_legacy_vst3, PostInstall::other,
                                               PostInstall::other}));
    // The fallback covers only unknown spellings: an element that is neither string nor map still
    // fails.
    auto bad = from_value<std::vector<PostInstall>>(*Value::parse("[1]"), Held::Mode::buffered);
    EXPECT_EQ(bad.error().message, "invalid type: integer `1`, expected string or map");
}

// "VST3" reads, so the error names "AAX", the first unknown element; invalid_args then wraps the
// position-free message with key and command.
TEST(JsonEnum, CommandArguments) {
    auto args = Value::parse(R"({"targets":["VST3","AAX"],"channel":"nightly"})");
    ASSERT_TRUE(args);
    auto targets = from_argument<std::vector<Target>>(*args->find("targets"));
    ASSERT_FALSE(targets);
    EXPECT_EQ(invalid_args("targets", "set_targets", targets.error().message),
              "invalid args `targets` for command `set_targets`: unknown variant `AAX`, expected "
              "one of `Applications`, `VST3`, `Components`, `CLAP`, `Support`, `OBS`");
    auto channel = from_argument<Channel>(*args->find("channel"));
    ASSERT_FALSE(channel);
    EXPECT_EQ(invalid_args("channel", "set_channel", channel.error().message),
              "invalid args `channel` for command `set_channel`: unknown variant `nightly`, "
              "expected one of `stable`, `beta`, `internal`");
    // The vector codec rejects a lone string before reading any element, and its message quotes
    // the string's text.
    auto not_list = from_argument<std::vector<Target>>(*Value::parse(R"("VST3")"));
    EXPECT_EQ(not_list.error().message, "invalid type: string \"VST3\", expected a sequence");
}

// For every Target, writing gives the quoted spelling, and both from_json and from_spelling map
// that spelling back to the same value.
TEST(JsonEnum, SpellingsRoundTrip) {
    for (const auto& e : Enum<Target>::entries) {
        SCOPED_TRACE(e.spelling);
        auto text = to_json(e.value);
        EXPECT_EQ(*text, "\"" + std::string(e.spelling) + "\"");
        EXPECT_EQ(*from_json<Target>(*text), e.value);
        EXPECT_EQ(from_spelling<Target>(e.spelling), e.value);
    }
}

}  // namespace
}  // namespace lt::json::testing
