#include "trainer/training_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <csignal>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "trainer/trainer_log.hpp"
#include "trainer/training_api.hpp"

namespace smoke {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

namespace {

// Read once an oversized request was refused, so the refusal is not lost to a reset.
constexpr std::chrono::seconds kLingerLimit{2};
constexpr std::size_t kLingerBytes = 1024 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

TrainingRequest to_training_request(Request& req) {
    TrainingRequest out;
    out.method = std::string(req.method_string());
    out.target = std::string(req.target());
    out.host = std::string(req[http::field::host]);
    if (auto it = req.find(http::field::origin); it != req.end()) out.origin = std::string(it->value());
    out.body = std::move(req.body());
    return out;
}

Response to_response(const TrainingAnswer& answer, unsigned version, bool keep_alive) {
    Response res{static_cast<http::status>(answer.status), version};
    for (const auto& [name, value] : answer.headers) res.set(name, value);
    res.body() = answer.body;
    res.prepare_payload();
    res.keep_alive(keep_alive);
    return res;
}

}  // namespace

struct TrainingServer::State : std::enable_shared_from_this<State> {
    State(asio::io_context& io, std::uint16_t port, fs::path dir, TrainingServerLimits lim, Settings given)
        : io(io), configured_port(port), limits(lim), api(std::move(dir), lim.steps_limit, std::move(given)),
          acceptor(io), deadline(io) {}

    // A connection as the server sees it: idle ones are closed at once when serving ends.
    struct Connection {
        beast::tcp_stream* stream;
        bool busy = false;
    };

    asio::io_context& io;
    std::uint16_t configured_port;
    std::uint16_t bound_port = 0;
    TrainingServerLimits limits;
    TrainingApi api;
    tcp::acceptor acceptor;
    asio::steady_timer deadline;
    std::set<Connection*> connections;
    // Counted when accepted, so the cap holds before a new connection's coroutine has started.
    std::size_t open_connections = 0;
    bool listening = false;
    bool stopping = false;
    // Set by run(): the loop itself ends once serving is over, even with an LLM call in flight.
    bool stop_loop_when_closed = false;

    std::uint16_t port() const { return listening ? bound_port : configured_port; }

    asio::awaitable<void> do_listen();
    asio::awaitable<void> do_session(tcp::socket socket);

    void stop();
    void connection_closed(Connection* c);
    void force_close();
};

// ---- connections ----

asio::awaitable<void> TrainingServer::State::do_listen() {
    auto self = shared_from_this();
    while (!stopping) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (stopping) break;
        if (ec) {
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
            // Out of descriptors and the like: give the system a moment rather than spin.
            asio::steady_timer pause(io, std::chrono::milliseconds(50));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        if (open_connections >= limits.max_connections) {
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        ++open_connections;
        asio::co_spawn(io, self->do_session(std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> TrainingServer::State::do_session(tcp::socket socket) {
    auto self = shared_from_this();
    beast::tcp_stream stream(std::move(socket));
    Connection me{&stream};
    connections.insert(&me);
    // Leaves the list on every way out, also when the frame is destroyed by a stopped loop.
    struct Leave {
        std::shared_ptr<State> s;
        Connection* c;
        ~Leave() { s->connection_closed(c); }
    } leave{self, &me};

    beast::flat_buffer buffer;
    // Reads are as large as the free room in the buffer: without it a screenshot arrives in
    // thousands of 512-byte reads.
    buffer.reserve(kReadChunk);
    bool refused_size = false;
    while (!stopping) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(limits.body_limit);
        stream.expires_after(limits.read_limit);
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (ec == http::error::body_limit) {
            refused_size = true;
            TrainingAnswer too_large = plain_training_answer(413, "413: Request Entity Too Large");
            Response res = to_response(too_large, parser.get().version(), false);
            stream.expires_after(limits.write_limit);
            co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
            break;
        }
        if (ec) break;

        me.busy = true;
        Request req = parser.release();
        TrainingAnswer answer = co_await api.handle_request(to_training_request(req), port());
        Response res = to_response(answer, req.version(), req.keep_alive() && !stopping);
        stream.expires_after(limits.write_limit);
        auto [write_ec, written] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
        me.busy = false;
        if (write_ec || !res.keep_alive()) break;
    }

    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (refused_size && !stopping) {
        // The client may still be sending the body; read a little of it so the refusal arrives
        // instead of a reset.
        std::vector<char> sink(64 * 1024);
        std::size_t drained = 0;
        stream.expires_after(kLingerLimit);
        while (drained < kLingerBytes) {
            auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
            if (ec) break;
            drained += n;
        }
    }
    stream.socket().close(ignored);
}

void TrainingServer::State::connection_closed(Connection* c) {
    connections.erase(c);
    --open_connections;
    if (stopping && connections.empty()) deadline.cancel();
}

void TrainingServer::State::stop() {
    if (stopping) return;
    stopping = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (Connection* c : connections)
        if (!c->busy) c->stream->cancel();
    if (connections.empty()) {
        if (stop_loop_when_closed) io.stop();
        return;
    }
    // Answers in progress get until the deadline; then whatever is left is cut off.
    deadline.expires_after(limits.close_deadline);
    deadline.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (ec != asio::error::operation_aborted) self->force_close();
        if (self->stop_loop_when_closed) self->io.stop();
    });
}

void TrainingServer::State::force_close() {
    boost::system::error_code ignored;
    for (Connection* c : connections) c->stream->socket().close(ignored);
}

// ---- the server ----

TrainingServer::TrainingServer(asio::io_context& io, std::uint16_t port, fs::path plans_dir, TrainingServerLimits limits,
                               Settings settings)
    : state_(std::make_shared<State>(io, port, std::move(plans_dir), limits, std::move(settings))) {}

TrainingServer::~TrainingServer() {
    // Connections that are still open end with the loop; the state they share outlives this object.
    if (!state_->stopping) {
        boost::system::error_code ignored;
        state_->stopping = true;
        state_->acceptor.close(ignored);
    }
}

void TrainingServer::listen() {
    State& s = *state_;
    if (s.listening) return;
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), s.configured_port);
    boost::system::error_code ec;
    s.acceptor.open(endpoint.protocol(), ec);
    if (!ec) s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) s.acceptor.bind(endpoint, ec);
    if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) s.bound_port = s.acceptor.local_endpoint(ec).port();
    if (ec) {
        boost::system::error_code ignored;
        s.acceptor.close(ignored);
        throw std::system_error(std::error_code(ec),
                                "error while attempting to bind on address 127.0.0.1:" + std::to_string(s.configured_port));
    }
    s.listening = true;
    asio::co_spawn(s.io, s.do_listen(), asio::detached);
}

std::uint16_t TrainingServer::port() const noexcept { return state_->port(); }

void TrainingServer::run() {
    State& s = *state_;
    // A port the system chooses is named in the start line, so it is known before the line.
    if (s.configured_port == 0) listen();
    trainer_log().info("Training server starting on http://localhost:" + std::to_string(s.port()));
    asio::signal_set signals(s.io, SIGINT, SIGTERM);
    listen();
    s.stop_loop_when_closed = true;
    signals.async_wait([state = state_](const boost::system::error_code& ec, int) {
        if (!ec) state->stop();
    });
    if (s.io.stopped()) s.io.restart();
    s.io.run();
    s.stop_loop_when_closed = false;
}

void TrainingServer::stop() { state_->stop(); }

}  // namespace smoke
