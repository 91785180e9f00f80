#include "client/engine/chunk_download.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zstd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "client/http/chunk_fetcher.h"
#include "core/fs.h"
#include "core/hash.h"
#include "tools/chunkstore/chunk_store.h"
#include "tools/publish/seal.h"

namespace lt::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ContentKey download_key(std::uint8_t seed) {
    ContentKey key;
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed * 31 + i);
    return key;
}

// The dev server's chunk store on 127.0.0.1 with sealed chunks, plus a hook in front of it
// through which a test answers requests itself (failures, stalls, gates).
class ChunkStoreTest : public ::testing::Test {
protected:
    using Hook = std::function<bool(const httplib::Request&, httplib::Response&)>;

    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("lt_download_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "store");
        fs::create_directories(root_ / "cache");

        server_.new_task_queue = [] { return new httplib::ThreadPool(24); };
        server_.set_pre_routing_handler(
            [this](const httplib::Request& req, httplib::Response& res) {
                const int now = ++in_flight_;
                {
                    std::scoped_lock lock(mutex_);
                    max_in_flight_ = std::max(max_in_flight_, now);
                    ++requests_[req.path];
                }
                bool handled = false;
                if (hook_)
                    handled = hook_(req, res);
                if (!handled) {
                    // Let the store answer; count the request as finished when it has.
                    --in_flight_;
                    return httplib::Server::HandlerResponse::Unhandled;
                }
                --in_flight_;
                return httplib::Server::HandlerResponse::Handled;
            });
        tools::mount_chunk_store(server_, "/chunks/", root_ / "store");
        port_ = server_.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() is lost on a server that has not started listening yet.
        for (int i = 0; i < 5000 && !server_.is_running(); ++i) std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(server_.is_running());
    }

    void TearDown() override {
        release_all();
        client_.reset();  // closes pooled connections, so the server need not wait them out
        server_.stop();
        thread_.join();
        fs::remove_all(root_);
    }

    // Seals `count` chunks of distinct content into the store.
    std::vector<model::ChunkRef> publish(int count, std::size_t size = 50'000) {
        std::vector<model::ChunkRef> refs;
        for (int i = 0; i < count; ++i) {
            std::string plain(size, '\0');
            std::mt19937 gen(static_cast<unsigned>(i + 1));
            for (auto& c : plain) c = static_cast<char>(gen() % 16 + 'a');
            const std::string id = blake3_hex(as_bytes(plain));
            EXPECT_TRUE(
                write_file_atomically(root_ / "store" / id, publish::seal_chunk(key_, id, plain)));
            plain_[id] = plain;
            refs.push_back(model::ChunkRef{id, 0, static_cast<std::uint32_t>(size)});
        }
        return refs;
    }

    ChunkDownloads job(std::stop_token stop = {}, const ChunkFetcher* fetcher = nullptr) {
        ChunkDownloads d{.fetcher = fetcher ? *fetcher : fetcher_,
                         .base_url = base_url(),
                         .key = key_,
                         .cache_dir = root_ / "cache",
                         .stop = stop,
                         .progress = [this](std::uint64_t n) { progress_ += n; },
                         .retry_base = 500ms,
                         // Record the waits instead of sleeping through them.
                         .wait =
                             [this](std::chrono::milliseconds delay, std::stop_token) {
                                 std::scoped_lock lock(mutex_);
                                 waits_.push_back(delay);
                             },
                         .stall_timeout = 60s};
        return d;
    }

    std::string base_url() const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/chunks/";
    }

    // Before each case of a table: an empty cache, and no request or wait seen yet.
    void start_case() {
        fs::remove_all(root_ / "cache");
        fs::create_directories(root_ / "cache");
        std::scoped_lock lock(mutex_);
        requests_.clear();
        waits_.clear();
    }

    int requests_for(const std::string& id) {
        std::scoped_lock lock(mutex_);
        return requests_["/chunks/" + id];
    }
    int total_requests() {
        std::scoped_lock lock(mutex_);
        int n = 0;
        for (auto& [path, count] : requests_) n += count;
        return n;
    }

    // Answers a byte every `gap` until the gate opens.
    void trickle(httplib::Response& r, std::chrono::milliseconds gap) {
        r.set_chunked_content_provider("application/octet-stream",
                                       [this, gap](std::size_t, httplib::DataSink& sink) {
                                           sink.write("\1", 1);
                                           std::this_thread::sleep_for(gap);
                                           std::scoped_lock lock(gate_mutex_);
                                           return !released_;
                                       });
    }

    // A gate that holds store answers until opened.
    void hold_until_released() {
        std::unique_lock lock(gate_mutex_);
        gate_cv_.wait_for(lock, 10s, [&] { return released_; });
    }
    void release_all() {
        std::scoped_lock lock(gate_mutex_);
        released_ = true;
        gate_cv_.notify_all();
    }

    std::string cached(const std::string& name) {
        auto bytes = read_file(root_ / "cache" / name);
        return bytes ? *bytes : std::string("<missing>");
    }

    fs::path root_;
    ContentKey key_ = download_key(1);
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::optional<http::HttpClient> client_ = *http::HttpClient::create(http::HttpClientOptions{});
    http::HttpChunkFetcher fetcher_{*client_};
    Hook hook_;
    std::map<std::string, std::string> plain_;

    std::mutex mutex_;
    std::map<std::string, int> requests_;
    std::vector<std::chrono::milliseconds> waits_;
    std::atomic<int> in_flight_{0};
    int max_in_flight_ = 0;
    std::atomic<std::uint64_t> progress_{0};

    std::mutex gate_mutex_;
    std::condition_variable gate_cv_;
    bool released_ = false;
};

TEST_F(ChunkStoreTest, DownloadsEveryChunkIntoTheCache) {
    auto refs = publish(20);
    refs[3].offset = 0;
    ASSERT_TRUE(download_chunks(job(), refs));
    for (const auto& ref : refs) {
        EXPECT_EQ(cached(ref.id), plain_[ref.id]);
        EXPECT_FALSE(fs::exists(root_ / "cache" / (ref.id + ".part")));
        EXPECT_EQ(requests_for(ref.id), 1);
    }
    EXPECT_EQ(progress_, 20u * 50'000u);
    EXPECT_TRUE(waits_.empty());

    // A chunk used twice in the build is listed twice: fetched once, and no two downloads
    // fight over its ".part" file.
    auto twice = publish(2, 1000);  // other content than the chunks above
    std::vector<model::ChunkRef> listed = {twice[0], twice[1], twice[0], twice[0]};
    ASSERT_TRUE(download_chunks(job(), listed));
    EXPECT_EQ(requests_for(twice[0].id), 1);
    EXPECT_EQ(cached(twice[0].id), plain_[twice[0].id]);

    // Nothing to fetch: success at once, no request, no progress.
    progress_ = 0;
    const int before = total_requests();
    EXPECT_TRUE(download_chunks(job(), std::span<const model::ChunkRef>{}));
    EXPECT_EQ(total_requests(), before);
    EXPECT_EQ(progress_, 0u);
}

// Each download thread reads frame after frame into one buffer: chunks of very different
// sizes, longer ones before shorter ones, must each come out whole and alone.
TEST_F(ChunkStoreTest, ReusedBuffersKeepEveryChunkExact) {
    std::vector<model::ChunkRef> refs;
    for (std::size_t i = 0; i < 40; ++i) {
        const std::size_t size = i % 2 == 0 ? 300'000 - i * 5'000 : 1 + i * 13;
        refs.push_back(publish(1, size).front());
    }
    ASSERT_TRUE(download_chunks(job(), refs));
    for (const auto& ref : refs) EXPECT_EQ(cached(ref.id), plain_[ref.id]);
}

TEST_F(ChunkStoreTest, RetriesAndFailures) {
    const auto ref = publish(1).front();
    const std::vector<std::chrono::milliseconds> part_waits{500ms, 1000ms, 1500ms};
    struct Case {
        const char* what;
        std::function<bool(int n, httplib::Response&)> answer;  // n counts requests from 1
        std::optional<std::string> code;                        // none: success
        int requests;
        std::vector<std::chrono::milliseconds> waits;
        ContentKey key;
        std::string base;
    };
    const Case cases[] = {
        {"503 three times, then the frame",
         [](int n, httplib::Response& r) {
             if (n > 3)
                 return false;
             r.status = 503;
             return true;
         },
         std::nullopt, 4, part_waits, key_, ""},
        {"404 four times",
         [](int, httplib::Response& r) {
             r.status = 404;
             return true;
         },
         "http", 4, part_waits, key_, ""},
        {"one 500, then the frame",
         [](int n, httplib::Response& r) {
             if (n > 1)
                 return false;
             r.status = 500;
             return true;
         },
         std::nullopt,
         2,
         {500ms},
         key_,
         ""},
        {"sealed with another key", nullptr, "corrupt", 1, {}, download_key(9), ""},
        {"a body that is not a frame",
         [](int, httplib::Response& r) {
             r.set_content("not a frame", "application/octet-stream");
             return true;
         },
         "corrupt",
         1,
         {},
         key_,
         ""},
        {"only http and https", nullptr, "http", 0, part_waits, key_, "file:///tmp/chunks/"},
        {"no redirect away from http and https",
         [](int, httplib::Response& r) {
             r.set_redirect("ftp://127.0.0.1/chunk");
             return true;
         },
         "http", 4, part_waits, key_, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start_case();
        std::atomic<int> n{0};
        hook_ = [&](const httplib::Request&, httplib::Response& r) {
            return c.answer ? c.answer(++n, r) : (++n, false);
        };
        auto d = job();
        d.key = c.key;
        if (!c.base.empty())
            d.base_url = c.base;
        auto result = download_chunk(d, ref);
        if (c.code) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().code, *c.code) << result.error().message;
            EXPECT_FALSE(fs::exists(root_ / "cache" / ref.id));
        } else {
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_EQ(cached(ref.id), plain_[ref.id]);
        }
        EXPECT_EQ(requests_for(ref.id), c.requests);
        std::scoped_lock lock(mutex_);
        EXPECT_EQ(waits_, c.waits);
    }
    hook_ = nullptr;
    // The corrupt error carries the frame's own text.
    auto d = job();
    d.key = download_key(9);
    EXPECT_EQ(download_chunk(d, ref).error().message,
              "chunk " + ref.id + " is corrupt or was sealed with a different key");
}

TEST_F(ChunkStoreTest, ConnectionRefusedIsNetwork) {
    const auto ref = publish(1).front();
    // A port that was just free: nothing listens there.
    int closed = 0;
    {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        closed = ntohs(addr.sin_port);
        ::close(fd);
    }
    auto d = job();
    d.base_url = "http://127.0.0.1:" + std::to_string(closed) + "/chunks/";
    auto r = download_chunk(d, ref);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "network");
    EXPECT_EQ(waits_.size(), 3u);
}

TEST_F(ChunkStoreTest, DecodedLengthMustMatchTheManifest) {
    auto ref = publish(1).front();
    ref.size += 1;
    auto r = download_chunk(job(), ref);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (Error{"corrupt", "chunk " + ref.id +
                                               " is corrupt or was sealed with a different key"}));
    EXPECT_EQ(requests_for(ref.id), 1);
    EXPECT_FALSE(fs::exists(root_ / "cache" / ref.id));
}

// The content is written as it is decompressed, before it is known to hash to the id: frames
// whose tag verifies but whose content is not the chunk's leave neither the chunk's name nor
// the ".part" file behind, however much of them was written.
TEST_F(ChunkStoreTest, ContentThatIsNotTheChunksLeavesNoFile) {
    const std::size_t size = 700'000;  // several pieces of the stream
    auto ref = publish(1, size).front();
    const std::string& plain = plain_[ref.id];
    std::string other = plain;
    other[size - 10] ^= 1;  // found only once all of it has hashed
    std::string compressed(ZSTD_compressBound(size), '\0');
    compressed.resize(
        ZSTD_compress(compressed.data(), compressed.size(), plain.data(), plain.size(), 1));
    struct Case {
        const char* what;
        std::string frame;
        std::uint32_t manifest_size;
    };
    const Case cases[] = {
        {"other content sealed under the id", publish::seal_chunk(key_, ref.id, other), ref.size},
        {"longer than the manifest says", publish::seal_chunk(key_, ref.id, plain), ref.size - 1},
        {"shorter than the manifest says", publish::seal_chunk(key_, ref.id, plain), ref.size + 1},
        {"compressed text cut short",
         publish::seal_compressed(key_, ref.id, compressed.substr(0, compressed.size() - 100)),
         ref.size},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start_case();
        hook_ = [&](const httplib::Request&, httplib::Response& r) {
            r.set_content(c.frame, "application/octet-stream");
            return true;
        };
        auto wanted = ref;
        wanted.size = c.manifest_size;
        auto result = download_chunk(job(), wanted);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, "corrupt");
        EXPECT_EQ(requests_for(ref.id), 1);
        EXPECT_TRUE(fs::is_empty(root_ / "cache"));
    }
    // The same store answer with the chunk's own content is stored whole.
    start_case();
    hook_ = nullptr;
    ASSERT_TRUE(download_chunk(job(), ref));
    EXPECT_EQ(cached(ref.id), plain);
    EXPECT_FALSE(fs::exists(root_ / "cache" / (ref.id + ".part")));
}

// A body larger than any sealed 4 MiB frame is refused long before it has all arrived, with or
// without a declared length.
TEST_F(ChunkStoreTest, OversizedBodyIsRefusedUnread) {
    const auto ref = publish(1).front();
    constexpr std::size_t huge = std::size_t{1} << 30;
    static std::atomic<std::size_t> sent{0};  // the server may still be sending at the end
    for (bool declared : {true, false}) {
        SCOPED_TRACE(declared ? "Content-Length" : "chunked");
        sent = 0;
        hook_ = [&](const httplib::Request&, httplib::Response& r) {
            auto provide = [&](std::size_t offset, httplib::DataSink& sink) {
                static const std::string block(1 << 20, 'x');
                if (offset >= huge)
                    return false;
                sent += block.size();
                return sink.write(block.data(), block.size());
            };
            if (declared)
                r.set_content_provider(huge, "application/octet-stream",
                                       [provide](std::size_t off, std::size_t,
                                                 httplib::DataSink& s) { return provide(off, s); });
            else
                r.set_chunked_content_provider(
                    "application/octet-stream",
                    [provide, offset = std::size_t{0}](std::size_t, httplib::DataSink& s) mutable {
                        bool ok = provide(offset, s);
                        offset += 1 << 20;
                        return ok;
                    });
            return true;
        };
        auto r = download_chunk(job(), ref);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, "http");
        // Four attempts, each stopped within a few MiB (socket buffers included).
        EXPECT_LT(sent.load(), huge / 8);
    }
}

// A store that sends nothing more fails the attempt after the stall time instead of holding the
// job forever.
TEST_F(ChunkStoreTest, StalledAndTricklingAnswersAreFailedAttempts) {
    // A server that goes quiet after a byte, and one that keeps sending a byte now and then:
    // neither may hold an attempt (and with it a pause) for ever.
    const auto ref = publish(1).front();
    struct Case {
        const char* what;
        std::chrono::milliseconds gap;  // between bytes; zero: silent after the first
    };
    for (const Case& c : {Case{"silent", 0ms}, Case{"trickling", 10ms}}) {
        SCOPED_TRACE(c.what);
        {
            std::scoped_lock lock(mutex_);
            requests_.clear();
        }
        hook_ = [&, gap = c.gap](const httplib::Request&, httplib::Response& r) {
            r.set_chunked_content_provider(
                "application/octet-stream",
                [this, gap](std::size_t offset, httplib::DataSink& sink) {
                    sink.write("\1", 1);
                    if (gap == 0ms) {
                        hold_until_released();
                        return false;
                    }
                    std::this_thread::sleep_for(gap);
                    return offset < 300;  // then it breaks off, a few seconds on
                });
            return true;
        };
        auto d = job();
        d.stall_timeout = 100ms;
        auto r = download_chunk(d, ref);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, "network");
        // On a loaded machine an attempt can give up before the server has read its request,
        // which the server then counts a moment later.
        for (int i = 0; i < 500 && requests_for(ref.id) < 4; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(requests_for(ref.id), 4);
    }
}

// A pause ends the requests under way at once, however slowly the store sends: the chunks
// that arrived before it stay in the cache, nothing half-arrived is kept.
TEST_F(ChunkStoreTest, PauseEndsTheRequestsUnderWay) {
    auto refs = publish(20);
    std::atomic<int> arrived{0};
    hook_ = [&](const httplib::Request&, httplib::Response& r) {
        if (++arrived <= 3)
            return false;   // the store answers these at once
        trickle(r, 500ms);  // two bytes a second
        return true;
    };
    std::stop_source pause;
    auto downloading = std::async(std::launch::async,
                                  [&] { return download_chunks(job(pause.get_token()), refs); });
    for (int i = 0; i < 1000 && arrived < 11; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(arrived.load(), 11) << "three answered, eight trickling";
    pause.request_stop();
    const bool ended = downloading.wait_for(30s) == std::future_status::ready;
    release_all();
    ASSERT_TRUE(ended) << "the pause waited for the trickling requests";
    EXPECT_EQ(downloading.get().error(), (Error{"cancelled", "paused"}));
    EXPECT_EQ(total_requests(), 11) << "no attempt after the pause";
    int complete = 0;
    for (const auto& entry : fs::directory_iterator(root_ / "cache")) {
        EXPECT_NE(entry.path().extension(), ".part");
        ++complete;
    }
    EXPECT_EQ(complete, 3);
    // The three chunks stored, and the few bytes that arrived of the trickling ones.
    EXPECT_GE(progress_, 3u * 50'000u);
    EXPECT_LT(progress_, 3u * 50'000u + 1000u);

    // A download that starts after the pause fails at once.
    EXPECT_EQ(download_chunk(job(pause.get_token()), refs.back()).error(),
              (Error{"cancelled", "paused"}));
}

// However the bytes come, one attempt ends within the fetcher's time limit: a store that
// sends just fast enough can't hold a chunk for an hour.
TEST_F(ChunkStoreTest, EachAttemptEndsWithinItsTimeLimit) {
    auto ref = publish(1)[0];
    hook_ = [&](const httplib::Request&, httplib::Response& r) {
        // A hundred bytes a second: no stall, and the frame would take hours.
        trickle(r, 10ms);
        return true;
    };
    http::HttpChunkFetcher quick(*client_, 500ms);
    auto downloading =
        std::async(std::launch::async, [&] { return download_chunk(job({}, &quick), ref); });
    const bool ended = downloading.wait_for(60s) == std::future_status::ready;
    release_all();
    ASSERT_TRUE(ended) << "an attempt outlasted its time limit";
    auto r = downloading.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "network");
    EXPECT_EQ(requests_for(ref.id), chunk_attempts);
}

TEST_F(ChunkStoreTest, FirstErrorEndsTheStep) {
    // A long list of slow good chunks: the bad one's four attempts end the step long before the
    // list could run out, even when a loaded server is slow to take its requests.
    constexpr int count = 200;
    auto refs = publish(count, 1000);
    const std::string bad = refs[0].id;
    hook_ = [&](const httplib::Request& req, httplib::Response& r) {
        if (req.path == "/chunks/" + bad) {
            r.status = 404;
            return true;
        }
        std::this_thread::sleep_for(20ms);
        return false;
    };
    auto r = download_chunks(job(), refs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "http");
    EXPECT_LT(total_requests(), count + 3);  // the rest of the list never started
    for (const auto& entry : fs::directory_iterator(root_ / "cache"))
        EXPECT_EQ(entry.path().extension(), "") << entry.path();  // no half-written file left
}

// The frame is decrypted while it arrives, but nothing of it reaches the disk before its tag has
// verified: whatever comes of an attempt, only a whole, checked frame becomes the chunk's file,
// and no ".part" is left behind.
TEST_F(ChunkStoreTest, NothingOfAFrameIsWrittenBeforeItsTagHasVerified) {
    const auto ref = publish(1, 2'000'000).front();
    const std::string frame = *read_file(root_ / "store" / ref.id);
    const fs::path part = root_ / "cache" / (ref.id + ".part");
    std::string bad_tag = frame;
    bad_tag.back() = static_cast<char>(bad_tag.back() ^ 1);
    std::atomic<bool> written_early{false};
    // Serves the first half of `body`, gives the client time to (wrongly) write what it has,
    // then sends the rest, or breaks the connection off when `cut`.
    auto split = [&](httplib::Response& r, std::string body, bool cut) {
        r.set_content_provider(
            body.size(), "application/octet-stream",
            [&, body, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                const std::size_t half = body.size() / 2;
                if (offset < half)
                    return sink.write(body.data(), half);
                std::this_thread::sleep_for(100ms);
                if (fs::exists(part) || fs::exists(root_ / "cache" / ref.id))
                    written_early = true;
                if (cut)
                    return false;
                return sink.write(body.data() + half, body.size() - half);
            });
    };
    const std::string corrupt =
        "chunk " + ref.id + " is corrupt or was sealed with a different key";
    struct Case {
        const char* what;
        std::function<void(int n, httplib::Response&)> answer;  // n counts requests from 1
        std::optional<Error> error;                             // none: success
        int requests;
    };
    const Case cases[] = {
        {"the tag fails at the very end",
         [&](int, httplib::Response& r) { split(r, bad_tag, false); }, Error{"corrupt", corrupt},
         1},
        {"cut off mid-frame, then whole",
         [&](int n, httplib::Response& r) {
             if (n == 1)
                 split(r, frame, true);
             else
                 r.set_content(frame, "application/octet-stream");
         },
         std::nullopt, 2},
        {"cut off mid-frame, then a bad tag",
         [&](int n, httplib::Response& r) { split(r, n == 1 ? frame : bad_tag, n == 1); },
         Error{"corrupt", corrupt}, 2},
        {"cut off four times", [&](int, httplib::Response& r) { split(r, frame, true); },
         std::nullopt, 4},  // the error is the transfer's; only its code is checked
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start_case();
        std::atomic<int> n{0};
        hook_ = [&](const httplib::Request&, httplib::Response& r) {
            c.answer(++n, r);
            return true;
        };
        written_early = false;
        auto result = download_chunk(job(), ref);
        EXPECT_EQ(requests_for(ref.id), c.requests);
        EXPECT_FALSE(written_early);
        EXPECT_FALSE(fs::exists(part));
        if (c.requests == 4) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().code, "http") << result.error().message;
        } else if (c.error) {
            EXPECT_EQ(result, tl::make_unexpected(*c.error));
        } else {
            ASSERT_TRUE(result) << result.error().message;
        }
        if (result)
            EXPECT_EQ(cached(ref.id), plain_[ref.id]);
        else
            EXPECT_FALSE(fs::exists(root_ / "cache" / ref.id));
    }
}

// Progress moves as a chunk's frame arrives, not only once the chunk is whole: a store that
// sends slowly shows its speed meanwhile. The chunk's check alone decides what is kept, and an
// attempt that comes again is not counted twice.
TEST_F(ChunkStoreTest, ProgressMovesWhileAChunkArrives) {
    const auto ref = publish(1, 2'000'000).front();
    const std::string frame = *read_file(root_ / "store" / ref.id);
    ASSERT_LT(frame.size(), ref.size) << "the content compresses";
    const std::uint64_t half = frame.size() / 2;
    std::string bad_tag = frame;
    bad_tag.back() = static_cast<char>(bad_tag.back() ^ 1);
    std::atomic<std::uint64_t> midway{0};
    // Serves the first half of `body` and waits for the client to count it; then the rest, or
    // breaks the connection off when `cut`.
    auto split = [&](httplib::Response& r, std::string body, bool cut) {
        r.set_content_provider(
            body.size(), "application/octet-stream",
            [&, body, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                if (offset < half)
                    return sink.write(body.data(), half);
                for (int i = 0; i < 1000 && progress_ < half; ++i)
                    std::this_thread::sleep_for(10ms);
                midway = progress_.load();
                if (cut)
                    return false;
                return sink.write(body.data() + half, body.size() - half);
            });
    };
    struct Case {
        const char* what;
        std::function<void(int n, httplib::Response&)> answer;  // n counts requests from 1
        bool kept;
        std::uint64_t counted;
    };
    const Case cases[] = {
        {"whole", [&](int, httplib::Response& r) { split(r, frame, false); }, true, ref.size},
        {"the tag fails at the very end",
         [&](int, httplib::Response& r) { split(r, bad_tag, false); }, false, frame.size()},
        {"cut off mid-frame, then whole",
         [&](int n, httplib::Response& r) { split(r, frame, n == 1); }, true, ref.size},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start_case();
        progress_ = 0;
        midway = 0;
        std::atomic<int> n{0};
        hook_ = [&](const httplib::Request&, httplib::Response& r) {
            c.answer(++n, r);
            return true;
        };
        const auto result = download_chunk(job(), ref);
        EXPECT_EQ(midway.load(), half) << "counted while the rest was on its way";
        EXPECT_EQ(progress_.load(), c.counted);
        EXPECT_EQ(bool(result), c.kept);
        EXPECT_EQ(fs::exists(root_ / "cache" / ref.id), c.kept);
    }
}

// A fetcher that reads bodies whole (as the test stand-ins do) serves downloads as well.
TEST_F(ChunkStoreTest, FetcherWithoutStreamingStillServes) {
    class Whole final : public ChunkFetcher {
    public:
        explicit Whole(const ChunkFetcher& real) : real_(real) {}
        Result<FetchedBody> get(const std::string& url, std::size_t max_body,
                                std::chrono::milliseconds stall, std::stop_token stop,
                                std::string buffer) const override {
            return real_.get(url, max_body, stall, stop, std::move(buffer));
        }
        Error status_error(int status) const override { return real_.status_error(status); }

    private:
        const ChunkFetcher& real_;
    } whole(fetcher_);
    auto refs = publish(3, 300'000);
    std::atomic<int> n{0};
    hook_ = [&](const httplib::Request&, httplib::Response& r) {
        if (++n > 1)
            return false;
        r.status = 503;
        r.set_content("busy", "text/plain");
        return true;
    };
    ChunkDownloads d = job();
    ChunkDownloads with_whole{.fetcher = whole,
                              .base_url = d.base_url,
                              .key = d.key,
                              .cache_dir = d.cache_dir,
                              .stop = {},
                              .progress = d.progress,
                              .retry_base = d.retry_base,
                              .wait = d.wait,
                              .stall_timeout = d.stall_timeout};
    ASSERT_TRUE(download_chunks(with_whole, refs));
    for (const auto& ref : refs) EXPECT_EQ(cached(ref.id), plain_[ref.id]);
    EXPECT_EQ(waits_, std::vector<std::chrono::milliseconds>{500ms});
    hook_ = nullptr;
    auto wrong = with_whole;
    wrong.key = download_key(9);
    fs::remove_all(root_ / "cache" / refs[0].id);
    EXPECT_EQ(download_chunk(wrong, refs[0]).error().code, "corrupt");
    EXPECT_FALSE(fs::exists(root_ / "cache" / refs[0].id));
}

TEST_F(ChunkStoreTest, LeftoverPartFileIsReplaced) {
    const auto ref = publish(1).front();
    std::ofstream(root_ / "cache" / (ref.id + ".part")) << "left over from an interrupted job";
    ASSERT_TRUE(download_chunk(job(), ref));
    EXPECT_EQ(requests_for(ref.id), 1);
    EXPECT_EQ(cached(ref.id), plain_[ref.id]);
    EXPECT_FALSE(fs::exists(root_ / "cache" / (ref.id + ".part")));
}

}  // namespace
}  // namespace lt::engine
