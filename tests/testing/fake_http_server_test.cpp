/*
 * Exercises an in-process HTTP server from the client's side, over real loopback sockets. Two
 * clients drive it: a libcurl wrapper whose reused handle makes connection reuse visible, and a
 * plain socket for bytes libcurl would not send. A typical test registers routes, sends requests,
 * and then compares the answers with the server's own request log and connection count. Tests
 * about shutdown hold the server in a unique_ptr, so they can destroy it while clients are still
 * connected. The closing part upgrades connections to WebSocket on the same listener and checks
 * that ordinary routes keep working beside them.
 */
#include "testing/fake_http_server.hpp"
#include "testing/fake_http_server_upgrade.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using smoke::testing::FakeHttpServer;
using smoke::testing::RecordedRequest;
using smoke::testing::Reply;
using smoke::testing::html_reply;
using smoke::testing::json_reply;
using smoke::testing::text_reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// Waits that only guard against a hang; nothing here measures speed.
constexpr std::chrono::seconds kSafetyLimit{60};

// Initialises libcurl once, before the tests run and while there is a single thread. Otherwise the
// first curl_easy_init would do it implicitly, possibly from several test threads at once.
class CurlEnvironment : public ::testing::Environment {
public:
    void SetUp() override { curl_global_init(CURL_GLOBAL_DEFAULT); }
    void TearDown() override { curl_global_cleanup(); }
};
// Registration happens during static initialisation, ahead of RUN_ALL_TESTS. GoogleTest takes
// ownership of the object, so it must not be deleted here; the variable exists only to make the
// call run.
[[maybe_unused]] const auto* const curl_environment =
    ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

struct Call {
    std::string method = "GET";
    std::string url;
    // nullopt sends no body, while an empty string still counts as one and sends a length of zero.
    std::optional<std::string> body{};
    std::vector<std::string> headers{};
    // Zero or less selects the 60-second limit in perform, not an unlimited wait.
    long timeout_ms = 0;
};

struct Response {
    // Says whether the transfer itself worked. An HTTP error such as 404 still gives CURLE_OK, so
    // tests check this first and status afterwards.
    CURLcode code = CURLE_OK;
    // Stays 0 when the server sent no response at all.
    long status = 0;
    std::string body;
    std::vector<std::string> header_lines;  // every line curl saw, interim answers included
    // Connections opened for this call alone: 0 means a kept-alive one was reused.
    long new_connections = 0;

    // Compares the complete line with its case, so it also pins how the server spells a header.
    bool has_line(std::string_view text) const {
        return std::any_of(header_lines.begin(), header_lines.end(),
                           [&](const std::string& line) { return line == text; });
    }
    bool has_line_starting(std::string_view prefix) const {
        return std::any_of(header_lines.begin(), header_lines.end(), [&](const std::string& line) {
            // Ignores case because header names do, so an absence check cannot be fooled by
            // another spelling. The length test comes first, so a line shorter than the prefix
            // never matches.
            return line.size() >= prefix.size() && strncasecmp(line.data(), prefix.data(), prefix.size()) == 0;
        });
    }
};

// One easy handle, reused across calls so libcurl keeps its connection alive.
class Client {
public:
    Client() : handle_(curl_easy_init()) {}
    ~Client() { curl_easy_cleanup(handle_); }
    // The destructor frees the handle, so a copy would free it twice.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Configures the handle from scratch, runs the transfer to its end on the calling thread and
    // returns what the callbacks gathered. The handle is not meant for use by several threads at
    // once, so tests with threads create one Client in each.
    Response perform(const Call& call) {
        Response response;
        // Also drops the options of the previous call, such as NOBODY or a custom method, and its
        // pointers to a response and header list that no longer exist.
        curl_easy_reset(handle_);  // keeps live connections
        curl_easy_setopt(handle_, CURLOPT_URL, call.url.c_str());
        // Stops libcurl from using signals for timeouts, which would be unsound with several
        // threads running transfers.
        curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &Client::on_body);
        curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &response.body);
        curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, &Client::on_header);
        curl_easy_setopt(handle_, CURLOPT_HEADERDATA, &response.header_lines);
        // A server that never answers ends the call with a timeout code instead of hanging the
        // test.
        curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, call.timeout_ms > 0 ? call.timeout_ms : 60000L);
        if (call.method == "HEAD") {
            // HEAD needs this option instead of a custom method name: with the name alone libcurl
            // would wait for the body that Content-Length announces.
            curl_easy_setopt(handle_, CURLOPT_NOBODY, 1L);
        } else if (call.method != "GET") {
            // Replaces only the method word in the request line. Whether a body is sent is decided
            // by the block below, so DELETE without one goes out bare.
            curl_easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, call.method.c_str());
        }
        if (call.body) {
            // The explicit size lets a body contain zero bytes. libcurl keeps only the pointer to
            // the data, which stays valid because call outlives the transfer. Setting the data
            // also makes the request a POST, so a call left at GET must not carry a body.
            curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body->size()));
            curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, call.body->data());
        }
        curl_slist* headers = nullptr;
        // Each append returns the head of the list, which is new after the first one. With no
        // headers the list stays null, and that is a valid value for the option.
        for (const auto& header : call.headers) headers = curl_slist_append(headers, header.c_str());
        curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers);

        response.code = curl_easy_perform(handle_);
        curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &response.status);
        curl_easy_getinfo(handle_, CURLINFO_NUM_CONNECTS, &response.new_connections);
        // The list is not copied by libcurl, so it may be freed only after the transfer has
        // finished.
        curl_slist_free_all(headers);
        return response;
    }

    Response get(const std::string& url) { return perform({.url = url}); }

private:
    // libcurl may deliver the body in several pieces, hence the append. Returning any other number
    // than the bytes received would abort the transfer.
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* out) {
        static_cast<std::string*>(out)->append(data, size * count);
        return size * count;
    }
    // Called once per header line, with its line ending. The ending is stripped so has_line can
    // compare plain text; the blank line that closes the header block is stored as an empty
    // string.
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* out) {
        std::string line(data, size * count);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        static_cast<std::vector<std::string>*>(out)->push_back(line);
        return size * count;
    }

    CURL* handle_;
};

// A plain socket for what libcurl will not send: malformed or half-written
// requests, connections that never send anything.
class RawClient {
public:
    explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        // A failed connect is remembered instead of reported here, so that the test can assert on
        // it.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        // Turns a server that never answers into a failure instead of a hang.
        timeval limit{kSafetyLimit.count(), 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }

    // The kernel may accept only part of the data, so the loop continues with the rest.
    // MSG_NOSIGNAL turns a closed peer into a false result; without it SIGPIPE would end the whole
    // test process.
    bool send(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // What the server sends up to and including `marker`; nullopt when it closes first.
    std::optional<std::string> read_until(std::string_view marker) {
        std::string all;
        char buffer[4096];
        // Searches everything received so far, because the marker can be split between two reads.
        while (all.find(marker) == std::string::npos) {
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            // Covers the receive timeout as well as a closed connection.
            if (n <= 0) return std::nullopt;
            all.append(buffer, static_cast<std::size_t>(n));
        }
        // The last read may have brought bytes beyond the marker. They are returned too and will
        // not appear in a later read.
        return all;
    }

    // Everything the server sends until it closes; nullopt when it does not close.
    std::optional<std::string> read_until_closed() {
        std::string all;
        char buffer[4096];
        for (;;) {
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n == 0) return all;
            // A reset counts as closing: TCP sends one when a server closes while input it has not
            // read is still waiting, as can happen with an oversized request. The timeout is a
            // different error and yields nullopt.
            if (n < 0) return errno == ECONNRESET ? std::optional<std::string>(all) : std::nullopt;
            all.append(buffer, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    bool connected_ = false;
};

// ---------------------------------------------------------------------------

class FakeHttpServerTest : public ::testing::Test {
protected:
    // The base address ends with the port, so target has to bring its own leading slash.
    std::string url(std::string_view target) const { return server.base_url() + std::string(target); }
    // GoogleTest builds a new fixture for each test, so routes, request log and connection count
    // start fresh every time.
    FakeHttpServer server;
};

TEST_F(FakeHttpServerTest, ListensOnLoopbackWithTheChosenPort) {
    ASSERT_NE(server.port(), 0);
    EXPECT_EQ(server.base_url(), "http://127.0.0.1:" + std::to_string(server.port()));
    RawClient raw(server.port());
    EXPECT_TRUE(raw.connected());
}

TEST_F(FakeHttpServerTest, RoutesAnswerAndRecordWhatTheClientSent) {
    server.route("GET", "/api/v1/projects", json_reply(R"([{"id":"p1"}])"));
    // Puts the recorded body into the answer, which proves that the handler sees it:
    // {"passed":true} must come back as {"received":{"passed":true}}.
    server.route("POST", "/api/v1/runs", [](const RecordedRequest& request) {
        return json_reply(R"({"received":)" + request.body + "}", 201);
    });
    server.route("PUT", "/pages/index.html", html_reply("<p>hi</p>"));
    server.route("DELETE", "/notes", text_reply("gone", 202));

    struct Case {
        std::string method;
        std::string target;
        std::optional<std::string> body;
        long status;
        std::string answer;
        std::string content_type;
        std::string path;
        std::string query;
    };
    const std::vector<Case> cases = {
        {"GET", "/api/v1/projects?milestone=smoke_test_started", std::nullopt, 200, R"([{"id":"p1"}])",
         "application/json", "/api/v1/projects", "milestone=smoke_test_started"},
        {"GET", "/api/v1/projects", std::nullopt, 200, R"([{"id":"p1"}])", "application/json",
         "/api/v1/projects", ""},
        {"POST", "/api/v1/runs", R"({"passed":true})", 201, R"({"received":{"passed":true}})",
         "application/json", "/api/v1/runs", ""},
        {"PUT", "/pages/index.html?x=1&y=2", "<form/>", 200, "<p>hi</p>", "text/html; charset=utf-8",
         "/pages/index.html", "x=1&y=2"},
        {"DELETE", "/notes", std::nullopt, 202, "gone", "text/plain; charset=utf-8", "/notes", ""},
        // Unknown path, and a known path with another method, fall through to 404.
        {"GET", "/unknown?a=b", std::nullopt, 404, R"({"detail":"Not Found"})", "application/json", "/unknown",
         "a=b"},
        {"GET", "/api/v1/runs", std::nullopt, 404, R"({"detail":"Not Found"})", "application/json",
         "/api/v1/runs", ""},
        // Exact match only: a trailing slash is another path.
        {"GET", "/api/v1/projects/", std::nullopt, 404, R"({"detail":"Not Found"})", "application/json",
         "/api/v1/projects/", ""},
    };

    // One client for the whole table, since the connection count after the loop relies on the
    // handle being reused.
    Client client;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.method + " " + c.target);
        // The case index travels in a header, which ties the log entry checked below to this very
        // request.
        auto response = client.perform({.method = c.method,
                                        .url = url(c.target),
                                        .body = c.body,
                                        .headers = {"X-Case: " + std::to_string(i), "Content-Type: text/x-test"}});
        ASSERT_EQ(response.code, CURLE_OK) << curl_easy_strerror(response.code);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.answer);
        EXPECT_TRUE(response.has_line("Content-Type: " + c.content_type));
        EXPECT_TRUE(response.has_line("Content-Length: " + std::to_string(c.answer.size())));

        auto recorded = server.requests();
        // The log grows by one per call, including those answered with 404.
        ASSERT_EQ(recorded.size(), i + 1);
        const auto& request = recorded.back();
        EXPECT_EQ(request.method, c.method);
        EXPECT_EQ(request.target, c.target);
        EXPECT_EQ(request.path, c.path);
        EXPECT_EQ(request.query, c.query);
        EXPECT_EQ(request.body, c.body.value_or(""));
        // Sent as X-Case and looked up in lower case, then HOST in upper case, to show that the
        // lookup ignores case.
        EXPECT_EQ(request.header("x-case"), std::to_string(i));
        EXPECT_EQ(request.header("HOST"), "127.0.0.1:" + std::to_string(server.port()));
    }
    // Every answer, 404s included, kept the connection open.
    EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST_F(FakeHttpServerTest, HeadersKeepOrderAndSpellingAndAreLookedUpWithoutCase) {
    RawClient raw(server.port());
    // Written by hand to control order, spelling and blanks exactly. Connection: close makes the
    // server end the connection, which is what the read below waits for.
    ASSERT_TRUE(raw.send("GET /h HTTP/1.1\r\nHost: x\r\nX-Api-Key: k1\r\nx-api-key: k2\r\n"
                         "Accept:   text/html  \r\nEmpty:\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(raw.read_until_closed().has_value());

    auto recorded = server.requests();
    ASSERT_EQ(recorded.size(), 1u);
    const auto& request = recorded[0];
    EXPECT_THAT(request.headers, ElementsAre(Pair("Host", "x"), Pair("X-Api-Key", "k1"), Pair("x-api-key", "k2"),
                                             Pair("Accept", "text/html"), Pair("Empty", ""),
                                             Pair("Connection", "close")));
    EXPECT_EQ(request.header("X-API-KEY"), "k1");  // the first of repeated headers
    EXPECT_TRUE(request.has_header("empty"));
    EXPECT_EQ(request.header("Empty"), "");
    // header returns an empty string for a missing name just as it does for an empty value, so
    // only has_header can tell the two apart.
    EXPECT_FALSE(request.has_header("Authorization"));
    EXPECT_EQ(request.header("Authorization"), "");
}

// What Beast refuses to parse, or what goes beyond our limits, is answered
// with an error and closed, and never reaches the handlers or the record.
TEST_F(FakeHttpServerTest, RefusedRequestsAreAnsweredAndNotRecorded) {
    // If a refused request reached a handler, this text would replace the expected error answer.
    server.set_fallback([](const RecordedRequest&) { return text_reply("should not be reached"); });
    struct Case {
        std::string name;
        std::string sent;
        std::string status_line;
    };
    // The second case sends no body at all: the announced length alone must trigger 413. The third
    // sends a single header of 70 KiB, which has to exceed the server's limit for the header
    // block.
    const std::vector<Case> cases = {
        {"no request line parts", "BROKEN\r\n\r\n", "HTTP/1.1 400 "},
        {"body beyond the limit", "POST / HTTP/1.1\r\nContent-Length: 999999999999\r\n\r\n", "HTTP/1.1 413 "},
        {"header block beyond the limit", "GET / HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'b') + "\r\n\r\n",
         "HTTP/1.1 431 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new socket per case, because the server closes the connection after refusing.
        RawClient raw(server.port());
        ASSERT_TRUE(raw.send(c.sent));
        auto answer = raw.read_until_closed();
        ASSERT_TRUE(answer.has_value());
        EXPECT_TRUE(answer->starts_with(c.status_line)) << *answer;
        EXPECT_THAT(*answer, HasSubstr("Connection: close\r\n"));
        EXPECT_THAT(*answer, HasSubstr(R"({"detail":)"));
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(FakeHttpServerTest, RepliesCarryStatusHeadersAndFraming) {
    Reply redirect = json_reply("", 302);
    redirect.headers = {{"Location", "/elsewhere"}};
    Reply busy = json_reply(R"({"detail":"slow down"})", 429);
    busy.headers = {{"retry-after", "3"}, {"X-Request-Id", "r-1"}};
    Reply own_type = text_reply("plain");
    // A Content-Type given here replaces the default one. Content-Length and Connection are the
    // server's own business: it must send the real length, 5 for "plain", and not the 999 given.
    own_type.headers = {{"content-type", "application/x-ndjson"}, {"Content-Length", "999"}, {"Connection", "keep-alive"}};
    Reply no_type = text_reply("raw");
    // An empty content type means the header is left out altogether.
    no_type.content_type.clear();

    server.route("GET", "/redirect", redirect);
    server.route("GET", "/busy", busy);
    server.route("GET", "/own-type", own_type);
    server.route("GET", "/no-type", no_type);
    server.route("DELETE", "/empty", json_reply("", 204));
    server.route("GET", "/page", html_reply("<html>0123456789</html>"));

    struct Case {
        std::string method;
        std::string path;
        long status;
        std::string body;
        std::vector<std::string> lines;
        std::vector<std::string> absent_prefixes;
    };
    // The page is 6 + 10 + 7 = 23 bytes, and HEAD must report that length with an empty body. A
    // 204 may carry neither length nor type.
    const std::vector<Case> cases = {
        {"GET", "/redirect", 302, "", {"HTTP/1.1 302 Found", "Location: /elsewhere", "Content-Length: 0"}, {}},
        {"GET",
         "/busy",
         429,
         R"({"detail":"slow down"})",
         {"HTTP/1.1 429 Too Many Requests", "retry-after: 3", "X-Request-Id: r-1", "Content-Type: application/json"},
         {}},
        {"GET",
         "/own-type",
         200,
         "plain",
         {"content-type: application/x-ndjson", "Content-Length: 5"},
         {"Content-Type: text/plain", "Content-Length: 999", "Connection:"}},
        {"GET", "/no-type", 200, "raw", {"Content-Length: 3"}, {"Content-Type:"}},
        {"DELETE", "/empty", 204, "", {"HTTP/1.1 204 No Content"}, {"Content-Length:", "Content-Type:"}},
        // HEAD borrows the GET route: the length of the page, but no page.
        {"HEAD", "/page", 200, "", {"Content-Length: 23", "Content-Type: text/html; charset=utf-8"}, {}},
    };

    Client client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        auto response = client.perform({.method = c.method, .url = url(c.path)});
        ASSERT_EQ(response.code, CURLE_OK) << curl_easy_strerror(response.code);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
        for (const auto& line : c.lines) EXPECT_TRUE(response.has_line(line)) << line;
        // Prefixes are matched without case. For /own-type that still permits the custom
        // content-type line, since only the text/plain value is ruled out.
        for (const auto& prefix : c.absent_prefixes) EXPECT_FALSE(response.has_line_starting(prefix)) << prefix;
    }
    // Every answer kept the connection open.
    EXPECT_EQ(server.connections_accepted(), 1u);
    // The log keeps the method the client sent, although the GET route supplied the answer.
    EXPECT_EQ(server.requests_to("/page")[0].method, "HEAD");
}

TEST_F(FakeHttpServerTest, CloseConnectionAnswersThenCloses) {
    Reply last = json_reply(R"({"bye":1})");
    last.close_connection = true;
    server.route("GET", "/last", last);
    server.route("GET", "/next", json_reply("{}"));

    Client client;
    auto first = client.get(url("/last"));
    ASSERT_EQ(first.code, CURLE_OK);
    EXPECT_EQ(first.body, R"({"bye":1})");
    EXPECT_TRUE(first.has_line("Connection: close"));

    auto second = client.get(url("/next"));
    ASSERT_EQ(second.code, CURLE_OK);
    // The same handle had to connect again, so the server really closed and did not merely
    // announce it.
    EXPECT_EQ(second.new_connections, 1);
    EXPECT_EQ(server.connections_accepted(), 2u);
}

TEST_F(FakeHttpServerTest, DroppedConnectionGivesTheClientNothing) {
    Reply drop;
    drop.drop = true;
    server.route("POST", "/drop", drop);
    server.route("GET", "/fine", json_reply("{}"));

    {
        // A new client matters here: on a reused connection that dies without an answer libcurl
        // may retry by itself, which would hide the drop and add a second log entry.
        Client fresh;
        auto response = fresh.perform({.method = "POST", .url = url("/drop"), .body = std::string(R"({"a":1})")});
        EXPECT_EQ(response.code, CURLE_GOT_NOTHING) << curl_easy_strerror(response.code);
    }
    auto dropped = server.requests_to("/drop");
    // The request was read and recorded in full before the connection was dropped.
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].body, R"({"a":1})");

    Client next;
    EXPECT_EQ(next.get(url("/fine")).status, 200);
    EXPECT_EQ(server.connections_accepted(), 2u);
}

TEST_F(FakeHttpServerTest, DelayedReplyArrivesLate) {
    Reply late = json_reply(R"({"late":true})");
    // Only the intact arrival is checked, not how long it took, so a slow machine cannot fail the
    // test.
    late.delay = std::chrono::milliseconds(30);
    server.route("GET", "/late", late);
    Client client;
    auto arrived = client.get(url("/late"));
    ASSERT_EQ(arrived.code, CURLE_OK);
    EXPECT_EQ(arrived.body, R"({"late":true})");
}

// A reply waiting out its delay holds up no other connection, and shutdown
// cuts it short; either fault would hang this test.
TEST(FakeHttpServerDelay, StallsOnlyItsOwnConnectionUntilShutdown) {
    auto server = std::make_unique<FakeHttpServer>();
    Reply never = json_reply("{}");
    // Far longer than the client's 60-second limit, so a delay that shutdown fails to cut short
    // shows up as a timeout code.
    never.delay = std::chrono::hours(1);
    server->route("POST", "/never", never);
    server->route("GET", "/now", json_reply(R"({"now":true})"));
    const auto base = server->base_url();

    // Written by the thread and read only after join, so it needs no lock.
    CURLcode stalled_code = CURLE_OK;
    std::thread stalled([&] {
        Client client;
        stalled_code = client.perform({.method = "POST", .url = base + "/never", .body = std::string("{}")}).code;
    });
    // Makes sure the stalled request has reached the server before the second one is sent.
    // Otherwise /now could be answered first and prove nothing.
    ASSERT_TRUE(server->wait_for_requests(1, kSafetyLimit));
    Client client;
    auto now = client.get(base + "/now");
    ASSERT_EQ(now.code, CURLE_OK);
    EXPECT_EQ(now.body, R"({"now":true})");

    // Must come before the join: the thread ends only when its connection is closed, so joining
    // first would wait for the client's own timeout and yield a different code.
    server.reset();
    stalled.join();
    EXPECT_EQ(stalled_code, CURLE_GOT_NOTHING) << curl_easy_strerror(stalled_code);
}

TEST_F(FakeHttpServerTest, ConcurrentClientsAreServedInParallel) {
    constexpr int kClients = 8;
    constexpr int kRequestsEach = 10;
    server.route("POST", "/work", [](const RecordedRequest& request) {
        return json_reply(R"({"from":")" + request.query + R"(","body":")" + request.body + "\"}");
    });
    // Every client waits on this route until all have connected, which only
    // works when connections are served in parallel.
    std::atomic<int> waiting{0};
    // Works as a barrier: each handler counts itself and spins until the eighth arrives. A server
    // handling one connection at a time would never get past the first, and the client timeout
    // would fail the test.
    server.route("GET", "/gather", [&](const RecordedRequest&) {
        ++waiting;
        while (waiting.load() < kClients) std::this_thread::yield();
        return json_reply("{}");
    });

    // Sized up front with one inner vector per client, so the threads write to separate elements
    // without a lock.
    std::vector<std::vector<Response>> results(kClients);
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
        // c is captured by value because the loop changes it while the threads are running.
        threads.emplace_back([&, c] {
            Client client;
            results[c].push_back(client.get(url("/gather")));
            for (int r = 0; r < kRequestsEach; ++r) {
                // Unique per request, so a mixed-up answer is noticed. Client 3, request 7 sends
                // /work?3-7 with body b3-7 and expects from 3-7 and body b3-7.
                auto id = std::to_string(c) + "-" + std::to_string(r);
                results[c].push_back(client.perform({.method = "POST", .url = url("/work?" + id), .body = "b" + id}));
            }
        });
    }
    for (auto& thread : threads) thread.join();

    for (int c = 0; c < kClients; ++c) {
        ASSERT_EQ(results[c].size(), kRequestsEach + 1u);
        EXPECT_EQ(results[c][0].code, CURLE_OK);
        for (int r = 0; r < kRequestsEach; ++r) {
            auto id = std::to_string(c) + "-" + std::to_string(r);
            // Index 0 holds the /gather answer, so the work results start at 1.
            const auto& response = results[c][r + 1];
            ASSERT_EQ(response.code, CURLE_OK);
            EXPECT_EQ(response.body, R"({"from":")" + id + R"(","body":"b)" + id + "\"}");
            EXPECT_EQ(response.new_connections, 0);
        }
    }
    // Eight connections carry 80 work requests and 88 in total, as each client adds one /gather
    // call to its ten.
    EXPECT_EQ(server.connections_accepted(), static_cast<std::size_t>(kClients));
    EXPECT_EQ(server.requests_to("/work").size(), static_cast<std::size_t>(kClients * kRequestsEach));
    EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(kClients * (kRequestsEach + 1)));
}

TEST_F(FakeHttpServerTest, RoutesCanBeReplacedWhileServingEvenFromAHandler) {
    // The handler replaces its own route while it is running. That would deadlock if the server
    // held a non-recursive route lock during the call, and the running handler has to outlive its
    // replacement.
    server.route("GET", "/toggle", [this](const RecordedRequest&) {
        server.route("GET", "/toggle", text_reply("second"));
        return text_reply("first");
    });
    Client client;
    EXPECT_EQ(client.get(url("/toggle")).body, "first");
    EXPECT_EQ(client.get(url("/toggle")).body, "second");
    server.route("GET", "/toggle", text_reply("third", 503));
    auto third = client.get(url("/toggle"));
    EXPECT_EQ(third.body, "third");
    EXPECT_EQ(third.status, 503);
}

TEST_F(FakeHttpServerTest, FallbackAnswersWhatIsUnrouted) {
    server.route("GET", "/routed", text_reply("routed"));
    server.set_fallback([](const RecordedRequest& request) { return text_reply("fallback " + request.method + " " + request.path, 410); });
    Client client;
    // The fallback prints path, not target, so ?v=2 is missing from the expected text.
    auto unrouted = client.perform({.method = "PATCH", .url = url("/favicon.ico?v=2"), .body = std::string("x")});
    EXPECT_EQ(unrouted.status, 410);
    EXPECT_EQ(unrouted.body, "fallback PATCH /favicon.ico");
    EXPECT_EQ(client.get(url("/routed")).body, "routed");

    // A null handler brings back the built-in 404 answer.
    server.set_fallback(nullptr);
    auto restored = client.get(url("/favicon.ico"));
    EXPECT_EQ(restored.status, 404);
    EXPECT_EQ(restored.body, R"({"detail":"Not Found"})");
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(FakeHttpServerTest, HandlerThatThrowsAnswers500AndKeepsServing) {
    // The return type is written out because a lambda that only throws would be deduced as
    // returning void.
    server.route("GET", "/boom", [](const RecordedRequest&) -> Reply { throw std::runtime_error("boom"); });
    server.route("GET", "/ok", text_reply("ok"));
    Client client;
    auto failed = client.get(url("/boom"));
    EXPECT_EQ(failed.status, 500);
    EXPECT_THAT(failed.body, HasSubstr("detail"));
    auto fine = client.get(url("/ok"));
    EXPECT_EQ(fine.body, "ok");
    // The exception cost only that one request; the connection survived it.
    EXPECT_EQ(fine.new_connections, 0);
}

TEST_F(FakeHttpServerTest, RequestLogCanBeAwaitedFilteredAndCleared) {
    // A zero timeout turns the wait into a plain check of the count so far.
    EXPECT_FALSE(server.wait_for_requests(1, std::chrono::milliseconds(0)));

    std::thread sender([&] {
        Client client;
        client.get(url("/one"));
        client.get(url("/two?x=1"));
        client.get(url("/one"));
    });
    EXPECT_TRUE(server.wait_for_requests(3, kSafetyLimit));
    // The log entry can exist before the client has its answer, so the thread must finish before
    // the test moves on.
    sender.join();

    auto all = server.requests();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].target, "/one");
    EXPECT_EQ(all[1].target, "/two?x=1");
    EXPECT_EQ(all[2].target, "/one");
    // Not a strict comparison, since two requests may fall on the same clock tick.
    EXPECT_LE(all[0].received_at, all[1].received_at);
    EXPECT_LE(all[1].received_at, all[2].received_at);
    EXPECT_EQ(server.requests_to("/one").size(), 2u);
    // requests_to compares the path without the query, so /two finds /two?x=1.
    EXPECT_EQ(server.requests_to("/two").size(), 1u);
    EXPECT_TRUE(server.requests_to("/three").empty());

    server.clear_requests();
    EXPECT_TRUE(server.requests().empty());
    // Clearing also resets what the wait counts, so earlier requests no longer satisfy it.
    EXPECT_FALSE(server.wait_for_requests(1, std::chrono::milliseconds(0)));
    Client client;
    client.get(url("/after"));
    ASSERT_TRUE(server.wait_for_requests(1, kSafetyLimit));
    EXPECT_EQ(server.requests()[0].path, "/after");
}

// Destruction must not wait for clients that keep connections open; if it
// did, this test would hang until the test runner gives up.
TEST(FakeHttpServerShutdown, StopsWithIdleAndHalfWrittenConnectionsOpen) {
    auto server = std::make_unique<FakeHttpServer>();
    server->route("GET", "/ping", json_reply("{}"));
    const auto base = server->base_url();

    Client keep_alive;
    ASSERT_EQ(keep_alive.get(base + "/ping").code, CURLE_OK);
    RawClient silent(server->port());  // like a browser's preconnect
    RawClient half(server->port());
    ASSERT_TRUE(silent.connected());
    // Two requests in one write. The first is complete and gets answered; the second announces 100
    // bytes and delivers 9, which leaves the server waiting in the middle of a body.
    ASSERT_TRUE(half.send("GET /ping HTTP/1.1\r\n\r\nPOST /ping HTTP/1.1\r\nContent-Length: 100\r\n\r\nonly part"));
    // Connections are accepted in order, so once the half-written one has
    // been answered, all three have their own threads.
    auto first_answer = half.read_until("\r\n\r\n{}");
    ASSERT_TRUE(first_answer.has_value());
    EXPECT_TRUE(first_answer->starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(server->connections_accepted(), 3u);
    // The two are the ping from keep_alive and the complete one from half.
    EXPECT_EQ(server->requests().size(), 2u) << "the half-written request is not recorded";

    server.reset();

    // An empty string means closed with nothing sent, while nullopt would mean the connection was
    // still open when the receive limit ran out.
    EXPECT_EQ(silent.read_until_closed(), std::optional<std::string>(""));
    // The half-written request goes unanswered.
    EXPECT_EQ(half.read_until_closed(), std::optional<std::string>(""));
    auto after = keep_alive.get(base + "/ping");
    // The kept connection is dead and nothing listens on the port any more, so reconnecting cannot
    // help. The exact code is left open.
    EXPECT_NE(after.code, CURLE_OK);
}

namespace upgrade {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using smoke::testing::UpgradeRequest;

// Answers every text message with "echo " and the message, until the peer goes.
asio::awaitable<void> echo(beast::tcp_stream& stream, UpgradeRequest request) {
    // Wraps the caller's stream by reference, so the server keeps ownership and the stream has to
    // outlive this coroutine.
    websocket::stream<beast::tcp_stream&> ws(stream);
    // The server has already read the upgrade request from the socket, so it is handed over here
    // instead of being read again.
    co_await ws.async_accept(request, asio::use_awaitable);
    // There is no exit condition: when the peer leaves or the socket is closed, the awaited
    // operation throws and that ends the coroutine.
    for (;;) {
        beast::flat_buffer buffer;
        co_await ws.async_read(buffer, asio::use_awaitable);
        std::string answer = "echo " + beast::buffers_to_string(buffer.data());
        // Refers to answer without copying it. The string lives in the coroutine frame until the
        // write has completed.
        auto out = asio::buffer(answer);
        co_await ws.async_write(out, asio::use_awaitable);
    }
}

TEST(FakeHttpServerUpgrade, UpgradedConnectionsGoToTheirHandlerOnTheSameListener) {
    auto server = std::make_unique<FakeHttpServer>();
    server->route("GET", "/plain", text_reply("plain"));
    smoke::testing::route_upgrade(*server, "/link", echo);
    const auto host = "127.0.0.1:" + std::to_string(server->port());
    const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), server->port());

    // Never run, because the client side uses only blocking calls.
    asio::io_context io;
    websocket::stream<asio::ip::tcp::socket> ws(io);
    ws.next_layer().connect(endpoint);
    // The decorator edits the handshake request before it is sent, so it must be set before
    // handshake.
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.set("X-Agent-Key", "k-1"); }));
    ws.handshake(host, "/link?agent=a1");
    ws.write(asio::buffer(std::string("hello")));
    beast::flat_buffer buffer;
    ws.read(buffer);
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), "echo hello");

    auto recorded = server->requests_to("/link");
    // An upgrade appears in the log like any plain request, with its query and headers.
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].method, "GET");
    EXPECT_EQ(recorded[0].query, "agent=a1");
    EXPECT_TRUE(beast::iequals(recorded[0].header("Upgrade"), "websocket"));
    EXPECT_EQ(recorded[0].header("X-Agent-Key"), "k-1");

    // Plain requests and upgrades to other paths still meet the routes.
    Client plain;
    EXPECT_EQ(plain.get(server->base_url() + "/plain").body, "plain");
    websocket::stream<asio::ip::tcp::socket> elsewhere(io);
    elsewhere.next_layer().connect(endpoint);
    websocket::response_type refused;
    beast::error_code ec;
    // This overload reports a refusal through ec and keeps the server's answer in refused, so the
    // 404 can be checked instead of caught as an exception.
    elsewhere.handshake(refused, host, "/other", ec);
    EXPECT_TRUE(ec);
    EXPECT_EQ(refused.result_int(), 404);
    EXPECT_EQ(server->requests_to("/other").size(), 1u);

    // Shutdown closes the upgraded connection under its handler.
    server.reset();
    // Removes the earlier echo, since read appends to what the buffer already holds.
    buffer.clear();
    // Blocks until the server's side is closed, so a connection left open by shutdown would hang
    // here.
    ws.read(buffer, ec);
    EXPECT_TRUE(ec);
}

}  // namespace upgrade

}  // namespace
