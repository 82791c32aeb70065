#pragma once
// What the host may tune of the agent link: its trust store and its limits.
#include <chrono>
#include <cstddef>
#include <string>

namespace smoke {

struct LinkOptions {
    // A PEM file of certificates trusted for wss:// besides the system store (which itself honours
    // SSL_CERT_FILE and SSL_CERT_DIR). Empty: the system store only.
    std::string ca_file;
    // The system trust store's overrides (SSL_CERT_FILE, SSL_CERT_DIR); empty: the system's own.
    std::string trust_file;
    std::string trust_dir;
    // Largest incoming message; a larger one ends the connection and the link reconnects.
    std::size_t max_message_size = 1024 * 1024;
    // Opening a connection (name lookup, TCP, TLS and the WebSocket handshake each) may take this long.
    std::chrono::seconds open_timeout{10};
};

}  // namespace smoke
