#pragma once

// The development server with the sample accounts and products, for tests that talk to the
// launcher's back end over loopback HTTP. Its users link lt_devserver.

#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <memory>
#include <utility>

#include "tools/devserver/devserver.h"

namespace lt::test_support {

/// Loads the sample data into `server` and serves it on a free port of 127.0.0.1; in a fixture's
/// SetUp, `ASSERT_TRUE(start_sample_server(server_))`. `on_answered`, when given, sees each request
/// just after the server has answered it.
inline ::testing::AssertionResult start_sample_server(
    std::unique_ptr<devserver::DevServer>& server,
    std::function<void(const httplib::Request&)> on_answered = {}) {
    auto data = devserver::load_sample_data(LT_SAMPLE_DATA_DIR);
    if (!data)
        return ::testing::AssertionFailure() << "sample data: " << data.error().message;
    server = std::make_unique<devserver::DevServer>(std::move(*data));
    if (on_answered)
        server->http().set_logger([on_answered = std::move(on_answered)](
                                      const httplib::Request& request, const httplib::Response&) {
            on_answered(request);
        });
    if (auto started = server->start(); !started)
        return ::testing::AssertionFailure() << "dev server: " << started.error().message;
    return ::testing::AssertionSuccess();
}

}  // namespace lt::test_support
