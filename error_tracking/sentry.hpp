#pragma once
// Error tracking and tracing: error events, breadcrumbs and transactions sent to the
// error-tracking service. Off (and silent) without a DSN; the scopes still run their work.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "error_tracking/sentry_transport.hpp"

namespace smoke {

// Named values in the order given: tags of a transaction, data of a span or breadcrumb.
using SentryTags = std::vector<std::pair<std::string, std::string>>;

// Turns error tracking on for `component` when `dsn` is not empty: environment "production",
// release "{component}@{version}", the host as server name and `host` tag, log records captured
// (INFO and above as breadcrumbs, ERROR and above as events). Throws SentryDsnError for a DSN that
// cannot be used.
void init_sentry(const std::string& dsn, const std::string& component, const std::string& version = "0.0.0");

// The component of the last init_sentry call; empty before.
std::string sentry_component();
bool sentry_enabled();

// What the client knows about how an event came to be.
struct SentryHint {
    // Bare type name of the failure the event was made from; empty when there was none.
    std::string exception_type;
};
// Sets the `component` tag (over any value there) and, for events from a failure, `exception_type`.
Json before_send(Json event, const SentryHint& hint);
// Sets the `component` tag.
Json before_send_transaction(Json event, const SentryHint& hint);

// Sets the user of later events; name and e-mail only when non-empty.
void set_user_context(const std::string& user_id, const std::string& username = "", const std::string& email = "");
// Records a breadcrumb; the data map only when data is given.
void add_breadcrumb(const std::string& message, const std::string& category = "app", const std::string& level = "info",
                    const SentryTags& data = {});

// Waits at most `limit` for queued envelopes to be delivered; true when nothing is left waiting.
bool flush_sentry(std::chrono::milliseconds limit = std::chrono::seconds(2));
// Delivery counts of the running client (zeros when off).
SentryTransportStats sentry_stats();
// Stops error tracking: pending envelopes are given `limit` to go, the log capture is detached,
// user and breadcrumbs are forgotten. init_sentry may be called again afterwards.
void shutdown_sentry(std::chrono::milliseconds limit = std::chrono::seconds(2));

// Flushes (at most 2 s) when it goes out of scope: one on the stack of `main` covers every way out,
// an interrupt included.
class SentryExitFlush {
public:
    SentryExitFlush() = default;
    ~SentryExitFlush() { flush_sentry(std::chrono::seconds(2)); }
    SentryExitFlush(const SentryExitFlush&) = delete;
    SentryExitFlush& operator=(const SentryExitFlush&) = delete;
};

// The start-up check's report: with no client yet, starts one with this DSN and the release
// "velmora-shared@{version}" only; sends the message as an error event and waits for it (2 s at
// most), since the program stops right after.
void report_install_failure(const std::string& dsn, const std::string& message);

// One transaction; while open it is the current one, so spans and error events link to it. Finished
// (and sent, when tracking is on) by finish() or when it goes out of scope.
class SentryTransaction {
public:
    SentryTransaction(std::string name, std::string op, const SentryTags& tags = {});
    ~SentryTransaction();
    SentryTransaction(const SentryTransaction&) = delete;
    SentryTransaction& operator=(const SentryTransaction&) = delete;

    void set_tag(const std::string& key, const std::string& value);
    // "ok", "internal_error"...; left out of what is sent when never set.
    void set_status(const std::string& status);
    void finish() noexcept;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// A child span of the current transaction; does nothing without one.
class SentrySpan {
public:
    SentrySpan(std::string op, std::string description, const SentryTags& data = {});
    ~SentrySpan();
    SentrySpan(const SentrySpan&) = delete;
    SentrySpan& operator=(const SentrySpan&) = delete;

    void set_status(const std::string& status);
    void finish() noexcept;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// True for the failure an Asio cancellation raises in an awaiting coroutine, and for work a
// shutdown ended (StoppedError).
bool is_cancellation(std::exception_ptr failure) noexcept;

namespace detail {

// Runs the work inside an open transaction or span: "ok" when it completes, "internal_error" when it
// fails (the failure passes on unchanged), nothing when it is cancelled.
template <class Scope, class T>
boost::asio::awaitable<T> run_in_scope(Scope& scope, boost::asio::awaitable<T> work) {
    if constexpr (std::is_void_v<T>) {
        try {
            co_await std::move(work);
        } catch (...) {
            if (!is_cancellation(std::current_exception())) scope.set_status("internal_error");
            throw;
        }
        scope.set_status("ok");
    } else {
        std::optional<T> result;
        try {
            result.emplace(co_await std::move(work));
        } catch (...) {
            if (!is_cancellation(std::current_exception())) scope.set_status("internal_error");
            throw;
        }
        scope.set_status("ok");
        co_return std::move(*result);
    }
}

}  // namespace detail

// A transaction around coroutine work, tagged in the order given; the whole wait of the work is
// inside it.
template <class T>
boost::asio::awaitable<T> sentry_transaction(std::string name, std::string op, SentryTags tags,
                                             boost::asio::awaitable<T> work) {
    SentryTransaction transaction(std::move(name), std::move(op), tags);
    co_return co_await detail::run_in_scope(transaction, std::move(work));
}

// The same with the default operation "task".
template <class T>
boost::asio::awaitable<T> sentry_transaction(std::string name, boost::asio::awaitable<T> work) {
    SentryTransaction transaction(std::move(name), "task", {});
    co_return co_await detail::run_in_scope(transaction, std::move(work));
}

// A child span of the current transaction around coroutine work, with the same status rule.
template <class T>
boost::asio::awaitable<T> sentry_span(std::string op, std::string description, SentryTags data,
                                      boost::asio::awaitable<T> work) {
    SentrySpan span(std::move(op), std::move(description), data);
    co_return co_await detail::run_in_scope(span, std::move(work));
}

}  // namespace smoke
