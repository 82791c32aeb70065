#pragma once
// Collects the lines of one logger for the life of the object.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.hpp"

namespace smoke::testing {

class LogCapture {
public:
    explicit LogCapture(std::string logger_name)
        : logger_(smoke::log::get(logger_name)), sink_(std::make_shared<Sink>()) {
        logger_.add_handler(sink_);
    }
    ~LogCapture() { logger_.remove_handler(sink_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // "LEVEL message" per record.
    std::vector<std::string> lines() const {
        std::lock_guard lock(sink_->mutex);
        return sink_->lines;
    }

    // True once at least `count` lines were logged; false after `limit`.
    template <class Duration>
    bool wait_for_lines(std::size_t count, Duration limit) const {
        std::unique_lock lock(sink_->mutex);
        return sink_->changed.wait_for(lock, limit, [&] { return sink_->lines.size() >= count; });
    }

private:
    struct Sink : smoke::log::Handler {
        void emit(const smoke::log::Record& record) noexcept override {
            try {
                std::lock_guard lock(mutex);
                lines.push_back(std::string(smoke::log::level_name(record.level)) + " " + std::string(record.message));
                changed.notify_all();
            } catch (...) {
            }
        }
        mutable std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> lines;
    };

    smoke::log::Logger& logger_;
    std::shared_ptr<Sink> sink_;
};

}  // namespace smoke::testing
