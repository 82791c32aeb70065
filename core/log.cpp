/*
 * Routes log records from named loggers to handlers and holds the process-wide state this needs. A
 * log call goes through `dispatch`, which drops records below the root level, makes the text valid
 * UTF-8 and masks it, then hands one record to the logger's own handlers and after them to the
 * root ones. The handler lists and the logger table share one mutex, while the root level and the
 * loop thread id are atomics read without it. Handlers run on the calling thread, outside that
 * mutex.
 */
#include "core/log.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/secret_mask.hpp"
#include "core/unicode.hpp"

namespace smoke::log {
namespace {

// `mutex` guards the three containers. `own_handlers` is keyed by the logger's address, so an
// entry stays meaningful only while that logger lives.
struct Registry {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
    std::vector<std::shared_ptr<Handler>> root_handlers;
    std::map<const Logger*, std::vector<std::shared_ptr<Handler>>> own_handlers;
};

Registry& registry() {
    static auto* r = new Registry();  // lives past static destruction: loggers are used until exit
    return *r;
}

// Read on each log call, so it is an atomic rather than a field under the registry mutex.
std::atomic<int> g_root_level{static_cast<int>(Level::info)};
// Until `set_loop_thread` runs this is the default id, which equals that of no running thread.
std::atomic<std::thread::id> g_loop_thread{};

class ConsoleHandler : public Handler {
public:
    explicit ConsoleHandler(std::FILE* stream) : stream_(stream) {}
    void emit(const Record& record) noexcept override {
        try {
            std::string line = format_line(record);
            line += '\n';
            if (!record.report.empty()) {
                line.append(record.report);
                line += '\n';
            }
            // The text is complete before the lock is taken, so threads wait only for the write
            // and flush, and a line and its report come out as one block.
            std::lock_guard lock(mutex_);
            std::fwrite(line.data(), 1, line.size(), stream_);
            std::fflush(stream_);
        } catch (const std::exception&) {
            // Out of memory for one line: the line is lost, the program goes on.
        }
    }

private:
    std::FILE* stream_;
    std::mutex mutex_;
};

void dispatch(const Logger& logger, Level level, std::string_view message, std::string_view report,
              const std::exception* failure) noexcept {
    // With the root level at info (20), a debug record (10) ends here, before any text is checked
    // or copied; a warning (30) goes on.
    if (static_cast<int>(level) < g_root_level.load(std::memory_order_relaxed)) return;
    try {
        // Outside bytes (an identifier, an answer body quoted in an error) may be anything; every
        // handler (console, link, error tracking, tests) gets valid UTF-8, invalid bytes shown as \xNN.
        std::string escaped_message, escaped_report;
        // `message` is only a view, so the new text is kept in a string that outlives the handler
        // loop.
        if (!text::is_valid_utf8(message)) message = escaped_message = text::escape_invalid_utf8(message);
        if (!text::is_valid_utf8(report)) report = escaped_report = text::escape_invalid_utf8(report);
        // Every handler (console, link, error tracking) gets the line with resolved secrets masked.
        const SecretMask& mask = secret_mask();
        if (!mask.empty()) {
            std::string masked = mask.apply(message);
            // `masked` is a separate string because `message` may already view `escaped_message`;
            // the view is set again after the move.
            if (masked != message) message = escaped_message = std::move(masked);
            masked = mask.apply(report);
            if (masked != report) report = escaped_report = std::move(masked);
        }
        // The record holds views and a plain pointer, so a handler that keeps anything beyond
        // `emit` must copy it.
        Record record{logger.name(), level, message, std::chrono::system_clock::now(),
                      std::this_thread::get_id(), report, failure};
        // The list is copied under the lock and used after its release, so a handler may itself
        // log or change handlers without deadlock. The shared pointers keep a handler alive if it
        // is removed meanwhile; it can still get this record after its removal.
        std::vector<std::shared_ptr<Handler>> handlers;
        {
            auto& r = registry();
            std::lock_guard lock(r.mutex);
            auto own = r.own_handlers.find(&logger);
            if (own != r.own_handlers.end()) handlers = own->second;
            // A handler registered both on the logger and at the root receives the record twice.
            handlers.insert(handlers.end(), r.root_handlers.begin(), r.root_handlers.end());
        }
        for (auto& h : handlers) h->emit(record);
    } catch (const std::exception&) {
        // Logging never throws to its caller: a record that cannot be delivered is dropped.
    }
}

}  // namespace

const char* level_name(Level level) noexcept {
    switch (level) {
        case Level::debug: return "DEBUG";
        case Level::info: return "INFO";
        case Level::warning: return "WARNING";
        case Level::error: return "ERROR";
        case Level::critical: return "CRITICAL";
    }
    // Reached only by a value outside the enumerators, such as 25 cast to `Level`.
    return "NOTSET";
}

void Logger::log(Level level, std::string_view message) noexcept { dispatch(*this, level, message, {}, nullptr); }

void Logger::log(Level level, std::string_view message, const std::exception& failure) noexcept {
    std::string report;
    try {
        report = failure_report(failure);
    } catch (const std::exception&) {
        // The line still goes out, without its report.
    }
    dispatch(*this, level, message, report, &failure);
}

void Logger::add_handler(std::shared_ptr<Handler> handler) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.own_handlers[this].push_back(std::move(handler));
}

void Logger::remove_handler(const std::shared_ptr<Handler>& handler) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto& list = r.own_handlers[this];
    // Drops every occurrence of the handler, however often it was added; an unknown one changes
    // nothing.
    list.erase(std::remove(list.begin(), list.end(), handler), list.end());
}

// Lookup and insertion happen under one lock, so two threads asking for a new name at once get the
// same logger. Nothing here erases loggers, so the reference stays valid.
Logger& get(std::string_view name) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.loggers.find(name);
    if (it == r.loggers.end())
        it = r.loggers.emplace(std::string(name), std::make_unique<Logger>(std::string(name))).first;
    return *it->second;
}

void set_root_level(Level level) noexcept { g_root_level = static_cast<int>(level); }
Level root_level() noexcept { return static_cast<Level>(g_root_level.load()); }

void add_root_handler(std::shared_ptr<Handler> handler) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.root_handlers.push_back(std::move(handler));
}

void remove_root_handler(const std::shared_ptr<Handler>& handler) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto& list = r.root_handlers;
    list.erase(std::remove(list.begin(), list.end(), handler), list.end());
}

std::shared_ptr<Handler> make_console_handler(std::FILE* stream) { return std::make_shared<ConsoleHandler>(stream); }

// Leaves out the report, which `ConsoleHandler` appends on its own lines.
std::string format_line(const Record& record) {
    std::string line = local_log_time(record.time);
    line += " [";
    line += level_name(record.level);
    line += "] ";
    line.append(record.logger);
    line += ": ";
    line.append(record.message);
    return line;
}

void set_loop_thread(std::thread::id id) noexcept { g_loop_thread = id; }
std::thread::id loop_thread() noexcept { return g_loop_thread.load(); }

}  // namespace smoke::log
