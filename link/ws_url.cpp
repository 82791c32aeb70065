#include "link/ws_url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>
#include <string_view>

namespace smoke {

// Instance id and key go into the URL as they are; one with characters a URL cannot hold makes the
// URL invalid (a failed attempt, logged), rather than a request line the server cannot read.
std::optional<WsUrl> parse_ws_url(const std::string& url) {
    namespace urls = boost::urls;
    auto parsed = urls::parse_uri(url);
    if (!parsed) return std::nullopt;
    const urls::url_view& u = *parsed;
    WsUrl out;
    if (u.scheme_id() == urls::scheme::wss) out.tls = true;
    else if (u.scheme_id() != urls::scheme::ws) return std::nullopt;
    if (u.has_userinfo()) return std::nullopt;
    if (u.host_type() != urls::host_type::name && u.host_type() != urls::host_type::ipv4 &&
        u.host_type() != urls::host_type::ipv6)
        return std::nullopt;
    out.host = u.host_address();
    if (out.host.empty()) return std::nullopt;
    // The port as written: port_number() wraps values past 65535 instead of refusing them.
    std::string_view port = u.port();
    if (!port.empty()) {
        unsigned number = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
        if (ec != std::errc() || end != port.data() + port.size() || number == 0 || number > 65535) return std::nullopt;
        out.port = std::to_string(number);
    } else {
        out.port = out.tls ? "443" : "80";
    }
    out.authority = u.encoded_host_and_port();
    out.target = u.encoded_target();
    if (out.target.empty() || out.target.front() == '?') out.target.insert(0, "/");
    return out;
}

std::string url_for_log(const std::string& url) { return url.substr(0, url.find('?')); }

}  // namespace smoke
