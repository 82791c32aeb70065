#pragma once
// Captures log records for assertions: every record (root handler) or one logger's only.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/log.hpp"

namespace smoke::testing {

struct CapturedLine {
    std::string logger;
    log::Level level;
    std::string message;
    std::string report;
    std::thread::id thread;

    // "LEVEL message", as tests compare lines.
    std::string text() const { return std::string(log::level_name(level)) + " " + message; }
};

class LogCapture {
public:
    // Every record that reaches the root.
    LogCapture() : sink_(std::make_shared<Sink>()) { log::add_root_handler(sink_); }
    // Only the records of one logger.
    explicit LogCapture(const std::string& logger) : logger_(&log::get(logger)), sink_(std::make_shared<Sink>()) {
        logger_->add_handler(sink_);
    }
    ~LogCapture() {
        if (logger_) logger_->remove_handler(sink_);
        else log::remove_root_handler(sink_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedLine> records() const {
        std::lock_guard lock(sink_->mutex);
        return sink_->records;
    }
    // "LEVEL message" of every record.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& r : records()) out.push_back(r.text());
        return out;
    }
    // "LEVEL message" of one logger's records.
    std::vector<std::string> lines_of(const std::string& logger) const {
        std::vector<std::string> out;
        for (const auto& r : records())
            if (r.logger == logger) out.push_back(r.text());
        return out;
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& r : records()) out.push_back(r.message);
        return out;
    }
    std::optional<CapturedLine> find(const std::string& message) const {
        for (auto& r : records())
            if (r.message == message) return r;
        return std::nullopt;
    }
    bool has(const std::string& message) const { return find(message).has_value(); }

    // True once at least `count` records were captured; false after `limit`.
    template <class Duration>
    bool wait_for_lines(std::size_t count, Duration limit) const {
        std::unique_lock lock(sink_->mutex);
        return sink_->changed.wait_for(lock, limit, [&] { return sink_->records.size() >= count; });
    }
    void clear() {
        std::lock_guard lock(sink_->mutex);
        sink_->records.clear();
    }

private:
    struct Sink : log::Handler {
        void emit(const log::Record& r) noexcept override {
            try {
                std::lock_guard lock(mutex);
                records.push_back({std::string(r.logger), r.level, std::string(r.message), std::string(r.report), r.thread});
                changed.notify_all();
            } catch (const std::bad_alloc&) {
                // A test that runs out of memory fails elsewhere; logging itself never throws.
            }
        }
        mutable std::mutex mutex;
        std::condition_variable changed;
        std::vector<CapturedLine> records;
    };

    log::Logger* logger_ = nullptr;
    std::shared_ptr<Sink> sink_;
};

}  // namespace smoke::testing
