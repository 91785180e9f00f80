/*
 * Tests for finding products on disk, in three groups. The first reads versions from property
 * lists, both XML and binary, and covers the size and FIFO limits and binary lists that nest or
 * share references. The second checks which formats a file list shows under a sandboxed install
 * root. The third runs whole detections against a loopback release server. DetectionRun builds a
 * Library over temporary data and root folders, sets the catalogue with replace_catalogue, lays
 * files down with put and calls run_detection. It then checks the requests the server recorded,
 * the detected map, the names the host emitted, the log and the saved manifest cache.
 */
#include "client/library/detection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "client/api/session.h"
#include "client/library/catalogue.h"
#include "client/library/library_internal.h"
#include "client/library/snapshot.h"
#include "client/library/test_support.h"
#include "client/model/test_support.h"
#include "platform/credentials.h"
#include "tests/support/loopback_server.h"
#include "tests/support/memory_credentials.h"

namespace lt::library {
namespace {

namespace fs = std::filesystem;
using model::InstallTarget;
using testing::LogLines;
using testing::read_text;
using testing::RecordingHost;
using testing::TempDir;
using testing::write_text;

// One 64-digit hex hash is shared by every file entry, because a malformed hash makes the whole
// manifest invalid: FailedAnswersSkipTheProduct shows "nope" being refused.
constexpr std::string_view hash64 =
    "0000000000000000000000000000000000000000000000000000000000000000";

// Entries differ only in their path, since detection only asks where files are. Format 1 is what
// the cache check in FindsOwnedProductsThatTheLauncherDidNotInstall expects at the start of each
// saved manifest.
model::Manifest manifest_of(std::initializer_list<std::string_view> paths) {
    model::Manifest m;
    m.format = 1;
    for (std::string_view p : paths)
        m.files.push_back({std::string(p), 0, std::string(hash64), false, {}});
    return m;
}

// The last group must stay at twelve digits, so n has to be 0 to 99: id(7) pads to
// "...000000000007" and id(10) to "...000000000010", while id(100) would give thirteen digits and
// fail to parse.
Uuid id(int n) {
    std::string text =
        "01890000-0000-7000-8000-0000000000" + std::string(n < 10 ? "0" : "") + std::to_string(n);
    return read_uuid_text(text).value();
}

// The entries are pasted into the root dict as they are, so each case gives its own key and value
// elements.
std::string xml_plist(std::string_view entries) {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>)" +
           std::string(entries) + "</dict></plist>\n";
}

// A binary property list written by another tool: CFBundleName "Example",
// CFBundleShortVersionString " 2.4.1\n", CFBundleVersion "241".
std::string binary_plist() {
    constexpr std::string_view hex =
        "62706c6973743030d30102030405065c434642756e646c654e616d655f101a434642756e646c6553686f72"
        "7456657273696f6e537472696e675f100f434642756e646c6556657273696f6e574578616d706c65572032"
        "2e342e310a53323431080f1c394b535b0000000000000101000000000000000700000000000000000000000000"
        "00005f";
    // Each pair of hex digits becomes one byte; the i + 1 < size bound drops a lone trailing digit
    // instead of reading past the end.
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// Formats print under their display names in the entry's order, joined by ", ", and an entry with
// no version prints "(version unknown)" with empty brackets.
TEST(FoundOnDisk, NamesEachEntryWithItsVersionAndFormats) {
    std::vector<std::pair<std::string, model::DetectedProduct>> found = {
        {"a", {"1.2", {InstallTarget::vst3, InstallTarget::clap}}}, {"b", {std::nullopt, {}}}};
    EXPECT_EQ(found_on_disk_names(found),
              (std::vector<std::string>{"a 1.2 [VST3, CLAP]", "b (version unknown) []"}));
}

TEST(BundleVersion, ReadsBothFormsAndFallsBackToTheBuildNumber) {
    TempDir dir;
    struct Case {
        std::string name, content;
        std::optional<std::string> version;
    };
    // Blanks around a version are trimmed, and a value that is only blank (an em space) counts as
    // absent, so CFBundleVersion is used. A non-string value gives none, and so do a cut binary
    // list, an empty file and a root that isn't a dictionary.
    const Case cases[] = {
        {"xml", xml_plist("<key>CFBundleShortVersionString</key><string> 1.2.0 </string>"),
         "1.2.0"},
        {"binary", binary_plist(), "2.4.1"},
        {"blank short version",
         xml_plist("<key>CFBundleShortVersionString</key><string>\u2003</string>"
                   "<key>CFBundleVersion</key><string>77</string>"),
         "77"},
        {"number, not text", xml_plist("<key>CFBundleShortVersionString</key><integer>3</integer>"),
         std::nullopt},
        {"no version", xml_plist("<key>CFBundleName</key><string>X</string>"), std::nullopt},
        {"not a dictionary", R"(<?xml version="1.0"?><plist version="1.0"><array/></plist>)",
         std::nullopt},
        {"garbage", "not a property list", std::nullopt},
        {"cut binary", binary_plist().substr(0, 40), std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own file, named after the case, so a failure's trace names the file
        // that was read.
        write_text(dir.path() / c.name, c.content);
        EXPECT_EQ(bundle_version(dir.path() / c.name), c.version);
    }
    EXPECT_EQ(bundle_version(dir.path() / "missing"), std::nullopt);
}

TEST(BundleVersion, OnlySmallRegularFilesAreRead) {
    TempDir dir;
    // A FIFO with no writer: a blocking open would never return.
    fs::path fifo = dir.path() / "fifo.plist";
    // mode 0600 keeps the FIFO private; the open inside bundle_version must not wait for a writer,
    // so this returns none at once.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(bundle_version(fifo), std::nullopt);

    // A valid property list padded to 50 MB (sparse, so cheap to make).
    fs::path big = dir.path() / "big.plist";
    write_text(big, xml_plist("<key>CFBundleVersion</key><string>9</string>"));
    // The file is extended with a hole, so it is far over max_plist_size without 50 MB being
    // written.
    fs::resize_file(big, 50'000'000);
    EXPECT_EQ(bundle_version(big), std::nullopt);

    // Just at the limit still reads (trailing blanks after the document are allowed).
    fs::path edge = dir.path() / "edge.plist";
    write_text(edge, xml_plist("<key>CFBundleVersion</key><string>9</string>"));
    {
        std::string text = read_text(edge);
        // Padding to exactly max_plist_size bytes shows that the limit itself is allowed: only
        // larger files are refused.
        text.resize(max_plist_size, ' ');
        write_text(edge, text);
    }
    EXPECT_EQ(bundle_version(edge), "9");

    // A folder with a plist name is not a regular file and gives none.
    fs::create_directory(dir.path() / "dir.plist");
    EXPECT_EQ(bundle_version(dir.path() / "dir.plist"), std::nullopt);
}

TEST(BundleVersion, DeeplyNestedBinaryListsAreRefusedAtOnce) {
    // Arrays nested 100,000 deep, each holding the next: under the size limit, but the
    // reader would take minutes and then run out of stack.
    constexpr std::uint32_t n = 100'000;
    // Writes v big-endian in `bytes` bytes, the byte order BinaryObjects::number reads.
    auto be = [](std::string& out, std::uint64_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i)
            out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    std::string data = "bplist00", table;
    // Object k is a one-element array pointing at object k + 1, and the last is empty. Its offset
    // is recorded before its bytes go in, so the table entry points at its marker.
    for (std::uint32_t k = 0; k < n; ++k) {
        be(table, data.size(), 4);
        if (k + 1 < n) {
            data.push_back('\xa1');
            be(data, k + 1, 4);
        } else {
            data.push_back('\xa0');
        }
    }
    // Sizes: 8 header bytes + 99,999 × 5 + 1 object bytes + 400,000 table bytes + 32 trailer bytes
    // = 900,036, which is under the 1 MiB limit. The count of 100,000 is over max_binary_objects
    // (10,000), so BinaryObjects::open refuses the table before anything is walked or parsed.
    const std::uint64_t table_at = data.size();
    data += table;
    // The trailer's first six bytes go unread by BinaryObjects, which reads bytes 6 and 7 as the
    // sizes, then the count, the top object and the table position as eight-byte numbers.
    data.append(6, '\0');
    data.push_back(4);  // offset size
    data.push_back(4);  // reference size
    be(data, n, 8);
    be(data, 0, 8);
    be(data, table_at, 8);
    ASSERT_LE(data.size(), max_plist_size);
    TempDir dir;
    write_text(dir.path() / "deep.plist", data);
    EXPECT_EQ(bundle_version(dir.path() / "deep.plist"), std::nullopt);
}

// A binary property list whose root dictionary names version 1.0 beside a chain of `levels`
// arrays of two: each holds the next one twice (`shared`) or the next one and an empty array;
// the last holds `last` twice (the empty array, or an earlier link to close a cycle). One byte
// per reference and two per offset: a few hundred bytes in all.
std::string doubling_plist(int levels, bool shared, int last = 4) {
    // A two-element array whose references are single bytes, matching the reference size of 1 set
    // in the trailer.
    auto array_of = [](int a, int b) {
        return std::string{'\xa2', static_cast<char>(a), static_cast<char>(b)};
    };
    std::vector<std::string> objects = {
        array_of(0, 0),  // the root, replaced below
        // Each header byte is its own literal: a hex escape would swallow the digits after it.
        std::string("\x5f\x10\x1a") + "CFBundleShortVersionString", std::string("\x51") + "x",
        std::string("\x53") + "1.0", std::string("\xa0", 1),  // object 4: the empty array
    };
    // Keys 1 and 2 map to 3 and 5, so the version key gives "1.0" and the other key leads to the
    // head of the chain, object 5.
    objects[0] = std::string("\xd2\x01\x02\x03\x05", 5);  // {1: 3, 2: 5}
    // Level k is object 5 + k. With `shared`, both references go to the next level, so the node
    // counts run 3, 7, 15, …: 2^(L+1) − 1 for L levels, which is 2^41 − 1 for 40. Without it they
    // grow by 2 per level, which is 121 for 60.
    for (int k = 0; k < levels; ++k) {
        const int self = 5 + k;
        objects.push_back(k + 1 < levels ? array_of(self + 1, shared ? self + 1 : 4)
                                         : array_of(last, last));
    }
    std::string data = "bplist00", table;
    for (const std::string& object : objects) {
        // Two-byte offsets, high byte first, limit the data to 65,535 bytes; a few hundred bytes
        // is well within that.
        table.push_back(static_cast<char>(data.size() >> 8));
        table.push_back(static_cast<char>(data.size() & 0xff));
        data += object;
    }
    const std::size_t table_at = data.size();
    data += table;
    std::string trailer(32, '\0');
    trailer[6] = 2;  // offset size
    trailer[7] = 1;  // reference size
    // Only the lowest byte of the eight-byte count is set, so objects.size() must stay under 256.
    // That is 5 + levels, which is 65 at most here. The top object is left at 0, the root dict.
    trailer[15] = static_cast<char>(objects.size());
    // The low two bytes of the eight-byte table position, the only non-zero ones at these sizes.
    trailer[30] = static_cast<char>(table_at >> 8);
    trailer[31] = static_cast<char>(table_at & 0xff);
    return data + trailer;
}

TEST(BundleVersion, SharedReferencesAreReadWithinANodeBudget) {
    TempDir dir;
    struct Case {
        std::string name;
        std::string data;
        std::optional<std::string> version;
    };
    // The chain of 60 makes 121 nodes and the shared chain of 3 makes 15, both within
    // max_binary_nodes (50,000); the shared chain of 40 is far over. With last = 6, object 7
    // refers back to object 6 while 6 is still open in the walk, so it is refused as a cycle.
    const Case cases[] = {
        {"a chain of arrays", doubling_plist(60, false), "1.0"},
        // Writers share equal values: a little sharing is fine.
        {"a little sharing", doubling_plist(3, true), "1.0"},
        // 2^41 nodes from a file of 300 bytes: refused before anything is built.
        {"doubling arrays", doubling_plist(40, true), std::nullopt},
        {"an array that holds its parent", doubling_plist(3, false, 6), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case rewrites the same Info.plist, so no result can come from an earlier case's
        // file.
        write_text(dir.path() / "Info.plist", c.data);
        EXPECT_EQ(bundle_version(dir.path() / "Info.plist"), c.version);
    }
}

class DetectFormats : public ::testing::Test {
protected:
    // The sandboxed locations put every install target under root_, so put's build paths are where
    // detection looks.
    engine::InstallLocations locations() const { return testing::sandbox_locations(root_.path()); }
    void put(std::string_view build_path, std::string_view content = "x") {
        write_text(root_.path() / build_path, content);
    }

    TempDir root_;
};

TEST_F(DetectFormats, FilesBelowPresentRootsDecideFormatsAndVersion) {
    model::Manifest m = manifest_of({"VST3/Ex.vst3/Contents/x86_64-win/Ex.vst3", "CLAP/Ex.clap",
                                     "Support/readme.txt", "Applications/Ex/Ex.exe"});
    // Nothing is on disk yet, so none comes back, not an empty list.
    EXPECT_EQ(detect_formats_on_disk(locations(), m.files), std::nullopt);

    // The bundle folder alone, without any of the build's files, is not the product.
    put("VST3/Ex.vst3/Contents/Info.plist",
        xml_plist("<key>CFBundleShortVersionString</key><string> 1.2.0 </string>"));
    EXPECT_EQ(detect_formats_on_disk(locations(), m.files), std::nullopt);

    // The roots looked into are the first two path components: VST3/Ex.vst3 and
    // Support/readme.txt. CLAP/Ex.clap is still absent, so CLAP is left out, and the version comes
    // from VST3/Ex.vst3/Contents/Info.plist, trimmed.
    put("VST3/Ex.vst3/Contents/x86_64-win/Ex.vst3");
    put("Support/readme.txt");
    auto found = detect_formats_on_disk(locations(), m.files);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->formats, (std::vector{InstallTarget::vst3, InstallTarget::support}));
    EXPECT_EQ(found->bundle_version, "1.2.0");

    // Applications comes first when it names a version.
    put("Applications/Ex/Ex.exe");
    put("Applications/Ex/Contents/Info.plist", binary_plist());
    // Applications sorts ahead of VST3 in the fixed order, so its bundle is the first to name a
    // version, and 2.4.1 replaces 1.2.0.
    found = detect_formats_on_disk(locations(), m.files);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->formats, (std::vector{InstallTarget::applications, InstallTarget::vst3,
                                           InstallTarget::support}));
    EXPECT_EQ(found->bundle_version, "2.4.1");
}

TEST_F(DetectFormats, SupportFilesNeverGiveABundleVersion) {
    model::Manifest m = manifest_of({"Support/Ex/data.bin"});
    put("Support/Ex/data.bin");
    // The Info.plist sits right in the Support root "Support/Ex", yet the version stays none:
    // Support roots are never read for one.
    put("Support/Ex/Contents/Info.plist", binary_plist());
    auto found = detect_formats_on_disk(locations(), m.files);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->formats, std::vector{InstallTarget::support});
    EXPECT_EQ(found->bundle_version, std::nullopt);
}

// Whole runs against a release server on 127.0.0.1.
class DetectionRun : public ::testing::Test {
protected:
    // Credentials go into the memory store before the library opens, so every run has a session to
    // send.
    DetectionRun() {
        model::Credentials session;
        session.token = "tok-1";
        session.user.id = "u1";
        session.user.email = "ana@example.com";
        EXPECT_TRUE(api::store_credentials(credentials_, session));
        open();
    }

    bool start_server() {
        server_.http().Get(R"(/v1/products/([^/]+)/install)", [this](const httplib::Request& req,
                                                                     httplib::Response& res) {
            // Each request is recorded as "slug channel". The hook and the answer are copied under
            // mutex_, and the hook is called after the lock is released, so a hook that reaches
            // into the library never runs while mutex_ is held.
            std::string slug = req.matches[1];
            std::function<void()> during;
            // Slugs with no answer get 404 not_found "no build", which is the reply
            // FailedAnswersSkipTheProduct expects for "gone".
            std::pair<int, std::string> reply{404, R"({"code":"not_found","message":"no build"})"};
            {
                std::scoped_lock lock(mutex_);
                requests_.push_back(slug + " " + req.get_param_value("channel"));
                during = during_request_;
                if (auto found = answers_.find(slug); found != answers_.end())
                    reply = found->second;
            }
            if (during)
                during();
            res.status = reply.first;
            res.set_content(reply.second, "application/json");
        });
        server_.start();
        return true;
    }

    void open() {
        // Opening a new Library over the same data folder is how a restart is simulated: it starts
        // with nothing in memory and reads detect-manifests.json again.
        library_ =
            std::make_unique<Library>(data_.path(), testing::sandbox_locations(root_.path()));
    }

    /// An owned product whose stable head is `build`.
    static model::Product product(std::string slug, Uuid build, bool owned = true) {
        model::Product p;
        p.slug = slug;
        p.name = slug;
        p.owned = owned;
        model::ChannelBuild head;
        head.build_id = build;
        head.version = "1.0.0";
        p.channels.push_back(head);
        return p;
    }

    void answer(const std::string& slug, Uuid build, const model::Manifest& manifest) {
        std::string m;
        model::serialize_manifest(m, manifest);
        // A whole install reply for the stable head, with the manifest inlined as JSON; the run
        // uses only its manifest.
        std::string body = R"({"slug":")" + slug + R"(","name":")" + slug +
                           R"(","kind":"plugin","channel":"stable","build_id":")" +
                           build.to_string() +
                           R"(","version":"1.0.0","platform":"windows","launch_path":null,)"
                           R"("launch_args":[],"manifest":)" +
                           m + R"(,"depot_key":"","chunk_base_url":"http://127.0.0.1/c/"})";
        std::scoped_lock lock(mutex_);
        answers_[slug] = {200, std::move(body)};
    }

    std::vector<std::string> take_requests() {
        std::scoped_lock lock(mutex_);
        // The recorded requests are handed over and cleared together, so each check sees only what
        // happened since the last take.
        return std::exchange(requests_, {});
    }

    // The run happens on the test thread, outside any DetectionExecutor, and blocks until it ends.
    void run() { run_detection(Services{host_, *library_, client_, credentials_}); }

    std::map<std::string, model::DetectedProduct> detected() const {
        // Copies the map out under the state's guard, so the checks don't hold the lock.
        return state_of(*library_).detected.with([](const auto& d) { return d; });
    }

    void put(std::string_view build_path, std::string_view content = "x") {
        write_text(root_.path() / build_path, content);
    }

    fs::path cache_file() const { return data_.path() / "detect-manifests.json"; }

    // The server's state comes first: its handler uses it from the moment it starts.
    std::mutex mutex_;
    std::map<std::string, std::pair<int, std::string>> answers_;
    std::vector<std::string> requests_;
    std::function<void()> during_request_;

    TempDir data_;
    TempDir root_;
    test_support::LocalServer server_;
    // Members are initialised in declaration order, so placing this between server_ and client_
    // sets the routes and starts the server before client_ takes its URL.
    bool started_ = start_server();
    api::ApiClient client_ = api::build_api_client(server_.url(), server_.url());
    test_support::MemoryCredentialStore credentials_;
    RecordingHost host_;
    LogLines log_;
    std::unique_ptr<Library> library_;
};

TEST_F(DetectionRun, FindsOwnedProductsThatTheLauncherDidNotInstall) {
    const model::Manifest plugin = manifest_of({"VST3/Alpha.vst3/Contents/x86_64-win/Alpha.vst3"});
    const model::Manifest app = manifest_of({"Applications/Beta/Beta.exe", "Support/Beta/a.dat"});
    const model::Manifest support = manifest_of({"Support/Gamma/data.bin"});
    answer("alpha", id(1), plugin);
    answer("beta", id(2), app);
    answer("gamma", id(3), support);
    answer("absent", id(4), manifest_of({"CLAP/Absent.clap"}));

    model::Product gamma = product("gamma", id(3));
    model::WindowsInstall layout;
    layout.uninstall_entry =
        model::WindowsUninstallEntry{model::RegistryHive::hklm, "GammaKey", "Gamma", "Maker"};
    gamma.channels[0].windows = layout;
    model::Product beta_only = product("beta-only", id(5));
    // The only head is on beta, so there is no stable head to ask about.
    beta_only.channels[0].channel = model::Channel::beta;  // no stable head: not looked for
    // Slugs that name no product can't be asked for: the server would only refuse them.
    replace_catalogue(
        *library_, library_->account_generation(),
        {product("alpha", id(1)), product("beta", id(2)), gamma, product("absent", id(4)),
         product("not-owned", id(6), false), product("mine", id(7)), beta_only,
         product("Delta", id(8)), product("../delta", id(9)), product("de lta", id(10))});
    // An installed product isn't looked for, so "mine" is never requested.
    ASSERT_TRUE(library_->installed().put("mine", testing::installed_record("mine", "Mine")));

    put("VST3/Alpha.vst3/Contents/x86_64-win/Alpha.vst3");
    put("VST3/Alpha.vst3/Contents/Info.plist",
        xml_plist("<key>CFBundleShortVersionString</key><string> 1.2.0 </string>"));
    put("Applications/Beta/Beta.exe");
    put("Applications/Beta/Contents/Info.plist", binary_plist());
    put("Support/Gamma/data.bin");
    // Gamma's version comes from its layout's uninstall entry, found under
    // Registry/HKLM/<key>.json in the sandbox, trimmed from " 3.0.1 ". Support files give no
    // bundle version, so this is the only source.
    write_text(root_.path() / "Registry" / "HKLM" / "GammaKey.json",
               R"({"DisplayVersion":" 3.0.1 ","DisplayName":"Gamma"})");
    // Earlier log lines are discarded, so the check sees only this run's output.
    log_.take();

    run();

    std::vector<std::string> asked = take_requests();
    std::sort(asked.begin(), asked.end());
    // Not owned, installed, no stable head and bad slugs are all skipped. "absent" is still asked
    // for, since a product can only be checked on disk once its manifest is known.
    EXPECT_EQ(asked, (std::vector<std::string>{"absent stable", "alpha stable", "beta stable",
                                               "gamma stable"}));
    std::map<std::string, model::DetectedProduct> expected{
        {"alpha", {"1.2.0", {InstallTarget::vst3}}},
        {"beta", {"2.4.1", {InstallTarget::applications}}},
        {"gamma", {"3.0.1", {InstallTarget::support}}},
    };
    EXPECT_EQ(detected(), expected);
    EXPECT_EQ(host_.names(), std::vector<std::string>{"library"});
    EXPECT_EQ(log_.take(),
              std::vector<std::string>{
                  "INFO library: found on disk, not installed by Loomtide: [alpha 1.2.0 "
                  "[VST3], beta 2.4.1 [Applications], gamma 3.0.1 [Support]]"});
    // The cache holds the four builds asked for, compact and in id order.
    EXPECT_TRUE(
        read_text(cache_file()).starts_with("{\"" + id(1).to_string() + "\":{\"format\":1,"));
    // The cache holds "absent"'s manifest too: it is kept even though nothing of it was found.
    EXPECT_EQ(
        state_of(*library_).manifest_cache.map.with([](const ManifestMap& m) { return m.size(); }),
        4u);
}

// An uninstall leaves what the layout keeps for its user: that alone is not the product. The
// layout is the product's when its head has none.
TEST_F(DetectionRun, FilesKeptForTheUserDontMakeAProductFound) {
    answer("ex", id(1),
           manifest_of({"Applications/Ex/Ex.exe", "Applications/Ex/settings/defaults.ini"}));
    model::Product ex = product("ex", id(1));
    model::WindowsInstall layout;
    layout.preserve = {"Applications/Ex/settings/**"};
    // The layout is set on the product, not on its channel, which checks the fallback described
    // above.
    ex.windows = layout;
    replace_catalogue(*library_, library_->account_generation(), {ex});
    put("Applications/Ex/settings/defaults.ini");
    run();
    EXPECT_TRUE(detected().empty());

    put("Applications/Ex/Ex.exe");
    run();
    // The version is none because the layout has no uninstall entry and there is no Info.plist.
    EXPECT_EQ(detected(), (std::map<std::string, model::DetectedProduct>{
                              {"ex", {std::nullopt, {InstallTarget::applications}}}}));
}

TEST_F(DetectionRun, TheCacheFileSavesRequestsAfterARestart) {
    const model::Manifest plugin = manifest_of({"CLAP/Alpha.clap"});
    answer("alpha", id(1), plugin);
    replace_catalogue(*library_, library_->account_generation(), {product("alpha", id(1))});
    put("CLAP/Alpha.clap");
    run();
    EXPECT_EQ(take_requests().size(), 1u);
    const std::string saved = read_text(cache_file());

    open();  // a restart: the same data folder, nothing in memory
    replace_catalogue(*library_, library_->account_generation(), {product("alpha", id(1))});
    // The manifest comes from the file read at open, so the server isn't asked again.
    run();
    EXPECT_TRUE(take_requests().empty());
    EXPECT_EQ(detected().at("alpha").formats, std::vector{InstallTarget::clap});
    EXPECT_EQ(read_text(cache_file()), saved) << "an unchanged cache is not written again";

    // A new head build replaces the old entry.
    answer("alpha", id(2), plugin);
    replace_catalogue(*library_, library_->account_generation(), {product("alpha", id(2))});
    // Only the current head's manifest is kept, so id(1)'s entry leaves the file.
    run();
    EXPECT_EQ(take_requests().size(), 1u);
    EXPECT_EQ(read_text(cache_file()).find(id(1).to_string()), std::string::npos);

    // Nothing to look for: the cache is emptied, and the map with it.
    replace_catalogue(*library_, library_->account_generation(), {});
    host_.take();
    run();
    // An empty cache is saved as "{}". The map empties too, and that change emits "library" again.
    EXPECT_EQ(read_text(cache_file()), "{}");
    EXPECT_TRUE(detected().empty());
    EXPECT_EQ(host_.names(), std::vector<std::string>{"library"});
}

TEST_F(DetectionRun, ABrokenCacheFileIsIgnoredSilently) {
    std::string good_manifest;
    model::serialize_manifest(good_manifest, manifest_of({"CLAP/Alpha.clap"}));
    const std::string good_entry = "\"" + id(1).to_string() + "\":" + good_manifest;
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
    };
    std::optional<test_support::Fifo> fifo;
    // Each case puts something unusable where the cache should be. Opening must stay silent and
    // leave it in place, and the run then fetches the manifest as if no cache existed.
    const std::vector<Case> cases{
        // One valid entry beside a key that is not a build id: the whole file is ignored.
        {"a key that is not a build id",
         [&](const fs::path& f) {
             write_text(f, "{" + good_entry + ",\"not-a-uuid\":" + good_manifest + "}");
         }},
        {"a cut-off text", [&](const fs::path& f) { write_text(f, "{" + good_entry); }},
        {"a folder in its place", [](const fs::path& f) { fs::create_directories(f / "x"); }},
        // Neither may hold up the start or fill memory.
        {"a FIFO in its place", [&](const fs::path& f) { fifo.emplace(f); }},
        {"a link to /dev/zero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(cache_file());
        c.make(cache_file());
        log_.take();
        // The cache is read when the library opens, so that is the point where the broken file is
        // met.
        open();
        EXPECT_TRUE(log_.take().empty()) << "nothing is said about a cache that isn't used";
        EXPECT_TRUE(fs::exists(cache_file())) << "the file is left where it is";
        answer("alpha", id(1), manifest_of({"CLAP/Alpha.clap"}));
        replace_catalogue(*library_, library_->account_generation(), {product("alpha", id(1))});
        run();
        EXPECT_EQ(take_requests(), std::vector<std::string>{"alpha stable"});
    }
}

TEST_F(DetectionRun, ATamperedCacheCannotPointOutsideTheInstallRoots) {
    // Outside every target, but reachable through ".." from one.
    put("outside/secret");
    put("outside/Contents/Info.plist", binary_plist());
    // The path climbs out of the VST3 root through "..". The files it would reach, and even an
    // Info.plist there, are laid down, so a found product could only come from following that
    // path.
    model::Manifest tampered = manifest_of({"VST3/../outside/secret"});
    model::ManifestCache cache{{id(1), tampered}};
    std::string text;
    model::testing::serialize_manifest_cache(text, cache);
    write_text(cache_file(), text);
    open();
    answer("alpha", id(1), manifest_of({"VST3/Alpha.vst3/x"}));
    replace_catalogue(*library_, library_->account_generation(), {product("alpha", id(1))});

    run();

    // The tampered entry is not used, so the build is fetched again; the new manifest's file is
    // absent, so nothing is found, and the saved file loses the bad path.
    EXPECT_EQ(take_requests(), std::vector<std::string>{"alpha stable"})
        << "the bad entry is fetched again";
    EXPECT_TRUE(detected().empty());
    EXPECT_EQ(read_text(cache_file()).find(".."), std::string::npos);
}

TEST_F(DetectionRun, AnUnchangedResultEmitsAndLogsNothing) {
    answer("alpha", id(1), manifest_of({"CLAP/Alpha.clap"}));
    replace_catalogue(*library_, library_->account_generation(), {product("alpha", id(1))});
    put("CLAP/Alpha.clap");
    run();
    EXPECT_EQ(host_.names(), std::vector<std::string>{"library"});
    log_.take();

    // The second run yields an identical map, so nothing is emitted and the "found on disk" line
    // isn't logged again.
    run();
    EXPECT_TRUE(host_.take().empty());
    EXPECT_TRUE(log_.take().empty());
}

TEST_F(DetectionRun, FailedAnswersSkipTheProduct) {
    answer("alpha", id(1), manifest_of({"CLAP/Alpha.clap"}));
    model::Manifest bad = manifest_of({"CLAP/Beta.clap"});
    // An invalid hash makes the server's manifest invalid, which is logged as a warning, while a
    // missing build is logged only as info.
    bad.files[0].hash = "nope";
    answer("beta", id(2), bad);
    replace_catalogue(*library_, library_->account_generation(),
                      {product("alpha", id(1)), product("beta", id(2)), product("gone", id(3))});
    put("CLAP/Alpha.clap");
    put("CLAP/Beta.clap");
    log_.take();

    run();

    EXPECT_EQ(detected().size(), 1u);
    EXPECT_TRUE(detected().contains("alpha"));
    std::vector<std::string> lines = log_.take();
    std::set<std::string> set(lines.begin(), lines.end());
    EXPECT_TRUE(
        set.contains("INFO library::detect: gone: can't check whether it's already on "
                     "disk: not_found: no build"));
    EXPECT_TRUE(
        set.contains("WARN library::detect: beta: can't check whether it's already on "
                     "disk: bad build manifest: invalid manifest: bad hash for "
                     "CLAP/Beta.clap"));
    // Only alpha's manifest is cached: neither a refused manifest nor a 404 is kept.
    EXPECT_EQ(
        state_of(*library_).manifest_cache.map.with([](const ManifestMap& m) { return m.size(); }),
        1u)
        << "neither failure is cached";
}

TEST_F(DetectionRun, ARejectedSessionEndsTheRunWithoutTouchingTheMap) {
    answer("alpha", id(1), manifest_of({"CLAP/Alpha.clap"}));
    replace_catalogue(*library_, library_->account_generation(), {product("alpha", id(1))});
    put("CLAP/Alpha.clap");
    run();
    host_.take();

    {
        std::scoped_lock lock(mutex_);
        // A 401 ends the run and emits "signed-out"; the detected map from the earlier run is left
        // as it was.
        answers_["beta"] = {401, R"({"code":"unauthorized","message":"session ended"})"};
    }
    replace_catalogue(*library_, library_->account_generation(), {product("beta", id(2))});
    run();
    EXPECT_EQ(host_.names(), std::vector<std::string>{"signed-out"});
    EXPECT_TRUE(detected().contains("alpha"));
}

TEST_F(DetectionRun, ASignOutDuringTheRunDropsItsResult) {
    answer("alpha", id(1), manifest_of({"CLAP/Alpha.clap"}));
    replace_catalogue(*library_, library_->account_generation(), {product("alpha", id(1))});
    put("CLAP/Alpha.clap");
    // The hook runs while the request is being served, so it clears detection in the middle of the
    // run; the run's result must then be dropped, with no emit.
    during_request_ = [this] { clear_detection(*library_); };

    run();

    EXPECT_TRUE(detected().empty());
    EXPECT_TRUE(host_.take().empty());
}

TEST_F(DetectionRun, RunsStartedTogetherRunOneAfterTheOther) {
    answer("alpha", id(1), manifest_of({"CLAP/Alpha.clap"}));
    answer("beta", id(2), manifest_of({"CLAP/Beta.clap"}));
    replace_catalogue(*library_, library_->account_generation(),
                      {product("alpha", id(1)), product("beta", id(2))});
    put("CLAP/Beta.clap");
    {
        DetectionExecutor executor(Services{host_, *library_, client_, credentials_});
        // Both calls return at once; the second either merges into the waiting run or follows it,
        // and never overlaps it.
        refresh_detected(*library_);
        refresh_detected(*library_);
        executor.wait_idle();
        // run_detection waits for any executor run under way before it starts.
        std::thread other([&] { run(); });  // a direct run waits for the executor's
        refresh_detected(*library_);
        other.join();
        executor.wait_idle();
    }
    // Each build was asked for once: later runs found every manifest in the cache (runs that
    // overlapped would both have asked).
    EXPECT_EQ(take_requests().size(), 2u);
    EXPECT_EQ(detected().size(), 1u);
    // Only CLAP/Beta.clap is on disk, so the map changes once, on the first run, and "library" is
    // emitted only then.
    EXPECT_EQ(host_.names(), std::vector<std::string>{"library"});
    // The executor was destroyed at the end of the block, so this call finds none and returns
    // without starting a run.
    refresh_detected(*library_);  // no executor any more: nothing happens
}

}  // namespace
}  // namespace lt::library
