#pragma once
// The real agent binary as a child process: a fresh install directory with its own working folder,
// a chosen environment and arguments, its console output read back.
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testing/child_process.hpp"
#include "testing/temp_dir.hpp"

namespace smoke::testing {

// A copy of the agent in a fresh install directory, so its plans folder is the test's own.
class Install {
public:
    explicit Install(const std::filesystem::path& binary) {
        std::filesystem::create_directories(dir() / "work");
        std::filesystem::copy_file(binary, dir() / "smoke-test-agent");
    }
    const std::filesystem::path& dir() const { return dir_.path(); }
    std::filesystem::path work() const { return dir() / "work"; }

private:
    TempDir dir_{"agent-test"};
};

// The agent with a clean environment (only PATH and `env`), in the install's work folder, its
// standard output and error captured together.
class AgentProcess {
public:
    AgentProcess(const Install& install, std::map<std::string, std::string> env, std::vector<std::string> args = {})
        : child_(options(install, std::move(env), std::move(args))) {}

    std::string output() const { return child_.out(); }
    bool wait_for_output(const std::string& text, std::chrono::milliseconds limit) const {
        return child_.wait_for_output(text, limit);
    }
    // Exit status (128 + the signal when one ended it), or -1 when the process did not end within
    // the limit (a hang guard, not a timing).
    int wait_exit(std::chrono::milliseconds limit) {
        auto status = child_.wait(limit);
        if (!status) return -1;
        return *status < 0 ? 128 - *status : *status;
    }
    void signal(int sig) { child_.signal(sig); }

private:
    static ChildOptions options(const Install& install, std::map<std::string, std::string> env,
                                std::vector<std::string> args) {
        ChildOptions options;
        options.argv.push_back((install.dir() / "smoke-test-agent").string());
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        options.clear_env = true;
        options.env = std::move(env);
        options.env.emplace("PATH", "/usr/bin:/bin");
        options.cwd = install.work();
        options.err_to_out = true;
        return options;
    }

    ChildProcess child_;
};

// Lines of the output with the time stamp cut off.
inline std::vector<std::string> lines_without_time(const std::string& out) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < out.size()) {
        auto nl = out.find('\n', pos);
        std::string line = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? out.size() : nl + 1;
        // "2026-01-02 03:04:05,678 " is 24 characters.
        if (line.size() > 24 && line[4] == '-' && line[10] == ' ' && line[19] == ',') line = line.substr(24);
        lines.push_back(line);
    }
    return lines;
}

}  // namespace smoke::testing
