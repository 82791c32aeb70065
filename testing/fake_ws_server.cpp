/*
 * Runs a WebSocket server on one background thread and lets a test on another thread steer and
 * inspect it. Each accepted socket gets its own coroutine, which goes through an optional TLS
 * handshake, the HTTP upgrade request and then a read loop. Two routes cross the threads: records
 * and settings sit in State under a mutex, with a condition variable for waiters, while sends and
 * closes run as coroutines on the server thread. The stream objects are thus used by the server
 * thread alone while it runs, and need no lock.
 */
#include "testing/fake_ws_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "core/maybe_tls_stream.hpp"

namespace smoke::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

// Awaited operations hand back their error code as the first tuple element instead of throwing, so
// a client that disconnects is an ordinary branch.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Hides the concrete stream type, so that State can hold a connection before WsConn is defined.
struct Conn {
    virtual ~Conn() = default;
    virtual asio::awaitable<void> write(bool text, std::string payload) = 0;
    virtual asio::awaitable<void> close(int code) = 0;
    virtual void drop() = 0;
    // Raw bytes out, then raw reading until the end; each close code read goes to closed_with.
    virtual asio::awaitable<void> send_raw_and_go_silent(std::string bytes, std::function<void(int)> closed_with) = 0;
};

// Close codes in the client frames of `bytes` (masked, as a client sends them); whole frames are
// taken off the front, a partial one is left for more bytes.
void take_close_codes(std::string& bytes, const std::function<void(int)>& closed_with) {
    // Each pass takes one frame. Example: 88 82 01 02 03 04 02 EA is a close frame with length 2
    // and key 01 02 03 04. The header grows from 2 to 6, all 8 bytes are present, and unmasking
    // gives 02^01=03 and EA^02=E8, so the code is 0x03E8 = 1000.
    for (;;) {
        if (bytes.size() < 2) return;
        // char may be signed; without the cast a byte such as 0x88 could turn negative and spoil
        // the shifts and ORs below.
        auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
        std::size_t header = 2;
        // The low seven bits are the length itself up to 125. 126 announces a 16-bit length and
        // 127 a 64-bit one, high byte first: 7E 01 00 gives 256.
        std::uint64_t length = byte(1) & 0x7f;
        if (length == 126) {
            header = 4;
            if (bytes.size() < header) return;
            length = (std::uint64_t{byte(2)} << 8) | byte(3);
        } else if (length == 127) {
            header = 10;
            if (bytes.size() < header) return;
            length = 0;
            for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | byte(i);
        }
        bool masked = (byte(1) & 0x80) != 0;
        // The key's position is kept before the header grows past it, so that header then points
        // at the payload.
        std::size_t key_at = header;
        if (masked) header += 4;
        // Nothing has been erased yet, so a later call parses this frame again from its first
        // byte.
        if (bytes.size() < header + length) return;
        if ((byte(0) & 0x0f) == 0x8) {
            // A close frame may have no payload; -1 then stands for "no code".
            int code = -1;
            if (length >= 2) {
                auto unmask = [&](std::size_t i) {
                    return static_cast<unsigned char>(byte(header + i) ^ (masked ? byte(key_at + i % 4) : 0));
                };
                code = (unmask(0) << 8) | unmask(1);
            }
            closed_with(code);
        }
        bytes.erase(0, header + length);
    }
}

}  // namespace

struct FakeWsServer::State {
    // Optional so that it can be destroyed at a chosen moment, while the rest of State, which the
    // suspended coroutines refer to, still exists.
    std::optional<asio::io_context> io;
    std::unique_ptr<ssl::context> tls;
    std::uint16_t port = 0;
    std::thread thread;

    // Guards the settings and records below, except newest. The port and TLS context need no lock
    // because they are set before the thread starts.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    int refuse_status = 0;
    std::size_t read_limit = std::numeric_limits<std::size_t>::max();
    std::vector<std::string> targets;
    std::vector<WsFrame> frames;
    std::size_t connections = 0;
    // In the order the connections end, so a position here is not a connection index.
    std::vector<int> ended;
    std::vector<int> unanswered;
    std::shared_ptr<Conn> newest;  // touched on the server thread only

    // The predicate runs with the mutex held, so it must read the fields directly; calling an
    // accessor that locks again would deadlock.
    template <class Pred>
    bool wait(std::chrono::milliseconds limit, Pred pred) const {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, pred);
    }

    // Waiters are notified after the lock is released, so a woken thread does not run straight
    // into a held mutex.
    void note(auto&& change) {
        {
            std::lock_guard lock(mutex);
            change();
        }
        changed.notify_all();
    }

    // Runs f on the server thread and waits for it, at most 5 s.
    template <class F>
    void on_server(F f) {
        // co_spawn keeps the callable alive as long as its coroutine, so captures stay valid even
        // after the wait gives up. Must not be called on the server thread, which would then wait
        // for itself.
        auto done = asio::co_spawn(*io, std::move(f), asio::use_future);
        done.wait_for(std::chrono::seconds(5));
    }
};

namespace {

using Stream = smoke::net::MaybeTlsStream<beast::tcp_stream>;

// Shared ownership: the serving coroutine, State::newest and operations in progress can each keep
// the connection alive.
struct WsConn final : Conn, std::enable_shared_from_this<WsConn> {
    explicit WsConn(Stream stream) : ws(std::move(stream)) {}
    websocket::stream<Stream> ws;

    asio::awaitable<void> write(bool text, std::string payload) override {
        // Holds the connection across the suspension, during which a newer one may replace it in
        // State. The payload is taken by value for the same reason: the buffer must outlive the
        // write.
        auto self = this->shared_from_this();
        ws.text(text);
        co_await ws.async_write(asio::buffer(payload), tuple_awaitable);
    }
    asio::awaitable<void> close(int code) override {
        auto self = this->shared_from_this();
        websocket::close_reason reason;
        // A negative code leaves the reason at its default, which sends a close frame without a
        // code.
        if (code >= 0) reason.code = static_cast<std::uint16_t>(code);
        co_await ws.async_close(reason, tuple_awaitable);
    }
    void drop() override {
        error_code ignored;
        // Acts on the TCP layer directly, so no close frame goes out. The pending read in serve
        // then fails and the end is recorded as -1.
        ws.next_layer().tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
        ws.next_layer().tcp().close();
    }
    asio::awaitable<void> send_raw_and_go_silent(std::string bytes, std::function<void(int)> closed_with) override {
        auto self = this->shared_from_this();
        auto [write_ec, written] = co_await asio::async_write(ws.next_layer(), asio::buffer(bytes), tuple_awaitable);
        if (write_ec) co_return;
        // Reading goes on in the background; the caller gets back as soon as the bytes are out.
        asio::co_spawn(
            ws.get_executor(),
            [self, closed_with]() -> asio::awaitable<void> {
                // Carries an incomplete frame from one read to the next, so a close frame split
                // over two reads is still found.
                std::string got;
                char chunk[4096];
                for (;;) {
                    auto [ec, n] = co_await self->ws.next_layer().async_read_some(asio::buffer(chunk), tuple_awaitable);
                    if (ec) co_return;
                    got.append(chunk, n);
                    take_close_codes(got, closed_with);
                }
            },
            asio::detached);
    }
};

// Reads the upgrade request as plain HTTP first, so its target can be recorded and a refusal sent
// before any WebSocket stream exists.
asio::awaitable<void> serve(FakeWsServer::State& state, Stream stream) {
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024);
    stream.tcp().expires_after(std::chrono::seconds(10));
    auto [read_ec, read_n] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
    if (read_ec) co_return;
    auto request = parser.release();
    int refuse = 0;
    std::size_t read_limit = 0;
    // Records the target and takes both settings under one lock. The local copies hold for this
    // connection's whole life, so later changes affect only later handshakes.
    state.note([&] {
        state.targets.emplace_back(request.target());
        refuse = state.refuse_status;
        read_limit = state.read_limit;
    });
    if (refuse != 0) {
        http::response<http::string_body> response{static_cast<http::status>(refuse), request.version()};
        response.set(http::field::content_type, "text/plain");
        response.body() = "refused";
        response.keep_alive(false);
        // Sets the content length from the body, so it has to follow the body assignment.
        response.prepare_payload();
        co_await http::async_write(stream, response, tuple_awaitable);
        error_code ignored;
        stream.tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
    }
    // The WebSocket stream brings its own timeouts, and Beast wants the TCP stream's timer off
    // while they are in use.
    stream.tcp().expires_never();
    auto conn = std::make_shared<WsConn>(std::move(stream));
    conn->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // The request has already been read off the socket, so it is passed in rather than read again.
    auto [accept_ec] = co_await conn->ws.async_accept(request, tuple_awaitable);
    if (accept_ec) co_return;
    std::size_t index = 0;
    state.newest = conn;
    // The first connection gets index 0 and the count becomes 1. Nothing suspends between this and
    // setting newest, so a test woken by the count can send to this connection.
    state.note([&] { index = state.connections++; });

    beast::flat_buffer frames;
    std::size_t read = 0;
    int end_code = -1;
    for (;;) {
        // Checked before each read: with a limit of 2, two frames are read and the third pass
        // stops; with 0 nothing is read. The timer never fires, so such a connection stays
        // suspended until the io_context is destroyed and adds nothing to ended.
        if (read >= read_limit) {
            // Silent from here on: the connection stays open but nothing is read, not even pings.
            asio::steady_timer forever(conn->ws.get_executor(), asio::steady_timer::time_point::max());
            co_await forever.async_wait(tuple_awaitable);
            break;
        }
        auto [ec, n] = co_await conn->ws.async_read(frames, tuple_awaitable);
        if (ec) {
            // Only a completed closing handshake carries a code. A cut connection, or a close
            // frame without a code, leaves -1.
            if (ec == websocket::error::closed && conn->ws.reason().code != websocket::close_code::none)
                end_code = conn->ws.reason().code;
            break;
        }
        ++read;
        WsFrame frame{index, conn->ws.got_text(), beast::buffers_to_string(frames.data())};
        // Empties the buffer; otherwise the next message would be appended to this one.
        frames.consume(frames.size());
        state.note([&] { state.frames.push_back(std::move(frame)); });
    }
    state.note([&] { state.ended.push_back(end_code); });
}

// A failed or slow TLS handshake ends here, before serve, so it leaves no recorded target.
asio::awaitable<void> secure_serve(FakeWsServer::State& state, Stream stream) {
    stream.tcp().expires_after(std::chrono::seconds(10));
    auto [ec] = co_await stream.tls()->async_handshake(ssl::stream_base::server, tuple_awaitable);
    if (ec) co_return;
    co_await serve(state, std::move(stream));
}

asio::awaitable<void> accept_loop(FakeWsServer::State& state, tcp::acceptor acceptor) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(tuple_awaitable);
        if (ec) co_return;
        beast::tcp_stream stream(std::move(socket));
        if (state.tls) {
            // Spawned rather than awaited, so a slow or silent client does not hold up the next
            // accept.
            asio::co_spawn(acceptor.get_executor(), secure_serve(state, Stream(std::move(stream), *state.tls)),
                           asio::detached);
        } else {
            asio::co_spawn(acceptor.get_executor(), serve(state, Stream(std::move(stream))), asio::detached);
        }
    }
}

void start(FakeWsServer::State& state) {
    state.io.emplace(1);
    // Port 0 lets the system choose. The acceptor is already listening when the constructor
    // returns, so clients can connect at once and the port can be read without a lock.
    tcp::acceptor acceptor(*state.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    state.port = acceptor.local_endpoint().port();
    asio::co_spawn(*state.io, accept_loop(state, std::move(acceptor)), asio::detached);
    state.thread = std::thread([&state] {
        // Keeps run() going even when no operation is pending, so work posted later by on_server
        // still finds a running loop.
        auto work = asio::make_work_guard(*state.io);
        state.io->run();
    });
}

}  // namespace

FakeWsServer::FakeWsServer() : state_(std::make_unique<State>()) { start(*state_); }

FakeWsServer::FakeWsServer(TlsFiles tls) : state_(std::make_unique<State>()) {
    // The context must be complete before start, because the accept loop looks at it to choose
    // between TLS and plain. An unreadable file throws here, before any thread exists.
    state_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    state_->tls->use_certificate_chain_file(tls.cert_file);
    state_->tls->use_private_key_file(tls.key_file, ssl::context::pem);
    start(*state_);
}

FakeWsServer::~FakeWsServer() {
    // The order matters: stop makes run() return, join ends use of State by the thread, and newest
    // goes before the io_context its stream depends on.
    state_->io->stop();
    state_->thread.join();
    state_->newest.reset();
    state_->io.reset();  // ends every connection's coroutine
}

std::uint16_t FakeWsServer::port() const { return state_->port; }

std::string FakeWsServer::url() const {
    return std::string(state_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(state_->port);
}

void FakeWsServer::refuse_handshakes(int status) {
    std::lock_guard lock(state_->mutex);
    state_->refuse_status = status;
}

void FakeWsServer::stop_reading_after(std::size_t frames) {
    std::lock_guard lock(state_->mutex);
    state_->read_limit = frames;
}

std::vector<std::string> FakeWsServer::targets() const {
    std::lock_guard lock(state_->mutex);
    return state_->targets;
}

std::vector<WsFrame> FakeWsServer::frames() const {
    std::lock_guard lock(state_->mutex);
    return state_->frames;
}

std::vector<std::string> FakeWsServer::texts_of(std::size_t connection) const {
    std::vector<std::string> out;
    // Works on the snapshot from frames(), which takes the lock itself; holding the mutex here
    // would deadlock.
    for (const auto& f : frames())
        if (f.connection == connection && f.text) out.push_back(f.payload);
    return out;
}

std::size_t FakeWsServer::connections() const {
    std::lock_guard lock(state_->mutex);
    return state_->connections;
}

std::vector<int> FakeWsServer::ended_with() const {
    std::lock_guard lock(state_->mutex);
    return state_->ended;
}

bool FakeWsServer::wait_for_frames(std::size_t count, std::chrono::milliseconds limit) const {
    return state_->wait(limit, [&] { return state_->frames.size() >= count; });
}

bool FakeWsServer::wait_for_handshakes(std::size_t count, std::chrono::milliseconds limit) const {
    // Refused handshakes count too, so this can be true with no connection accepted.
    return state_->wait(limit, [&] { return state_->targets.size() >= count; });
}

bool FakeWsServer::wait_for_connections(std::size_t count, std::chrono::milliseconds limit) const {
    return state_->wait(limit, [&] { return state_->connections >= count; });
}

bool FakeWsServer::wait_for_ends(std::size_t count, std::chrono::milliseconds limit) const {
    return state_->wait(limit, [&] { return state_->ended.size() >= count; });
}

void FakeWsServer::send_text(const std::string& payload) {
    State& s = *state_;
    // The payload is copied into the callable because the caller may return after the time limit
    // with the write still running.
    s.on_server([&s, payload]() -> asio::awaitable<void> {
        // Without a connection so far, the call does nothing. The local pointer keeps the chosen
        // one even if newest changes meanwhile.
        if (auto conn = s.newest) co_await conn->write(true, payload);
    });
}

void FakeWsServer::send_binary(const std::string& payload) {
    State& s = *state_;
    s.on_server([&s, payload]() -> asio::awaitable<void> {
        if (auto conn = s.newest) co_await conn->write(false, payload);
    });
}

void FakeWsServer::close(int code) {
    State& s = *state_;
    s.on_server([&s, code]() -> asio::awaitable<void> {
        if (auto conn = s.newest) co_await conn->close(code);
    });
}

void FakeWsServer::drop() {
    State& s = *state_;
    s.on_server([&s]() -> asio::awaitable<void> {
        if (auto conn = s.newest) conn->drop();
        // Makes the lambda a coroutine, as on_server needs, although drop() awaits nothing.
        co_return;
    });
}

void FakeWsServer::send_raw_and_go_silent(const std::string& bytes) {
    State& s = *state_;
    s.on_server([&s, bytes]() -> asio::awaitable<void> {
        auto conn = s.newest;
        if (!conn) co_return;
        // The callback outlives this call, since the background reader keeps it. It therefore
        // refers to State, not to anything local, and records through note.
        co_await conn->send_raw_and_go_silent(bytes, [&s](int code) { s.note([&] { s.unanswered.push_back(code); }); });
    });
}

std::vector<int> FakeWsServer::unanswered_closes() const {
    std::lock_guard lock(state_->mutex);
    return state_->unanswered;
}

}  // namespace smoke::testing
