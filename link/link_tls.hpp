#pragma once
// The link's TLS client set-up: which certificates it trusts for wss://.
#include <memory>

#include "link/link_options.hpp"

namespace boost::asio::ssl {
class context;
}

namespace smoke::shared {

// A client context that verifies the server: the overrides of the system trust store when given
// (a certificate file, a hashed directory), else the system's default store, plus `ca_file` when
// given. Made once per link, not per connection attempt.
std::unique_ptr<boost::asio::ssl::context> make_link_tls_context(const LinkOptions& options);

}  // namespace smoke::shared
