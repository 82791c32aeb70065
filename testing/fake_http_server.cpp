#include "testing/fake_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace smoke::testing {

namespace {

// Generous limits: the fake must accept whatever a test throws at it, but a
// runaway client must not exhaust memory.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::size_t kMaxBodyBytes = 64 * 1024 * 1024;
constexpr std::size_t kMaxChunkLineBytes = 4 * 1024;
// How long a closing connection keeps reading what the client still sends,
// so that our last answer is not destroyed by a reset.
constexpr std::chrono::milliseconds kLingerLimit{2000};

constexpr std::string_view kNotFoundBody = R"({"detail":"Not Found"})";

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// True when a comma-separated header value such as "keep-alive, Upgrade"
// holds `token`.
bool has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        auto comma = list.find(',');
        auto item = trim(list.substr(0, comma));
        if (iequals(item, token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

const char* reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 413: return "Content Too Large";
        case 415: return "Unsupported Media Type";
        case 422: return "Unprocessable Content";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 529: return "Overloaded";
        default: return "Status";
    }
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Buffered reads from a blocking socket. Any read failure or end of stream
// ends the connection, so the functions only say whether they succeeded.
class Reader {
public:
    explicit Reader(int fd) : fd_(fd) {}

    std::string_view pending() const { return std::string_view(buf_).substr(pos_); }
    void consume(std::size_t n) { pos_ += n; }

    bool fill() {
        if (pos_ == buf_.size()) {
            buf_.clear();
            pos_ = 0;
        } else if (pos_ > 64 * 1024) {
            buf_.erase(0, pos_);
            pos_ = 0;
        }
        char tmp[16 * 1024];
        for (;;) {
            ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            buf_.append(tmp, static_cast<std::size_t>(n));
            return true;
        }
    }

    bool read_exact(std::size_t n, std::string& out) {
        while (n > 0) {
            if (pending().empty() && !fill()) return false;
            auto take = std::min(n, pending().size());
            out.append(pending().substr(0, take));
            consume(take);
            n -= take;
        }
        return true;
    }

    // One CRLF-terminated line without its terminator; nullopt on end of
    // stream or when the line grows beyond `limit`.
    std::optional<std::string> read_line(std::size_t limit) {
        std::size_t searched = 0;
        for (;;) {
            auto view = pending();
            auto eol = view.find("\r\n", searched > 0 ? searched - 1 : 0);
            if (eol != std::string_view::npos) {
                std::string line(view.substr(0, eol));
                consume(eol + 2);
                return line;
            }
            if (view.size() > limit) return std::nullopt;
            searched = view.size();
            if (!fill()) return std::nullopt;
        }
    }

private:
    int fd_;
    std::string buf_;
    std::size_t pos_ = 0;
};

struct RequestHead {
    std::string method;
    std::string target;
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Parses the request line and header fields (the text before the empty line).
bool parse_head(std::string_view text, RequestHead& head) {
    auto eol = text.find("\r\n");
    auto request_line = text.substr(0, eol);
    auto sp1 = request_line.find(' ');
    if (sp1 == std::string_view::npos || sp1 == 0) return false;
    auto sp2 = request_line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return false;
    head.method = std::string(request_line.substr(0, sp1));
    head.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    head.version = std::string(request_line.substr(sp2 + 1));
    if (head.version != "HTTP/1.1" && head.version != "HTTP/1.0") return false;

    while (eol != std::string_view::npos) {
        text.remove_prefix(eol + 2);
        eol = text.find("\r\n");
        auto line = text.substr(0, eol);
        if (line.empty()) continue;
        auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return false;
        auto name = line.substr(0, colon);
        if (name.find_first_of(" \t") != std::string_view::npos) return false;
        head.headers.emplace_back(std::string(name), std::string(trim(line.substr(colon + 1))));
    }
    return true;
}

std::string find_header(const std::vector<std::pair<std::string, std::string>>& headers,
                        std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) return value;
    }
    return {};
}

bool contains_header(const std::vector<std::pair<std::string, std::string>>& headers,
                     std::string_view name) {
    for (const auto& header : headers) {
        if (iequals(header.first, name)) return true;
    }
    return false;
}

enum class ReadOutcome { ok, closed, rejected };

struct ReadResult {
    ReadOutcome outcome = ReadOutcome::closed;
    int status = 0;  // for `rejected`: the error status to answer with
};

ReadResult rejected(int status) { return {ReadOutcome::rejected, status}; }

bool read_chunked_body(Reader& in, std::string& body, int& error_status) {
    error_status = 400;
    for (;;) {
        auto line = in.read_line(kMaxChunkLineBytes);
        if (!line) return false;
        std::string_view size_text = *line;
        size_text = trim(size_text.substr(0, size_text.find(';')));
        std::size_t size = 0;
        auto [end, ec] =
            std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
        if (size_text.empty() || ec != std::errc{} || end != size_text.data() + size_text.size()) {
            return false;
        }
        if (size == 0) break;
        if (size > kMaxBodyBytes - body.size()) {
            error_status = 413;
            return false;
        }
        if (!in.read_exact(size, body)) return false;
        std::string crlf;
        if (!in.read_exact(2, crlf) || crlf != "\r\n") return false;
    }
    // Trailer fields are read and ignored, up to the empty line.
    for (std::size_t total = 0;;) {
        auto trailer = in.read_line(kMaxHeaderBytes);
        if (!trailer) return false;
        if (trailer->empty()) return true;
        total += trailer->size();
        if (total > kMaxHeaderBytes) return false;
    }
}

struct Connection {
    int fd = -1;  // guarded by State::life_mutex; -1 once closed
    bool finished = false;
    std::thread thread;
};

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
    return find_header(headers, name);
}

bool RecordedRequest::has_header(std::string_view name) const {
    return contains_header(headers, name);
}

Reply json_reply(std::string body, int status) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.content_type = "application/json";
    return reply;
}

Reply html_reply(std::string html, int status) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(html);
    reply.content_type = "text/html; charset=utf-8";
    return reply;
}

Reply text_reply(std::string text, int status) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(text);
    reply.content_type = "text/plain; charset=utf-8";
    return reply;
}

struct FakeHttpServer::State {
    int listen_fd = -1;
    int wake_read = -1;
    int wake_write = -1;
    std::uint16_t port = 0;
    std::thread accept_thread;
    std::atomic<std::size_t> accepted{0};

    std::mutex life_mutex;
    std::condition_variable stop_cv;
    bool stopping = false;
    std::list<Connection> connections;  // a list keeps each entry in place for its thread

    std::mutex routes_mutex;
    std::map<std::pair<std::string, std::string>, Handler> routes;
    Handler fallback;

    mutable std::mutex requests_mutex;
    mutable std::condition_variable requests_cv;
    std::vector<RecordedRequest> recorded;

    ~State() {
        for (int fd : {listen_fd, wake_read, wake_write}) {
            if (fd >= 0) ::close(fd);
        }
    }

    void open_socket();
    void stop();
    void accept_loop();
    void reap_finished();
    void serve(Connection& connection, int fd);
    ReadResult read_request(Reader& in, int fd, RecordedRequest& request, bool& keep_alive, bool& http10);
    Reply dispatch(const RecordedRequest& request);
    void record(const RecordedRequest& request);
    bool wait_out(std::chrono::milliseconds delay);
    void finish(Connection& connection, bool linger);
};

void FakeHttpServer::State::open_socket() {
    auto fail = [](const char* what) {
        throw std::system_error(errno, std::generic_category(), std::string("FakeHttpServer: ") + what);
    };
    listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd < 0) fail("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
    if (::listen(listen_fd, SOMAXCONN) != 0) fail("listen");
    socklen_t len = sizeof addr;
    if (::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) fail("getsockname");
    port = ntohs(addr.sin_port);
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) fail("pipe2");
    wake_read = pipe_fds[0];
    wake_write = pipe_fds[1];
}

void FakeHttpServer::State::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_read, POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;

        // Accepted sockets must not leak into browsers the tests start.
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE) {
                // Out of descriptors: the pending connection stays queued, so
                // pause (still waking for shutdown) instead of spinning on it.
                pollfd wake{wake_read, POLLIN, 0};
                if (::poll(&wake, 1, 100) > 0) return;
            }
            continue;  // otherwise the client gave up before we took it
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

        reap_finished();
        std::lock_guard lock(life_mutex);
        if (stopping) {
            ::close(fd);
            return;
        }
        // Counted before serving starts, so a recorded request implies a counted connection.
        accepted.fetch_add(1);
        auto& connection = connections.emplace_back();
        connection.fd = fd;
        connection.thread = std::thread([this, &connection, fd] { serve(connection, fd); });
    }
}

// Long-lived servers (the stand-in tool) see many short connections; join
// the threads that are done so they do not pile up.
void FakeHttpServer::State::reap_finished() {
    std::vector<std::thread> done;
    {
        std::lock_guard lock(life_mutex);
        for (auto it = connections.begin(); it != connections.end();) {
            if (it->finished) {
                done.push_back(std::move(it->thread));
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& thread : done) thread.join();
}

void FakeHttpServer::State::stop() {
    {
        std::lock_guard lock(life_mutex);
        stopping = true;
    }
    stop_cv.notify_all();
    if (wake_write >= 0) {
        char byte = 1;
        while (::write(wake_write, &byte, 1) < 0 && errno == EINTR) {
        }
    }
    if (accept_thread.joinable()) accept_thread.join();

    // Shutting a socket down wakes a thread blocked reading or writing it;
    // the thread itself closes the descriptor, so it cannot be reused meanwhile.
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(life_mutex);
        for (auto& connection : connections) {
            if (connection.fd >= 0) ::shutdown(connection.fd, SHUT_RDWR);
            if (connection.thread.joinable()) threads.push_back(std::move(connection.thread));
        }
    }
    for (auto& thread : threads) thread.join();
    connections.clear();
}

bool FakeHttpServer::State::wait_out(std::chrono::milliseconds delay) {
    std::unique_lock lock(life_mutex);
    return !stop_cv.wait_for(lock, delay, [this] { return stopping; });
}

void FakeHttpServer::State::record(const RecordedRequest& request) {
    {
        std::lock_guard lock(requests_mutex);
        recorded.push_back(request);
    }
    requests_cv.notify_all();
}

Reply FakeHttpServer::State::dispatch(const RecordedRequest& request) {
    Handler handler;
    {
        // The handler is copied out so that it may re-route while it runs.
        std::lock_guard lock(routes_mutex);
        auto it = routes.find({request.method, request.path});
        if (it == routes.end() && request.method == "HEAD") it = routes.find({"GET", request.path});
        handler = it != routes.end() ? it->second : fallback;
    }
    if (!handler) return json_reply(std::string(kNotFoundBody), 404);
    try {
        return handler(request);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "FakeHttpServer: handler for %s %s threw: %s\n", request.method.c_str(),
                     request.path.c_str(), e.what());
    } catch (...) {
        std::fprintf(stderr, "FakeHttpServer: handler for %s %s threw\n", request.method.c_str(),
                     request.path.c_str());
    }
    return json_reply(R"({"detail":"handler failed"})", 500);
}

ReadResult FakeHttpServer::State::read_request(Reader& in, int fd, RecordedRequest& request,
                                               bool& keep_alive, bool& http10) {
    // Header block, tolerating stray empty lines between requests.
    std::size_t head_end;
    for (;;) {
        auto view = in.pending();
        if (view.starts_with("\r\n")) {
            in.consume(2);
            continue;
        }
        head_end = view.find("\r\n\r\n");
        if (head_end != std::string_view::npos) break;
        if (view.size() > kMaxHeaderBytes) return rejected(431);
        if (!in.fill()) return {};
    }
    if (head_end > kMaxHeaderBytes) return rejected(431);

    RequestHead head;
    if (!parse_head(in.pending().substr(0, head_end), head)) {
        in.consume(head_end + 4);
        return rejected(400);
    }
    in.consume(head_end + 4);

    request.method = std::move(head.method);
    request.target = std::move(head.target);
    request.headers = std::move(head.headers);
    auto query_at = request.target.find('?');
    request.path = request.target.substr(0, query_at);
    request.query = query_at == std::string::npos ? "" : request.target.substr(query_at + 1);

    auto connection_header = find_header(request.headers, "Connection");
    http10 = head.version == "HTTP/1.0";
    keep_alive = http10 ? has_token(connection_header, "keep-alive") : !has_token(connection_header, "close");

    auto transfer_encoding = find_header(request.headers, "Transfer-Encoding");
    bool chunked = false;
    std::size_t content_length = 0;
    if (contains_header(request.headers, "Transfer-Encoding")) {
        // Only chunked framing is understood; it must be the last coding.
        auto last = trim(std::string_view(transfer_encoding).substr(transfer_encoding.rfind(',') + 1));
        if (!iequals(last, "chunked")) return rejected(501);
        chunked = true;
    } else {
        std::optional<std::size_t> seen;
        for (const auto& [name, value] : request.headers) {
            if (!iequals(name, "Content-Length")) continue;
            std::size_t length = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
            if (value.empty() || ec != std::errc{} || end != value.data() + value.size()) {
                return rejected(400);
            }
            if (seen && *seen != length) return rejected(400);
            seen = length;
        }
        content_length = seen.value_or(0);
        if (content_length > kMaxBodyBytes) return rejected(413);
    }

    bool has_body = chunked || content_length > 0;
    if (has_body && head.version == "HTTP/1.1" &&
        iequals(find_header(request.headers, "Expect"), "100-continue")) {
        // libcurl holds back large bodies until it hears this (or a second passes).
        if (!send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return {};
    }

    if (chunked) {
        int error_status = 400;
        if (!read_chunked_body(in, request.body, error_status)) {
            return error_status == 413 ? rejected(413) : ReadResult{};
        }
    } else if (!in.read_exact(content_length, request.body)) {
        return {};
    }
    request.received_at = std::chrono::steady_clock::now();
    return {ReadOutcome::ok, 0};
}

namespace {

std::string serialize(const Reply& reply, bool head_request, bool close, bool http10_keep_alive) {
    // No body, and for 1xx/204 no Content-Length either, as HTTP requires.
    bool no_length = reply.status == 204 || (reply.status >= 100 && reply.status < 200);
    bool no_body = head_request || no_length || reply.status == 304;

    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) + "\r\n";
    if (!reply.content_type.empty() && !contains_header(reply.headers, "Content-Type") && !no_length) {
        out += "Content-Type: " + reply.content_type + "\r\n";
    }
    for (const auto& [name, value] : reply.headers) {
        // Framing is ours to decide.
        if (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") ||
            iequals(name, "Connection")) {
            continue;
        }
        out += name + ": " + value + "\r\n";
    }
    if (!no_length) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    if (close) {
        out += "Connection: close\r\n";
    } else if (http10_keep_alive) {
        out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
    if (!no_body) out += reply.body;
    return out;
}

}  // namespace

void FakeHttpServer::State::serve(Connection& connection, int fd) {
    Reader in(fd);
    bool linger = false;
    for (;;) {
        RecordedRequest request;
        bool keep_alive = false;
        bool http10 = false;
        auto result = read_request(in, fd, request, keep_alive, http10);
        if (result.outcome == ReadOutcome::closed) break;
        if (result.outcome == ReadOutcome::rejected) {
            Reply error = json_reply(std::string(R"({"detail":")") + reason_phrase(result.status) + "\"}",
                                     result.status);
            send_all(fd, serialize(error, false, true, false));
            linger = true;
            break;
        }

        record(request);
        Reply reply = dispatch(request);
        if (reply.delay.count() > 0 && !wait_out(reply.delay)) break;
        if (reply.drop) break;

        bool close = !keep_alive || reply.close_connection ||
                     has_token(find_header(reply.headers, "Connection"), "close");
        {
            std::lock_guard lock(life_mutex);
            close = close || stopping;
        }
        // HTTP/1.0 clients close unless told the connection stays open.
        if (!send_all(fd, serialize(reply, request.method == "HEAD", close, http10 && !close))) break;
        if (close) {
            linger = true;
            break;
        }
    }
    finish(connection, linger);
}

// Closes the connection. After an answer, it first stops writing and reads
// whatever the client still sends (up to a limit), so the answer reaches the
// client instead of being discarded by a reset.
void FakeHttpServer::State::finish(Connection& connection, bool linger) {
    int fd = connection.fd;
    if (linger) {
        ::shutdown(fd, SHUT_WR);
        auto deadline = std::chrono::steady_clock::now() + kLingerLimit;
        char sink[4096];
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd pfd{fd, POLLIN, 0};
            int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) break;
            ssize_t n = ::recv(fd, sink, sizeof sink, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
        }
    }
    std::lock_guard lock(life_mutex);
    ::close(fd);
    connection.fd = -1;
    connection.finished = true;
}

FakeHttpServer::FakeHttpServer() : state_(std::make_unique<State>()) {
    state_->open_socket();
    state_->accept_thread = std::thread([state = state_.get()] { state->accept_loop(); });
}

FakeHttpServer::~FakeHttpServer() { state_->stop(); }

void FakeHttpServer::route(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(state_->routes_mutex);
    state_->routes.insert_or_assign({std::move(method), std::move(path)}, std::move(handler));
}

void FakeHttpServer::route(std::string method, std::string path, Reply fixed) {
    route(std::move(method), std::move(path),
          Handler([fixed = std::move(fixed)](const RecordedRequest&) { return fixed; }));
}

void FakeHttpServer::set_fallback(Handler handler) {
    std::lock_guard lock(state_->routes_mutex);
    state_->fallback = std::move(handler);
}

std::uint16_t FakeHttpServer::port() const { return state_->port; }

std::string FakeHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

std::vector<RecordedRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(state_->requests_mutex);
    return state_->recorded;
}

std::vector<RecordedRequest> FakeHttpServer::requests_to(std::string_view path) const {
    std::vector<RecordedRequest> matching;
    std::lock_guard lock(state_->requests_mutex);
    for (const auto& request : state_->recorded) {
        if (request.path == path) matching.push_back(request);
    }
    return matching;
}

bool FakeHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->requests_mutex);
    return state_->requests_cv.wait_for(lock, limit, [&] { return state_->recorded.size() >= count; });
}

void FakeHttpServer::clear_requests() {
    std::lock_guard lock(state_->requests_mutex);
    state_->recorded.clear();
}

std::size_t FakeHttpServer::connections_accepted() const { return state_->accepted.load(); }

}  // namespace smoke::testing
