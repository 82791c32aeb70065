#pragma once
// An event loop on a thread of its own for link tests: the link lives on it as in the agent, and the
// test thread watches the fake server and the log.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>

#include "core/log.hpp"
#include "testing/log_capture.hpp"

namespace smoke::testing {

class LoopThread {
public:
    LoopThread() : work_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~LoopThread() {
        work_.reset();
        io_.stop();
        thread_.join();
    }
    boost::asio::io_context& io() { return io_; }

    // Runs f on the loop thread and returns its result.
    template <class F>
    auto call(F f) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        boost::asio::post(io_, [&task] { task(); });
        return result.get();
    }

    // Runs a coroutine on the loop and waits for it.
    template <class Awaitable>
    void await(Awaitable aw) {
        boost::asio::co_spawn(io_, std::move(aw), boost::asio::use_future).get();
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

// Waits until a record with exactly this message has been captured.
inline bool wait_for_message(const LogCapture& capture, const std::string& message, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (capture.has(message)) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        capture.wait_for_lines(capture.records().size() + 1, std::chrono::milliseconds(100));
    }
}

// How often a message was captured.
inline std::size_t count_message(const LogCapture& capture, const std::string& message) {
    std::size_t n = 0;
    for (const auto& r : capture.records()) n += r.message == message;
    return n;
}

// A link frame with its timestamp replaced by "T", after checking the timestamp's form.
inline std::string without_timestamp(const std::string& frame) {
    static const std::regex stamp(R"re(, "timestamp": "(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)"\}$)re");
    std::smatch m;
    if (!std::regex_search(frame, m, stamp)) return "no timestamp in: " + frame;
    return frame.substr(0, m.position(0)) + ", \"timestamp\": \"T\"}";
}

// Console lines as the console would print them, reports included.
inline std::string console_text(const LogCapture& capture) {
    std::string all;
    for (const auto& r : capture.records()) {
        log::Record record{r.logger, r.level, r.message, std::chrono::system_clock::now(), r.thread, r.report};
        all += log::format_line(record) + "\n" + r.report + "\n";
    }
    return all;
}

}  // namespace smoke::testing
