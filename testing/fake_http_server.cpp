#include "testing/fake_http_server.hpp"

#include <fcntl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "testing/fake_http_server_upgrade.hpp"

namespace smoke::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Generous limits: the fake must accept whatever a test throws at it, but a
// runaway client must not exhaust memory or threads.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::size_t kMaxBodyBytes = 64 * 1024 * 1024;
constexpr std::size_t kMaxConnections = 256;
// Idle keep-alive connections (browsers keep several) may wait this long for their next request.
constexpr std::chrono::minutes kIdleLimit{10};
constexpr std::chrono::seconds kTransferLimit{60};
// How long a closing connection keeps reading what the client still sends,
// so that our last answer is not destroyed by a reset.
constexpr std::chrono::seconds kLingerLimit{2};

constexpr std::string_view kNotFoundBody = R"({"detail":"Not Found"})";

bool has_header(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
    for (const auto& header : headers) {
        if (beast::iequals(header.first, name)) return true;
    }
    return false;
}

// Sockets must not leak into the programs tests start (browsers, the agent):
// a child holding a copy would keep a closed connection open.
void close_on_exec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

// Runs handlers off the loop thread. It starts another thread whenever every
// thread is busy (tests have handlers wait for each other), so at most one
// thread per connection; idle threads wait for the next handler.
class HandlerThreads {
public:
    ~HandlerThreads() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        wake_.notify_all();
        for (auto& thread : threads_) thread.join();
    }

    void run(std::function<void()> job) {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        if (jobs_.size() > idle_) {
            threads_.emplace_back([this] { work(); });
        } else {
            wake_.notify_one();
        }
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            wake_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
            --idle_;
            if (jobs_.empty()) return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::size_t idle_ = 0;
    bool closing_ = false;
    std::vector<std::thread> threads_;
};

struct Connection {
    explicit Connection(tcp::socket socket) : stream(std::move(socket)), delay(stream.get_executor()) {}
    beast::tcp_stream stream;
    asio::steady_timer delay;
};

// The status for a request Beast refused to parse; nullopt when the client
// just went away or stalled, which gets no answer.
std::optional<int> refusal_status(const beast::error_code& ec) {
    if (ec == http::error::body_limit) return 413;
    if (ec == http::error::header_limit) return 431;
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
    if (ec.category() == beast::error_code(http::error::bad_method).category()) return 400;
    return std::nullopt;
}

RecordedRequest to_recorded(const http::request<http::string_body>& request) {
    RecordedRequest recorded;
    recorded.method = std::string(request.method_string());
    recorded.target = std::string(request.target());
    auto query_at = recorded.target.find('?');
    recorded.path = recorded.target.substr(0, query_at);
    recorded.query = query_at == std::string::npos ? "" : recorded.target.substr(query_at + 1);
    for (const auto& field : request) {
        recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    recorded.body = request.body();
    recorded.received_at = std::chrono::steady_clock::now();
    return recorded;
}

http::response<http::string_body> to_response(const Reply& reply, unsigned version, bool head_request,
                                               bool keep_alive) {
    // No body, and for 1xx/204 no Content-Length either, as HTTP requires.
    bool no_length = reply.status == 204 || (reply.status >= 100 && reply.status < 200);
    bool no_body = head_request || no_length || reply.status == 304;

    http::response<http::string_body> response;
    response.version(version);
    response.result(static_cast<unsigned>(reply.status));
    if (!reply.content_type.empty() && !no_length && !has_header(reply.headers, "Content-Type")) {
        response.set(http::field::content_type, reply.content_type);
    }
    for (const auto& [name, value] : reply.headers) {
        // Framing is ours to decide.
        if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
            beast::iequals(name, "Connection")) {
            continue;
        }
        response.insert(name, value);
    }
    if (!no_length) response.content_length(reply.body.size());
    if (!no_body) response.body() = reply.body;
    response.keep_alive(keep_alive);
    return response;
}

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (beast::iequals(key, name)) return value;
    }
    return {};
}

bool RecordedRequest::has_header(std::string_view name) const { return testing::has_header(headers, name); }

namespace {

Reply typed_reply(std::string body, int status, const char* content_type) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.content_type = content_type;
    return reply;
}

}  // namespace

Reply json_reply(std::string body, int status) { return typed_reply(std::move(body), status, "application/json"); }
Reply html_reply(std::string html, int status) { return typed_reply(std::move(html), status, "text/html; charset=utf-8"); }
Reply text_reply(std::string text, int status) { return typed_reply(std::move(text), status, "text/plain; charset=utf-8"); }

struct FakeHttpServer::State {
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    std::atomic<std::size_t> accepted{0};

    // Loop thread only.
    bool stopping = false;
    std::set<Connection*> connections;
    // Wakes the accept loop when a connection ends while it waits for a free place.
    asio::steady_timer place_freed{io};

    std::mutex routes_mutex;
    std::map<std::pair<std::string, std::string>, Handler> routes;
    std::map<std::string, UpgradeHandler> upgrades;
    Handler fallback;

    mutable std::mutex requests_mutex;
    mutable std::condition_variable requests_cv;
    std::vector<RecordedRequest> recorded;

    // Declared after everything the handlers' completions touch, so that its
    // threads are joined first. The loop thread is joined in ~FakeHttpServer.
    HandlerThreads handler_threads;
    std::thread loop_thread;

    void open();
    void stop();
    asio::awaitable<void> accept_loop();
    asio::awaitable<void> serve(std::shared_ptr<Connection> connection);
    asio::awaitable<void> close_gracefully(Connection& connection);
    asio::awaitable<Reply> answer(const RecordedRequest& request);
    Reply dispatch(const RecordedRequest& request);
    UpgradeHandler upgrade_for(const std::string& path);
    void record(const RecordedRequest& request);
};

void FakeHttpServer::State::open() {
    auto check = [](const beast::error_code& ec, const char* what) {
        if (ec) throw std::system_error(ec, std::string("FakeHttpServer: ") + what);
    };
    beast::error_code ec;
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    acceptor.open(endpoint.protocol(), ec);
    check(ec, "open");
    close_on_exec(acceptor.native_handle());
    acceptor.bind(endpoint, ec);
    check(ec, "bind");
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    check(ec, "listen");
    port = acceptor.local_endpoint(ec).port();
    check(ec, "local_endpoint");
}

// On the loop thread: ends the accept loop, every connection and every delay.
// Connections waiting for a handler end once it returns.
void FakeHttpServer::State::stop() {
    stopping = true;
    beast::error_code ec;
    acceptor.close(ec);
    place_freed.cancel();
    for (Connection* connection : connections) {
        connection->delay.cancel();
        connection->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        connection->stream.close();
    }
}

asio::awaitable<void> FakeHttpServer::State::accept_loop() {
    beast::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    while (!stopping) {
        if (connections.size() >= kMaxConnections) {
            place_freed.expires_at(asio::steady_timer::time_point::max());
            co_await place_freed.async_wait(token);
            continue;
        }
        tcp::socket socket = co_await acceptor.async_accept(token);
        if (stopping) break;
        if (ec) {
            // Out of descriptors, say: the connection stays queued, so pause instead of spinning on it.
            place_freed.expires_after(std::chrono::milliseconds(100));
            co_await place_freed.async_wait(token);
            continue;
        }
        close_on_exec(socket.native_handle());
        socket.set_option(tcp::no_delay(true), ec);
        // Counted before serving starts, so a recorded request implies a counted connection.
        accepted.fetch_add(1);
        auto connection = std::make_shared<Connection>(std::move(socket));
        connections.insert(connection.get());
        asio::co_spawn(io, serve(std::move(connection)), asio::detached);
    }
}

asio::awaitable<void> FakeHttpServer::State::serve(std::shared_ptr<Connection> connection) {
    struct Leave {
        State& state;
        Connection* connection;
        ~Leave() {
            state.connections.erase(connection);
            state.place_freed.cancel();
        }
    } leave{*this, connection.get()};

    auto& stream = connection->stream;
    beast::flat_buffer buffer;
    beast::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    while (!stopping) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(kMaxHeaderBytes);
        parser.body_limit(kMaxBodyBytes);

        stream.expires_after(kIdleLimit);
        co_await http::async_read_header(stream, buffer, parser, token);
        if (!ec && !parser.is_done()) {
            if (parser.get().version() == 11 && beast::iequals(parser.get()[http::field::expect], "100-continue")) {
                // Clients that ask hold back their body until they hear this.
                http::response<http::empty_body> go_on{http::status::continue_, 11};
                stream.expires_after(kTransferLimit);
                co_await http::async_write(stream, go_on, token);
            }
            if (!ec) {
                stream.expires_after(kTransferLimit);
                co_await http::async_read(stream, buffer, parser, token);
            }
        }
        if (ec) {
            auto status = refusal_status(ec);
            if (!status || stopping) co_return;
            std::string detail = R"({"detail":")" + std::string(http::obsolete_reason(http::int_to_status(*status))) +
                                 "\"}";
            auto refusal = to_response(json_reply(std::move(detail), *status), 11, false, false);
            stream.expires_after(kTransferLimit);
            co_await http::async_write(stream, refusal, token);
            if (!ec) co_await close_gracefully(*connection);
            co_return;
        }

        const auto& request = parser.get();
        RecordedRequest recorded = to_recorded(request);
        record(recorded);

        if (beast::websocket::is_upgrade(request)) {
            if (UpgradeHandler upgrade = upgrade_for(recorded.path)) {
                stream.expires_never();
                UpgradeRequest upgrade_request = parser.release();
                asio::awaitable<void> upgraded = upgrade(stream, std::move(upgrade_request));
                try {
                    co_await std::move(upgraded);
                } catch (const boost::system::system_error&) {
                    // The peer going away (or shutdown) ends a handler that reads with throwing tokens.
                }
                co_return;
            }
        }

        Reply reply = co_await answer(recorded);
        if (stopping) co_return;
        if (reply.delay.count() > 0) {
            connection->delay.expires_after(reply.delay);
            co_await connection->delay.async_wait(token);
            if (stopping) co_return;
        }
        if (reply.drop) co_return;

        bool keep_alive = request.keep_alive() && !reply.close_connection;
        bool head_request = request.method() == http::verb::head;
        auto response = to_response(reply, request.version(), head_request, keep_alive);
        stream.expires_after(kTransferLimit);
        co_await http::async_write(stream, response, token);
        if (ec) co_return;
        if (!keep_alive) {
            co_await close_gracefully(*connection);
            co_return;
        }
    }
}

// Stops writing, then reads whatever the client still sends until it closes
// (or a short limit passes), so the last answer reaches the client instead of
// being discarded by a reset.
asio::awaitable<void> FakeHttpServer::State::close_gracefully(Connection& connection) {
    beast::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    connection.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    connection.stream.expires_after(kLingerLimit);
    char sink[4096];
    auto into = asio::buffer(sink);
    while (!ec && !stopping) co_await connection.stream.async_read_some(into, token);
}

// Runs the request's handler on a handler thread and resumes on the loop.
asio::awaitable<Reply> FakeHttpServer::State::answer(const RecordedRequest& request) {
    auto start = [this, &request](auto completion) {
        auto shared = std::make_shared<decltype(completion)>(std::move(completion));
        // Keeps the loop running until the reply is back, also during shutdown.
        auto loop = asio::prefer(io.get_executor(), asio::execution::outstanding_work.tracked);
        handler_threads.run([this, &request, shared, loop]() mutable {
            auto reply = std::make_shared<Reply>(dispatch(request));
            // The completion must live and die on the loop thread, not here.
            asio::post(loop, [completion = std::move(shared), reply] { (*completion)(std::move(*reply)); });
        });
    };
    auto token = asio::use_awaitable;
    co_return co_await asio::async_initiate<decltype(token), void(Reply)>(start, token);
}

Reply FakeHttpServer::State::dispatch(const RecordedRequest& request) {
    Handler handler;
    {
        // The handler is copied out so that it may re-route while it runs.
        std::lock_guard lock(routes_mutex);
        auto it = routes.find({request.method, request.path});
        if (it == routes.end() && request.method == "HEAD") it = routes.find({"GET", request.path});
        handler = it != routes.end() ? it->second : fallback;
    }
    if (!handler) return json_reply(std::string(kNotFoundBody), 404);
    try {
        return handler(request);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "FakeHttpServer: handler for %s %s threw: %s\n", request.method.c_str(),
                     request.path.c_str(), e.what());
    } catch (...) {
        std::fprintf(stderr, "FakeHttpServer: handler for %s %s threw\n", request.method.c_str(),
                     request.path.c_str());
    }
    return json_reply(R"({"detail":"handler failed"})", 500);
}

UpgradeHandler FakeHttpServer::State::upgrade_for(const std::string& path) {
    std::lock_guard lock(routes_mutex);
    auto it = upgrades.find(path);
    return it != upgrades.end() ? it->second : UpgradeHandler{};
}

void FakeHttpServer::State::record(const RecordedRequest& request) {
    {
        std::lock_guard lock(requests_mutex);
        recorded.push_back(request);
    }
    requests_cv.notify_all();
}

struct ServerInternals {
    static FakeHttpServer::State& of(FakeHttpServer& server) { return *server.state_; }
};

void route_upgrade(FakeHttpServer& server, std::string path, UpgradeHandler handler) {
    auto& state = ServerInternals::of(server);
    std::lock_guard lock(state.routes_mutex);
    state.upgrades.insert_or_assign(std::move(path), std::move(handler));
}

FakeHttpServer::FakeHttpServer() : state_(std::make_unique<State>()) {
    state_->open();
    asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
    state_->loop_thread = std::thread([state = state_.get()] { state->io.run(); });
}

FakeHttpServer::~FakeHttpServer() {
    asio::post(state_->io, [state = state_.get()] { state->stop(); });
    state_->loop_thread.join();
}

void FakeHttpServer::route(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(state_->routes_mutex);
    state_->routes.insert_or_assign({std::move(method), std::move(path)}, std::move(handler));
}

void FakeHttpServer::route(std::string method, std::string path, Reply fixed) {
    route(std::move(method), std::move(path),
          Handler([fixed = std::move(fixed)](const RecordedRequest&) { return fixed; }));
}

void FakeHttpServer::set_fallback(Handler handler) {
    std::lock_guard lock(state_->routes_mutex);
    state_->fallback = std::move(handler);
}

std::uint16_t FakeHttpServer::port() const { return state_->port; }

std::string FakeHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

std::vector<RecordedRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(state_->requests_mutex);
    return state_->recorded;
}

std::vector<RecordedRequest> FakeHttpServer::requests_to(std::string_view path) const {
    std::vector<RecordedRequest> matching;
    std::lock_guard lock(state_->requests_mutex);
    for (const auto& request : state_->recorded) {
        if (request.path == path) matching.push_back(request);
    }
    return matching;
}

bool FakeHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->requests_mutex);
    return state_->requests_cv.wait_for(lock, limit, [&] { return state_->recorded.size() >= count; });
}

void FakeHttpServer::clear_requests() {
    std::lock_guard lock(state_->requests_mutex);
    state_->recorded.clear();
}

std::size_t FakeHttpServer::connections_accepted() const { return state_->accepted.load(); }

}  // namespace smoke::testing
