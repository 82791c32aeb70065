#pragma once
// A program started as a child process by a test or benchmark: its arguments,
// environment changes and working folder, where its output goes, waiting for
// it with a limit, signals, and a kill when the object goes.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace smoke::testing {

// Where one output stream of the child goes.
struct ChildOutput {
    enum class Kind { capture, file, discard, inherit };
    Kind kind = Kind::capture;
    std::filesystem::path path;  // for `file`; truncated at start

    static ChildOutput capture() { return {}; }
    static ChildOutput to_file(std::filesystem::path path) { return {Kind::file, std::move(path)}; }
    static ChildOutput discard() { return {Kind::discard, {}}; }
    static ChildOutput inherit() { return {Kind::inherit, {}}; }
};

struct ChildOptions {
    std::vector<std::string> argv;           // argv[0] is the program's path
    std::map<std::string, std::string> env;  // set over the inherited environment
    bool clear_env = false;                  // inherit nothing: `env` is all the child gets
    std::filesystem::path cwd;               // empty: this process's
    ChildOutput out;
    ChildOutput err;
    bool err_to_out = false;  // standard error joins standard output (`err` is then unused)
};

class ChildProcess {
public:
    // Standard input is /dev/null; signals start unblocked with default
    // dispositions. Throws std::system_error when the program cannot start.
    explicit ChildProcess(ChildOptions options);
    // Kills the child (SIGKILL) if it still runs, and reaps it.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const;
    void signal(int sig);

    // The exit code, or minus the number of the signal that ended the child;
    // nullopt when it still runs after `limit`. Once it has ended, the
    // captured output is complete.
    std::optional<int> wait(std::chrono::milliseconds limit);
    bool running();

    // Standard output or error so far: what was captured, or the file's text.
    std::string out() const;
    std::string err() const;
    // True once standard output holds `text`; false after `limit`.
    bool wait_for_output(std::string_view text, std::chrono::milliseconds limit) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace smoke::testing
