#pragma once
// A TCP connection with or without TLS over it, as one stream type. The WebSocket and HTTP layers
// above it are then compiled once for ws:// and wss:// alike: each read and write reaches the
// connection through a type-erased completion handler (one small allocation per operation).
// Completions run on the stream's own executor, so every operation on the stream must be started
// from that executor (one event loop, no strands), as the link and the test servers do.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <array>
#include <cstddef>
#include <optional>
#include <utility>

namespace smoke::net {

// Up to sixteen buffers of a sequence, in order. A read or write may take fewer bytes than offered,
// so passing on a prefix of a longer sequence keeps the operation's meaning.
template <class Buffer>
struct BufferRun {
    std::array<Buffer, 16> items{};
    std::size_t count = 0;

    template <class Sequence>
    explicit BufferRun(const Sequence& buffers) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers), end = boost::asio::buffer_sequence_end(buffers);
             it != end && count < items.size(); ++it) {
            Buffer b(*it);
            if (b.size() != 0) items[count++] = b;
        }
    }
    const Buffer* begin() const noexcept { return items.data(); }
    const Buffer* end() const noexcept { return items.data() + count; }
};

// `Tcp` is a Beast basic_stream: its time limits and rate policy apply under TLS too.
template <class Tcp>
class MaybeTlsStream {
public:
    using executor_type = typename Tcp::executor_type;
    using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
    using DoneHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

    explicit MaybeTlsStream(Tcp tcp) : plain_(std::move(tcp)) {}
    MaybeTlsStream(Tcp tcp, boost::asio::ssl::context& tls) : secure_(std::in_place, std::move(tcp), tls) {}

    executor_type get_executor() noexcept { return tcp().get_executor(); }
    Tcp& tcp() noexcept { return secure_ ? secure_->next_layer() : *plain_; }
    // The TLS layer, or null on a plain connection.
    boost::asio::ssl::stream<Tcp>* tls() noexcept { return secure_ ? &*secure_ : nullptr; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return start<boost::asio::mutable_buffer>(&MaybeTlsStream::read_some, buffers, std::forward<Token>(token));
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return start<boost::asio::const_buffer>(&MaybeTlsStream::write_some, buffers, std::forward<Token>(token));
    }

    // What the WebSocket layer calls to end the connection after a close, and on a time limit.
    template <class Handler>
    friend void async_teardown(boost::beast::role_type role, MaybeTlsStream& stream, Handler&& handler) {
        stream.teardown(role, DoneHandler(std::forward<Handler>(handler)));
    }
    friend void beast_close_socket(MaybeTlsStream& stream) { boost::beast::close_socket(stream.tcp()); }

private:
    template <class Buffer, class Buffers, class Token>
    auto start(void (MaybeTlsStream::*op)(const BufferRun<Buffer>&, IoHandler), const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this, op](auto handler, const BufferRun<Buffer>& run) { (this->*op)(run, IoHandler(std::move(handler))); },
            token, BufferRun<Buffer>(buffers));
    }

    // The erased handler's own executor cannot be asked for a non-blocking post (Boost 1.81), which
    // the layers below need; the stream's executor, where the operation was started, can.
    template <class Handler>
    auto on_own_executor(Handler handler) {
        return boost::asio::bind_executor(get_executor(), std::move(handler));
    }
    void read_some(const BufferRun<boost::asio::mutable_buffer>& run, IoHandler handler) {
        if (secure_) secure_->async_read_some(run, on_own_executor(std::move(handler)));
        else plain_->async_read_some(run, on_own_executor(std::move(handler)));
    }
    void write_some(const BufferRun<boost::asio::const_buffer>& run, IoHandler handler) {
        if (secure_) secure_->async_write_some(run, on_own_executor(std::move(handler)));
        else plain_->async_write_some(run, on_own_executor(std::move(handler)));
    }
    void teardown(boost::beast::role_type role, DoneHandler handler) {
        using boost::beast::websocket::async_teardown;
        if (secure_) async_teardown(role, *secure_, on_own_executor(std::move(handler)));
        else async_teardown(role, *plain_, on_own_executor(std::move(handler)));
    }

    std::optional<Tcp> plain_;
    std::optional<boost::asio::ssl::stream<Tcp>> secure_;
};

}  // namespace smoke::net
