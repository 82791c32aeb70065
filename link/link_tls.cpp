#include "link/link_tls.hpp"

#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#include <filesystem>
#include <string>

namespace smoke::shared {

std::unique_ptr<boost::asio::ssl::context> make_link_tls_context(const LinkOptions& options) {
    namespace ssl = boost::asio::ssl;
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    boost::system::error_code ec;
    // The system store, honouring SSL_CERT_FILE and SSL_CERT_DIR. The hashed directory is read
    // lazily, one issuer at a time, so the whole bundle never sits in memory.
    const std::string& file = options.trust_file;
    const std::string& dir = options.trust_dir;
    if (!file.empty()) ctx->load_verify_file(file, ec);
    if (!dir.empty()) ctx->add_verify_path(dir, ec);
    if (file.empty() && dir.empty()) {
        std::error_code missing;
        if (std::filesystem::is_directory(X509_get_default_cert_dir(), missing)) ctx->add_verify_path(X509_get_default_cert_dir(), ec);
        else ctx->set_default_verify_paths(ec);
    }
    if (!options.ca_file.empty()) ctx->load_verify_file(options.ca_file, ec);
    ctx->set_verify_mode(ssl::verify_peer);
    return ctx;
}

}  // namespace smoke::shared
