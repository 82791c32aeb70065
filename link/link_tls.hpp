#pragma once
// The link's TLS client set-up: which certificates it trusts for wss://.
#include <memory>

#include "link/link_options.hpp"

namespace boost::asio::ssl {
class context;
}

namespace smoke {

// A client context that verifies the server: the overrides of the system trust store that can be
// used (a certificate file, a hashed directory), or the system's default store when none is given
// or none can be used, plus `ca_file` when given. An override that cannot be used is logged as an
// ERROR naming the path and what failed; call once per link, not per connection attempt.
std::unique_ptr<boost::asio::ssl::context> make_link_tls_context(const LinkOptions& options);

}  // namespace smoke
