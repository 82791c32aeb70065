#include "services/browser/driver_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/errors.hpp"
#include "services/browser/browser_session.hpp"
#include "services/browser/webdriver_wire.hpp"

extern char** environ;

namespace smoke {
namespace browser_detail {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMaxOutput = 64 * 1024;
constexpr auto kPoll = std::chrono::milliseconds(5);
constexpr const char* kStoppedStart = "browser sessions aborted: the agent is shutting down";

std::string errno_text(int err) { return std::strerror(err); }

// Spawns `program args...` without a shell in a new process group, with default signal handling and
// only stdin/stdout/stderr open. `stdout_fd` becomes its standard output.
pid_t spawn(const std::filesystem::path& program, const std::vector<std::string>& args, int stdout_fd,
            const std::string& tmpdir = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Sockets and files of this process (HTTP connections, servers) stay out of the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // Ignored signals survive exec; a driver that ignores SIGPIPE or SIGTERM is not what it expects.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);

    std::string path = program.string();
    std::vector<char*> argv;
    argv.push_back(path.data());
    std::vector<std::string> copies(args);
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The environment as it is, with TMPDIR replaced when one is given.
    std::vector<std::string> env_copies;
    std::vector<char*> envp;
    if (!tmpdir.empty()) {
        for (char** e = environ; e && *e; ++e)
            if (std::strncmp(*e, "TMPDIR=", 7) != 0) envp.push_back(*e);
        env_copies.push_back("TMPDIR=" + tmpdir);
        envp.push_back(env_copies.back().data());
        envp.push_back(nullptr);
    }

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), tmpdir.empty() ? environ : envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw Error("cannot start " + path + ": " + errno_text(rc));
    return pid;
}

// Whether the child has ended, leaving it unreaped so its pid (and so its group id) stays reserved.
std::optional<siginfo_t> peek_exit(pid_t pid) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno == EINTR) continue;
        // Someone else reaped it: it has ended all the same.
        info.si_pid = pid;
        info.si_code = CLD_KILLED;
        info.si_status = 0;
        return info;
    }
    if (info.si_pid != pid) return std::nullopt;
    return info;
}

std::string describe_exit(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return "exited with status " + std::to_string(info.si_status);
    return "was ended by signal " + std::to_string(info.si_status);
}

void reap(pid_t pid) noexcept {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Reads what the child has written so far to a memory file.
std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    off_t offset = 0;
    while (out.size() < kMaxOutput) {
        ssize_t n = ::pread(fd, buf, sizeof buf, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        offset += n;
    }
    return out;
}

}  // namespace

ProgramRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       std::chrono::milliseconds limit) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw Error("cannot run " + program.string() + ": " + errno_text(errno));
    pid_t pid;
    try {
        pid = spawn(program, args, fds[1]);
    } catch (...) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw;
    }
    ::close(fds[1]);
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);

    ProgramRun run;
    auto deadline = Clock::now() + limit;
    bool eof = false;
    std::optional<siginfo_t> exit;
    auto drain = [&] {
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n > 0) {
                if (run.output.size() < kMaxOutput)
                    run.output.append(buf, std::min<std::size_t>(n, kMaxOutput - run.output.size()));
                continue;
            }
            if (n == 0) eof = true;
            if (n < 0 && errno == EINTR) continue;
            return;
        }
    };
    // Readable once the program has ended, so the wait below wakes for its output or its end rather
    // than looking every few milliseconds; without one (an old kernel) it looks every kPoll.
    int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
        pollfd watched[2];
        nfds_t count = 0;
        if (!eof) watched[count++] = pollfd{fds[0], POLLIN, 0};
        if (ended >= 0) watched[count++] = pollfd{ended, POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        int wait_ms = static_cast<int>(std::clamp<long long>(left, 0, ended >= 0 ? 60'000 : kPoll.count()));
        ::poll(watched, count, wait_ms);
        if (!eof) drain();
        exit = peek_exit(pid);
        // A helper the program left behind may hold the pipe open: its own end is what counts.
        if (exit) {
            drain();
            break;
        }
        if (Clock::now() >= deadline) {
            run.timed_out = true;
            break;
        }
    }
    ::close(fds[0]);
    if (ended >= 0) ::close(ended);
    ::killpg(pid, SIGKILL);
    reap(pid);
    if (exit && exit->si_code == CLD_EXITED) run.exit_status = exit->si_status;
    return run;
}

void DriverProcess::KillGroup::operator()() const noexcept { ::killpg(group, SIGKILL); }

std::unique_ptr<DriverProcess> DriverProcess::start(const std::filesystem::path& driver,
                                                    std::chrono::milliseconds limit, const StopToken& stop) {
    if (stop.stop_requested()) throw StoppedError(kStoppedStart);
    // The banner goes to a memory file rather than a pipe: the driver and the browser keep writing to
    // their standard output for the whole session, and a pipe nobody drains would stall them.
    int banner = ::memfd_create("chromedriver-banner", MFD_CLOEXEC);
    if (banner < 0) throw Error("cannot start " + driver.string() + ": " + errno_text(errno));
    std::unique_ptr<DriverProcess> process(new DriverProcess());
    // A folder of its own for the driver's and the browser's temporary files: the driver clears its
    // profile only some moments after a session ends, and not at all when it is killed, so this folder
    // is removed whole when the driver is stopped.
    std::string temp_pattern = (std::filesystem::temp_directory_path() / "smoke-chrome-XXXXXX").string();
    if (!::mkdtemp(temp_pattern.data())) {
        int err = errno;
        ::close(banner);
        throw Error("cannot make a temporary folder for ChromeDriver: " + errno_text(err));
    }
    process->temp_dir_ = temp_pattern;
    try {
        process->pid_ = spawn(driver, {"--port=0"}, banner, process->temp_dir_.string());
    } catch (...) {
        ::close(banner);
        throw;  // the destructor removes the folder
    }
    // Runs at once when the stop came while the driver was starting.
    process->kill_on_stop_.emplace(stop, KillGroup{process->pid_});

    auto deadline = Clock::now() + limit;
    for (;;) {
        std::string output = read_all(banner);
        if (auto port = webdriver::parse_driver_port(output)) {
            process->port_ = *port;
            break;
        }
        if (stop.stop_requested()) {
            ::close(banner);
            throw StoppedError(kStoppedStart);  // the destructor reaps the killed driver
        }
        if (auto why = process->ended()) {
            ::close(banner);
            std::string said = output.substr(0, 300);
            while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
            throw Error("ChromeDriver " + driver.string() + " " + *why + " before it reported its port" +
                        (said.empty() ? std::string() : ": " + said));
        }
        if (Clock::now() >= deadline) {
            ::close(banner);
            throw Error("ChromeDriver " + driver.string() + " did not report its port within " +
                        webdriver::describe_limit(std::chrono::duration_cast<std::chrono::milliseconds>(limit)));
        }
        // The banner comes within milliseconds; a stop wakes the wait at once.
        wait_unless_stopped(stop, kPoll);
    }
    ::close(banner);
    return process;
}

DriverProcess::~DriverProcess() { stop(); }

std::optional<std::string> DriverProcess::ended() {
    if (end_) return end_;
    if (pid_ <= 0) return std::string("was never started");
    if (auto info = peek_exit(pid_)) end_ = describe_exit(*info);
    return end_;
}

void DriverProcess::stop() noexcept {
    if (pid_ > 0 && !reaped_) {
        // The driver is not reaped yet, so its pid still names its group: the browser and its helpers
        // go with it.
        ::killpg(pid_, SIGKILL);
        // Waits for a kill in progress on another thread; no kill can follow the reaping.
        kill_on_stop_.reset();
        reap(pid_);
        reaped_ = true;
    }
    if (!temp_dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(temp_dir_, ec);
        temp_dir_.clear();
    }
}

}  // namespace browser_detail

}  // namespace smoke
