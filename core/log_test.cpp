/*
 * Checks the log filter from the outside. It covers separate levels for own and foreign targets,
 * arguments left unevaluated below the filter, and a capture that sees every level and then gives
 * back the earlier sink and filter. It also checks that nothing passes without a sink.
 */
#include "core/log.h"

#include <gtest/gtest.h>

namespace lt::log {
namespace {

// A sink installed with a filter of the test's choosing.
class FilteredSink final : public Sink {
public:
    // Installs itself with the given filter. The destructor puts the previous sink back with both
    // levels off, so a later test starts with nothing let through.
    explicit FilteredSink(Filter filter) { previous_ = set_sink(this, filter); }
    ~FilteredSink() override { set_sink(previous_, {Level::off, Level::off}); }
    void write(Level level, std::string_view target, std::string_view message) override {
        // seen is not locked, because these tests log from one thread only.
        seen.push_back(fmt::format("{} {} {}", level_name(level), target, message));
    }
    std::vector<std::string> seen;

private:
    Sink* previous_;
};

TEST(Log, OwnAndForeignTargetsHaveTheirOwnFilters) {
    FilteredSink sink({Level::debug, Level::warn});
    // Here own targets pass up to debug and foreign ones up to warn.
    LT_LOG_TRACE("client_lib::links", "dropped");
    LT_LOG_DEBUG("client_lib::links", "own debug");
    LT_LOG_INFO("GLib-GIO", "dropped");
    LT_LOG_WARN("GLib-GIO", "foreign warn");
    LT_LOG_ERROR("client_li", "foreign error");  // only the whole prefix makes a target own
    LT_LOG_INFO("client_li", "dropped");
    // Level off never passes, whatever the filter.
    record(Level::off, "client_lib", "never");
    EXPECT_EQ(sink.seen, (std::vector<std::string>{"DEBUG client_lib::links own debug",
                                                   "WARN GLib-GIO foreign warn",
                                                   "ERROR client_li foreign error"}));
}

TEST(Log, ArgumentsBelowTheFilterAreNeverEvaluated) {
    FilteredSink sink({Level::info, Level::warn});
    int evaluated = 0;
    auto costly = [&] { return ++evaluated; };
    // Debug is below the own filter of info, and info is below the foreign filter of warn, so
    // neither costly() call runs.
    LT_LOG_DEBUG("client_lib", "{}", costly());
    LT_LOG_INFO("WebKit", "{}", costly());
    EXPECT_EQ(evaluated, 0);
    LT_LOG_INFO("client_lib", "{}", costly());
    EXPECT_EQ(evaluated, 1);
    EXPECT_EQ(sink.seen, std::vector<std::string>{"INFO client_lib 1"});
}

TEST(Log, CaptureSeesEverythingAndRestoresTheSinkBefore) {
    FilteredSink outer({Level::info, Level::warn});
    {
        CapturingSink capture;
        // The capture opens every level for both kinds of target, so trace records and foreign
        // debug records arrive.
        LT_LOG_TRACE("client_lib::api", "fine detail {}", 1);
        LT_LOG_DEBUG("desktop", "foreign detail");
        EXPECT_EQ(capture.records(), (std::vector<CapturingSink::Record>{
                                         {Level::trace, "client_lib::api", "fine detail 1"},
                                         {Level::debug, "desktop", "foreign detail"}}));
        EXPECT_EQ(capture.messages("desktop"), std::vector<std::string>{"foreign detail"});
    }
    // The outer filter is back in place: own debug is dropped and own info passes.
    LT_LOG_DEBUG("client_lib", "dropped again");
    LT_LOG_INFO("client_lib", "back");
    EXPECT_EQ(outer.seen, std::vector<std::string>{"INFO client_lib back"});
}

TEST(Log, WithoutASinkNothingPasses) {
    // Levels start off and each FilteredSink leaves them off, so even error is turned away.
    EXPECT_FALSE(enabled(Level::error, "client_lib"));
    record(Level::error, "client_lib", "nowhere to go");
    flush();
}

}  // namespace
}  // namespace lt::log
