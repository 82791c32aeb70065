#pragma once
// The link's connect sequence: name lookup, TCP, TLS for wss://, then the WebSocket upgrade, each
// step within the open time limit.
#include <boost/asio/awaitable.hpp>

#include "core/errors.hpp"
#include "link/link_options.hpp"
#include "link/ws_url.hpp"

namespace smoke {

struct WsSession;
class ReconnectMachine;

// A connection that could not be opened: logged as a failed connection attempt.
class LinkOpenError : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "ConnectError"; }
};

// Opens `session` to `url`. Returns as soon as the link no longer runs (a stop while opening), with
// the session half open; throws LinkOpenError saying what failed. The text may quote the URL whole:
// the caller cuts the key out before it logs it.
boost::asio::awaitable<void> open_ws_session(WsSession& session, const WsUrl& url, const LinkOptions& options,
                                             const ReconnectMachine& machine);

}  // namespace smoke
