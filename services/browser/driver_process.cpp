#include "services/browser/driver_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "core/errors.hpp"
#include "services/browser/webdriver_wire.hpp"

extern char** environ;

namespace smoke {
namespace browser_detail {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMaxOutput = 64 * 1024;
constexpr auto kPoll = std::chrono::milliseconds(5);
constexpr auto kReadyPoll = std::chrono::milliseconds(2);
constexpr const char* kStoppedStart = "browser sessions aborted: the agent is shutting down";

std::string errno_text(int err) { return std::strerror(err); }

// Spawns `program args...` without a shell in a new process group, with default signal handling and
// only stdin/stdout/stderr open. `stdout_fd` becomes its standard output.
pid_t spawn(const std::filesystem::path& program, const std::vector<std::string>& args, int stdout_fd) {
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
    // Ignored signals survive exec; a program that ignores SIGPIPE or SIGTERM is not what it expects.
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

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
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

// ---- the keeper ----
//
// Everything from fork() to the keeper's end runs in the forked child of a process with many threads:
// only async-signal-safe calls, no allocation, no locks. What it needs is prepared before the fork.

namespace {

struct KeeperPlan {
    const char* program;
    char* const* argv;
    char* const* envp;
    int banner;   // becomes the driver's standard output
    int control;  // the keeper's end of the socket pair: a byte or its closing means "end everything"
    pid_t owner;  // the process that forked the keeper
    const char* temp_dir;  // removed once everything has ended
};

constexpr int kHighFd = 16;

// Closes every descriptor from `from` on except `keep_a` and `keep_b` (both at least `from`).
void close_all_but(int from, int keep_a, int keep_b) noexcept {
    int low = keep_a < keep_b ? keep_a : keep_b;
    int high = keep_a < keep_b ? keep_b : keep_a;
    if (low > from) ::syscall(SYS_close_range, from, low - 1, 0);
    if (high > low + 1) ::syscall(SYS_close_range, low + 1, high - 1, 0);
    ::syscall(SYS_close_range, high + 1, ~0U, 0);
}

[[noreturn]] void exec_driver(const KeeperPlan& plan, pid_t keeper) noexcept {
    // A group of its own, so one signal reaches the driver, the browser and the browser's helpers.
    ::setpgid(0, 0);
    // The keeper is single-threaded, so this follows the keeper itself; if it ended before this line,
    // the driver has nobody to answer to.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != keeper) ::_exit(127);
    // Above 2, so that arranging 0..2 below never overwrites one of them.
    int in = ::fcntl(::open("/dev/null", O_RDONLY), F_DUPFD, kHighFd);
    int out = ::fcntl(::open("/dev/null", O_WRONLY), F_DUPFD, kHighFd);
    if (in < 0 || out < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(plan.banner, 1);
    ::dup2(out, 2);
    ::syscall(SYS_close_range, 3, ~0U, 0);
    // Ignored signals and the keeper's blocked mask would survive exec; the driver expects defaults.
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.program, plan.argv, plan.envp);
    ::_exit(127);
}

// SIGKILL to every child of the keeper (adopted orphans among them) and to the group each leads.
void kill_children(pid_t self) noexcept {
    // "/proc/self/task/<pid>/children": the keeper has one thread, whose id is its pid.
    char path[64] = "/proc/self/task/";
    std::size_t len = std::strlen(path);
    char digits[16];
    int n = 0;
    for (pid_t v = self; v > 0 && n < 16; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
    while (n > 0) path[len++] = digits[--n];
    std::memcpy(path + len, "/children", 10);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buf[4096];
    long pid = 0;
    bool in_number = false;
    for (;;) {
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got <= 0) break;
        for (ssize_t i = 0; i < got; ++i) {
            char c = buf[i];
            if (c >= '0' && c <= '9') {
                pid = pid * 10 + (c - '0');
                in_number = true;
            } else if (in_number) {
                ::kill(static_cast<pid_t>(pid), SIGKILL);
                ::kill(-static_cast<pid_t>(pid), SIGKILL);
                pid = 0;
                in_number = false;
            }
        }
    }
    if (in_number) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        ::kill(-static_cast<pid_t>(pid), SIGKILL);
    }
    ::close(fd);
}

// Kills the driver's group and every process left to the keeper, and reaps them all: the keeper
// gets every orphan of the tree, so once it has no child left nothing of the session is left.
// Returns the driver's wait status.
int end_everything(pid_t self, pid_t driver) noexcept {
    // The driver is not reaped yet, so its pid still names its group.
    ::kill(-driver, SIGKILL);
    ::kill(driver, SIGKILL);
    int driver_status = 0;
    for (;;) {
        kill_children(self);
        int status = 0;
        pid_t ended = ::waitpid(-1, &status, 0);
        if (ended < 0) {
            if (errno == EINTR) continue;
            break;  // ECHILD: all gone
        }
        if (ended == driver) driver_status = status;
    }
    return driver_status;
}

// Removes everything inside the open directory `dir` (closed on return), depth first, with a buffer
// per level on the stack. Profiles are a few levels deep; deeper than kMaxDepth is left in place.
constexpr int kMaxDepth = 24;
void empty_directory(int dir, int depth) noexcept {
    if (depth > kMaxDepth) {
        ::close(dir);
        return;
    }
    alignas(8) char buf[2048];
    for (;;) {
        long got = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
        if (got <= 0) break;
        bool removed_any = false;
        for (long at = 0; at < got;) {
            // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name
            unsigned short reclen;
            std::memcpy(&reclen, buf + at + 16, sizeof reclen);
            unsigned char type = static_cast<unsigned char>(buf[at + 18]);
            const char* name = buf + at + 19;
            at += reclen;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
            if (type == DT_DIR) {
                int child = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (child >= 0) empty_directory(child, depth + 1);
                if (::unlinkat(dir, name, AT_REMOVEDIR) == 0) removed_any = true;
            } else if (::unlinkat(dir, name, 0) == 0) {
                removed_any = true;
            } else if (type == DT_UNKNOWN) {
                int child = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (child >= 0) empty_directory(child, depth + 1);
                if (::unlinkat(dir, name, AT_REMOVEDIR) == 0) removed_any = true;
            }
        }
        // Reading on after removals may skip names; start the listing again while it shrinks.
        if (removed_any) ::lseek(dir, 0, SEEK_SET);
    }
    ::close(dir);
}

void remove_tree(const char* path) noexcept {
    int dir = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir >= 0) empty_directory(dir, 0);
    ::rmdir(path);
}

[[noreturn]] void keeper_main(KeeperPlan plan) noexcept {
    // Signals wait: the keeper ends only by its own decision (or SIGKILL, which the driver follows).
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // The owner may have gone between the fork and now.
    if (::getppid() != plan.owner) ::_exit(0);
    // Out of the way of 0..2, which the driver's side rearranges.
    plan.banner = ::fcntl(plan.banner, F_DUPFD_CLOEXEC, kHighFd);
    plan.control = ::fcntl(plan.control, F_DUPFD_CLOEXEC, kHighFd);
    if (plan.banner < 0 || plan.control < 0) ::_exit(127);
    close_all_but(3, plan.banner, plan.control);
    // The owner's standard streams stay with the owner: a reader of its output sees the end of it
    // when the owner ends, not when the keeper has finished tidying up.
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        for (int fd = 0; fd <= 2; ++fd)
            if (fd != null_fd) ::dup2(null_fd, fd);
        if (null_fd > 2) ::close(null_fd);
    }

    const pid_t self = ::getpid();
    pid_t driver = ::fork();
    if (driver == 0) {
        ::close(plan.control);
        exec_driver(plan, self);
    }
    if (driver < 0) ::_exit(127);
    ::setpgid(driver, driver);  // also here, so the group exists whichever side runs first
    ::close(plan.banner);

    // Wakes the keeper when a child ends: the driver, or a browser helper orphaned to it.
    sigset_t child_ended;
    sigemptyset(&child_ended);
    sigaddset(&child_ended, SIGCHLD);
    int children = ::signalfd(-1, &child_ended, SFD_CLOEXEC | SFD_NONBLOCK);
    for (;;) {
        pollfd watched[2] = {{plan.control, POLLIN, 0}, {children, POLLIN, 0}};
        // Without a signal descriptor the ends are looked for every 50 ms.
        ::poll(watched, children >= 0 ? 2 : 1, children >= 0 ? 500 : 50);
        if (watched[0].revents != 0) break;
        // Another process may still hold the owner's end of the socket; a new parent tells all the same.
        if (::getppid() != plan.owner) break;
        if (children >= 0) {
            signalfd_siginfo drained[8];
            while (::read(children, drained, sizeof drained) > 0) {
            }
        }
        // Orphans that ended are reaped as they go; the driver is left unreaped, so its pid keeps
        // naming its group until the end.
        bool driver_ended = false;
        for (;;) {
            siginfo_t info;
            std::memset(&info, 0, sizeof info);
            if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) break;
            if (info.si_pid == driver) {
                driver_ended = true;
                break;
            }
            int status = 0;
            ::waitpid(info.si_pid, &status, WNOHANG);
        }
        if (driver_ended) break;
    }
    int status = end_everything(self, driver);
    // Everything has ended: the owner may go on. The session's folder is removed after that, so the
    // owner never waits for it.
    char gone = 'g';
    (void)::send(plan.control, &gone, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(plan.control);
    remove_tree(plan.temp_dir);
    // The keeper ends as its driver did, so the owner reads the driver's end from the keeper's.
    if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
    int sig = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::kill(self, sig);
    ::_exit(128 + sig);
}

// A loopback port that accepts connections now. A refusal is an ordinary answer here, not a failure.
bool accepts_connections(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool accepted = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (!accepted && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof error;
        accepted = ::poll(&p, 1, 100) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }
    ::close(fd);
    return accepted;
}

std::string first_part(const std::string& output) {
    std::string said = output.substr(0, 300);
    while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
    return said;
}

// Keepers that answered but had not ended yet (they were removing a folder): reaped by a later call,
// never waited for.
std::mutex g_unreaped_mutex;
std::vector<pid_t>& unreaped_keepers() {
    static std::vector<pid_t> pids;
    return pids;
}

void reap_finished_keepers() noexcept {
    std::lock_guard lock(g_unreaped_mutex);
    std::erase_if(unreaped_keepers(), [](pid_t pid) {
        int status = 0;
        return ::waitpid(pid, &status, WNOHANG) != 0;  // reaped now, or no child of ours any more
    });
}

void reap_later(pid_t keeper) noexcept {
    int status = 0;
    if (::waitpid(keeper, &status, WNOHANG) != 0) return;
    try {
        std::lock_guard lock(g_unreaped_mutex);
        unreaped_keepers().push_back(keeper);
    } catch (...) {
        reap(keeper);  // no memory to remember it: wait for it instead
    }
}

}  // namespace

void DriverProcess::Poke::operator()() const noexcept {
    char byte = 'x';
    // Never SIGPIPE: the keeper may already be gone.
    (void)::send(socket, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

std::unique_ptr<DriverProcess> DriverProcess::launch(const std::filesystem::path& driver, const StopToken& stop) {
    if (stop.stop_requested()) throw StoppedError(kStoppedStart);
    reap_finished_keepers();
    struct stat st;
    if (::stat(driver.c_str(), &st) != 0) throw Error("ChromeDriver " + driver.string() + " not found");
    if (!S_ISREG(st.st_mode) || ::access(driver.c_str(), X_OK) != 0)
        throw Error("ChromeDriver " + driver.string() + " is not an executable file");

    std::unique_ptr<DriverProcess> process(new DriverProcess());
    process->program_ = driver;
    process->stop_ = stop;
    // The banner goes to a memory file rather than a pipe: the driver and the browser keep writing to
    // their standard output for the whole session, and a pipe nobody drains would stall them.
    process->banner_ = ::memfd_create("chromedriver-banner", MFD_CLOEXEC);
    if (process->banner_ < 0) throw Error("cannot start " + driver.string() + ": " + errno_text(errno));
    // A folder of its own for the driver's and the browser's temporary files: the driver clears its
    // profile only some moments after a session ends, and not at all when it is killed, so this folder
    // is removed whole when the driver is stopped.
    std::string temp_pattern = (std::filesystem::temp_directory_path() / "smoke-chrome-XXXXXX").string();
    if (!::mkdtemp(temp_pattern.data()))
        throw Error("cannot make a temporary folder for ChromeDriver: " + errno_text(errno));
    process->temp_dir_ = temp_pattern;

    // A socket pair rather than a pipe: a poke after the keeper has gone must not raise SIGPIPE here.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        throw Error("cannot start " + driver.string() + ": " + errno_text(errno));

    // Everything the keeper needs, made before the fork.
    std::string path = driver.string();
    std::string port_arg = "--port=0";
    std::vector<char*> argv{path.data(), port_arg.data(), nullptr};
    // The environment as it is, with TMPDIR replaced.
    std::string tmpdir = "TMPDIR=" + process->temp_dir_.string();
    std::vector<char*> envp;
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, "TMPDIR=", 7) != 0) envp.push_back(*e);
    envp.push_back(tmpdir.data());
    envp.push_back(nullptr);
    std::string temp_dir = process->temp_dir_.string();
    KeeperPlan plan{path.c_str(), argv.data(), envp.data(), process->banner_, pair[1], ::getpid(), temp_dir.c_str()};

    pid_t pid = ::fork();
    if (pid == 0) keeper_main(plan);
    int err = errno;
    ::close(pair[1]);
    if (pid < 0) {
        ::close(pair[0]);
        throw Error("cannot start " + path + ": " + errno_text(err));  // the destructor removes the folder
    }
    process->keeper_ = pid;
    process->control_ = pair[0];
    // Runs at once when the stop came while the driver was starting.
    process->poke_on_stop_.emplace(stop, Poke{process->control_});
    return process;
}

void DriverProcess::wait_ready(std::chrono::milliseconds limit) {
    const std::string path = program_.string();
    auto deadline = Clock::now() + limit;
    std::string output;
    for (;;) {
        if (port_ == 0) {
            output = read_all(banner_);
            if (auto port = webdriver::parse_driver_port(output)) {
                port_ = *port;
                if (auto v = webdriver::parse_driver_banner_version(output)) version_ = v->version;
            }
        }
        if (port_ != 0 && accepts_connections(port_)) return;
        if (stop_.stop_requested()) throw StoppedError(kStoppedStart);  // the keeper has ended everything
        if (auto why = ended()) {
            if (port_ == 0) output = read_all(banner_);  // all it wrote before it ended
            std::string said = first_part(output);
            // ChromeDriver listens on IPv4 and IPv6 with one number; the second may be taken by then.
            lost_port_ = output.find("port not available") != std::string::npos;
            throw Error("ChromeDriver " + path + " " + *why + " before it was ready" +
                        (said.empty() ? std::string() : ": " + said));
        }
        if (Clock::now() >= deadline) {
            stop();
            throw Error("ChromeDriver " + path +
                        (port_ == 0 ? " did not report its port within " : " did not accept connections within ") +
                        webdriver::describe_limit(limit));
        }
        // The banner comes within some tens of milliseconds; a stop wakes the wait at once.
        wait_unless_stopped(stop_, kReadyPoll);
    }
}

DriverProcess::~DriverProcess() { stop(); }

std::optional<std::string> DriverProcess::ended_within(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    for (;;) {
        if (auto why = ended()) return why;
        if (Clock::now() >= deadline || !wait_unless_stopped(stop_, kReadyPoll * 5)) return std::nullopt;
    }
}

std::optional<std::string> DriverProcess::ended() {
    if (end_) return end_;
    if (keeper_ <= 0) return std::string("was never started");
    if (auto info = peek_exit(keeper_)) end_ = describe_exit(*info);
    return end_;
}

void DriverProcess::stop() noexcept {
    // Waits for a poke in progress on another thread; none can follow.
    poke_on_stop_.reset();
    bool folder_handed_over = false;
    if (control_ >= 0) {
        // The end of this side's sending is the keeper's signal to end everything. It answers once the
        // driver, the browser and every helper have ended, and then removes the session's folder on
        // its own, so nobody waits for that.
        ::shutdown(control_, SHUT_WR);
        char answer = 0;
        ssize_t got;
        while ((got = ::recv(control_, &answer, 1, 0)) < 0 && errno == EINTR) {
        }
        folder_handed_over = got == 1 && answer == 'g';
        ::close(control_);
        control_ = -1;
    }
    if (keeper_ > 0 && !reaped_) {
        reap_later(keeper_);
        reaped_ = true;
    }
    if (banner_ >= 0) {
        ::close(banner_);
        banner_ = -1;
    }
    if (!temp_dir_.empty()) {
        // A keeper that never ran, or was killed, left the folder here.
        std::error_code ec;
        if (!folder_handed_over) std::filesystem::remove_all(temp_dir_, ec);
        temp_dir_.clear();
    }
}

}  // namespace browser_detail

}  // namespace smoke
