/*
 * Runs a coroutine to its end on a private io_context, and records log lines for tests to inspect.
 * A handler on the root logger stores its own copy of each record under a mutex, and the queries
 * read that store under the same mutex. A guard installs the handler when built and removes it
 * when destroyed, so capture lasts for one scope.
 */
#pragma once
// Helpers for the agent's tests: run a coroutine to completion, capture log lines.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.hpp"

namespace smoke::testing {

template <class Awaitable>
auto run_coro(Awaitable aw) {
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(io, std::move(aw), boost::asio::use_future);
    // Blocks until the context has no work left, so the future is ready for get(), which returns
    // the value or rethrows the coroutine's exception.
    io.run();
    return fut.get();
}

struct CapturedLine {
    std::string logger;
    log::Level level;
    std::string message;
    std::string report;
};

class LogCapture : public log::Handler {
public:
    static std::shared_ptr<LogCapture> install() {
        auto c = std::make_shared<LogCapture>();
        log::add_root_handler(c);
        return c;
    }
    void emit(const log::Record& r) noexcept override {
        std::lock_guard lock(mutex_);
        // Copies the texts into strings of its own, as the record is only lent for the call.
        lines_.push_back({std::string(r.logger), r.level, std::string(r.message), std::string(r.report)});
    }
    std::vector<CapturedLine> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (auto& l : lines()) out.push_back(l.message);
        return out;
    }
    bool has(const std::string& message) const {
        // Searches the copy from lines(), so the mutex is not held during the search.
        for (auto& l : lines())
            if (l.message == message) return true;
        return false;
    }
    const CapturedLine* find(const std::string& message) const {
        std::lock_guard lock(mutex_);
        for (auto& l : lines_)
            if (l.message == message) return &l;
        return nullptr;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<CapturedLine> lines_;
};

struct CaptureGuard {
    std::shared_ptr<LogCapture> capture = LogCapture::install();
    ~CaptureGuard() { log::remove_root_handler(capture); }
    LogCapture* operator->() const { return capture.get(); }
};

}  // namespace smoke::testing
