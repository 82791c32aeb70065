/*
 * Keeps one WebSocket link alive: connects, listens, and after each ended attempt waits and tries
 * again until stopped. AgentWSClient is a thin shell over a shared Impl, which the running
 * coroutines keep alive through their own references. run_loop repeats connect_and_listen and
 * run_session, while ReconnectMachine decides whether to go on and how long to wait. Outgoing
 * messages pass through send_message, which frames them on the loop's thread; incoming ones go
 * from the session's read loop to the registered callbacks. Messages sent while no connection is
 * open are dropped, not kept for later.
 */
#include "link/agent_link.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <vector>

#include "core/clock.hpp"
#include "core/process.hpp"
#include "core/secret_mask_json.hpp"
#include "link/link_connect.hpp"
#include "link/link_log.hpp"
#include "link/link_reconnect.hpp"
#include "link/link_tls.hpp"
#include "core/unicode.hpp"
#include "link/ws_session.hpp"

namespace smoke {

namespace asio = boost::asio;


std::string now_iso() { return iso_utc_now(true); }

// There is no lock: the state relies on being used from the loop's thread, and only send_message
// moves itself there when called from elsewhere.
struct AgentWSClient::Impl : std::enable_shared_from_this<AgentWSClient::Impl> {
    Impl(asio::io_context& io_, LinkOptions options_)
        : io(io_), options(std::move(options_)), backoff_timer(io_), loop_done(io_) {}

    asio::io_context& io;
    LinkOptions options;
    std::string component;
    std::string instance_id;
    std::string url;
    std::string key;
    // Built at the first send and then reused, so component and instance_id must not change after
    // that.
    std::string frame_middle;
    ReconnectMachine machine;
    bool loop_active = false;
    std::shared_ptr<WsSession> current;  // the connection being opened or open
    asio::steady_timer backoff_timer;
    // Used as a signal, not a clock: it is set to expire at the end of time, and run_loop cancels
    // it to wake a waiting stop.
    asio::steady_timer loop_done;
    std::unique_ptr<asio::ssl::context> tls;  // made on the first wss:// attempt
    LinkCallbacks callbacks;

    bool connected() const noexcept { return current && current->is_open(); }

    // Error texts go through here before they are logged, so the key never shows.
    std::string scrub(std::string text) const {
        // The whole address goes first, then the key wherever else it appears: with key "abc",
        // "key=abc" becomes "key=...". An empty key is skipped, as the pattern would then be a
        // bare "key=" and match unrelated text.
        text = text::replace_all(std::move(text), url, url_for_log(url));
        if (!key.empty()) text = text::replace_all(std::move(text), "key=" + key, "key=...");
        return text;
    }

    // Off the loop's thread the call posts itself there and returns, so whether a connection is
    // open is judged when the posted call runs. type is carried as a bare pointer and written
    // without escaping, so pass a string literal that needs none.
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
            // A heartbeat from component "a", instance "a-h", gives {"type": "heartbeat",
            // "component": "a", "instance_id": "a-h", "data": {}, "timestamp": "..."}.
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

    void send_status_now(const std::string& status, const std::string& task, const Json& detail) {
        Json data = Json::object();
        data["status"] = status;
        if (!task.empty()) data["task"] = task;
        if (is_truthy(detail)) data["detail"] = detail;
        send_message("status", std::move(data));
    }

    void start() {
        // Any step other than connect means no new loop is wanted, which keeps a second one from
        // being spawned.
        auto action = machine.start();
        if (action.step != ReconnectMachine::Step::connect) return;
        loop_active = true;
        // Must be pending before a stop can wait on it; an expired timer would end that wait at
        // once.
        loop_done.expires_at(asio::steady_timer::time_point::max());
        link_log().info("WS client starting for " + component);
        asio::co_spawn(io, run_loop(), asio::detached);
    }

    // Ends everything under way at once; used by stop after the normal close, and by the destructor.
    void cut_short() noexcept {
        // Wakes run_loop from its pause between attempts; it then asks the machine whether to go
        // on.
        backoff_timer.cancel();
        if (current) current->abort();
    }

    // The machine is stopped first, so that run_loop, once woken, finishes instead of
    // reconnecting. Then the session gets its normal close, anything left is cut short, and the
    // wait lasts until run_loop has ended.
    asio::awaitable<void> stop() {
        auto self = shared_from_this();
        auto action = machine.stop();
        if (action.step == ReconnectMachine::Step::close && current) {
            // A copy, because run_session may reset current while the close is awaited.
            auto session = current;
            co_await session->close();
        }
        cut_short();
        if (loop_active) co_await loop_done.async_wait(asio::as_tuple(asio::use_awaitable));
        link_log().info("WS client stopped for " + component);
    }

    // One pass is one attempt. An exception ends only that attempt, and the machine then either
    // finishes the loop or names the delay before the next.
    asio::awaitable<void> run_loop() {
        auto self = shared_from_this();
        using Step = ReconnectMachine::Step;
        // The first attempt begins once the caller of start next yields to the loop.
        co_await asio::post(io, asio::use_awaitable);
        for (;;) {
            // stop may have been called before the first attempt began.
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
            // as_tuple returns a cancelled wait as a value instead of throwing, so expiry and
            // cancellation both reach wait_over, which decides.
            co_await backoff_timer.async_wait(asio::as_tuple(asio::use_awaitable));
            if (machine.wait_over().step == Step::finish) break;
        }
        loop_active = false;
        // Releases a stop that is waiting; a later one sees loop_active false and does not wait.
        loop_done.cancel();
    }

    // The text is scrubbed before it is logged and thrown, so the exception carries no key either.
    [[noreturn]] void fail_open(const std::string& error) {
        std::string text = scrub(error);
        link_log().warning("WS connect failed for " + component + ": " + text);
        throw LinkOpenError(text);
    }

    asio::awaitable<void> connect_and_listen() {
        link_log().info("WS connecting to " + url_for_log(url));
        auto parsed = parse_ws_url(url);
        // A bad address counts as a failed attempt like any other, so the machine decides about
        // the next one.
        if (!parsed) fail_open("not a valid WebSocket URL: " + url_for_log(url));
        if (parsed->tls && !tls) tls = make_link_tls_context(options);
        co_await run_session(std::make_shared<WsSession>(io, parsed->tls ? tls.get() : nullptr), *parsed);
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

        // Only LinkOpenError leads to the warning in fail_open; other exceptions pass straight to
        // run_loop.
        std::optional<std::string> open_failure;
        try {
            co_await open_ws_session(*session, u, options, machine);
        } catch (const LinkOpenError& e) {
            open_failure = e.what();
        }
        if (open_failure) fail_open(*open_failure);
        if (!machine.running()) co_return;  // stopped while opening

        // Comes before the "online" status, since send_message drops everything while connected()
        // is false.
        session->open = true;
        machine.connected();
        link_log().info("WS connected: " + component);
        send_status_now("online", {}, Json::object());
        // Both loops run detached and are not awaited; the end of read_loop is what ends the
        // session.
        asio::co_spawn(io, session->write_loop(), asio::detached);
        asio::co_spawn(io, session->keepalive_loop(), asio::detached);

        SessionEnd end = co_await session->read_loop(
            [this](std::string text) { return dispatch_link_message(text, callbacks, component); });
        if (!machine.running()) co_return;  // stopping: no line about it
        if (end.kind == SessionEnd::Kind::abnormal) link_log().info("WS connection closed for " + component);
        // Thrown so that run_loop logs the reason. The other kinds return normally, and in each
        // case run_loop asks the machine what comes next.
        if (end.kind == SessionEnd::Kind::failed) throw Error(end.failure);
    }
};

AgentWSClient::AgentWSClient(asio::io_context& io, std::string component, std::string instance_id, std::string ws_url,
                             std::string api_key, LinkOptions options)
    : impl_(std::make_shared<Impl>(io, std::move(options))) {
    impl_->component = std::move(component);
    // Without an id, component "agent" on host "box" becomes "agent-box".
    impl_->instance_id = instance_id.empty() ? impl_->component + "-" + host_name() : std::move(instance_id);
    std::string base = std::move(ws_url);
    while (!base.empty() && base.back() == '/') base.pop_back();
    impl_->key = std::move(api_key);
    impl_->url = base + "/" + impl_->instance_id + "?key=" + impl_->key;
}

AgentWSClient::~AgentWSClient() {
    // Nothing can be awaited here: whatever runs is cut short and winds down on the loop.
    impl_->machine.stop();
    // Follows the machine's stop, so a loop woken here finds that it must finish.
    impl_->cut_short();
}

const std::string& AgentWSClient::component() const noexcept { return impl_->component; }
const std::string& AgentWSClient::instance_id() const noexcept { return impl_->instance_id; }
// Returns the full address, key included.
const std::string& AgentWSClient::ws_url() const noexcept { return impl_->url; }

void AgentWSClient::start() { impl_->start(); }

asio::awaitable<void> AgentWSClient::stop() {
    // The coroutine's own reference keeps Impl alive if the client is destroyed while this is
    // awaited.
    auto impl = impl_;
    co_await impl->stop();
}

bool AgentWSClient::connected() const noexcept { return impl_->connected(); }

bool AgentWSClient::on_loop_thread() const noexcept { return impl_->io.get_executor().running_in_this_thread(); }

// Exceptions are swallowed here and in the other send methods, so reporting never disturbs the
// caller's work.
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

AgentWSClient::Callback AgentWSClient::on_task(Callback callback) {
    // Callbacks add up: earlier ones stay, and registering the same one twice enters it twice.
    impl_->callbacks.task.push_back(callback);
    return callback;
}

AgentWSClient::Callback AgentWSClient::on_instruction(Callback callback) {
    impl_->callbacks.instruction.push_back(callback);
    return callback;
}

}  // namespace smoke
