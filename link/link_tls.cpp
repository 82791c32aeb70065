#include "link/link_tls.hpp"

#include <dirent.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "link/link_log.hpp"

namespace smoke {

namespace {

namespace ssl = boost::asio::ssl;

// Why a certificate file cannot be read, in the system's words; nothing when it can.
std::optional<std::string> unreadable_trust_file(const std::string& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return std::strerror(EISDIR);
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return std::strerror(errno);
    std::fclose(f);
    return std::nullopt;
}

// Why a certificate directory cannot be listed; nothing when it can.
std::optional<std::string> unreadable_trust_dir(const std::string& path) {
    DIR* d = ::opendir(path.c_str());
    if (!d) return std::strerror(errno);
    ::closedir(d);
    return std::nullopt;
}

struct TrustFailure {
    const char* variable;
    std::string path;
    std::string why;
};

}  // namespace

std::unique_ptr<ssl::context> make_link_tls_context(const LinkOptions& options) {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    boost::system::error_code ec;
    std::vector<TrustFailure> failures;
    bool overridden = false;

    // The system store's overrides. The hashed directory is read lazily, one issuer at a time, so
    // the whole bundle never sits in memory.
    struct Override {
        const char* variable;
        const std::string& path;
        bool directory;
    };
    for (const Override& o : {Override{"SSL_CERT_FILE", options.trust_file, false},
                              Override{"SSL_CERT_DIR", options.trust_dir, true}}) {
        if (o.path.empty()) continue;
        auto why = o.directory ? unreadable_trust_dir(o.path) : unreadable_trust_file(o.path);
        if (!why) {
            if (o.directory) ctx->add_verify_path(o.path, ec);
            else ctx->load_verify_file(o.path, ec);
            if (ec) why = ec.message();
        }
        if (why) failures.push_back({o.variable, o.path, *why});
        else overridden = true;
    }
    // A wrong path would otherwise show only as a certificate failure on every reconnect.
    for (const auto& f : failures)
        link_log().error(std::string(f.variable) + " " + f.path + " cannot be used: " + f.why +
                         (overridden ? "" : "; the system's default trust store is used instead"));

    // The system's own store, by its built-in paths: the environment's overrides are handled above.
    if (!overridden) {
        std::error_code missing;
        const char* system_dir = X509_get_default_cert_dir();
        if (std::filesystem::is_directory(system_dir, missing)) ctx->add_verify_path(system_dir, ec);
        else ctx->load_verify_file(X509_get_default_cert_file(), ec);
    }
    if (!options.ca_file.empty()) ctx->load_verify_file(options.ca_file, ec);
    ctx->set_verify_mode(ssl::verify_peer);
    return ctx;
}

}  // namespace smoke
