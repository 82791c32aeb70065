#pragma once
// Named loggers with Python-style levels. Logging never throws.
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace smoke::log {

enum class Level { debug = 10, info = 20, warning = 30, error = 40, critical = 50 };

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
const char* level_name(Level level) noexcept;

// Message and report are always valid UTF-8: bytes that are not are shown as "\xNN" before any
// handler sees the record.
struct Record {
    std::string_view logger;
    Level level;
    std::string_view message;
    std::chrono::system_clock::time_point time;
    std::thread::id thread;
    // The failure report when the line was logged together with a failure; empty otherwise.
    std::string_view report;
    // That failure itself, valid only while the record is handled (error tracking reads its kind
    // and stack); null otherwise.
    const std::exception* failure = nullptr;
};

class Handler {
public:
    virtual ~Handler() = default;
    virtual void emit(const Record& record) noexcept = 0;
};

class Logger {
public:
    explicit Logger(std::string name) : name_(std::move(name)) {}
    const std::string& name() const noexcept { return name_; }

    void log(Level level, std::string_view message) noexcept;
    // Logs the line followed by the failure's report (stack trace, type and message).
    void log(Level level, std::string_view message, const std::exception& failure) noexcept;

    void debug(std::string_view m) noexcept { log(Level::debug, m); }
    void info(std::string_view m) noexcept { log(Level::info, m); }
    void warning(std::string_view m) noexcept { log(Level::warning, m); }
    void error(std::string_view m) noexcept { log(Level::error, m); }
    void error(std::string_view m, const std::exception& e) noexcept { log(Level::error, m, e); }

    // Handlers that only this logger's records reach (the link forwarder).
    void add_handler(std::shared_ptr<Handler> handler);
    void remove_handler(const std::shared_ptr<Handler>& handler);

private:
    std::string name_;
};

// The one logger of that name for the life of the process.
Logger& get(std::string_view name);

// Root configuration: the level below which records are dropped, and handlers every record reaches.
void set_root_level(Level level) noexcept;
Level root_level() noexcept;
void add_root_handler(std::shared_ptr<Handler> handler);
void remove_root_handler(const std::shared_ptr<Handler>& handler);

// Console lines: "YYYY-MM-DD HH:MM:SS,mmm [LEVEL] name: message", then the report; standard output
// unless another stream is given.
std::shared_ptr<Handler> make_console_handler(std::FILE* stream = stdout);
// The line format the console uses, without the trailing newline.
std::string format_line(const Record& record);

// The thread that runs the event loop; only its records are forwarded over the agent link.
void set_loop_thread(std::thread::id id) noexcept;
std::thread::id loop_thread() noexcept;

}  // namespace smoke::log
