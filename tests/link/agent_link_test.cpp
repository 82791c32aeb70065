// The agent link against a loopback WebSocket server: the URL it opens, the frames it sends, what it
// does with incoming messages, how it reconnects, and the log forwarder on the agent logger.
#include "link/agent_link.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <optional>
#include <ostream>

#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "link/ws_log_handler.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/fake_http_server_upgrade.hpp"
#include "testing/fake_ws_server.hpp"
#include "tests/link/link_harness.hpp"

using namespace smoke;
using namespace std::chrono_literals;
using smoke::AgentWSClient;
using smoke::WebSocketLogHandler;
using smoke::testing::count_message;
using smoke::testing::FakeWsServer;
using smoke::testing::LogCapture;
using smoke::testing::LoopThread;
using smoke::testing::wait_for_message;
using smoke::testing::without_timestamp;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// TearDown searches the console text for this value, so a log line that carries the key makes the
// test fail whichever check the test itself was about.
const std::string kKey = "s3cret-Key-77";
const std::string kInstance = "smoke-test-box";
// The expected "online" frame, complete, so the key order and spacing count too. The "T" stands
// where a real frame has its time: without_timestamp brings each received frame to this form
// before the comparison. The instance id is spelled out here and has to stay equal to kInstance.
const std::string kOnline =
    R"({"type": "status", "component": "smoke-test", "instance_id": "smoke-test-box", "data": {"status": "online"}, "timestamp": "T"})";

// Every test captures all records and checks at the end that the key never reached a console line.
class Link : public ::testing::Test {
protected:
    // Several tests expect DEBUG lines, such as "WS connection error", and ForwarderLevelThreshold
    // sends a debug record through the agent logger, so the root level has to let debug through.
    void SetUp() override { log::set_root_level(log::Level::debug); }
    void TearDown() override {
        // The level belongs to the logging system and not to this fixture, so it is put back here
        // for whatever runs next in the same process.
        log::set_root_level(log::Level::info);
        std::string console = smoke::testing::console_text(capture);
        EXPECT_THAT(console, Not(HasSubstr(kKey)));
        // Searching for the query name as well catches a URL logged with its query even if the key
        // were cut or masked in it.
        EXPECT_THAT(console, Not(HasSubstr("?key")));
    }

    // The link runs on the loop thread's io context while the test body runs on its own thread.
    // That is why the tests start it, send through it and read connected() inside loop.call.
    std::unique_ptr<AgentWSClient> make_link(const std::string& base) {
        return std::make_unique<AgentWSClient>(loop.io(), "smoke-test", kInstance, base, kKey);
    }
    // Blocks the test thread until the link's stop coroutine has finished, so checks placed after
    // it see the final state. Tests call it before their link goes out of scope.
    void stop(AgentWSClient& link) { loop.await(link.stop()); }

    // Members are destroyed in reverse order, so the loop goes first and the capture is still
    // there for records logged while the loop winds down.
    LogCapture capture;
    LoopThread loop;
};

// Only the link's own logger, as "LEVEL message" strings. Tests compare this list as a whole, so
// an additional or missing line fails them, while records of other loggers do not disturb them.
std::vector<std::string> link_lines(const LogCapture& c) { return c.lines_of("shared.ws_client"); }

}  // namespace

// Follows one link through its whole life: the URL, the first frame, the closing code and the four
// log lines. The key is in the request target but not in the "WS connecting" line.
TEST_F(Link, OpensTheUrlWithInstanceAndKeyAndSaysOnlineFirst) {
    FakeWsServer server;
    // The two trailing slashes are deliberate input: the expected URL has a single slash before
    // the instance id.
    auto link = make_link(server.url() + "/ws/agent//");
    EXPECT_EQ(link->ws_url(), server.url() + "/ws/agent/smoke-test-box?key=" + kKey);
    EXPECT_FALSE(link->connected());

    loop.call([&] { link->start(); });
    loop.call([&] { link->start(); });  // a second start runs no second loop
    ASSERT_TRUE(server.wait_for_frames(1, 10s));
    EXPECT_THAT(server.targets(), ElementsAre("/ws/agent/smoke-test-box?key=" + kKey));
    EXPECT_EQ(without_timestamp(server.texts_of(0).at(0)), kOnline);
    EXPECT_TRUE(loop.call([&] { return link->connected(); }));

    stop(*link);
    EXPECT_FALSE(loop.call([&] { return link->connected(); }));
    // The server notices the closure on its own side, so the test waits for it before it reads the
    // code.
    ASSERT_TRUE(server.wait_for_ends(1, 5s));
    EXPECT_THAT(server.ended_with(), ElementsAre(1000));  // a normal closure
    EXPECT_EQ(server.connections(), 1u);
    EXPECT_THAT(link_lines(capture), ElementsAre("INFO WS client starting for smoke-test",
                                                 "INFO WS connecting to " + server.url() + "/ws/agent/smoke-test-box",
                                                 "INFO WS connected: smoke-test", "INFO WS client stopped for smoke-test"));
}

// Compares whole frames, which fixes key order, spacing and escapes. In send_status, `task` and
// `detail` appear only when they hold something: a call without them and a call with an empty task
// and an empty object give the same data, {"status": "idle"}. An empty object given to send_log
// leaves no trace either.
TEST_F(Link, FramesInTheOneLineFormInSendOrder) {
    FakeWsServer server;
    auto link = make_link(server.url() + "/ws/agent");
    loop.call([&] { link->start(); });
    ASSERT_TRUE(server.wait_for_frames(1, 10s));
    loop.call([&] {
        Json detail = Json::object();
        // project_id is set before demo_url and expected in that order, although sorting by name
        // would swap them, so the frame keeps the order of insertion.
        detail["project_id"] = "42";
        detail["demo_url"] = "https://demo.example/é";
        link->send_status("busy", "smoke_test", detail);
        link->send_status("idle");
        link->send_status("idle", "", Json::object());
        link->send_log("info", "Plan 'Café 😀' PASSED: 3/3", Json::object());
        link->send_log("warning", "two\nlines \"quoted\"");
        link->send_heartbeat();
    });
    // Seven frames are the "online" that the link sends by itself plus the six sends above.
    ASSERT_TRUE(server.wait_for_frames(7, 10s));
    std::vector<std::string> got;
    for (const auto& f : server.texts_of(0)) got.push_back(without_timestamp(f));
    const std::string head = R"({"type": ")";
    const std::string who = R"(", "component": "smoke-test", "instance_id": "smoke-test-box", "data": )";
    EXPECT_THAT(got, ElementsAre(kOnline,
                                 head + "status" + who +
                                     R"({"status": "busy", "task": "smoke_test", "detail": {"project_id": "42", "demo_url": "https://demo.example/\u00e9"}}, "timestamp": "T"})",
                                 head + "status" + who + R"({"status": "idle"}, "timestamp": "T"})",
                                 head + "status" + who + R"({"status": "idle"}, "timestamp": "T"})",
                                 head + "log" + who +
                                     R"({"level": "info", "message": "Plan 'Caf\u00e9 \ud83d\ude00' PASSED: 3/3"}, "timestamp": "T"})",
                                 head + "log" + who +
                                     R"({"level": "warning", "message": "two\nlines \"quoted\""}, "timestamp": "T"})",
                                 head + "heartbeat" + who + R"({}, "timestamp": "T"})"));
    stop(*link);
}

// Sends before start and after stop must leave no trace. A queue would show up as extra frames:
// the two early ones next to "online", or the late "busy" after "idle".
TEST_F(Link, SendsWhileDownAreDroppedNotQueued) {
    FakeWsServer server;
    auto link = make_link(server.url() + "/ws/agent");
    // All in one call on the loop thread, so the link cannot connect between the early sends and
    // start.
    loop.call([&] {
        link->send_status("busy", "plan_generation", Json{{"title", "early"}});
        link->send_log("info", "early line");
        link->start();
    });
    ASSERT_TRUE(server.wait_for_frames(1, 10s));
    loop.call([&] { link->send_status("idle"); });
    ASSERT_TRUE(server.wait_for_frames(2, 10s));
    stop(*link);
    loop.call([&] { link->send_status("busy", "smoke_test", Json{{"test_url", "late"}}); });
    // The count is read only once the connection has ended, when no further frame can arrive on it
    // and two is the final number.
    ASSERT_TRUE(server.wait_for_ends(1, 5s));
    auto texts = server.texts_of(0);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(without_timestamp(texts[0]), kOnline);
    EXPECT_THAT(texts[1], HasSubstr(R"("data": {"status": "idle"})"));
}

// Sends a mix of unusable and usable messages over one connection. Handlers of a type run in the
// order they were registered, and one that throws keeps the later ones from seeing that message,
// but neither the next messages nor the connection suffer from it.
TEST_F(Link, IncomingMessages) {
    FakeWsServer server;
    auto link = make_link(server.url() + "/ws/agent");
    // The handlers run on the loop thread while the test thread polls and reads `calls`, so both
    // sides take this mutex.
    std::mutex mutex;
    std::vector<std::string> calls;
    auto record = [&](std::string what) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(what));
    };
    link->on_task([&](const Json& data) -> boost::asio::awaitable<void> {
        record("first " + to_plain_text(data));
        // Only the message with "fail" set takes this path. It is recorded first, so the list
        // shows that the first handler ran and the second did not.
        if (data.value("fail", false)) throw Error("task refused");
        co_return;
    });
    link->on_task([&](const Json& data) -> boost::asio::awaitable<void> {
        record("second " + to_plain_text(data));
        co_return;
    });
    link->on_instruction([&](const Json& data) -> boost::asio::awaitable<void> {
        record("instruction " + to_plain_text(data));
        co_return;
    });
    loop.call([&] { link->start(); });
    ASSERT_TRUE(server.wait_for_frames(1, 10s));
    // Drops the starting, connecting and connected lines, so that the list compared below holds
    // only what the messages caused.
    capture.clear();

    // The messages from here to the binary one reach no handler. Of these seven, only the unknown
    // type and the object without a type leave a line on the link's logger, the latter as "None";
    // the broken JSON, the pong, the array, the bare string and the binary message leave none
    // there.
    server.send_text("not json {");
    server.send_text(R"({"type": "pong"})");
    server.send_text(R"({"type": "mystery", "data": {"x": 1}})");
    server.send_text(R"({"data": {}})");
    server.send_text(R"([1, 2, 3])");
    server.send_text(R"("just text")");
    server.send_binary("\x01\x02");
    // A task without "data" still reaches the handlers, which get an empty object; hence "first
    // {}" and "second {}".
    server.send_text(R"({"type": "task"})");
    server.send_text(R"({"type": "task", "data": {"fail": true}})");
    server.send_text(R"({"type": "task", "data": {"n": 2}})");
    server.send_text(R"({"type": "instruction", "data": {"id": "i-1", "text": "hi"}})");
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        {
            std::lock_guard lock(mutex);
            // Six calls are expected: two for the task without data, one for the failing task, two
            // for n = 2 and one for the instruction. The break leaves the polling loop. Should the
            // calls not come in time, the comparison below fails and prints those that did.
            if (calls.size() >= 6) break;
        }
        // Sleeps outside the inner block, with the mutex released, so that the handlers can record
        // meanwhile.
        std::this_thread::sleep_for(20ms);
    }
    {
        std::lock_guard lock(mutex);
        EXPECT_THAT(calls, ElementsAre("first {}", "second {}", "first {\"fail\":true}", "first {\"n\":2}",
                                       "second {\"n\":2}", "instruction {\"id\":\"i-1\",\"text\":\"hi\"}"));
    }
    EXPECT_THAT(link_lines(capture), ElementsAre("DEBUG Unknown WS message type: mystery",
                                                 "DEBUG Unknown WS message type: None",
                                                 "ERROR Error in WS message handler (smoke-test, type=task): task refused"));
    // Still the same connection, still read: nothing sent to it was taken as a reason to leave.
    EXPECT_TRUE(loop.call([&] { return link->connected(); }));
    EXPECT_EQ(server.connections(), 1u);
    EXPECT_EQ(server.frames().size(), 1u);  // the link answered none of them
    stop(*link);
}

// A message above the limit costs the connection but not the link: it reports the wait for its
// next attempt as it does after other ends.
TEST_F(Link, OversizedMessageEndsTheConnectionAndTheLinkComesBack) {
    FakeWsServer server;
    LinkOptions options;
    options.max_message_size = 1000;
    // Built directly because make_link passes no options.
    AgentWSClient link(loop.io(), "smoke-test", kInstance, server.url() + "/ws/agent", kKey, options);
    loop.call([&] { link.start(); });
    ASSERT_TRUE(server.wait_for_frames(1, 10s));
    // The 2000 filler characters alone are twice the limit of 1000. The text is otherwise valid
    // JSON, so its size is the only thing wrong with it.
    server.send_text(R"({"type": "task", "data": ")" + std::string(2000, 'x') + "\"}");
    ASSERT_TRUE(wait_for_message(capture, "WS reconnecting smoke-test in 5s (attempt 1)", 10s));
    EXPECT_FALSE(loop.call([&] { return link.connected(); }));
    stop(link);
}

// ---- refused and unreachable servers ----

TEST_F(Link, RefusedHandshakeWarnsBacksOffAndStopReturnsDuringTheWait) {
    FakeWsServer server;
    server.refuse_handshakes(403);
    auto link = make_link(server.url() + "/ws/agent");
    loop.call([&] { link->start(); });
    // The second message comes after one full wait of 5 s, so the 20 s limit has to cover that
    // wait and both attempts.
    ASSERT_TRUE(wait_for_message(capture, "WS reconnecting smoke-test in 10s (attempt 2)", 20s));
    std::string connecting = "INFO WS connecting to " + server.url() + "/ws/agent/smoke-test-box";
    std::string refused = "WS connect failed for smoke-test: server rejected WebSocket connection: HTTP 403";
    EXPECT_THAT(link_lines(capture),
                ElementsAre("INFO WS client starting for smoke-test", connecting, "WARNING " + refused,
                            "DEBUG WS connection error for smoke-test: server rejected WebSocket connection: HTTP 403",
                            "INFO WS reconnecting smoke-test in 5s (attempt 1)", connecting, "WARNING " + refused,
                            "DEBUG WS connection error for smoke-test: server rejected WebSocket connection: HTTP 403",
                            "INFO WS reconnecting smoke-test in 10s (attempt 2)"));
    // Both attempts reached the server with their request, yet neither counts as a connection,
    // because the fake counts only those whose handshake it accepted.
    EXPECT_EQ(server.targets().size(), 2u);
    EXPECT_EQ(server.connections(), 0u);

    stop(*link);  // in the middle of the 10 s wait
    EXPECT_EQ(link_lines(capture).back(), "INFO WS client stopped for smoke-test");
    // Still two requests: stop ended the wait without making a third attempt.
    EXPECT_EQ(server.targets().size(), 2u);
}

// One way in which no WebSocket server is reached at all. `base` is a function and not a string,
// so that the address is made when the test runs and not while the suite is being registered.
struct UnreachableCase {
    const char* label;
    std::function<std::string()> base;  // the ws_url handed to the link
    std::string warning;                // the WARNING line, up to its error text
    std::string error_text;             // what the error text holds
};
// GoogleTest finds this overload by argument lookup and prints the label in its messages. Without
// it, it would fall back to a dump of the bytes of the struct.
void PrintTo(const UnreachableCase& c, std::ostream* os) { *os << c.label; }

// Link is already a ::testing::Test, so only the parameter interface is added. TestWithParam would
// bring in a second Test base.
class Unreachable : public Link, public ::testing::WithParamInterface<UnreachableCase> {};

TEST_P(Unreachable, WarnsAndWaitsFiveSeconds) {
    const auto& c = GetParam();
    std::string base = c.base();
    auto link = make_link(base);
    loop.call([&] { link->start(); });
    ASSERT_TRUE(wait_for_message(capture, "WS reconnecting smoke-test in 5s (attempt 1)", 20s));
    auto lines = link_lines(capture);
    // The five lines are starting, connecting, WARNING, DEBUG and reconnecting. This is an ASSERT
    // because the lines are indexed below, which needs them to exist.
    ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
    // ws_url() holds the key; url_for_log gives the form that the link is expected to log.
    EXPECT_EQ(lines[1], "INFO WS connecting to " + url_for_log(link->ws_url()));
    EXPECT_THAT(lines[2], ::testing::StartsWith("WARNING " + c.warning));
    EXPECT_THAT(lines[2], HasSubstr(c.error_text));
    EXPECT_THAT(lines[3], ::testing::StartsWith("DEBUG WS connection error for smoke-test: "));
    stop(*link);
}

INSTANTIATE_TEST_SUITE_P(
    Link, Unreachable,
    ::testing::Values(
        UnreachableCase{"not listening",
                        [] {
                            // A server is started only to be given a port and is gone when the
                            // inner block ends, before the link gets the URL. The connection is
                            // then refused because nothing listens there.
                            std::string url;
                            {
                                FakeWsServer gone;
                                url = gone.url();
                            }
                            return url + "/ws/agent";
                        },
                        "WS connect failed for smoke-test: ", "Connection refused"},
        UnreachableCase{"not a WebSocket URL", [] { return std::string("http://127.0.0.1:1/ws/agent"); },
                        "WS connect failed for smoke-test: ", "not a valid WebSocket URL: http://127.0.0.1:1/ws/agent/smoke-test-box"}),
    [](const auto& info) { return std::string(info.index == 0 ? "NotListening" : "NotWebSocketUrl"); });

// ---- upgrades that fail before any status arrives ----

struct UpgradeCase {
    const char* label;
    // Runs on the fake's side of the connection, so each case decides how much of an answer the
    // link gets, if any.
    smoke::testing::UpgradeHandler answer;  // what the fake does once it has read the upgrade request
    std::string error_text;                 // the error text of the WARNING and DEBUG lines
};
void PrintTo(const UpgradeCase& c, std::ostream* os) { *os << c.label; }

// GoogleTest allows only letters, digits and underscores in these names, so the labels with their
// spaces cannot serve. The index picks the name: a case added to or moved in the list below needs
// the same change here, or it gets a wrong name or reads past the array.
std::string upgrade_case_name(const ::testing::TestParamInfo<UpgradeCase>& info) {
    static const char* const names[] = {"Silent", "ClosedAtOnce", "HugeHeader", "Refused"};
    return names[info.index];
}

class UpgradeFailure : public Link, public ::testing::WithParamInterface<UpgradeCase> {};

// The WARNING and the DEBUG line must carry the same error text. A status is named only in the
// refused case; the silent and closed ones have none to name, and the oversized header is reported
// by its size although its first line says 101.
TEST_P(UpgradeFailure, SaysWhatHappenedAndNamesOnlyAStatusThatArrived) {
    smoke::testing::FakeHttpServer server;
    // The route is the path without the query, while the recorded target further down includes
    // "?key=".
    smoke::testing::route_upgrade(server, "/ws/agent/smoke-test-box", GetParam().answer);
    auto link = make_link("ws://127.0.0.1:" + std::to_string(server.port()) + "/ws/agent");
    loop.call([&] { link->start(); });
    // The silent server is given up on after the 10 s upgrade limit.
    ASSERT_TRUE(wait_for_message(capture, "WS reconnecting smoke-test in 5s (attempt 1)", 20s));
    std::string error = GetParam().error_text;
    EXPECT_THAT(link_lines(capture),
                ElementsAre("INFO WS client starting for smoke-test",
                            "INFO WS connecting to ws://127.0.0.1:" + std::to_string(server.port()) + "/ws/agent/smoke-test-box",
                            "WARNING WS connect failed for smoke-test: " + error,
                            "DEBUG WS connection error for smoke-test: " + error,
                            "INFO WS reconnecting smoke-test in 5s (attempt 1)"));
    auto requests = server.requests();
    // One request only, since the link is in its 5 s wait by now and has not tried again.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/ws/agent/smoke-test-box?key=" + kKey);
    EXPECT_EQ(requests[0].header("Upgrade"), "websocket");
    stop(*link);
}

namespace asio = boost::asio;

namespace {

// Makes an awaited operation return its error code in a tuple instead of throwing, so a link that
// hangs up simply ends the fake's handler.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// `bytes` is taken by value so that it lives in the coroutine's frame until the write is done; a
// reference to the caller's temporary would dangle once the caller has returned. The write result
// is dropped because the link may hang up before it has read everything.
asio::awaitable<void> answer_raw(boost::beast::tcp_stream& stream, std::string bytes) {
    co_await asio::async_write(stream, asio::buffer(bytes), kTuple);
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(
    Link, UpgradeFailure,
    ::testing::Values(
        UpgradeCase{"no answer at all",
                    [](boost::beast::tcp_stream& stream, smoke::testing::UpgradeRequest) -> asio::awaitable<void> {
                        char chunk[256];
                        for (;;) {
                            // Reading on without answering keeps the connection open, which leaves
                            // it to the link's own time limit to end the attempt. The read then
                            // fails and the handler returns.
                            auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), kTuple);
                            if (ec) co_return;
                        }
                    },
                    "no answer to the WebSocket upgrade within 10 s"},
        UpgradeCase{"closed at once",
                    [](boost::beast::tcp_stream&, smoke::testing::UpgradeRequest) -> asio::awaitable<void> { co_return; },
                    "connection closed during the upgrade"},
        UpgradeCase{"a 4 MiB header",
                    [](boost::beast::tcp_stream& stream, smoke::testing::UpgradeRequest) -> asio::awaitable<void> {
                        // This lambda is no coroutine itself: it hands back the awaitable of
                        // answer_raw, which owns the string by then. The filler is 4 * 1024 * 1024
                        // = 4194304 characters, and the blank line that ends the header comes only
                        // after it.
                        return answer_raw(stream, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                                  "Connection: Upgrade\r\nX-Filler: " +
                                                      std::string(4 * 1024 * 1024, 'a') + "\r\n\r\n");
                    },
                    "upgrade answer header too large"},
        UpgradeCase{"refused with 403",
                    [](boost::beast::tcp_stream& stream, smoke::testing::UpgradeRequest) -> asio::awaitable<void> {
                        // A complete HTTP answer: the Content-Length of 7 is the length of
                        // "refused".
                        return answer_raw(stream, "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\n"
                                                  "Content-Length: 7\r\nConnection: close\r\n\r\nrefused");
                    },
                    "server rejected WebSocket connection: HTTP 403"}),
    upgrade_case_name);

// ---- ends of a connection ----

struct EndCase {
    const char* label;
    // Ends the connection from the server's side, once the link has said "online".
    std::function<void(FakeWsServer&)> end;
    bool closed_line;  // "WS connection closed for %s" expected
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.label; }

// Same scheme as upgrade_case_name: the order here has to follow the list of cases below.
std::string end_case_name(const ::testing::TestParamInfo<EndCase>& info) {
    static const char* const names[] = {"Normal", "GoingAway", "NoCode", "InternalError", "AppCode", "Dropped"};
    return names[info.index];
}

class ConnectionEnd : public Link, public ::testing::WithParamInterface<EndCase> {};

// Normal closure, going away and a close frame without a code pass silently, while codes 1011 and
// 4000 and a bare drop add a "connection closed" line. The wait is the same for all of them.
TEST_P(ConnectionEnd, LogsAbnormalEndsAndWaitsFiveSecondsAsAttemptOne) {
    FakeWsServer server;
    auto link = make_link(server.url() + "/ws/agent");
    loop.call([&] { link->start(); });
    ASSERT_TRUE(server.wait_for_frames(1, 10s));
    capture.clear();
    GetParam().end(server);
    ASSERT_TRUE(wait_for_message(capture, "WS reconnecting smoke-test in 5s (attempt 1)", 10s));
    std::vector<std::string> expected;
    if (GetParam().closed_line) expected.push_back("INFO WS connection closed for smoke-test");
    expected.push_back("INFO WS reconnecting smoke-test in 5s (attempt 1)");
    // Compares the complete list, so a "connection closed" line in a case that should be quiet
    // fails as well as a missing one.
    EXPECT_EQ(link_lines(capture), expected);
    EXPECT_FALSE(loop.call([&] { return link->connected(); }));
    stop(*link);
}

INSTANTIATE_TEST_SUITE_P(
    Link, ConnectionEnd,
    ::testing::Values(EndCase{"normal closure 1000", [](FakeWsServer& s) { s.close(1000); }, false},
                      EndCase{"going away 1001", [](FakeWsServer& s) { s.close(1001); }, false},
                      EndCase{"close frame without a code", [](FakeWsServer& s) { s.close(-1); }, false},
                      EndCase{"internal error 1011", [](FakeWsServer& s) { s.close(1011); }, true},
                      EndCase{"application code 4000", [](FakeWsServer& s) { s.close(4000); }, true},
                      EndCase{"dropped without a closing handshake", [](FakeWsServer& s) { s.drop(); }, true}),
    end_case_name);

// Tells a reset schedule from a running one. The refused attempt and the later closure each give
// "5s (attempt 1)"; had the count gone on across the successful connection, the second would read
// "10s (attempt 2)".
TEST_F(Link, ReconnectsAfterTheWaitAndSaysOnlineAgainWithTheScheduleReset) {
    FakeWsServer server;
    server.refuse_handshakes(403);
    auto link = make_link(server.url() + "/ws/agent");
    loop.call([&] { link->start(); });
    ASSERT_TRUE(wait_for_message(capture, "WS reconnecting smoke-test in 5s (attempt 1)", 10s));
    // Set during the 5 s wait, so that the next attempt already meets a willing server.
    server.refuse_handshakes(0);
    ASSERT_TRUE(server.wait_for_frames(1, 15s));  // the second attempt connects
    server.close(1000);
    // wait_for_frames counts over all connections, so the second frame is the "online" of the next
    // connection.
    ASSERT_TRUE(server.wait_for_frames(2, 15s));  // and after 5 s the third
    EXPECT_EQ(count_message(capture, "WS reconnecting smoke-test in 5s (attempt 1)"), 2u);
    EXPECT_EQ(count_message(capture, "WS connected: smoke-test"), 2u);
    // The index of texts_of counts accepted connections: the refused attempt has none, so 0 is the
    // second attempt and 1 the third. `targets` below does list all three.
    EXPECT_EQ(without_timestamp(server.texts_of(0).at(0)), kOnline);
    EXPECT_EQ(without_timestamp(server.texts_of(1).at(0)), kOnline);
    EXPECT_THAT(server.targets(), ElementsAre("/ws/agent/smoke-test-box?key=" + kKey, "/ws/agent/smoke-test-box?key=" + kKey,
                                              "/ws/agent/smoke-test-box?key=" + kKey));
    stop(*link);
}

TEST_F(Link, ServerThatStopsAnsweringPingsIsLostWithinFortySeconds) {
    FakeWsServer server;
    server.stop_reading_after(1);  // reads "online", then nothing, not even pings
    auto link = make_link(server.url() + "/ws/agent");
    loop.call([&] { link->start(); });
    ASSERT_TRUE(server.wait_for_frames(1, 10s));
    // The close line shows that this counts as an abnormal end. The limit of 45 s is the forty of
    // the test's name plus some room.
    ASSERT_TRUE(wait_for_message(capture, "WS connection closed for smoke-test", 45s));
    ASSERT_TRUE(wait_for_message(capture, "WS reconnecting smoke-test in 5s (attempt 1)", 5s));
    EXPECT_FALSE(loop.call([&] { return link->connected(); }));
    stop(*link);
}

// ---- protocol errors from the server ----

struct ProtocolErrorCase {
    const char* label;
    // Two header bytes and two of payload. 0x81 is the final-frame bit plus opcode 1, text; 0xc1
    // is the same with 0x40, RSV1, added. The 0x02 is the length, without a mask, as frames from a
    // server are. In the payload c3 28 the first byte opens a two-byte UTF-8 sequence that 28
    // cannot continue.
    std::string frame;  // written past the fake's WebSocket layer
    // 1007 stands for payload data that does not fit the message type, 1002 for a protocol error.
    int close_code;     // what the link's close frame carries
};
void PrintTo(const ProtocolErrorCase& c, std::ostream* os) { *os << c.label; }

// In the order of the cases below, as with the other name functions.
std::string protocol_error_case_name(const ::testing::TestParamInfo<ProtocolErrorCase>& info) {
    static const char* const names[] = {"InvalidUtf8", "Rsv1WithoutDeflate"};
    return names[info.index];
}

class ProtocolError : public Link, public ::testing::WithParamInterface<ProtocolErrorCase> {};

// The link answers a bad frame with a close frame of its own and waits for the server's reply,
// which never comes. The test checks that this wait is bounded, that the close carried the right
// code, and that a new connection follows.
TEST_P(ProtocolError, UnansweredCloseIsGivenUpAfterTheCloseLimitAndTheLinkComesBack) {
    FakeWsServer server;
    server.stop_reading_after(1);  // reads "online", then never answers anything, the close included
    auto link = make_link(server.url() + "/ws/agent");
    loop.call([&] { link->start(); });
    ASSERT_TRUE(server.wait_for_frames(1, 10s));
    // From here on the capture holds just the end of the first connection and the start of the
    // second, which are the four lines compared at the end.
    capture.clear();
    server.send_raw_and_go_silent(GetParam().frame);
    // The close limit is 5 s; without it, only the keepalive would end the connection, after 40 s.
    // The guards leave a loaded machine room and still tell the two apart.
    ASSERT_TRUE(wait_for_message(capture, "WS connection closed for smoke-test", 20s));
    ASSERT_TRUE(server.wait_for_frames(2, 20s));  // after the usual 5 s wait, "online" on a new connection
    EXPECT_EQ(server.connections(), 2u);
    EXPECT_THAT(server.unanswered_closes(), ElementsAre(GetParam().close_code));
    EXPECT_EQ(without_timestamp(server.texts_of(1).at(0)), kOnline);
    EXPECT_THAT(link_lines(capture),
                ElementsAre("INFO WS connection closed for smoke-test", "INFO WS reconnecting smoke-test in 5s (attempt 1)",
                            "INFO WS connecting to " + server.url() + "/ws/agent/smoke-test-box",
                            "INFO WS connected: smoke-test"));
    stop(*link);
}

INSTANTIATE_TEST_SUITE_P(
    Link, ProtocolError,
    ::testing::Values(
        // A text frame "\xc3\x28": not UTF-8.
        ProtocolErrorCase{"invalid UTF-8 in a text frame", std::string("\x81\x02\xc3\x28", 4), 1007},
        // RSV1 set on a text frame though no deflate was agreed.
        ProtocolErrorCase{"RSV1 set without deflate", std::string("\xc1\x02{}", 4), 1002}),
    protocol_error_case_name);

// ---- the log forwarder ----

TEST_F(Link, ForwarderSendsAgentLinesFromTheLoopThreadOnly) {
    FakeWsServer server;
    auto link = make_link(server.url() + "/ws/agent");
    auto handler = std::make_shared<WebSocketLogHandler>(*link);
    auto& agent = log::get("smoke-test-agent");
    agent.add_handler(handler);
    // Even when attached where the link's own records reach it, those are never forwarded.
    log::get("shared.ws_client").add_handler(handler);

    // Logged with the handler attached but the link not started, so it is dropped like any other
    // send while down.
    loop.call([&] { agent.info("before the link is up"); });
    loop.call([&] { link->start(); });
    ASSERT_TRUE(server.wait_for_frames(1, 10s));
    loop.call([&] {
        agent.info("Found 2 project(s) needing test plans");
        // This logger does not have the handler and is not below "smoke-test-agent" by name, so
        // its line stays local.
        log::get("smoke-test.replayer").info("replayer line");
        log::get("shared.ws_client").info("link line");
        agent.warning("Cannot reach projects API — will retry");
        try {
            throw Error("listing failed");
        } catch (const Error& e) {
            agent.error("Plan generation error: listing failed", e);
        }
    });
    std::thread worker([&] { agent.info("from a worker thread"); });
    // Joined before the marker is sent, so a wrongly forwarded worker line would come before
    // "idle" and spoil the count.
    worker.join();
    loop.call([&] { link->send_status("idle"); });  // a marker after everything above
    // Five frames: "online", the info, warning and error lines of the agent, and the marker.
    ASSERT_TRUE(server.wait_for_frames(5, 10s));
    auto texts = server.texts_of(0);
    ASSERT_EQ(texts.size(), 5u) << ::testing::PrintToString(texts);
    const std::string who = R"(", "component": "smoke-test", "instance_id": "smoke-test-box", "data": )";
    EXPECT_EQ(without_timestamp(texts[1]),
              R"({"type": "log)" + who + R"({"level": "info", "message": "Found 2 project(s) needing test plans"}, "timestamp": "T"})");
    EXPECT_EQ(without_timestamp(texts[2]),
              R"({"type": "log)" + who +
                  R"({"level": "warning", "message": "Cannot reach projects API \u2014 will retry"}, "timestamp": "T"})");
    // Parsed rather than compared as text, because the test fixes only a part of the traceback.
    Json failure = parse_json(texts[3]);
    EXPECT_EQ(failure["data"]["level"], "error");
    EXPECT_EQ(failure["data"]["message"], "Plan generation error: listing failed");
    ASSERT_TRUE(failure["data"].contains("extra"));
    // The traceback is the only thing in "extra". It comes from the exception passed as the second
    // argument of agent.error; the info and warning frames above have no "extra" at all.
    EXPECT_EQ(failure["data"]["extra"].size(), 1u);
    std::string traceback = failure["data"]["extra"]["traceback"];
    EXPECT_THAT(traceback, HasSubstr("Error: listing failed"));
    std::vector<std::string> keys;
    // Goes through the keys in the order they have in the frame, which a lookup by name would not
    // show.
    for (auto it = failure["data"].begin(); it != failure["data"].end(); ++it) keys.push_back(it.key());
    EXPECT_THAT(keys, ElementsAre("level", "message", "extra"));
    EXPECT_THAT(texts[4], HasSubstr(R"("data": {"status": "idle"})"));

    stop(*link);
    loop.call([&] { agent.info("after the link stopped"); });
    // log::get returns the same logger for the same name, so a handler left on it would still be
    // there in later tests, tied to a link that ended with this one.
    agent.remove_handler(handler);
    log::get("shared.ws_client").remove_handler(handler);
    EXPECT_EQ(server.frames().size(), 5u);
}

// Bytes from outside that are not UTF-8 go over the link as the console shows them: escaped, in a
// frame that is valid UTF-8.
TEST_F(Link, ForwardedOutsideBytesAreEscaped) {
    FakeWsServer server;
    auto link = make_link(server.url() + "/ws/agent");
    auto handler = std::make_shared<WebSocketLogHandler>(*link);
    auto& agent = log::get("smoke-test-agent");
    loop.call([&] { link->start(); });
    ASSERT_TRUE(server.wait_for_frames(1, 10s));
    agent.add_handler(handler);
    loop.call([&] {
        // The literal is split because a hex escape takes all the hex digits that follow: "\xff1"
        // would be read as one value too large for a char. The expected text has the byte as the
        // four characters \xff, followed by the 1.
        agent.info(std::string("Smoke testing project p\xff") + "1");
        try {
            // No split is needed here, as P is not a hex digit.
            throw Error("answer began \x89PNG");
        } catch (const Error& e) {
            agent.error(std::string("Unexpected error: ") + e.what(), e);
        }
    });
    // loop.call has returned, so both records have already passed through the handler.
    agent.remove_handler(handler);
    ASSERT_TRUE(server.wait_for_frames(3, 10s));
    auto texts = server.texts_of(0);
    ASSERT_EQ(texts.size(), 3u);
    for (const auto& t : texts) EXPECT_TRUE(text::is_valid_utf8(t)) << t;
    Json info = parse_json(texts[1]);
    EXPECT_EQ(info["data"]["message"], "Smoke testing project p\\xff1");
    Json failure = parse_json(texts[2]);
    // The same byte has to come out escaped in the message and in the traceback, which reach the
    // frame as separate fields.
    EXPECT_EQ(failure["data"]["message"], "Unexpected error: answer began \\x89PNG");
    EXPECT_THAT(failure["data"]["extra"]["traceback"].get<std::string>(), HasSubstr("answer began \\x89PNG"));
    stop(*link);
}

// A handler with a threshold passes records at that level and above; one without passes even
// debug.
TEST_F(Link, ForwarderLevelThreshold) {
    FakeWsServer server;
    auto link = make_link(server.url() + "/ws/agent");
    auto warnings_up = std::make_shared<WebSocketLogHandler>(*link, log::Level::warning);
    auto every = std::make_shared<WebSocketLogHandler>(*link);
    auto& agent = log::get("smoke-test-agent");
    loop.call([&] { link->start(); });
    ASSERT_TRUE(server.wait_for_frames(1, 10s));
    agent.add_handler(warnings_up);
    loop.call([&] {
        agent.info("info, below the threshold");
        agent.warning("warning, at it");
    });
    // The two handlers are never attached together, so each frame can be put down to one of them.
    agent.remove_handler(warnings_up);
    agent.add_handler(every);
    loop.call([&] { agent.debug("debug, through the default threshold"); });
    agent.remove_handler(every);
    ASSERT_TRUE(server.wait_for_frames(3, 10s));
    auto texts = server.texts_of(0);
    // "online", the warning and the debug line. With the info record let through there would be
    // four, and texts[1] would not be the warning.
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_THAT(texts[1], HasSubstr(R"({"level": "warning", "message": "warning, at it"})"));
    EXPECT_THAT(texts[2], HasSubstr(R"({"level": "debug", "message": "debug, through the default threshold"})"));
    stop(*link);
}
