/*
 * Serves scripted replies over real loopback sockets and records how each one ended. The
 * constructor binds a listener and starts an accept thread, which gives each connection a thread
 * of its own; there requests are read, the handler is asked for a reply and the body goes out in
 * pieces of at most 64 KiB. Each answer adds a record under one mutex and wakes those waiting for
 * a count. The destructor shuts the sockets down to unblock the threads, then joins the accept
 * thread before the connection threads, since it is the one adding to their list.
 */
#include "testing/streaming_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

namespace smoke::testing {
namespace {

const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

// Writes all of `data`; false once the peer is gone.
bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE would by default end the whole test process. One call may take fewer bytes than
        // asked, hence the loop.
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads up to the end of the request head; a request body (our clients send small ones) is read
// as far as Content-Length says. Empty method when the peer closed first.
bool read_request(int fd, std::string& method, std::string& target, std::string& pending) {
    std::size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        pending.append(buf, static_cast<std::size_t>(n));
    }
    std::string head = pending.substr(0, end);
    // What follows the blank line stays in `pending`, which the caller keeps from request to
    // request: it may be the body or the start of the next request.
    pending.erase(0, end + 4);
    auto sp1 = head.find(' ');
    auto sp2 = head.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
    method = head.substr(0, sp1);
    target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t length = 0;
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // The leading line break keeps a header whose name merely ends in content-length from
    // matching; the 17 characters skipped are that break and the name with its colon.
    if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
        length = std::stoul(lower.substr(at + 17));
    while (pending.size() < length) {
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        pending.append(buf, static_cast<std::size_t>(n));
    }
    pending.erase(0, length);
    return true;
}

}  // namespace

// `mutex` guards `open`, `connections`, `done` and `stopping` while the threads run; handler,
// listener and port are set before the accept thread starts and stay as they are.
struct StreamingHttpServer::State {
    Handler handler;
    int listener = -1;
    std::uint16_t port = 0;
    std::thread acceptor;
    mutable std::mutex mutex;
    mutable std::condition_variable ended;
    std::set<int> open;
    std::vector<std::thread> connections;
    std::vector<StreamedExchange> done;
    bool stopping = false;

    void serve(int fd) {
        std::string pending;
        for (;;) {
            StreamedExchange x;
            if (!read_request(fd, x.method, x.target, pending)) break;
            StreamedReply reply = handler(x.method, x.target);
            // A prefix longer than `size` is sent whole: 20 bytes of prefix with size 0 make a
            // body of 20.
            x.body_size = std::max(reply.size, reply.prefix.size());
            std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
            if (!reply.content_type.empty()) head += "Content-Type: " + reply.content_type + "\r\n";
            head += reply.chunked ? "Transfer-Encoding: chunked\r\n"
                                  : "Content-Length: " + std::to_string(x.body_size) + "\r\n";
            head += "\r\n";
            bool alive = send_all(fd, head.data(), head.size());
            std::string piece;
            const std::size_t kPiece = 64 * 1024;
            while (alive && x.body_sent < x.body_size) {
                std::size_t n = std::min(kPiece, x.body_size - x.body_sent);
                piece.assign(n, reply.filler);
                if (x.body_sent < reply.prefix.size()) {
                    // A prefix may span pieces: of 70000 bytes, the first piece takes 65536 and
                    // the second the 4464 left, followed by filler if the body is longer.
                    std::size_t from_prefix = std::min(n, reply.prefix.size() - x.body_sent);
                    piece.replace(0, from_prefix, reply.prefix, x.body_sent, from_prefix);
                }
                if (reply.chunked) {
                    char size_line[32];
                    // Chunk sizes are hexadecimal, so a full piece of 65536 bytes is announced as
                    // 10000.
                    int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
                    piece.insert(0, size_line, static_cast<std::size_t>(len));
                    piece += "\r\n";
                }
                alive = send_all(fd, piece.data(), piece.size());
                // Counts body bytes without the chunk framing, and only for pieces sent whole;
                // they have reached the socket's buffer, not necessarily the client.
                if (alive) x.body_sent += n;
            }
            if (alive && reply.chunked) alive = send_all(fd, "0\r\n\r\n", 5);
            x.complete = alive && x.body_sent == x.body_size;
            {
                std::lock_guard lock(mutex);
                done.push_back(x);
            }
            ended.notify_all();
            if (!alive) break;
        }
        // Erase and close share one lock, so the destructor cannot shut down a descriptor number
        // that the system has already given to something else.
        std::lock_guard lock(mutex);
        open.erase(fd);
        ::close(fd);
    }

    void accept_loop() {
        for (;;) {
            int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;  // the listener was shut down
            }
            // Under the lock a new connection is either listed before the destructor walks `open`,
            // or sees `stopping` and is closed here; none is left blocked with nobody to wake it.
            std::lock_guard lock(mutex);
            if (stopping) {
                ::close(fd);
                return;
            }
            open.insert(fd);
            connections.emplace_back([this, fd] { serve(fd); });
        }
    }
};

StreamingHttpServer::StreamingHttpServer(Handler handler) : state_(std::make_unique<State>()) {
    state_->handler = std::move(handler);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // Saved first, because close() may overwrite errno.
        int e = errno;
        ::close(fd);
        throw std::system_error(e, std::generic_category(), "listen on 127.0.0.1");
    }
    state_->listener = fd;
    state_->port = ntohs(addr.sin_port);
    state_->acceptor = std::thread([s = state_.get()] { s->accept_loop(); });
}

StreamingHttpServer::~StreamingHttpServer() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        // Wakes accept() and every blocked send or receive.
        ::shutdown(state_->listener, SHUT_RDWR);
        for (int fd : state_->open) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without the mutex, which the threads need in order to finish. The listener is closed
    // only afterwards, so that accept() cannot run on a reused number.
    state_->acceptor.join();
    ::close(state_->listener);
    for (auto& t : state_->connections) t.join();
}

std::uint16_t StreamingHttpServer::port() const { return state_->port; }

std::string StreamingHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

bool StreamingHttpServer::wait_for_exchanges(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    // The condition is tested before the first wait, so answers that ended earlier count too.
    return state_->ended.wait_for(lock, limit, [&] { return state_->done.size() >= count; });
}

std::vector<StreamedExchange> StreamingHttpServer::exchanges() const {
    std::lock_guard lock(state_->mutex);
    return state_->done;
}

}  // namespace smoke::testing
