#pragma once
// Raw HTTP exchanges with the training server (so tests see the answer's exact bytes), environment
// variables set for one test, and a stand-in browser script.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "settings/settings.hpp"
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/ports.hpp"
#include "testing/temp_dir.hpp"

namespace trainer_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct RawAnswer {
    std::string raw;  // status line, headers and body exactly as received
    int status = 0;   // 0: the connection closed without an answer
    std::string head;
    std::string body;

    bool has_header(const std::string& name) const {
        std::string lower_head;
        for (char c : head) lower_head += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string lower_name;
        for (char c : name) lower_name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return lower_head.find("\r\n" + lower_name + ":") != std::string::npos;
    }
};

// A connected loopback socket; closed with the object.
class Connection {
public:
    explicit Connection(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Connection() {
        if (fd_ >= 0) ::close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool connected() const { return fd_ >= 0; }

    bool send_all(const std::string& data) {
        std::size_t done = 0;
        while (done < data.size()) {
            ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // One answer: the head, then as many body bytes as Content-Length says. A hang guard only.
    RawAnswer read_answer(std::chrono::milliseconds limit = 20s) {
        RawAnswer a;
        auto end = std::chrono::steady_clock::now() + limit;
        std::size_t head_end = std::string::npos;
        std::size_t want = std::string::npos;
        while (std::chrono::steady_clock::now() < end) {
            if (head_end == std::string::npos) {
                head_end = buffer_.find("\r\n\r\n");
                if (head_end != std::string::npos) want = head_end + 4 + content_length(buffer_.substr(0, head_end));
            }
            if (want != std::string::npos && buffer_.size() >= want) break;
            if (!fill(end)) break;
        }
        if (want == std::string::npos || buffer_.size() < want) return a;
        a.raw = buffer_.substr(0, want);
        buffer_.erase(0, want);
        a.head = a.raw.substr(0, head_end);
        a.body = a.raw.substr(head_end + 4);
        a.status = std::stoi(a.head.substr(9, 3));
        return a;
    }

    // True when the server closed the connection (end of stream or reset) before `limit`.
    bool closed_by_server(std::chrono::milliseconds limit = 20s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[4096];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return true;
        }
        return false;
    }

private:
    static std::size_t content_length(const std::string& head) {
        std::string lower;
        for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto at = lower.find("\r\ncontent-length:");
        if (at == std::string::npos) return 0;
        return std::stoul(lower.substr(at + 17));
    }

    bool fill(std::chrono::steady_clock::time_point end) {
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[65536];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return false;
            buffer_.append(buf, static_cast<std::size_t>(n));
            return true;
        }
        return false;
    }

    int fd_ = -1;
    std::string buffer_;
};

inline std::string request_text(const std::string& method, const std::string& target, std::uint16_t port,
                                const std::optional<std::string>& body = std::nullopt,
                                const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const auto& [k, v] : extra) r += k + ": " + v + "\r\n";
    if (body) r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) + "\r\n";
    r += "\r\n";
    if (body) r += *body;
    return r;
}

// One request on a fresh connection.
inline RawAnswer http_exchange(std::uint16_t port, const std::string& raw_request,
                               std::chrono::milliseconds limit = 20s) {
    Connection c(port);
    if (!c.connected() || !c.send_all(raw_request)) return {};
    return c.read_answer(limit);
}

inline RawAnswer get(std::uint16_t port, const std::string& path) { return http_exchange(port, request_text("GET", path, port)); }

inline RawAnswer post(std::uint16_t port, const std::string& path, const std::string& body) {
    return http_exchange(port, request_text("POST", path, port, body));
}

// Waits until something answers GET /status on the port.
inline bool wait_until_serving(std::uint16_t port, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        Connection c(port);
        if (c.connected() && c.send_all(request_text("GET", "/status", port)) && c.read_answer(2s).status == 200)
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

using smoke::testing::free_port;

// Holds a port: bound and listening on 127.0.0.1 until destroyed.
class PortHolder {
public:
    explicit PortHolder(std::uint16_t port = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0;
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~PortHolder() { ::close(fd_); }
    bool ok() const { return ok_; }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::uint16_t port_ = 0;
};

using smoke::testing::TempDir;

// The environment a test's server is built from, by exact name; the process environment stays out.
class TestEnvironment {
public:
    TestEnvironment& set(const std::string& name, const std::optional<std::string>& value) {
        if (value) values_[name] = *value;
        else values_.erase(name);
        return *this;
    }
    smoke::Settings settings() const {
        return smoke::load_settings(smoke::Environment(values_.begin(), values_.end()), std::nullopt);
    }

private:
    std::map<std::string, std::string> values_;
};

// Read in large pieces: files under /proc announce no size, and program binaries are big.
inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text;
    std::vector<char> piece(1 << 20);
    while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0)
        text.append(piece.data(), static_cast<std::size_t>(in.gcount()));
    return text;
}

inline void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Waits until the file exists (a hang guard, not a timing).
inline bool wait_for_file(const fs::path& path, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (fs::exists(path)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return fs::exists(path);
}

inline std::vector<std::string> file_lines(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A stand-in browser: writes its arguments (argv[0] first, one a line) to `args-{name}` and its
// process id to `pid-{name}` beside itself, then waits; on SIGTERM it writes `terminated-{name}`.
// With exit_at_once it records and exits. It waits in short foreground sleeps, so nothing of it
// outlives a signal that comes at any moment, and it gives up by itself after ten minutes.
inline fs::path make_standin_browser(const fs::path& dir, const std::string& name, bool exit_at_once = false) {
    fs::path script = dir / name;
    std::string text =
        "#!/bin/sh\n"
        "dir=$(dirname \"$0\")\n"
        "me=$(basename \"$0\")\n"
        "trap 'echo terminated > \"$dir/terminated-$me\"; exit 0' TERM\n"
        "echo $$ > \"$dir/pid-$me.tmp\"; mv \"$dir/pid-$me.tmp\" \"$dir/pid-$me\"\n"
        "for a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > \"$dir/args-$me.tmp\"\n"
        "mv \"$dir/args-$me.tmp\" \"$dir/args-$me\"\n";
    if (exit_at_once) text += "exit 0\n";
    else text += "i=0\nwhile [ $i -lt 6000 ]; do sleep 0.1 </dev/null >/dev/null 2>&1; i=$((i + 1)); done\n";
    write_file(script, text);
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    return script;
}

}  // namespace trainer_test
