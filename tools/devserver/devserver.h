#pragma once

#include <httplib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "core/result.h"
#include "tools/devserver/routes.h"
#include "tools/devserver/state.h"

namespace lt::devserver {

/// Reads a sample-data folder (README.md gives the format).
[[nodiscard]] Result<SampleData> load_sample_data(const std::filesystem::path& folder);

/// The release server and the account site on 127.0.0.1, serving on a thread of its own.
/// Used by `loomtide-devserver` and in-process by tests.
class DevServer {
public:
    /// `chunk_rate`: bytes a second that chunk downloads share (0: unlimited).
    explicit DevServer(SampleData data, std::uint64_t chunk_rate = 0);
    ~DevServer();
    DevServer(const DevServer&) = delete;
    DevServer& operator=(const DevServer&) = delete;

    /// Binds 127.0.0.1 on `port` (0: any free port) and starts serving.
    [[nodiscard]] Result<void> start(int port = 0);
    /// Stops serving and waits for the serving thread; safe to call twice.
    void stop();

    int port() const { return port_; }
    std::string url() const;
    DevState& state() { return state_; }
    httplib::Server& http() { return server_; }
    /// From now on, while `file` exists, chunk requests wait (a minute at most): a test holds
    /// a job in its download, to pause it there. Call before start.
    void hold_chunks_while(std::filesystem::path file) { hold_file_ = std::move(file); }

private:
    DevState state_;
    httplib::Server server_;
    RouteContext context_;
    std::thread thread_;
    int port_ = 0;
    int listen_socket_ = -1;
    std::filesystem::path hold_file_;
};

}  // namespace lt::devserver
