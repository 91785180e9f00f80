/*
 * Checks that the launcher reads back what the helper writes, and how reports travel over the
 * local socket. Fixed texts go through deserialize_report and serialize_report, and pipe names go
 * through is_report_pipe_name. send_report is checked against a listener in this process, or
 * against one held by another user in a forked child. The capped writer is checked to stay within
 * max_report_size while keeping the report readable.
 */
#include "helper/report.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "core/text.h"
#include "helper/report_format.h"
#include "platform/local_socket.h"

namespace lt::helper {
namespace {

using namespace std::chrono_literals;

std::string pipe_name(std::string_view id) {
    return std::string(report_pipe_prefix) + std::string(id);
}

std::string fresh_pipe_name() {
    static int counter = 0;
    // The pid and counter keep names apart across test processes and across calls in one process;
    // the counter is not guarded, so callers stay on one thread.
    return pipe_name("0000" + std::to_string(getpid()) + "-" + std::to_string(counter++));
}

// Listens on `name`, runs `send` and returns what arrived.
std::string receive(const std::string& name, const std::function<void()>& send) {
    // The listener exists before the thread starts and before `send` runs, so the helper's
    // connection always finds someone listening.
    auto listener = platform::LocalListener::listen(name);
    EXPECT_TRUE(listener);
    std::string bytes;
    std::thread reader([&] {
        // Only a peer with this process's pid is accepted, for at most 60 s; when none comes,
        // `bytes` stays empty and the comparison fails.
        auto client = listener->accept_one(
            60s, [](const platform::PeerCredentials& peer) { return peer.pid == getpid(); });
        if (client)
            bytes = platform::read_capped(client->get(), max_report_size).value().bytes;
    });
    send();
    // Joining before returning makes sure `bytes`, captured by reference, is fully written before
    // it is read.
    reader.join();
    return bytes;
}

TEST(ReportFormat, LauncherReadsWhatTheHelperWritesAndDefaultsTheRest) {
    struct Case {
        std::string_view text;
        // Empty means the text must come back unchanged, as for the case that carries every field,
        // with `removed` at the u64 maximum.
        std::string_view expected;  // written back compact, or the reader's message
    };
    // Key order doesn't matter, an unknown key ("elevated") is skipped, and an array is read by
    // position, so [false,"e"] fills ok and error. A trailing newline is accepted, a trailing '.'
    // is not.
    const Case cases[] = {
        {R"({"ok":true})",
         R"({"ok":true,"error":null,"caller_rejected":false,"placed":0,"removed":0,"notes":[]})"},
        {R"({"ok":false,"error":"disk full","caller_rejected":true,"placed":3,"removed":18446744073709551615,"notes":["kept a","skipped b"]})",
         ""},
        {R"({"notes":[],"error":null,"ok":true,"elevated":true})",
         R"({"ok":true,"error":null,"caller_rejected":false,"placed":0,"removed":0,"notes":[]})"},
        {R"([false,"e"])",
         R"({"ok":false,"error":"e","caller_rejected":false,"placed":0,"removed":0,"notes":[]})"},
        {"[]", "invalid length 0, expected struct Report with 6 elements at line 1 column 2"},
        {R"({"error":"x"})", "missing field `ok` at line 1 column 13"},
        {R"({"ok":true,"ok":true})", "duplicate field `ok` at line 1 column 15"},
        {R"({"ok":true,"placed":-1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 22"},
        {R"({"ok":true,"removed":1.5})",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 24"},
        {R"({"ok":"true"})",
         "invalid type: string \"true\", expected a boolean at line 1 column 12"},
        {R"({"ok":true}.)", "trailing characters at line 1 column 12"},
        {"{\"ok\":true}\n",
         R"({"ok":true,"error":null,"caller_rejected":false,"placed":0,"removed":0,"notes":[]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        auto read = deserialize_report(c.text);
        // A success is compared by its compact rewrite and a failure by its message, so one table
        // covers both.
        std::string got = read ? serialize_report(*read) : read.error().message;
        EXPECT_EQ(got, c.expected.empty() ? c.text : c.expected);
    }

    // An escaped quote and two notes must survive the capped writer unchanged; a report this small
    // is not cut.
    Report sent{false, "can't write \"x\"", false, 2, 1, {"kept a", "skipped b"}};
    auto got = deserialize_report(serialize_report_capped(sent));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, sent);
}

TEST(ReportPipe, NameRule) {
    const std::string id64(64, 'a');
    struct Case {
        std::string name;
        bool valid;
    };
    const Case cases[] = {
        {pipe_name("0123abcd"), true},
        {pipe_name(id64), true},
        {pipe_name("0123ABCD-EF"), true},
        {pipe_name("0190a7c4-2f3e-7d1a-9b2c-3d4e5f607182"), true},
        {pipe_name("0123abc"), false},
        {pipe_name(id64 + "a"), false},
        {pipe_name("0123abcg"), false},
        {pipe_name("0123_abcd"), false},
        {pipe_name("0123 abcd"), false},
        {R"(\\.\PIPE\com.fernhollowsoundguild.loomtide.helper-0123abcd)", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_report_pipe_name(c.name), c.valid);
    }
    // An empty name is refused by the name rule before any connection is tried.
    auto refused = send_report("", Report{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "not a Loomtide report pipe");
}

TEST(ReportPipe, SendsTheReportOnce) {
    std::string name = fresh_pipe_name();
    Report report{true, std::nullopt, false, 0, 0, {}};
    std::string got = receive(name, [&] { EXPECT_TRUE(send_report(name, report)); });
    EXPECT_EQ(
        got,
        R"({"ok":true,"error":null,"caller_rejected":false,"placed":0,"removed":0,"notes":[]})");

    Report failed{false, "a \"quoted\"\nerror", false, 2, 1, {"n1", "n2"}};
    // The same name is reused: each `receive` makes a new listener. Quotes and the newline in the
    // error must arrive escaped.
    got = receive(name, [&] { EXPECT_TRUE(send_report(name, failed)); });
    EXPECT_EQ(
        got,
        R"({"ok":false,"error":"a \"quoted\"\nerror","caller_rejected":false,"placed":2,"removed":1,"notes":["n1","n2"]})");
}

TEST(ReportPipe, NobodyListening) {
    auto sent = send_report(fresh_pipe_name(), Report{});
    ASSERT_FALSE(sent);
    // With no listener, the message ends with the system's text for the refused connection.
    EXPECT_EQ(sent.error().message, "can't reach Loomtide: Connection refused");
}

TEST(ReportPipe, OnlyTheInvokingUserOrRootMayListen) {
    // Only root can switch the child to another user's ids.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to listen as another user";
    std::string name = fresh_pipe_name();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
        // Another user takes the name, as a squatter would.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            _exit(3);
        auto listener = platform::LocalListener::listen(name);
        // The byte tells the parent whether the name is now held, so the send below only runs
        // against a listening child.
        char byte = listener ? 1 : 0;
        (void)!::write(ready[1], &byte, 1);
        if (listener)
            (void)listener->accept_one(5s, [](const platform::PeerCredentials&) { return true; });
        _exit(0);
    }
    char byte = 0;
    // Blocks until the child has tried to listen.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 1);
    auto sent = send_report(name, Report{});
    ASSERT_FALSE(sent);
    // The send must be refused because the listener belongs to another user.
    EXPECT_EQ(sent.error().message, "can't reach Loomtide: Permission denied");
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST(ReportPipe, LongReportsAreCappedOnTheHelpersSide) {
    Report big{true, std::nullopt, false, 0, 0, {}};
    // About 20000 notes of roughly 140 bytes each come to about 2.7 MB, several times the cap.
    for (int i = 0; i < 20000; ++i)
        big.notes.push_back("Left VST3/Example/" + std::string(80, 'x') + std::to_string(i) +
                            " in place: it isn't a regular file");
    std::string bytes = serialize_report_capped(big);
    ASSERT_LE(bytes.size(), max_report_size);
    // The cut lands within 200 bytes of the cap, so notes are left out only as far as needed, and
    // the ending names how many.
    EXPECT_GT(bytes.size(), max_report_size - 200);
    EXPECT_NE(bytes.find(" more notes left out\"]}"), std::string::npos);
    // Small reports are untouched.
    Report small{true, std::nullopt, false, 0, 0, {"one"}};
    EXPECT_EQ(serialize_report_capped(small), serialize_report(small));

    // The whole capped report reaches the launcher, which reads at most 1 MiB.
    std::string name = fresh_pipe_name();
    // The socket read is capped at max_report_size too, so the capped bytes must arrive whole.
    std::string got = receive(name, [&] { EXPECT_TRUE(send_report(name, big)); });
    EXPECT_EQ(got, bytes);
}

TEST(ReportPipe, AnErrorQuotingAHugePlanFieldIsCutToFit) {
    // Validation quotes the offending field, and a plan may be 256 MiB.
    std::string accented;
    // 1 << 20 copies of a two-byte UTF-8 character make 2 MiB, so a cut at an arbitrary byte would
    // split a character.
    for (int i = 0; i < 1 << 20; ++i) accented += "\u00e9";
    struct Case {
        std::string what;
        std::string error;
        std::size_t notes;
    };
    const Case cases[] = {
        {"plain", "bad staged source path: /" + std::string(3 << 20, 'a'), 0},
        {"escaped", "bad shortcut name " + std::string(1 << 20, '\x01'), 0},
        {"multi-byte", "bad product id " + accented, 0},
        {"with many notes", "bad uninstall key " + std::string(2 << 20, 'k'), 20000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Report report{false, c.error, false, 0, 0, {}};
        for (std::size_t i = 0; i < c.notes; ++i)
            report.notes.push_back("Left VST3/" + std::string(80, 'x') +
                                   " in place: it isn't a regular file");
        std::string bytes = serialize_report_capped(report);
        ASSERT_LE(bytes.size(), max_report_size);
        // The error keeps its start; the cut falls on a character boundary.
        EXPECT_TRUE(bytes.starts_with(R"({"ok":false,"error":")" + c.error.substr(0, 14)));
        // "..." directly before the next field shows that the cut fell inside the error and the
        // rest of the report follows.
        EXPECT_NE(bytes.find("...\",\"caller_rejected\":false"), std::string::npos);
        EXPECT_TRUE(is_valid_utf8(bytes));
    }
}

}  // namespace
}  // namespace lt::helper
