// The published sample data as the launcher meets it: every install answer reads, its manifest
// passes the check, and its chunks download from the dev server's store and assemble into
// files with the manifest's sizes and hashes.

#include <gtest/gtest.h>

#include <set>

#include "client/engine/chunk_download.h"
#include "client/engine/manifest.h"
#include "client/http/chunk_fetcher.h"
#include "client/model/install.h"
#include "core/fs.h"
#include "core/hash.h"
#include "tools/devserver/devserver.h"
#include "tools/devserver/routes.h"
#include "tools/publish/publish.h"

namespace lt {
namespace {

namespace fs = std::filesystem;

TEST(SampleData, EveryBuildInstallsFromTheDevServer) {
    // The server serves the same folder's data that the loop below reads from installs/.
    auto data = devserver::load_sample_data(LT_SAMPLE_DATA_DIR);
    ASSERT_TRUE(data) << data.error().message;
    devserver::DevServer server(std::move(*data));
    ASSERT_TRUE(server.start());
    auto client = http::HttpClient::create(http::HttpClientOptions{});
    ASSERT_TRUE(client);
    http::HttpChunkFetcher fetcher(*client);

    // The process id in the name keeps test runs on one machine from sharing a cache.
    const fs::path cache = fs::temp_directory_path() / ("lt_sample_" + std::to_string(::getpid()));
    std::map<std::string, model::Install> answers;
    for (const auto& product : fs::directory_iterator(fs::path(LT_SAMPLE_DATA_DIR) / "installs")) {
        for (const auto& channel : fs::directory_iterator(product.path())) {
            SCOPED_TRACE(channel.path().string());
            auto text = read_file(channel.path());
            ASSERT_TRUE(text);
            // The text is passed through fill_server with this server's URL before parsing, so the
            // chunk base URL points at the running server.
            auto answer = model::parse_install(devserver::fill_server(*text, server.url()));
            ASSERT_TRUE(answer) << answer.error().message;
            ASSERT_TRUE(engine::validate_manifest(answer->manifest));
            auto key = publish::key_from_base64(answer->depot_key);
            ASSERT_TRUE(key);

            // Emptied for each answer, so every build downloads all its own chunks and none are
            // left from the previous build.
            fs::remove_all(cache);
            fs::create_directories(cache);
            std::vector<model::ChunkRef> wanted;
            // Chunk ids repeated within or across files are requested only once.
            std::set<std::string> seen;
            for (const auto& file : answer->manifest.files)
                for (const auto& chunk : file.chunks)
                    if (seen.insert(chunk.id).second)
                        wanted.push_back(chunk);
            engine::ChunkDownloads job{.fetcher = fetcher,
                                       .base_url = answer->chunk_base_url,
                                       .key = *key,
                                       .cache_dir = cache,
                                       .stop = {},
                                       .progress = nullptr,
                                       .retry_base = std::chrono::milliseconds(500),
                                       .wait = nullptr,
                                       .stall_timeout = std::chrono::seconds(60)};
            auto downloaded = engine::download_chunks(job, wanted);
            ASSERT_TRUE(downloaded) << downloaded.error().message;

            for (const auto& file : answer->manifest.files) {
                std::string bytes;
                // The cache holds each chunk's opened bytes under its id, so joining them in
                // manifest order must give the file's size and BLAKE3 hash.
                for (const auto& chunk : file.chunks) bytes += *read_file(cache / chunk.id);
                EXPECT_EQ(bytes.size(), file.size) << file.path;
                EXPECT_EQ(blake3_hex(as_bytes(bytes)), file.hash) << file.path;
            }
            // Keyed as slug and channel file stem, for example "tidewell/stable".
            answers[answer->slug + "/" + channel.path().stem().string()] = std::move(*answer);
        }
    }
    fs::remove_all(cache);
    server.stop();

    // A few applications and plug-ins, and two builds of one product to update between.
    ASSERT_TRUE(answers.count("tidewell/stable") && answers.count("tidewell/beta"));
    EXPECT_NE(answers["tidewell/stable"].build_id, answers["tidewell/beta"].build_id);
    EXPECT_NE(answers["tidewell/stable"].manifest, answers["tidewell/beta"].manifest);
    int apps = 0, plugins = 0;
    // Anything that is not an app is counted as a plug-in.
    for (const auto& [name, answer] : answers) (answer.kind == model::Kind::app ? apps : plugins)++;
    EXPECT_GE(apps, 2);
    EXPECT_GE(plugins, 2);
}

}  // namespace
}  // namespace lt
