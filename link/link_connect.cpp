/*
 * Opens a session in stages, each awaited before the next begins: address or name lookup, TCP, TLS
 * where the URL asks for it, then the WebSocket upgrade. Errors come back as values, so after each
 * wait the code first asks the machine whether the link still runs, and only then turns a failure
 * into a LinkOpenError. A stop therefore ends in a quiet return, which looks the same to the
 * caller as success: the caller has to ask the machine again. The session's open flag is left
 * untouched here.
 */
#include "link/link_connect.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "link/link_reconnect.hpp"
#include "link/ws_session.hpp"

namespace smoke {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// What went wrong with the upgrade; a status is named only when the server sent one (the response
// otherwise still holds the stream's placeholder).
std::string upgrade_failure(const boost::system::error_code& ec, const websocket::response_type& response,
                            std::chrono::seconds open_timeout) {
    namespace http = boost::beast::http;
    if (ec == websocket::error::upgrade_declined)
        return "server rejected WebSocket connection: HTTP " + std::to_string(response.result_int());
    if (ec == beast::error::timeout)
        return "no answer to the WebSocket upgrade within " + std::to_string(open_timeout.count()) + " s";
    if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::broken_pipe || ec == asio::ssl::error::stream_truncated)
        return "connection closed during the upgrade";
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return "upgrade answer header too large";
    return ec.message();
}

}  // namespace

asio::awaitable<void> open_ws_session(WsSession& session, const WsUrl& u, const LinkOptions& options,
                                      const ReconnectMachine& machine) {
    using tcp = asio::ip::tcp;
    using boost::system::error_code;
    constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);
    auto& lowest = session.tcp_layer();
    auto executor = lowest.get_executor();

    // Addresses need no lookup (and no lookup thread).
    error_code numeric_ec;
    auto address = asio::ip::make_address(u.host, numeric_ec);
    tcp::resolver::results_type endpoints;
    if (!numeric_ec) {
        // parse_ws_url only lets ports 1 to 65535 through, as plain digits, so neither the
        // conversion nor the narrowing cast can overflow for a URL that came from it.
        endpoints = tcp::resolver::results_type::create(tcp::endpoint(address, static_cast<unsigned short>(std::stoi(u.port))),
                                                        u.host, u.port);
    } else {
        // The session holds the resolver so that abort() can cancel a lookup under way. The local
        // pointer keeps it alive for the guard's handler after the session has let go of it.
        session.lookup = std::make_shared<tcp::resolver>(executor);
        auto lookup = session.lookup;
        // The resolver has no time limit of its own. When this timer fires first it cancels the
        // lookup, which then completes with an error and is reported as a failed resolve.
        asio::steady_timer lookup_guard(executor, options.open_timeout);
        lookup_guard.async_wait([lookup](error_code ec) {
            if (!ec) lookup->cancel();
        });
        auto [resolve_ec, found] = co_await lookup->async_resolve(u.host, u.port, as_tuple);
        lookup_guard.cancel();
        session.lookup.reset();
        // This test comes before the error test because a stop cancels the lookup; the other way
        // round, that cancellation would be thrown as a failed attempt.
        if (!machine.running()) co_return;
        if (resolve_ec) throw LinkOpenError("cannot resolve " + u.host + ": " + resolve_ec.message());
        endpoints = std::move(found);
    }

    // The stream's limit is one deadline, not a limit per operation, so it is set afresh before
    // TCP and again before TLS.
    lowest.expires_after(options.open_timeout);
    auto [connect_ec, endpoint] = co_await lowest.async_connect(endpoints, as_tuple);
    if (!machine.running()) co_return;
    if (connect_ec) throw LinkOpenError(connect_ec.message());

    if (auto* tls_layer = session.ws.next_layer().tls()) {
        auto& stream = *tls_layer;
        // Server name indication for host names only; addresses are checked against the certificate.
        if (numeric_ec) SSL_set_tlsext_host_name(stream.native_handle(), u.host.c_str());
        stream.set_verify_mode(asio::ssl::verify_peer);
        // Peer verification alone accepts a certificate issued by a trusted authority for some
        // other host; this callback also ties it to the host in the URL.
        stream.set_verify_callback(asio::ssl::host_name_verification(u.host));
        lowest.expires_after(options.open_timeout);
        auto [tls_ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, as_tuple);
        if (!machine.running()) co_return;
        if (tls_ec) throw LinkOpenError("TLS handshake failed: " + tls_ec.message());
    }

    // The WebSocket stream keeps its own time limits from here on.
    lowest.expires_never();
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = options.open_timeout;
    // A quiet server is no error, so reads get no limit here. keepalive_loop finds dead
    // connections with its own pings instead.
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    session.ws.set_option(limits);
    session.ws.read_message_max(options.max_message_size);
    // Beast calls this from within a read, so a pong is noticed only while read_loop is reading.
    // The callback is stored in session.ws, so the captured reference cannot outlive the session.
    session.ws.control_callback([&session](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::pong) session.pong_seen = true;
    });
    websocket::response_type response;
    auto [hs_ec] = co_await session.ws.async_handshake(response, u.authority, u.target, as_tuple);
    if (!machine.running()) co_return;
    if (hs_ec) throw LinkOpenError(upgrade_failure(hs_ec, response, options.open_timeout));
    // The closing handshake this side begins with a close gets the close limit from the stream too.
    limits.handshake_timeout = LINK_CLOSE_TIMEOUT;
    session.ws.set_option(limits);
}

}  // namespace smoke
