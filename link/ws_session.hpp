#pragma once
// One WebSocket connection of the link, with or without TLS: its single writer, its keepalive, the
// time limit on every closing handshake, and reading until it ends. Beast lives here, so only the
// link's own sources include this header.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "core/maybe_tls_stream.hpp"

namespace smoke {

inline constexpr std::chrono::seconds LINK_PING_INTERVAL{30};
inline constexpr std::chrono::seconds LINK_PONG_TIMEOUT{10};
// Every closing handshake, whoever began it, gets this long; then the connection is cut.
inline constexpr std::chrono::seconds LINK_CLOSE_TIMEOUT{5};
// Frames waiting for a slow server; past this much, new frames are dropped like those of a link
// that is down, so memory stays flat.
inline constexpr std::size_t LINK_MAX_PENDING_BYTES = 1024 * 1024;

// Not a rate limit: the TCP stream asks its policy before every write, and that is where the link
// sees a closing handshake that the WebSocket layer began on its own (after a protocol error in a
// server frame, or in answer to the server's close). The WebSocket layer puts no time limit on those.
struct ClosingWatch {
    std::function<void()> before_write;

    std::size_t available_read_bytes() const noexcept { return std::numeric_limits<std::size_t>::max(); }
    std::size_t available_write_bytes() const {
        if (before_write) before_write();
        return std::numeric_limits<std::size_t>::max();
    }
    void transfer_read_bytes(std::size_t) const noexcept {}
    void transfer_write_bytes(std::size_t) const noexcept {}
    void on_timer() const noexcept {}
};

using LinkTcp = boost::beast::basic_stream<boost::asio::ip::tcp, boost::asio::any_io_executor, ClosingWatch>;
using LinkStream = net::MaybeTlsStream<LinkTcp>;

// How reading ended.
struct SessionEnd {
    enum class Kind {
        normal,    // close frames exchanged with 1000, 1001 or no code
        abnormal,  // another close code, the keepalive's verdict, or the connection lost
        failed,    // anything else; `failure` says what
    };
    Kind kind = Kind::normal;
    std::string failure;
};

struct WsSession : std::enable_shared_from_this<WsSession> {
    // `tls` null: a plain connection.
    WsSession(boost::asio::io_context& io, boost::asio::ssl::context* tls);

    boost::beast::websocket::stream<LinkStream> ws;
    // The name lookup while opening, so a stop can cut it short.
    std::shared_ptr<boost::asio::ip::tcp::resolver> lookup;
    bool open = false;
    bool closing = false;
    bool lost = false;  // no pong in time: the keepalive ended it
    bool pong_seen = false;
    bool writer_waiting = false;
    bool close_limit_started = false;
    std::deque<std::string> pending;
    std::size_t pending_bytes = 0;
    boost::asio::steady_timer wake;
    boost::asio::steady_timer ping_timer;
    boost::asio::steady_timer close_limit;

    bool is_open() const noexcept { return open && !closing && ws.is_open(); }
    LinkTcp& tcp_layer() noexcept { return ws.next_layer().tcp(); }

    // Queues one frame for the writer; dropped when the connection is not open or the queue is full.
    void send(std::string frame);
    // Ends the connection at once, whatever it is doing.
    void abort() noexcept;
    // Begins the closing handshake with a normal closure and waits for it, at most the close limit.
    boost::asio::awaitable<void> close();
    void start_close_limit();

    // The one writer: frames leave whole and in order, however many sends are in flight.
    boost::asio::awaitable<void> write_loop();
    // A ping every 30 s; no pong within 10 s and the connection counts as lost.
    boost::asio::awaitable<void> keepalive_loop();
    // Hands each text message to `on_text`, the next one only once it is done, until the connection ends.
    boost::asio::awaitable<SessionEnd> read_loop(std::function<boost::asio::awaitable<void>(std::string)> on_text);
};

}  // namespace smoke
