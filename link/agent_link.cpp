#include "link/agent_link.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <boost/url/url_view.hpp>
#include <openssl/x509.h>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/maybe_tls_stream.hpp"
#include "core/process.hpp"
#include "core/secret_mask_json.hpp"
#include "link/link_reconnect.hpp"

namespace smoke::shared {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
namespace urls = boost::urls;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kPingInterval = std::chrono::seconds(30);
constexpr auto kPongTimeout = std::chrono::seconds(10);
constexpr auto kCloseTimeout = std::chrono::seconds(5);
// Frames waiting for a slow server; past this much, new frames are dropped like those of a link
// that is down, so memory stays flat.
constexpr std::size_t kMaxPendingBytes = 1024 * 1024;

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

log::Logger& link_log() { return log::get("shared.ws_client"); }

struct WsUrl {
    bool tls = false;
    std::string host;       // without brackets
    std::string port;       // digits
    std::string authority;  // host[:port] as written, for the Host header
    std::string target;     // path and query
};

// Instance id and key go into the URL as they are; one with characters a URL cannot hold makes the
// URL invalid (a failed attempt, logged), rather than a request line the server cannot read.
std::optional<WsUrl> parse_ws_url(const std::string& url) {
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

// A failure while opening a connection: logged as a failed connection attempt.
class OpenError : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "ConnectError"; }
};

std::string replace_all(std::string text, const std::string& what, const std::string& with) {
    if (what.empty()) return text;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size()))
        text.replace(pos, what.size(), with);
    return text;
}

// The connection as the rest of the link sees it, whatever the stream underneath.
struct Session {
    virtual ~Session() = default;
    virtual bool is_open() const noexcept = 0;
    virtual void send(std::string frame) = 0;
    virtual asio::awaitable<void> close() = 0;
    virtual void abort() noexcept = 0;
};

// Not a rate limit: the TCP stream asks its policy before every write, and that is where the link
// sees a closing handshake that the WebSocket layer began on its own (after a protocol error in a
// server frame, or in answer to the server's close). The WebSocket layer puts no time limit on those.
struct ClosingWatch {
    std::function<void()> before_write;

    std::size_t available_read_bytes() const noexcept { return std::numeric_limits<std::size_t>::max(); }
    std::size_t available_write_bytes() const {
        if (before_write) before_write();
        return std::numeric_limits<std::size_t>::max();
    }
    void transfer_read_bytes(std::size_t) const noexcept {}
    void transfer_write_bytes(std::size_t) const noexcept {}
    void on_timer() const noexcept {}
};

using LinkTcp = beast::basic_stream<tcp, asio::any_io_executor, ClosingWatch>;
using LinkStream = net::MaybeTlsStream<LinkTcp>;

struct WsSession final : Session, std::enable_shared_from_this<WsSession> {
    // `tls` null: a plain connection.
    WsSession(asio::io_context& io, ssl::context* tls)
        : ws(tls ? LinkStream(LinkTcp(io), *tls) : LinkStream(LinkTcp(io))), wake(io), ping_timer(io), close_limit(io) {
        tcp_layer().rate_policy().before_write = [this] {
            if (open && !ws.is_open()) start_close_limit();
        };
    }

    websocket::stream<LinkStream> ws;
    bool open = false;
    bool closing = false;
    bool lost = false;  // no pong in time: the keepalive ended it
    bool pong_seen = false;
    bool writer_waiting = false;
    bool close_limit_started = false;
    std::deque<std::string> pending;
    std::size_t pending_bytes = 0;
    asio::steady_timer wake;
    asio::steady_timer ping_timer;
    asio::steady_timer close_limit;

    bool is_open() const noexcept override { return open && !closing && ws.is_open(); }

    void send(std::string frame) override {
        if (!is_open() || pending_bytes + frame.size() > kMaxPendingBytes) return;
        pending_bytes += frame.size();
        pending.push_back(std::move(frame));
        if (writer_waiting) {
            writer_waiting = false;
            wake.cancel();
        }
    }

    void abort() noexcept override {
        open = false;
        error_code ignored;
        wake.cancel();
        ping_timer.cancel();
        close_limit.cancel();
        tcp_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
        tcp_layer().close();
    }

    LinkTcp& tcp_layer() noexcept { return ws.next_layer().tcp(); }

    // A closing handshake, whoever began it, gets kCloseTimeout; then the connection is cut.
    void start_close_limit() {
        if (close_limit_started) return;
        close_limit_started = true;
        close_limit.expires_after(kCloseTimeout);
        close_limit.async_wait([weak = this->weak_from_this()](error_code ec) {
            if (ec) return;
            if (auto s = weak.lock()) s->abort();
        });
    }

    asio::awaitable<void> close() override {
        auto self = this->shared_from_this();
        if (!open || closing) co_return;
        closing = true;
        wake.cancel();
        ping_timer.cancel();
        // Started here too: the close frame may have to wait behind a write the server is not taking.
        start_close_limit();
        websocket::close_reason reason(websocket::close_code::normal);
        co_await ws.async_close(reason, tuple_awaitable);
    }

    // The one writer: frames leave whole and in order, however many sends are in flight.
    asio::awaitable<void> write_loop() {
        auto self = this->shared_from_this();
        while (open && !closing) {
            if (pending.empty()) {
                wake.expires_at(asio::steady_timer::time_point::max());
                writer_waiting = true;
                co_await wake.async_wait(tuple_awaitable);
                writer_waiting = false;
                continue;
            }
            std::string frame = std::move(pending.front());
            pending.pop_front();
            pending_bytes -= frame.size();
            ws.text(true);
            auto [ec, n] = co_await ws.async_write(asio::buffer(frame), tuple_awaitable);
            if (ec) break;  // the reader sees the end of the connection and reports it
        }
        pending.clear();
        pending_bytes = 0;
    }

    // A ping every 30 s; no pong within 10 s and the connection counts as lost.
    asio::awaitable<void> keepalive_loop() {
        auto self = this->shared_from_this();
        while (open && !closing) {
            ping_timer.expires_after(kPingInterval);
            auto [wait_ec] = co_await ping_timer.async_wait(tuple_awaitable);
            if (wait_ec || !open || closing) co_return;
            pong_seen = false;
            ws.async_ping({}, [](error_code) {});
            ping_timer.expires_after(kPongTimeout);
            auto [pong_ec] = co_await ping_timer.async_wait(tuple_awaitable);
            if (pong_ec || !open || closing) co_return;
            if (!pong_seen) {
                lost = true;
                abort();
                co_return;
            }
        }
    }
};

}  // namespace

std::string now_iso() { return iso_utc_now(true); }

std::string url_for_log(const std::string& url) { return url.substr(0, url.find('?')); }

struct AgentWSClient::Impl : std::enable_shared_from_this<AgentWSClient::Impl> {
    Impl(asio::io_context& io_, LinkOptions options_)
        : io(io_), options(std::move(options_)), backoff_timer(io_), loop_done(io_) {}

    asio::io_context& io;
    LinkOptions options;
    std::string component;
    std::string instance_id;
    std::string url;
    std::string key;
    std::string frame_middle;
    ReconnectMachine machine;
    bool loop_active = false;
    std::shared_ptr<Session> current;  // the connection being opened or open
    std::shared_ptr<tcp::resolver> resolver;
    asio::steady_timer backoff_timer;
    asio::steady_timer loop_done;
    std::unique_ptr<ssl::context> tls;  // made on the first wss:// attempt
    std::vector<Callback> task_callbacks;
    std::vector<Callback> instruction_callbacks;

    bool connected() const noexcept { return current && current->is_open(); }

    // Error texts go through here before they are logged, so the key never shows.
    std::string scrub(std::string text) const {
        text = replace_all(std::move(text), url, url_for_log(url));
        if (!key.empty()) text = replace_all(std::move(text), "key=" + key, "key=...");
        return text;
    }

    void send_message(const char* type, Json data) {
        if (!io.get_executor().running_in_this_thread()) {
            asio::post(io, [self = shared_from_this(), type, d = std::move(data)]() mutable {
                self->send_message(type, std::move(d));
            });
            return;
        }
        if (!connected()) return;
        try {
            // Members in their fixed order; the parts that never change are written once.
            if (frame_middle.empty())
                frame_middle = ", \"component\": " + to_line_text(Json(component)) +
                               ", \"instance_id\": " + to_line_text(Json(instance_id)) + ", \"data\": ";
            std::string frame = "{\"type\": \"";
            frame += type;
            frame += '"';
            frame += frame_middle;
            // Every frame leaves here: resolved secrets are masked before the data is written.
            mask_json_in_place(data);
            frame += to_line_text(data);
            frame += ", \"timestamp\": \"";
            frame += now_iso();
            frame += "\"}";
            current->send(std::move(frame));
        } catch (...) {
            // A value JSON cannot carry (text that is not UTF-8): the message is dropped.
        }
    }

    void start() {
        auto action = machine.start();
        if (action.step != ReconnectMachine::Step::connect) return;
        loop_active = true;
        loop_done.expires_at(asio::steady_timer::time_point::max());
        link_log().info("WS client starting for " + component);
        asio::co_spawn(io, run_loop(), asio::detached);
    }

    // Ends everything under way at once; used by stop after the normal close, and by the destructor.
    void cut_short() noexcept {
        backoff_timer.cancel();
        if (resolver) resolver->cancel();
        if (current) current->abort();
    }

    asio::awaitable<void> stop() {
        auto self = shared_from_this();
        auto action = machine.stop();
        if (action.step == ReconnectMachine::Step::close && current) {
            auto session = current;
            co_await session->close();
        }
        cut_short();
        if (loop_active) co_await loop_done.async_wait(tuple_awaitable);
        link_log().info("WS client stopped for " + component);
    }

    asio::awaitable<void> run_loop() {
        auto self = shared_from_this();
        using Step = ReconnectMachine::Step;
        // The first attempt begins once the caller of start next yields to the loop.
        co_await asio::post(io, asio::use_awaitable);
        for (;;) {
            if (machine.running()) {
                try {
                    co_await connect_and_listen();
                } catch (const std::exception& e) {
                    if (machine.running())
                        link_log().debug("WS connection error for " + component + ": " + scrub(e.what()));
                }
            }
            auto action = machine.attempt_ended();
            if (action.step == Step::finish) break;
            link_log().info("WS reconnecting " + component + " in " + std::to_string(action.delay.count()) +
                            "s (attempt " + std::to_string(action.attempt) + ")");
            backoff_timer.expires_after(action.delay);
            co_await backoff_timer.async_wait(tuple_awaitable);
            if (machine.wait_over().step == Step::finish) break;
        }
        loop_active = false;
        loop_done.cancel();
    }

    asio::awaitable<void> connect_and_listen() {
        link_log().info("WS connecting to " + url_for_log(url));
        auto parsed = parse_ws_url(url);
        if (!parsed) fail_open("not a valid WebSocket URL: " + url_for_log(url));
        if (parsed->tls && !tls) tls = make_tls_context();
        co_await run_session(std::make_shared<WsSession>(io, parsed->tls ? tls.get() : nullptr), *parsed);
    }

    std::unique_ptr<ssl::context> make_tls_context() {
        auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
        error_code ec;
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

    // What went wrong with the upgrade; a status is named only when the server sent one (the response
    // otherwise still holds the stream's placeholder).
    std::string upgrade_failure(const error_code& ec, const websocket::response_type& response) const {
        if (ec == websocket::error::upgrade_declined)
            return "server rejected WebSocket connection: HTTP " + std::to_string(response.result_int());
        if (ec == beast::error::timeout)
            return "no answer to the WebSocket upgrade within " + std::to_string(options.open_timeout.count()) + " s";
        if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
            ec == asio::error::connection_reset || ec == asio::error::broken_pipe || ec == ssl::error::stream_truncated)
            return "connection closed during the upgrade";
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return "upgrade answer header too large";
        return ec.message();
    }

    [[noreturn]] void fail_open(const std::string& error) {
        std::string text = scrub(error);
        link_log().warning("WS connect failed for " + component + ": " + text);
        throw OpenError(text);
    }

    asio::awaitable<void> run_session(std::shared_ptr<WsSession> session, WsUrl u) {
        current = session;
        // However the attempt ends, the connection is shut and forgotten.
        struct Forget {
            Impl& impl;
            std::shared_ptr<WsSession> s;
            ~Forget() {
                s->abort();
                if (impl.current == s) impl.current.reset();
            }
        } forget{*this, session};

        co_await open_session(*session, u);
        if (!machine.running()) co_return;  // stopped while opening

        session->open = true;
        machine.connected();
        link_log().info("WS connected: " + component);
        send_status_now("online", {}, Json::object());
        asio::co_spawn(io, session->write_loop(), asio::detached);
        asio::co_spawn(io, session->keepalive_loop(), asio::detached);
        co_await listen(*session);
    }

    asio::awaitable<void> open_session(WsSession& session, const WsUrl& u) {
        auto& lowest = session.tcp_layer();

        // Addresses need no lookup (and no lookup thread).
        error_code numeric_ec;
        auto address = asio::ip::make_address(u.host, numeric_ec);
        tcp::resolver::results_type endpoints;
        if (!numeric_ec) {
            endpoints = tcp::resolver::results_type::create(tcp::endpoint(address, static_cast<unsigned short>(std::stoi(u.port))),
                                                            u.host, u.port);
        } else {
            resolver = std::make_shared<tcp::resolver>(io);
            auto lookup = resolver;
            asio::steady_timer lookup_guard(io, options.open_timeout);
            lookup_guard.async_wait([lookup](error_code ec) {
                if (!ec) lookup->cancel();
            });
            auto [resolve_ec, found] = co_await lookup->async_resolve(u.host, u.port, tuple_awaitable);
            lookup_guard.cancel();
            resolver.reset();
            if (!machine.running()) co_return;
            if (resolve_ec) fail_open("cannot resolve " + u.host + ": " + resolve_ec.message());
            endpoints = std::move(found);
        }

        lowest.expires_after(options.open_timeout);
        auto [connect_ec, endpoint] = co_await lowest.async_connect(endpoints, tuple_awaitable);
        if (!machine.running()) co_return;
        if (connect_ec) fail_open(connect_ec.message());

        if (auto* tls_layer = session.ws.next_layer().tls()) {
            auto& stream = *tls_layer;
            error_code addr_ec;
            asio::ip::make_address(u.host, addr_ec);
            // Server name indication for host names only; addresses are checked against the certificate.
            if (addr_ec) SSL_set_tlsext_host_name(stream.native_handle(), u.host.c_str());
            stream.set_verify_mode(ssl::verify_peer);
            stream.set_verify_callback(ssl::host_name_verification(u.host));
            lowest.expires_after(options.open_timeout);
            auto [tls_ec] = co_await stream.async_handshake(ssl::stream_base::client, tuple_awaitable);
            if (!machine.running()) co_return;
            if (tls_ec) fail_open("TLS handshake failed: " + tls_ec.message());
        }

        // The WebSocket stream keeps its own time limits from here on.
        lowest.expires_never();
        websocket::stream_base::timeout limits{};
        limits.handshake_timeout = options.open_timeout;
        limits.idle_timeout = websocket::stream_base::none();
        limits.keep_alive_pings = false;
        session.ws.set_option(limits);
        session.ws.read_message_max(options.max_message_size);
        session.ws.control_callback([&session](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong) session.pong_seen = true;
        });
        websocket::response_type response;
        auto [hs_ec] = co_await session.ws.async_handshake(response, u.authority, u.target, tuple_awaitable);
        if (!machine.running()) co_return;
        if (hs_ec) fail_open(upgrade_failure(hs_ec, response));
        // The closing handshake this side begins with a close gets the close limit from the stream too.
        limits.handshake_timeout = kCloseTimeout;
        session.ws.set_option(limits);
    }

    asio::awaitable<void> listen(WsSession& session) {
        beast::flat_buffer buffer;
        for (;;) {
            auto [ec, n] = co_await session.ws.async_read(buffer, tuple_awaitable);
            if (ec) {
                session.open = false;
                if (!machine.running()) co_return;  // stopping: no line about it
                if (ec == websocket::error::closed) {
                    auto code = session.ws.reason().code;
                    bool normal = code == websocket::close_code::normal || code == websocket::close_code::going_away ||
                                  code == websocket::close_code::none;
                    if (!normal) link_log().info("WS connection closed for " + component);
                    co_return;
                }
                if (session.lost || ec == asio::error::eof || ec == asio::error::connection_reset ||
                    ec == asio::error::broken_pipe || ec == asio::error::operation_aborted ||
                    ec == asio::error::bad_descriptor || ec == beast::error::timeout ||
                    ec == asio::ssl::error::stream_truncated) {
                    link_log().info("WS connection closed for " + component);
                    co_return;
                }
                throw Error(ec.message());
            }
            if (!session.ws.got_text()) {
                // The server sends JSON text only; anything else is skipped, reading goes on.
                buffer.consume(buffer.size());
                continue;
            }
            std::string text = beast::buffers_to_string(buffer.data());
            buffer.consume(buffer.size());
            co_await handle_message(text);
        }
    }

    void send_status_now(const std::string& status, const std::string& task, const Json& detail) {
        Json data = Json::object();
        data["status"] = status;
        if (!task.empty()) data["task"] = task;
        if (is_truthy(detail)) data["detail"] = detail;
        send_message("status", std::move(data));
    }

    asio::awaitable<void> handle_message(const std::string& text) {
        auto self = shared_from_this();
        Json message;
        try {
            message = parse_json(text);
        } catch (...) {
            co_return;
        }
        // Only objects carry a type; anything else is ignored like text that is not JSON.
        if (!message.is_object()) co_return;
        const Json* type = member(message, "type");
        std::string type_text = text_or(message, "type", "None");
        const Json* data_member = member(message, "data");
        const Json data = data_member ? *data_member : Json::object();
        std::vector<Callback> callbacks;
        if (type && type->is_string() && *type == "task") {
            callbacks = task_callbacks;
        } else if (type && type->is_string() && *type == "instruction") {
            callbacks = instruction_callbacks;
        } else if (type && type->is_string() && *type == "pong") {
            co_return;
        } else {
            link_log().debug("Unknown WS message type: " + type_text);
            co_return;
        }
        for (const auto& callback : callbacks) {
            bool failed = false;
            std::string failure;
            try {
                co_await callback(data);
            } catch (const std::exception& e) {
                failed = true;
                failure = e.what();
            } catch (...) {
                failed = true;
                failure = "unknown error";
            }
            if (failed) {
                link_log().error("Error in WS message handler (" + component + ", type=" + type_text + "): " + failure);
                break;
            }
        }
    }
};

AgentWSClient::AgentWSClient(asio::io_context& io, std::string component, std::string instance_id, std::string ws_url,
                             std::string api_key, LinkOptions options)
    : impl_(std::make_shared<Impl>(io, std::move(options))) {
    impl_->component = std::move(component);
    impl_->instance_id = instance_id.empty() ? impl_->component + "-" + host_name() : std::move(instance_id);
    std::string base = std::move(ws_url);
    while (!base.empty() && base.back() == '/') base.pop_back();
    impl_->key = std::move(api_key);
    impl_->url = base + "/" + impl_->instance_id + "?key=" + impl_->key;
}

AgentWSClient::~AgentWSClient() {
    // Nothing can be awaited here: whatever runs is cut short and winds down on the loop.
    impl_->machine.stop();
    impl_->cut_short();
}

const std::string& AgentWSClient::component() const noexcept { return impl_->component; }
const std::string& AgentWSClient::instance_id() const noexcept { return impl_->instance_id; }
const std::string& AgentWSClient::ws_url() const noexcept { return impl_->url; }

void AgentWSClient::start() { impl_->start(); }

asio::awaitable<void> AgentWSClient::stop() {
    auto impl = impl_;
    co_await impl->stop();
}

bool AgentWSClient::connected() const noexcept { return impl_->connected(); }

void AgentWSClient::send_log(const std::string& level, const std::string& message, const Json& extra) {
    try {
        Json data = Json::object();
        data["level"] = level;
        data["message"] = message;
        if (is_truthy(extra)) data["extra"] = extra;
        impl_->send_message("log", std::move(data));
    } catch (...) {
    }
}

void AgentWSClient::send_status(const std::string& status, const std::string& task, const Json& detail) {
    try {
        impl_->send_status_now(status, task, detail);
    } catch (...) {
    }
}

void AgentWSClient::send_heartbeat() {
    try {
        impl_->send_message("heartbeat", Json::object());
    } catch (...) {
    }
}

bool AgentWSClient::forwards_here(const Impl& impl) noexcept {
    return impl.io.get_executor().running_in_this_thread() && impl.connected();
}

void AgentWSClient::forward_log(Impl& impl, const std::string& level, const std::string& message, const Json& extra) {
    Json data = Json::object();
    data["level"] = level;
    data["message"] = message;
    if (is_truthy(extra)) data["extra"] = extra;
    impl.send_message("log", std::move(data));
}

AgentWSClient::Callback AgentWSClient::on_task(Callback callback) {
    impl_->task_callbacks.push_back(callback);
    return callback;
}

AgentWSClient::Callback AgentWSClient::on_instruction(Callback callback) {
    impl_->instruction_callbacks.push_back(callback);
    return callback;
}

}  // namespace smoke::shared
