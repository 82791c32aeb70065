#pragma once
// The link's WebSocket address, taken apart for the connection, and the form of it a log line may show.
#include <optional>
#include <string>

namespace smoke {

struct WsUrl {
    bool tls = false;
    std::string host;       // without brackets
    std::string port;       // digits
    std::string authority;  // host[:port] as written, for the Host header
    std::string target;     // path and query
};

// A ws:// or wss:// URL with a host and no user part; nothing for anything else.
std::optional<WsUrl> parse_ws_url(const std::string& url);

// The URL as logged: everything before the first "?", so the key never reaches a log line.
std::string url_for_log(const std::string& url);

}  // namespace smoke
