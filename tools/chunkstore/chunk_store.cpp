/*
 * Registers one GET route that serves chunk files from a folder by id. An id that fails
 * is_digest_text, or has no readable file, gets 404. Without a rate the whole file goes out at
 * once. With a rate, a single Pacer is shared by every request on this mount. It streams the body
 * through a content provider in slices of at most 16 KiB, and each slice waits its turn, so all
 * answers together keep to the rate.
 */
#include "tools/chunkstore/chunk_store.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "core/fs.h"
#include "core/hex.h"

namespace lt::tools {

namespace {

// Hands out send times so that every answer together keeps to one rate.
class Pacer {
public:
    explicit Pacer(std::uint64_t bytes_per_second) : rate_(bytes_per_second) {}

    // Waits until `bytes` more may go out.
    void wait_for(std::size_t bytes) {
        using clock = std::chrono::steady_clock;
        clock::time_point start;
        {
            std::scoped_lock lock(mutex_);
            start = std::max(next_, clock::now());
            // Books this slice's send time. For example, 16384 bytes at 8388608 bytes a second
            // reserve 16384e9/8388608 = 1953125 ns, so the next caller starts about 1.95 ms later.
            // The sleep happens outside the lock, so other threads can book their slots while this
            // one waits.
            next_ = start + std::chrono::nanoseconds(bytes * 1'000'000'000ULL / rate_);
        }
        std::this_thread::sleep_until(start);
    }

private:
    std::uint64_t rate_;
    std::mutex mutex_;
    std::chrono::steady_clock::time_point next_{};
};

constexpr std::size_t paced_slice = std::size_t{16} << 10;

}  // namespace

void mount_chunk_store(httplib::Server& server, const std::string& prefix,
                       std::filesystem::path dir, std::uint64_t bytes_per_second) {
    std::shared_ptr<Pacer> pacer =
        bytes_per_second ? std::make_shared<Pacer>(bytes_per_second) : nullptr;
    server.Get(prefix + "([^/]+)", [dir = std::move(dir), pacer](const httplib::Request& request,
                                                                 httplib::Response& response) {
        const std::string id = request.matches[1];
        if (!is_digest_text(id)) {
            response.status = 404;
            return;
        }
        auto frame = read_file(dir / id);
        if (!frame) {
            response.status = 404;
            return;
        }
        if (!pacer) {
            response.set_content(*frame, "application/octet-stream");
            return;
        }
        auto bytes = std::make_shared<std::string>(std::move(*frame));
        response.set_content_provider(
            bytes->size(), "application/octet-stream",
            [bytes, pacer](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                // Writing at most one slice per call makes httplib call again at the next offset,
                // so each slice is paced on its own.
                std::size_t slice = std::min(length, paced_slice);
                pacer->wait_for(slice);
                return sink.write(bytes->data() + offset, slice);
            });
    });
}

}  // namespace lt::tools
