#pragma once

// A loopback HTTP/1.1 server that stands in for outside services in tests
// (projects server, LLM endpoint, pages for a real browser to load) and in
// the local stand-in projects server. It records every request it receives
// so tests can assert on what the client actually sent.
//
// Built on Boost.Beast: one coroutine per connection on a loop of its own
// (one background thread), handlers on separate threads so that a slow or
// waiting handler holds up only its own connection. Beast stays in the .cpp
// so this header is cheap to include; fake_http_server_upgrade.hpp lets a
// fake of another protocol take over upgraded connections.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace smoke::testing {

struct RecordedRequest {
    std::string method;  // "GET"
    std::string target;  // raw request target, "/api/v1/projects?milestone=smoke_test_started"
    std::string path;    // target without query
    std::string query;   // text after '?', empty if none
    std::vector<std::pair<std::string, std::string>> headers;  // in order received, names as sent
    std::string body;    // de-chunked when the client sent it chunked
    std::chrono::steady_clock::time_point received_at;  // when the whole request had arrived

    // Case-insensitive; "" when absent. With repeated headers the first one wins.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
};

struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";  // left out when empty or set in `headers`
    std::vector<std::pair<std::string, std::string>> headers;  // extra headers (Location, retry-after)
    // Wait before answering, for time-out tests. Server shutdown cuts it short.
    std::chrono::milliseconds delay{0};
    bool close_connection = false;  // answer, then close
    bool drop = false;              // close the connection without any answer
};

Reply json_reply(std::string body, int status = 200);
Reply html_reply(std::string html, int status = 200);  // text/html; charset=utf-8
Reply text_reply(std::string text, int status = 200);  // text/plain; charset=utf-8

// Listens on 127.0.0.1 with an OS-chosen port from construction until
// destruction. Handlers run on worker threads, as many at once as requests
// are waiting for them, so they must be thread safe when clients connect in
// parallel; they may block, and they may call route() themselves.
//
// Note for `drop` tests: libcurl retries once on a fresh connection when a
// reused keep-alive connection closes without an answer, so the server then
// sees the request twice. Use a fresh handle to see a single attempt.
class FakeHttpServer {
public:
    using Handler = std::function<Reply(const RecordedRequest&)>;

    // Unknown routes answer 404 with {"detail":"Not Found"}. Throws
    // std::system_error when the socket cannot be set up.
    FakeHttpServer();
    // Stops promptly: closes every connection, including idle keep-alive
    // ones and replies still waiting out their delay, then joins all threads.
    // A handler that never returns would still block it.
    ~FakeHttpServer();

    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    // Exact path match, query ignored; replaces an earlier route for the same
    // method and path. A HEAD request without its own route uses the GET route.
    void route(std::string method, std::string path, Handler handler);
    void route(std::string method, std::string path, Reply fixed);
    // Answers everything unrouted. An empty handler restores the 404 answer.
    void set_fallback(Handler handler);

    std::uint16_t port() const;
    std::string base_url() const;  // "http://127.0.0.1:<port>"

    // Every request, routed or not, in arrival order. A request is recorded
    // once fully read, before its handler runs.
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(std::string_view path) const;
    // True once at least `count` requests are recorded; false after `limit`.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;
    void clear_requests();

    std::size_t connections_accepted() const;

private:
    struct State;
    friend struct ServerInternals;  // for route_upgrade()
    std::unique_ptr<State> state_;
};

}  // namespace smoke::testing
