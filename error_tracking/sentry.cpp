/*
 * Reports failures, log lines and timed transactions to Sentry through one process-wide hub, whose
 * mutex guards the client, the scope and the open transactions. An error or message event gains
 * the scope in send_event, passes the hook and is queued on the client's transport as an envelope;
 * a transaction takes a like path when it finishes. Log records come in through a root handler and
 * become breadcrumbs, and events too from error level up. Spans attach to the transaction opened
 * last and travel inside it. A client must exist before a transaction starts, or the transaction
 * is dropped at its end.
 */
#include "error_tracking/sentry.hpp"

#include <cxxabi.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <algorithm>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <random>

#include "core/errors.hpp"
#include "core/stop.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/unicode.hpp"
#include "core/version.hpp"

namespace smoke {
namespace {

constexpr std::size_t kMaxBreadcrumbs = 100;
// Long texts are cut so that one envelope, and with it the queue, stays small.
constexpr std::size_t kMaxMessageChars = 8192;
// Both limits count code points, as text::cut does, so the size in bytes can be up to four times
// as large.
constexpr std::size_t kMaxBreadcrumbChars = 1024;

// Both switches start off: init_sentry turns them on, while report_install_failure leaves them
// off, so its client neither runs the tagging hooks nor listens to the log.
struct ClientConfig {
    SentryDsn dsn;
    std::string environment = "production";
    std::string release;
    std::string server_name;
    bool hooks = false;
    bool capture_logs = false;
};

// Filled in by start_client before the hub publishes it and only read afterwards, so the config
// needs no lock. Users take a shared_ptr copy under the hub's mutex, which keeps the transport
// alive for them while shutdown_sentry lets go of it.
struct Client {
    ClientConfig config;
    std::shared_ptr<SentryTransport> transport;
};

// The mutex guards the other members, and also the spans and finished flags of the states in
// `open`. It is not recursive and the log handler takes it, so code that holds it must not write a
// log line.
struct Hub {
    std::mutex mutex;
    std::shared_ptr<Client> client;
    Json tags = Json::object();
    Json user;  // null: none
    std::deque<Json> breadcrumbs;
    std::shared_ptr<log::Handler> log_handler;
    // Open transactions, the current one last.
    std::vector<std::shared_ptr<SentryTransaction::State>> open;
};

Hub& hub() {
    static auto* h = new Hub();  // outlives static destruction: the exit flush runs late
    return *h;
}

// The client in use, or null when error tracking is off.
std::shared_ptr<Client> current_client() {
    auto& h = hub();
    std::lock_guard lock(h.mutex);
    return h.client;
}

// `_component`: written by init_sentry, read by the hooks on whatever thread sends.
std::mutex g_component_mutex;
std::string g_component;

double unix_seconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Each 64-bit draw yields sixteen digits, lowest four bits first, so 32 digits take two draws and
// 16 take one. The threads share one engine, hence the lock.
std::string random_hex(std::size_t digits) {
    static std::mutex mutex;
    static std::mt19937_64 engine{std::random_device{}()};
    static const char* hex = "0123456789abcdef";
    std::lock_guard lock(mutex);
    std::string out;
    while (out.size() < digits) {
        auto bits = engine();
        for (int i = 0; i < 16 && out.size() < digits; ++i, bits >>= 4) out += hex[bits & 0xF];
    }
    return out;
}

}  // namespace

// Owned by the transaction object and, while it is open, by the hub's list; spans point to it
// weakly. `active` records whether a client existed at the start. The clock starts when the state
// is built.
struct SentryTransaction::State {
    bool active = false;
    bool finished = false;
    std::string name;
    std::string op;
    std::string trace_id = random_hex(32);
    std::string span_id = random_hex(16);
    std::optional<std::string> status;
    Json tags = Json::object();
    std::chrono::system_clock::time_point start = std::chrono::system_clock::now();
    Json spans = Json::array();
};

// The weak pointer lets a span outlive its transaction: finish then finds it gone and drops the
// span. It is empty when no transaction was open at construction.
struct SentrySpan::State {
    std::weak_ptr<SentryTransaction::State> transaction;
    bool finished = false;
    std::string op;
    std::string description;
    std::string span_id = random_hex(16);
    std::optional<std::string> status;
    Json data = Json::object();
    std::chrono::system_clock::time_point start = std::chrono::system_clock::now();
};

namespace {

const char* level_text(log::Level level) {
    switch (level) {
        case log::Level::debug: return "debug";
        case log::Level::info: return "info";
        case log::Level::warning: return "warning";
        case log::Level::error: return "error";
        case log::Level::critical: return "fatal";
    }
    return "error";
}

Json sdk_info() {
    Json sdk = Json::object();
    sdk["name"] = "smoke.shared.sentry";
    sdk["version"] = version();
    return sdk;
}

// Fields every event and transaction carries from the client's options.
Json base_payload(const ClientConfig& config) {
    // The timestamp is the moment of the call: a transaction uses it as its end time, while a log
    // event replaces it by the record's own time. Empty options are left out.
    Json event = Json::object();
    event["event_id"] = random_hex(32);
    event["timestamp"] = unix_seconds(std::chrono::system_clock::now());
    event["platform"] = "native";
    if (!config.environment.empty()) event["environment"] = config.environment;
    if (!config.release.empty()) event["release"] = config.release;
    if (!config.server_name.empty()) event["server_name"] = config.server_name;
    event["sdk"] = sdk_info();
    return event;
}

// Frames of our own failures' traces ("  at name" lines, outermost first, as the service wants).
Json frames_of(const std::string& trace) {
    Json frames = Json::array();
    std::size_t pos = 0;
    while (pos < trace.size()) {
        auto nl = trace.find('\n', pos);
        std::string line = trace.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? trace.size() : nl + 1;
        // Other lines of the trace are skipped. "  at smoke::run" loses its five-character prefix
        // and gives the function "smoke::run" with in_app true.
        if (line.rfind("  at ", 0) != 0) continue;
        Json frame = Json::object();
        std::string function = line.substr(5);
        frame["in_app"] = function.rfind("smoke::", 0) == 0;
        frame["function"] = std::move(function);
        frames.push_back(std::move(frame));
    }
    return frames;
}

// The exception entry of a failure; `bare_type` receives its type name without namespaces.
Json exception_of(const std::exception& failure, std::string& bare_type) {
    Json entry = Json::object();
    std::string module;
    Json frames = Json::array();
    // Our own errors name themselves and carry a trace; other exceptions are named from their
    // dynamic type and get no frames.
    if (auto* ours = dynamic_cast<const Error*>(&failure)) {
        bare_type = ours->kind();
        frames = frames_of(ours->trace());
    } else {
        int status = 0;
        // __cxa_demangle allocates with malloc, so the name is released with free. The mangled
        // name is used when demangling fails.
        std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(failure).name(), nullptr, nullptr, &status),
                                                    std::free);
        std::string full = status == 0 && name ? name.get() : typeid(failure).name();
        // "boost::system::system_error" splits into the type "system_error" and the module
        // "boost::system".
        auto sep = full.rfind("::");
        bare_type = sep == std::string::npos ? full : full.substr(sep + 2);
        if (sep != std::string::npos) module = full.substr(0, sep);
    }
    entry["type"] = bare_type;
    // The failure's own text may quote outside bytes; shown as the log line shows them.
    entry["value"] = text::cut(text::escape_invalid_utf8(failure.what()), kMaxMessageChars);
    if (!module.empty()) entry["module"] = module;
    Json mechanism = Json::object();
    mechanism["type"] = "generic";
    mechanism["handled"] = true;
    entry["mechanism"] = std::move(mechanism);
    if (!frames.empty()) {
        Json stacktrace = Json::object();
        stacktrace["frames"] = std::move(frames);
        entry["stacktrace"] = std::move(stacktrace);
    }
    return entry;
}

// Scope data for an event. Caller holds the hub's mutex.
void apply_scope(Hub& h, Json& event, bool with_breadcrumbs) {
    // Starts from a copy of the hub's tags and lays the event's own over them, so the event wins
    // on a shared key: hub host=a with event host=b gives b.
    Json tags = h.tags;
    if (event.contains("tags"))
        for (auto& [k, v] : event["tags"].items()) tags[k] = v;
    if (!tags.empty()) event["tags"] = std::move(tags);
    if (!h.user.is_null()) event["user"] = h.user;
    if (with_breadcrumbs && !h.breadcrumbs.empty()) {
        Json values = Json::array();
        for (const auto& b : h.breadcrumbs) values.push_back(b);
        Json crumbs = Json::object();
        crumbs["values"] = std::move(values);
        event["breadcrumbs"] = std::move(crumbs);
    }
}

void add_crumb(Hub& h, Json crumb) {
    if (h.breadcrumbs.size() >= kMaxBreadcrumbs) h.breadcrumbs.pop_front();
    h.breadcrumbs.push_back(std::move(crumb));
}

// Scope, hook, envelope, queue: the way out of every error or message event.
void send_event(Json event, const SentryHint& hint) noexcept {
    // The function is noexcept, so an exception leaving it would end the process; it is swallowed
    // instead and the event is lost.
    try {
        auto& h = hub();
        std::shared_ptr<Client> client;
        {
            std::lock_guard lock(h.mutex);
            client = h.client;
            if (!client) return;
            apply_scope(h, event, true);
            if (!h.open.empty()) {
                // Links the event to the transaction under way.
                Json trace = Json::object();
                // The transaction opened last counts as the current one, whichever thread opened
                // it.
                trace["trace_id"] = h.open.back()->trace_id;
                trace["span_id"] = h.open.back()->span_id;
                Json contexts = event.contains("contexts") ? event["contexts"] : Json::object();
                contexts["trace"] = std::move(trace);
                event["contexts"] = std::move(contexts);
            }
        }
        // Runs after the mutex is released: a log line written from here on would reach
        // SentryLogHandler, which locks the hub again. The hook follows apply_scope, so the tags
        // it sets win over those of the scope.
        if (client->config.hooks) event = before_send(std::move(event), hint);
        client->transport->submit(make_envelope(client->config.dsn, event, SentryCategory::error,
                                                std::chrono::system_clock::now()),
                                  SentryCategory::error);
    } catch (...) {
    }
}

// Log capture: INFO and above become breadcrumbs, ERROR and above events first.
class SentryLogHandler : public log::Handler {
public:
    void emit(const log::Record& record) noexcept override {
        // Whatever the sending path logs must not come back here.
        static thread_local bool inside = false;
        // The flag belongs to the thread, so other threads go on recording. Without it, an error
        // logged while sending an event would be captured as a new event, and so on without end.
        if (inside || record.level < log::Level::info) return;
        inside = true;
        try {
            // Captured before its own breadcrumb is added, so the event's breadcrumbs show what
            // led up to the line and not the line itself.
            if (record.level >= log::Level::error) capture(record);
            Json crumb = Json::object();
            crumb["type"] = "log";
            crumb["category"] = std::string(record.logger);
            crumb["level"] = level_text(record.level);
            crumb["message"] = text::cut(record.message, kMaxBreadcrumbChars);
            crumb["timestamp"] = unix_seconds(record.time);
            auto& h = hub();
            std::lock_guard lock(h.mutex);
            // Without a client nothing is collected, so a record arriving after a shutdown does
            // not turn up in the next client's events.
            if (h.client) add_crumb(h, std::move(crumb));
        } catch (...) {
        }
        // Reached after a caught exception too; otherwise this thread's later records would be
        // ignored for good.
        inside = false;
    }

private:
    static void capture(const log::Record& record) {
        std::shared_ptr<Client> client = current_client();
        if (!client) return;
        Json event = base_payload(client->config);
        event["timestamp"] = unix_seconds(record.time);
        event["level"] = level_text(record.level);
        event["logger"] = std::string(record.logger);
        Json logentry = Json::object();
        logentry["message"] = text::cut(record.message, kMaxMessageChars);
        event["logentry"] = std::move(logentry);
        SentryHint hint;
        if (record.failure) {
            Json values = Json::array();
            // exception_of also fills the hint with the bare type name, which before_send turns
            // into the exception_type tag.
            values.push_back(exception_of(*record.failure, hint.exception_type));
            Json exception = Json::object();
            exception["values"] = std::move(values);
            event["exception"] = std::move(exception);
        }
        send_event(std::move(event), hint);
    }
};

// Callers first make sure that no client is in use: this replaces the hub's client and handler
// without removing an old handler from the log.
void start_client(ClientConfig config) {
    auto client = std::make_shared<Client>();
    SentryTransportOptions options;
    // Copied, not moved: the config keeps its DSN for building envelopes.
    options.dsn = config.dsn;
    client->transport = std::make_shared<SentryTransport>(std::move(options));
    client->config = std::move(config);
    std::shared_ptr<log::Handler> handler;
    if (client->config.capture_logs) handler = std::make_shared<SentryLogHandler>();
    {
        auto& h = hub();
        std::lock_guard lock(h.mutex);
        // Published before the handler is registered, so that the first record to reach the
        // handler finds a client.
        h.client = client;
        h.log_handler = handler;
    }
    if (handler) log::add_root_handler(handler);
}

}  // namespace

void init_sentry(const std::string& dsn, const std::string& component, const std::string& version) {
    {
        // Stored even when the DSN is empty, so sentry_component answers with error tracking off
        // too.
        std::lock_guard lock(g_component_mutex);
        g_component = component;
    }
    if (dsn.empty()) return;
    std::string host = host_name();
    // Parsed before the running client is shut down, so an exception here leaves that client at
    // work.
    SentryDsn parsed = parse_dsn(dsn);
    // A further call replaces the client. The shutdown also clears the user, tags, breadcrumbs and
    // open transactions, so a user set earlier must be set again, and the tags below can only be
    // written after it.
    if (sentry_enabled()) shutdown_sentry();

    ClientConfig config;
    config.dsn = std::move(parsed);
    config.release = component + "@" + version;
    config.server_name = host;
    config.hooks = true;
    config.capture_logs = true;
    start_client(std::move(config));
    {
        auto& h = hub();
        std::lock_guard lock(h.mutex);
        h.tags["component"] = component;
        h.tags["host"] = host;
    }
    log::get("shared.sentry").info("Sentry initialized: component=" + component + " host=" + host +
                                   " release=" + component + "@" + version);
}

std::string sentry_component() {
    std::lock_guard lock(g_component_mutex);
    return g_component;
}

bool sentry_enabled() {
    auto& h = hub();
    std::lock_guard lock(h.mutex);
    return h.client != nullptr;
}

Json before_send(Json event, const SentryHint& hint) {
    // The writes by key below need an object, so tags that are missing or of another type are
    // replaced by an empty one.
    if (!event.contains("tags") || !event["tags"].is_object()) event["tags"] = Json::object();
    event["tags"]["component"] = sentry_component();
    if (!hint.exception_type.empty()) event["tags"]["exception_type"] = hint.exception_type;
    return event;
}

Json before_send_transaction(Json event, const SentryHint&) {
    if (!event.contains("tags") || !event["tags"].is_object()) event["tags"] = Json::object();
    event["tags"]["component"] = sentry_component();
    return event;
}

namespace {

// An event of a message alone: the start-up check's report, which has no failure to wrap.
void capture_message(const std::string& message, const std::string& level) {
    std::shared_ptr<Client> client = current_client();
    if (!client) return;
    Json event = base_payload(client->config);
    event["level"] = level;
    Json logentry = Json::object();
    logentry["message"] = text::cut(message, kMaxMessageChars);
    event["logentry"] = std::move(logentry);
    send_event(std::move(event), SentryHint{});
}

}  // namespace

void set_user_context(const std::string& user_id, const std::string& username, const std::string& email) {
    // The user is replaced as a whole, so a name left empty here does not linger from an earlier
    // call. Unlike breadcrumbs, it is kept without a client and applies once one starts.
    Json user = Json::object();
    user["id"] = user_id;
    if (!username.empty()) user["username"] = username;
    if (!email.empty()) user["email"] = email;
    auto& h = hub();
    std::lock_guard lock(h.mutex);
    h.user = std::move(user);
}

void add_breadcrumb(const std::string& message, const std::string& category, const std::string& level,
                    const SentryTags& data) {
    Json crumb = Json::object();
    crumb["category"] = category;
    crumb["level"] = level;
    crumb["message"] = text::cut(message, kMaxBreadcrumbChars);
    crumb["timestamp"] = unix_seconds(std::chrono::system_clock::now());
    if (!data.empty()) {
        Json map = Json::object();
        for (const auto& [k, v] : data) map[k] = v;
        crumb["data"] = std::move(map);
    }
    auto& h = hub();
    std::lock_guard lock(h.mutex);
    if (h.client) add_crumb(h, std::move(crumb));
}

bool flush_sentry(std::chrono::milliseconds limit) {
    std::shared_ptr<Client> client = current_client();
    // Waits on a copy of the client without holding the hub's mutex, so other threads can go on
    // reporting. With no client there is nothing to wait for and the answer is true.
    return !client || client->transport->flush(limit);
}

SentryTransportStats sentry_stats() {
    std::shared_ptr<Client> client = current_client();
    return client ? client->transport->stats() : SentryTransportStats{};
}

void shutdown_sentry(std::chrono::milliseconds limit) {
    // Queued envelopes get their time before the client is detached.
    flush_sentry(limit);
    std::shared_ptr<Client> client;
    std::shared_ptr<log::Handler> handler;
    {
        auto& h = hub();
        std::lock_guard lock(h.mutex);
        // Moving the pointer out leaves it null, which sentry_enabled reads as off. The scope is
        // cleared even when there was no client.
        client = std::move(h.client);
        handler = std::move(h.log_handler);
        h.tags = Json::object();
        h.user = Json();
        h.breadcrumbs.clear();
        h.open.clear();
    }
    // Done without the hub's mutex, since a record being handled on another thread may need that
    // mutex to finish.
    if (handler) log::remove_root_handler(handler);
    // The transport's sender is joined here, after the hub no longer hands it out.
    client.reset();
}

void report_install_failure(const std::string& dsn, const std::string& message) {
    // With a client already in use the given DSN is ignored. A client started here stays in use
    // after the call.
    if (!sentry_enabled()) {
        ClientConfig config;
        config.dsn = parse_dsn(dsn);
        config.release = "velmora-shared@" + version();
        config.server_name = host_name();
        start_client(std::move(config));
    }
    capture_message(message, "error");
    flush_sentry(std::chrono::seconds(2));
}

SentryTransaction::SentryTransaction(std::string name, std::string op, const SentryTags& tags)
    : state_(std::make_shared<State>()) {
    state_->name = std::move(name);
    state_->op = std::move(op);
    for (const auto& [k, v] : tags) state_->tags[k] = v;
    auto& h = hub();
    std::lock_guard lock(h.mutex);
    // A transaction begun without a client still joins the list, but its finish sends nothing,
    // even if a client has started since.
    state_->active = h.client != nullptr;
    h.open.push_back(state_);
}

SentryTransaction::~SentryTransaction() { finish(); }

void SentryTransaction::set_tag(const std::string& key, const std::string& value) { state_->tags[key] = value; }

void SentryTransaction::set_status(const std::string& status) { state_->status = status; }

void SentryTransaction::finish() noexcept {
    try {
        auto& h = hub();
        std::shared_ptr<Client> client;
        Json payload;
        {
            std::lock_guard lock(h.mutex);
            // After an explicit finish, the destructor's call ends here. Setting the flag under
            // the mutex also shuts out spans that end later.
            if (state_->finished) return;
            state_->finished = true;
            // Removed by identity, not from the end, since transactions may finish out of order:
            // with A and then B open, finishing A leaves B current.
            h.open.erase(std::remove(h.open.begin(), h.open.end(), state_), h.open.end());
            client = h.client;
            if (!state_->active || !client) return;
            payload = base_payload(client->config);
            payload["type"] = "transaction";
            payload["transaction"] = state_->name;
            Json info = Json::object();
            info["source"] = "custom";
            payload["transaction_info"] = std::move(info);
            payload["start_timestamp"] = unix_seconds(state_->start);
            Json trace = Json::object();
            trace["trace_id"] = state_->trace_id;
            trace["span_id"] = state_->span_id;
            trace["op"] = state_->op;
            if (state_->status) trace["status"] = *state_->status;
            Json contexts = Json::object();
            contexts["trace"] = std::move(trace);
            payload["contexts"] = std::move(contexts);
            payload["spans"] = state_->spans;
            // Set before apply_scope, so the transaction's own tags win over the hub's.
            payload["tags"] = state_->tags;
            apply_scope(h, payload, false);
        }
        if (client->config.hooks) payload = before_send_transaction(std::move(payload), SentryHint{});
        client->transport->submit(make_envelope(client->config.dsn, payload, SentryCategory::transaction,
                                                std::chrono::system_clock::now()),
                                  SentryCategory::transaction);
    } catch (...) {
    }
}

SentrySpan::SentrySpan(std::string op, std::string description, const SentryTags& data)
    : state_(std::make_unique<State>()) {
    state_->op = std::move(op);
    state_->description = std::move(description);
    for (const auto& [k, v] : data) state_->data[k] = v;
    auto& h = hub();
    std::lock_guard lock(h.mutex);
    // A span created while another is running gets the same parent, so spans form one flat level
    // below their transaction.
    if (!h.open.empty()) state_->transaction = h.open.back();
}

SentrySpan::~SentrySpan() { finish(); }

void SentrySpan::set_status(const std::string& status) { state_->status = status; }

void SentrySpan::finish() noexcept {
    try {
        if (state_->finished) return;
        state_->finished = true;
        auto& h = hub();
        std::lock_guard lock(h.mutex);
        auto transaction = state_->transaction.lock();
        // A finished transaction has already copied its spans into the payload, so a late span
        // would go nowhere.
        if (!transaction || transaction->finished) return;
        Json span = Json::object();
        span["trace_id"] = transaction->trace_id;
        span["span_id"] = state_->span_id;
        span["parent_span_id"] = transaction->span_id;
        span["op"] = state_->op;
        if (!state_->description.empty()) span["description"] = state_->description;
        span["start_timestamp"] = unix_seconds(state_->start);
        span["timestamp"] = unix_seconds(std::chrono::system_clock::now());
        if (state_->status) span["status"] = *state_->status;
        if (!state_->data.empty()) span["data"] = state_->data;
        transaction->spans.push_back(std::move(span));
    } catch (...) {
    }
}

bool is_cancellation(std::exception_ptr failure) noexcept {
    try {
        // Throwing the failure again lets the handlers sort it by type. The pointer must not be
        // null, as std::rethrow_exception requires.
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        // Asio completes pending operations with this code when they are cancelled or their socket
        // is closed; other codes do not count as cancellation.
        return e.code() == boost::asio::error::operation_aborted;
    } catch (const StoppedError&) {
        return true;  // the agent is shutting down: the work has no outcome
    } catch (...) {
    }
    return false;
}

}  // namespace smoke
