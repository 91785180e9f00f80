// loomtide-devserver: the release server and account site on 127.0.0.1 for tests and the demo.

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/devserver/devserver.h"

namespace {

// Every bad or unknown argument ends here with exit status 2.
int usage() {
    std::fprintf(stderr,
                 "usage: loomtide-devserver --data <folder> [--port <n>] [--chunk-rate <bytes/s>] "
                 "[--log-chunks] [--hold-chunks <file>]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string data;
    int port = 0;
    std::uint64_t chunk_rate = 0;
    bool log_chunks = false;
    std::string hold_chunks;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--data" && i + 1 < argc) {
            data = argv[++i];
        } else if (arg == "--port" && i + 1 < argc) {
            char* end = nullptr;
            long value = std::strtol(argv[++i], &end, 10);
            // The number must fill the whole argument; 0 is allowed and means any free port.
            if (*end != '\0' || value < 0 || value > 65535)
                return usage();
            port = static_cast<int>(value);
        } else if (arg == "--chunk-rate" && i + 1 < argc) {
            char* end = nullptr;
            errno = 0;
            unsigned long long value = std::strtoull(argv[++i], &end, 10);
            // strtoull accepts a leading minus and wraps it, so '-' is refused explicitly. errno
            // catches overflow, and end == argv[i] catches a value with no digits.
            if (end == argv[i] || *end != '\0' || errno != 0 || argv[i][0] == '-')
                return usage();
            chunk_rate = value;
        } else if (arg == "--log-chunks") {
            log_chunks = true;
        } else if (arg == "--hold-chunks" && i + 1 < argc) {
            hold_chunks = argv[++i];
        } else {
            return usage();
        }
    }
    if (data.empty())
        return usage();

    auto sample = lt::devserver::load_sample_data(data);
    if (!sample) {
        std::fprintf(stderr, "loomtide-devserver: %s\n", sample.error().message.c_str());
        return 1;
    }
    // The signals are taken by sigwait below, never by a handler, so the server threads
    // (which inherit the mask) are not interrupted.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    lt::devserver::DevServer server(std::move(*sample), chunk_rate);
    // One line per chunk sent whole, so a test can tell which chunks a launcher fetched.
    if (log_chunks)
        server.http().set_logger([](const httplib::Request& req, const httplib::Response& res) {
            // substr(8) drops "/chunks/" and leaves the id. Only 200 answers are logged, so a 404
            // for an unknown id prints nothing.
            if (req.path.starts_with("/chunks/") && res.status == 200) {
                std::printf("served %s\n", req.path.substr(8).c_str());
                std::fflush(stdout);
            }
        });
    if (!hold_chunks.empty())
        server.hold_chunks_while(hold_chunks);
    if (auto started = server.start(port); !started) {
        std::fprintf(stderr, "loomtide-devserver: %s\n", started.error().message.c_str());
        return 1;
    }
    // Printed and flushed only after the bind succeeds, so a parent reading stdout can connect
    // once it sees this line.
    std::printf("listening on %s\n", server.url().c_str());
    std::fflush(stdout);
    int signal = 0;
    // Returns on the first SIGINT or SIGTERM; stop then joins the serving thread before exit.
    sigwait(&signals, &signal);
    server.stop();
    return 0;
}
