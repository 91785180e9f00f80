#pragma once

// The development server with the sample accounts and products, for tests that talk to the
// launcher's back end over loopback HTTP. Its users link lt_devserver.

#include <httplib.h>

#include <functional>
#include <memory>
#include <utility>

#include "core/result.h"
#include "tools/devserver/devserver.h"

namespace lt::test_support {

/// Loads the sample data and serves it on a free port of 127.0.0.1. `on_answered`, when given,
/// sees each request just after the server has answered it.
inline Result<std::unique_ptr<devserver::DevServer>> start_sample_server(
    std::function<void(const httplib::Request&)> on_answered = {}) {
    LT_ASSIGN_OR_RETURN(auto data, devserver::load_sample_data(LT_SAMPLE_DATA_DIR));
    auto server = std::make_unique<devserver::DevServer>(std::move(data));
    if (on_answered)
        server->http().set_logger([on_answered = std::move(on_answered)](
                                      const httplib::Request& request, const httplib::Response&) {
            on_answered(request);
        });
    LT_TRY(server->start());
    return server;
}

}  // namespace lt::test_support
