#pragma once

// Lets a fake of another protocol (a WebSocket peer) share a FakeHttpServer's
// listener: a request that asks to upgrade on a given path hands its
// connection to a coroutine. This header brings in Beast; include it only
// where such a fake is built.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <functional>
#include <string>

#include "testing/fake_http_server.hpp"

namespace smoke::testing {

using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Runs on the server's loop thread with the connection's stream (no expiry
// set) and the upgrade request, which has been recorded like any other. The
// connection closes when the coroutine returns; server shutdown closes the
// stream under it, so its pending reads and writes fail promptly.
using UpgradeHandler =
    std::function<boost::asio::awaitable<void>(boost::beast::tcp_stream& stream, UpgradeRequest request)>;

// Exact path, query ignored; replaces an earlier one for the same path. An
// upgrade request to a path without one is answered like a plain request.
void route_upgrade(FakeHttpServer& server, std::string path, UpgradeHandler handler);

}  // namespace smoke::testing
