#pragma once
// A loopback HTTP/1.1 server whose answers may be far larger than memory should hold: each body is
// made piece by piece while it is sent, so a 200 MB answer costs this process nothing. It counts
// the body bytes it managed to hand to the connection before the client gave up, which tells a
// test whether the client cut the transfer or read it all.
//
// Plain blocking sockets, one thread per connection; for receive-limit tests and memory benchmarks.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace smoke::testing {

struct StreamedReply {
    int status = 200;
    std::string content_type = "application/json";
    // The body starts with `prefix`, then `filler` repeated until `size` bytes in all.
    std::string prefix;
    char filler = ' ';
    std::size_t size = 0;
    // Chunked: no Content-Length, so the client learns the size only by reading.
    bool chunked = false;
};

struct StreamedExchange {
    std::string method;
    std::string target;
    std::size_t body_size = 0;  // what the reply would have sent in all
    std::size_t body_sent = 0;  // body bytes written before the answer ended or the client left
    bool complete = false;      // the whole body went out
};

class StreamingHttpServer {
public:
    using Handler = std::function<StreamedReply(const std::string& method, const std::string& target)>;

    // Listens on 127.0.0.1 with an OS-chosen port until destruction; throws std::system_error when
    // the socket cannot be set up. The handler runs on connection threads.
    explicit StreamingHttpServer(Handler handler);
    ~StreamingHttpServer();
    StreamingHttpServer(const StreamingHttpServer&) = delete;
    StreamingHttpServer& operator=(const StreamingHttpServer&) = delete;

    std::uint16_t port() const;
    std::string base_url() const;
    // Answers whose sending has ended, in the order they ended.
    std::vector<StreamedExchange> exchanges() const;
    // True once at least `count` answers have ended; false after `limit` (a hang guard).
    bool wait_for_exchanges(std::size_t count, std::chrono::milliseconds limit) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace smoke::testing
