#pragma once
// The real agent binary as a child process: a fresh install directory with its own working folder,
// a chosen environment and arguments, its console output read back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace smoke::testing {

namespace fs = std::filesystem;

// A copy of the agent in a fresh install directory, so its plans folder is the test's own.
class Install {
public:
    explicit Install(const fs::path& binary) {
        dir_ = fs::temp_directory_path() / ("agent-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        fs::create_directories(dir_ / "work");
        fs::copy_file(binary, dir_ / "smoke-test-agent");
    }

    ~Install() { fs::remove_all(dir_); }
    const fs::path& dir() const { return dir_; }
    fs::path work() const { return dir_ / "work"; }

private:
    static inline int counter_ = 0;
    fs::path dir_;
};

class AgentProcess {
public:
    AgentProcess(const Install& install, std::map<std::string, std::string> env, std::vector<std::string> args = {}) {
        int out[2];
        EXPECT_EQ(::pipe(out), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
            ::close(out[0]);
            ::chdir(install.work().c_str());
            ::clearenv();
            ::setenv("PATH", "/usr/bin:/bin", 1);
            for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
            std::string exe = (install.dir() / "smoke-test-agent").string();
            std::vector<char*> argv{exe.data()};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(exe.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        fd_ = out[0];
        ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    }
    ~AgentProcess() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(fd_);
    }

    // Output so far (drains the pipe).
    const std::string& output() {
        char buf[4096];
        for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) out_.append(buf, static_cast<size_t>(n));
        return out_;
    }

    bool wait_for_output(const std::string& text, std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (output().find(text) != std::string::npos) return true;
            pollfd p{fd_, POLLIN, 0};
            ::poll(&p, 1, 50);
        }
        return output().find(text) != std::string::npos;
    }

    // Exit status, or -1 when the process did not end within the limit (a hang guard, not a timing).
    int wait_exit(std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                output();
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    void signal(int sig) { ::kill(pid_, sig); }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    bool exited_ = false;
    std::string out_;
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
