#pragma once
// Which processes and temporary files this test process has left behind. The test process makes itself a subreaper, so a
// browser helper orphaned by its driver is re-parented here rather than to init and stays visible as
// a descendant: "no descendants" then really means nothing was left behind.
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "testing/temp_dir.hpp"

namespace smoke::testing {

inline void adopt_orphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

struct ProcessInfo {
    pid_t pid = 0;
    pid_t ppid = 0;
    char state = '?';
    std::string cmdline;  // arguments joined with spaces
};

// One process's entry; nothing when it has gone meanwhile (its files then fail to read with ESRCH,
// which libstdc++ throws).
inline std::optional<ProcessInfo> read_process(const std::filesystem::path& dir, const std::string& name) {
    try {
        std::ifstream stat(dir / "stat");
        std::string line;
        if (!std::getline(stat, line)) return std::nullopt;
        // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
        auto close = line.rfind(')');
        if (close == std::string::npos) return std::nullopt;
        std::istringstream rest(line.substr(close + 1));
        ProcessInfo p;
        p.pid = static_cast<pid_t>(std::stol(name));
        rest >> p.state >> p.ppid;
        std::ifstream cmd(dir / "cmdline", std::ios::binary);
        std::string raw((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
        for (auto& c : raw)
            if (c == '\0') c = ' ';
        p.cmdline = raw;
        return p;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

inline std::vector<ProcessInfo> all_processes() {
    std::vector<ProcessInfo> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (auto p = read_process(entry.path(), name)) out.push_back(std::move(*p));
    }
    return out;
}

// Live (not zombie) processes below this one.
inline std::vector<ProcessInfo> live_descendants() {
    auto all = all_processes();
    std::multimap<pid_t, const ProcessInfo*> children;
    for (const auto& p : all) children.emplace(p.ppid, &p);
    std::vector<ProcessInfo> out;
    std::vector<pid_t> todo{::getpid()};
    while (!todo.empty()) {
        pid_t parent = todo.back();
        todo.pop_back();
        auto [lo, hi] = children.equal_range(parent);
        for (auto it = lo; it != hi; ++it) {
            todo.push_back(it->second->pid);
            if (it->second->state != 'Z' && it->second->state != 'X') out.push_back(*it->second);
        }
    }
    return out;
}

// A session's ChromeDriver, as the agent and smoke-run start it.
inline bool is_driver(const ProcessInfo& p) { return p.cmdline.find("chromedriver --port=0") != std::string::npos; }

// A session's browser itself: the process ChromeDriver started with a debugging port, not one of its
// helpers (renderers, GPU, zygote), which carry --type=.
inline bool is_browser_main(const ProcessInfo& p) {
    return p.cmdline.find("--remote-debugging-port") != std::string::npos && p.cmdline.find("--type=") == std::string::npos;
}

// The processes of `all` that `is` picks, leaving out forks that have not started a program of their
// own yet: they carry their parent's command line (ChromeDriver starting the browser, the subshells of
// Debian's chromium wrapper script) and are no second driver or browser.
inline std::vector<ProcessInfo> programs_matching(const std::vector<ProcessInfo>& all,
                                                  bool (*is)(const ProcessInfo&)) {
    std::map<pid_t, const std::string*> command;
    for (const auto& p : all) command[p.pid] = &p.cmdline;
    std::vector<ProcessInfo> out;
    for (const auto& p : all) {
        auto parent = command.find(p.ppid);
        if (is(p) && (parent == command.end() || *parent->second != p.cmdline)) out.push_back(p);
    }
    return out;
}

// When the process started, in clock ticks since boot (field 22 of its stat); -1 when it has gone. A pid
// with another start time is another process that took the number.
inline long long start_ticks(pid_t pid) {
    std::string line;
    try {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        if (!std::getline(stat, line)) return -1;
    } catch (const std::exception&) {
        return -1;
    }
    auto close = line.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(line.substr(close + 1));
    std::string field;
    // Fields 3 to 21 come before it.
    for (int i = 3; i <= 21 && rest >> field; ++i) {
    }
    long long ticks = -1;
    rest >> ticks;
    return ticks;
}

// The process numbered `pid` that started at `ticks` still runs: not gone, not a zombie, and not another
// process that took the number since.
inline bool still_running(pid_t pid, long long ticks) {
    if (start_ticks(pid) != ticks) return false;
    auto p = read_process("/proc/" + std::to_string(pid), std::to_string(pid));
    return p && p->state != 'Z' && p->state != 'X';
}

// Killed processes take a moment to die; waits up to `limit` for the descendants to go, reaping the
// adopted ones. Call only while no session of this process is open. Returns what is still alive.
inline std::vector<ProcessInfo> descendants_after_settling(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        auto left = live_descendants();
        if (left.empty() || std::chrono::steady_clock::now() >= deadline) return left;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

inline std::string describe(const std::vector<ProcessInfo>& processes) {
    std::string out;
    for (const auto& p : processes)
        out += std::to_string(p.pid) + " [" + p.state + "] " + p.cmdline.substr(0, 160) + "\n";
    return out;
}

// Points TMPDIR at a fresh folder for the life of the object, so that what sessions leave in their
// temporary folders can be seen apart from what other programs leave in /tmp.
class PrivateTmpdir {
public:
    PrivateTmpdir() {
        if (const char* old = std::getenv("TMPDIR")) old_ = old;
        ::setenv("TMPDIR", dir_.path().c_str(), 1);
    }
    ~PrivateTmpdir() {
        if (old_.empty()) ::unsetenv("TMPDIR");
        else ::setenv("TMPDIR", old_.c_str(), 1);
    }
    const std::filesystem::path& path() const { return dir_.path(); }
    // Names of everything inside, nested folders included, relative to the folder.
    std::vector<std::string> contents() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(path(), ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            out.push_back(std::filesystem::relative(it->path(), path()).string());
        return out;
    }

private:
    std::string old_;
    TempDir dir_{"smoke-tmp"};
};

// Process ids of this process's children, zombies included.
inline std::set<pid_t> children() {
    std::set<pid_t> out;
    for (const auto& p : all_processes())
        if (p.ppid == ::getpid()) out.insert(p.pid);
    return out;
}

// How a child ended: its wait status, or nothing when it did not end within the limit (a hang guard).
inline std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

// A field of /proc/PID/smaps_rollup in KiB ("Rss", "Pss", "Private_Dirty"); -1 when unreadable.
inline long rollup_kib(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM"); -1 when unreadable.
inline long status_kib(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

inline long thread_count(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
    return -1;
}

inline long open_descriptors(pid_t pid) {
    std::error_code ec;
    long n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return ec ? -1 : n;
}

}  // namespace smoke::testing
