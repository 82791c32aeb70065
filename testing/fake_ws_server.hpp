#pragma once

// A loopback WebSocket server (ws:// or wss://) that stands in for the projects server's agent
// endpoint in tests. It records every handshake's request target and every frame it reads, can
// refuse handshakes with an HTTP status, stop reading (so pings go unanswered), send frames, and end
// a connection normally or abruptly. One thread runs its own event loop; Beast stays in the .cpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace smoke::testing {

struct WsFrame {
    std::size_t connection;  // 0 for the first accepted connection, 1 for the next...
    bool text;
    std::string payload;
};

struct TlsFiles {
    std::string cert_file;  // PEM certificate chain
    std::string key_file;   // PEM private key
};

class FakeWsServer {
public:
    // ws:// on 127.0.0.1 with an OS-chosen port.
    FakeWsServer();
    // wss:// with the given certificate and key.
    explicit FakeWsServer(TlsFiles tls);
    // Stops at once: every connection is cut and the thread joined.
    ~FakeWsServer();

    FakeWsServer(const FakeWsServer&) = delete;
    FakeWsServer& operator=(const FakeWsServer&) = delete;

    std::uint16_t port() const;
    // "ws://127.0.0.1:<port>" (or wss://).
    std::string url() const;

    // Later handshakes are answered with this HTTP status instead of 101; 0 accepts again.
    void refuse_handshakes(int status);
    // On later connections, the server reads this many frames and then no more: pings go unanswered.
    void stop_reading_after(std::size_t frames);

    // The request target of every handshake request, refused ones included, in arrival order.
    std::vector<std::string> targets() const;
    // Every frame read, in arrival order.
    std::vector<WsFrame> frames() const;
    // Text payloads of one connection's frames.
    std::vector<std::string> texts_of(std::size_t connection) const;
    // Accepted WebSocket connections so far.
    std::size_t connections() const;
    // Connections whose end the server has seen, and the close code each client sent (-1: none).
    std::vector<int> ended_with() const;

    bool wait_for_frames(std::size_t count, std::chrono::milliseconds limit) const;
    bool wait_for_handshakes(std::size_t count, std::chrono::milliseconds limit) const;
    bool wait_for_connections(std::size_t count, std::chrono::milliseconds limit) const;
    bool wait_for_ends(std::size_t count, std::chrono::milliseconds limit) const;

    // On the newest connection; each returns once done (or after 5 s).
    void send_text(const std::string& payload);
    void send_binary(const std::string& payload);
    // Closing handshake with this code; -1 sends a close frame without a code.
    void close(int code);
    // Ends the TCP connection without a closing handshake.
    void drop();
    // Writes these bytes as they are, past the WebSocket layer (a frame the library would never
    // send), then only reads: a close from the client is recorded but never answered. Meant for a
    // connection that already stopped reading (stop_reading_after).
    void send_raw_and_go_silent(const std::string& bytes);
    // The close code of every close frame read after send_raw_and_go_silent (-1: none), in order.
    std::vector<int> unanswered_closes() const;

    struct State;  // defined and used in the .cpp only

private:
    std::unique_ptr<State> state_;
};

}  // namespace smoke::testing
