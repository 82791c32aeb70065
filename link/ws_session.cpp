/*
 * Runs one connection with three coroutines that share the session's flags and timers: write_loop
 * drains the queue that send() fills, keepalive_loop pings, and read_loop delivers text and
 * reports how the connection ended. close() leaves by the closing handshake and abort() cuts the
 * socket; both wake the writer and the keepalive, which test open and closing after their waits.
 * The open flag is only cleared here, so it must be set before those two loops start or they end
 * at once. Nothing locks, so calls must not overlap across threads.
 */
#include "link/ws_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace smoke {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

WsSession::WsSession(asio::io_context& io, asio::ssl::context* tls)
    : ws(tls ? LinkStream(LinkTcp(io), *tls) : LinkStream(LinkTcp(io))), wake(io), ping_timer(io), close_limit(io) {
    // A set open flag with a WebSocket layer that is no longer open means a closing handshake has
    // begun. The flag must stay false until the upgrade is done, or the upgrade's own writes would
    // start the limit.
    tcp_layer().rate_policy().before_write = [this] {
        if (open && !ws.is_open()) start_close_limit();
    };
}

void WsSession::send(std::string frame) {
    // With 1,048,000 bytes waiting, a frame of 576 bytes still fits and one of 577 is dropped. The
    // frame being written no longer counts, since write_loop subtracts it first.
    if (!is_open() || pending_bytes + frame.size() > LINK_MAX_PENDING_BYTES) return;
    pending_bytes += frame.size();
    pending.push_back(std::move(frame));
    if (writer_waiting) {
        writer_waiting = false;
        wake.cancel();
    }
}

void WsSession::abort() noexcept {
    // The operations cancelled below complete later, not inside this call, so the loops find the
    // flag cleared when they resume. A pending read fails too, which lets read_loop report the
    // end.
    open = false;
    error_code ignored;
    if (lookup) lookup->cancel();
    wake.cancel();
    ping_timer.cancel();
    close_limit.cancel();
    tcp_layer().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    tcp_layer().close();
}

void WsSession::start_close_limit() {
    if (close_limit_started) return;
    close_limit_started = true;
    close_limit.expires_after(LINK_CLOSE_TIMEOUT);
    // The weak pointer keeps a running timer from holding a finished session in memory.
    close_limit.async_wait([weak = weak_from_this()](error_code ec) {
        if (ec) return;
        if (auto s = weak.lock()) s->abort();
    });
}

asio::awaitable<void> WsSession::close() {
    // Holds the session across the waits, even if the caller drops its own pointer meanwhile.
    auto self = shared_from_this();
    if (!open || closing) co_return;
    closing = true;
    wake.cancel();
    ping_timer.cancel();
    // Started here too: the close frame may have to wait behind a write the server is not taking.
    start_close_limit();
    websocket::close_reason reason(websocket::close_code::normal);
    co_await ws.async_close(reason, asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> WsSession::write_loop() {
    auto self = shared_from_this();
    while (open && !closing) {
        if (pending.empty()) {
            // This expiry is never reached; only a cancel from send(), close() or abort() ends the
            // wait.
            wake.expires_at(asio::steady_timer::time_point::max());
            writer_waiting = true;
            co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
            writer_waiting = false;
            continue;
        }
        // The frame is moved into the coroutine because the write needs its bytes to stay put
        // until it completes, while send() may change the queue.
        std::string frame = std::move(pending.front());
        pending.pop_front();
        pending_bytes -= frame.size();
        ws.text(true);
        auto [ec, n] = co_await ws.async_write(asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
        if (ec) break;  // the reader sees the end of the connection and reports it
    }
    pending.clear();
    pending_bytes = 0;
}

asio::awaitable<void> WsSession::keepalive_loop() {
    auto self = shared_from_this();
    while (open && !closing) {
        ping_timer.expires_after(LINK_PING_INTERVAL);
        auto [wait_ec] = co_await ping_timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (wait_ec || !open || closing) co_return;
        pong_seen = false;
        // A failed ping needs no handling: without a pong the check below ends the connection.
        ws.async_ping({}, [](error_code) {});
        // The whole 10 s pass even when the pong comes early, so pings go out about 30 s, 70 s and
        // 110 s after the start.
        ping_timer.expires_after(LINK_PONG_TIMEOUT);
        auto [pong_ec] = co_await ping_timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (pong_ec || !open || closing) co_return;
        if (!pong_seen) {
            // Set before the abort so that read_loop reports an abnormal end, whatever error its
            // read then gets.
            lost = true;
            abort();
            co_return;
        }
    }
}

asio::awaitable<SessionEnd> WsSession::read_loop(std::function<asio::awaitable<void>(std::string)> on_text) {
    namespace beast = boost::beast;
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            open = false;
            if (ec == websocket::error::closed) {
                auto code = ws.reason().code;
                bool normal = code == websocket::close_code::normal || code == websocket::close_code::going_away ||
                              code == websocket::close_code::none;
                co_return SessionEnd{normal ? SessionEnd::Kind::normal : SessionEnd::Kind::abnormal, {}};
            }
            if (lost || ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
                ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || ec == beast::error::timeout ||
                ec == asio::ssl::error::stream_truncated)
                co_return SessionEnd{SessionEnd::Kind::abnormal, {}};
            co_return SessionEnd{SessionEnd::Kind::failed, ec.message()};
        }
        if (!ws.got_text()) {
            // The server sends JSON text only; anything else is skipped, reading goes on.
            buffer.consume(buffer.size());
            continue;
        }
        std::string text = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        // No read is pending while this runs, so pongs and close frames wait as well. A handler
        // that outlasts the pong limit can make keepalive_loop count the connection as lost.
        co_await on_text(std::move(text));
    }
}

}  // namespace smoke
