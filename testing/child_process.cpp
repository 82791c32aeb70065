/*
 * Starts a program with posix_spawn, collects its output, waits for it with a limit, and kills and
 * reaps it at destruction. start() turns the options into file actions, signal attributes, an
 * argument list and an environment, then spawns the child. If a stream is captured, one reader
 * thread moves its pipe into strings that the calling thread reads under a mutex, and a condition
 * variable announces new output and the end of reading. A second pipe lets the owner wake that
 * thread, which has to be joined before the descriptors are closed.
 */
#include "testing/child_process.hpp"

#include "testing/temp_dir.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

extern char** environ;

namespace smoke::testing {

namespace {

// Takes the error code as an argument because posix_spawn returns its code, while pipe2 and
// waitpid leave theirs in errno.
[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), "ChildProcess: " + what);
}

// Has no destructor: the ends are copied out as plain numbers, and whoever takes them closes them.
// O_CLOEXEC keeps both ends out of programs this process executes, unless they are duplicated on
// purpose.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) fail(errno, "pipe2");
        read = fds[0];
        write = fds[1];
    }
};

// posix_spawn's file actions and attributes, released on every path out.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

}  // namespace

// The reader thread holds a pointer to this object, so it must stay at one address until the
// thread is joined. The mutex guards `captured` and `reader_done`; `capture_fds` is the reader's
// to use from its start until the join.
struct ChildProcess::State {
    ChildOptions options;
    pid_t pid = -1;
    // Set once, when wait() reaps the child. While it is empty the pid still belongs to this
    // child; afterwards the system may give the number to another process.
    std::optional<int> status;

    // Output captured through pipes by one reader thread; index 0 is standard output.
    int capture_fds[2] = {-1, -1};
    int wake_read = -1;
    int wake_write = -1;
    std::thread reader;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::string captured[2];
    bool reader_done = false;

    void start();
    void read_output();
    void stop_reader();
    std::string text_of(int stream) const;
};

// File actions run in the child in the order they are added, so the sequence below matters.
void ChildProcess::State::start() {
    if (options.argv.empty()) throw std::invalid_argument("ChildProcess: no program given");
    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);

    int child_ends[2] = {-1, -1};
    const ChildOutput* outputs[2] = {&options.out, &options.err};
    for (int stream = 0; stream < 2; ++stream) {
        int fd = stream + 1;
        if (stream == 1 && options.err_to_out) {
            // Copies descriptor 1 as it stands at this point, so standard output must have been
            // set up in the previous round of the loop.
            posix_spawn_file_actions_adddup2(&setup.actions, 1, 2);
            continue;
        }
        const ChildOutput& output = *outputs[stream];
        switch (output.kind) {
            case ChildOutput::Kind::capture: {
                Pipe pipe;
                capture_fds[stream] = pipe.read;
                child_ends[stream] = pipe.write;
                // The duplicate made by dup2 does not carry close-on-exec, so the child keeps this
                // end as its descriptor 1 or 2 while the original closes.
                posix_spawn_file_actions_adddup2(&setup.actions, pipe.write, fd);
                break;
            }
            case ChildOutput::Kind::file:
                posix_spawn_file_actions_addopen(&setup.actions, fd, output.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                                 0644);
                break;
            case ChildOutput::Kind::discard:
                posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", O_WRONLY, 0);
                break;
            case ChildOutput::Kind::inherit:
                break;
        }
    }
    // Comes after the output files are opened, so a relative output path counts from this
    // process's folder, which is also where text_of() looks for it.
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, options.cwd.c_str());
    // Descriptors of this process (server sockets, other children's pipes) stay here.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

    // The test runner's blocked or ignored signals are not the child's.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &all);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // Inherited variables go in first and options.env replaces those of the same name: PATH=/bin
    // inherited and PATH=/opt given yields PATH=/opt. Inherited entries without "=" are dropped.
    std::map<std::string, std::string> env;
    if (!options.clear_env) {
        for (char** entry = environ; *entry != nullptr; ++entry) {
            std::string_view text(*entry);
            auto equals = text.find('=');
            if (equals != std::string_view::npos) env.emplace(text.substr(0, equals), text.substr(equals + 1));
        }
    }
    for (const auto& [name, value] : options.env) env.insert_or_assign(name, value);
    std::vector<std::string> env_text;
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    // Pointers are taken only once env_text is complete, since growing the vector could move the
    // strings. Both lists must end in a null pointer.
    std::vector<char*> envp;
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& arg : options.argv) argv.push_back(arg.data());
    argv.push_back(nullptr);

    // The program is taken as a path; PATH is not searched.
    int rc = ::posix_spawn(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), envp.data());
    // This process must give up its copies of the write ends, or the reader would never see end of
    // file after the child exits.
    for (int fd : child_ends) {
        if (fd >= 0) ::close(fd);
    }
    if (rc != 0) {
        // The constructor is about to throw, so the destructor will not run and the read ends have
        // to be closed here.
        for (int& fd : capture_fds) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
        pid = -1;
        fail(rc, "cannot start " + options.argv[0]);
    }
    if (capture_fds[0] >= 0 || capture_fds[1] >= 0) {
        Pipe wake;
        wake_read = wake.read;
        wake_write = wake.write;
        reader = std::thread([this] { read_output(); });
    } else {
        // With nothing to read, wait() must not spend its grace period on a reader that does not
        // exist.
        reader_done = true;
    }
}

// Drains the capture pipes until the child and whatever inherited them have
// closed them, or until woken to stop.
void ChildProcess::State::read_output() {
    char buffer[4096];
    for (;;) {
        pollfd fds[3];
        int streams[3];
        nfds_t count = 0;
        for (int stream = 0; stream < 2; ++stream) {
            if (capture_fds[stream] < 0) continue;
            fds[count] = {capture_fds[stream], POLLIN, 0};
            streams[count++] = stream;
        }
        // Both streams have reached their end, so the thread finishes without being woken.
        if (count == 0) break;
        // The wake pipe takes the slot after the open streams. With only standard error open,
        // fds[0] is that stream and fds[1] the wake pipe.
        fds[count] = {wake_read, POLLIN, 0};
        streams[count] = -1;
        if (::poll(fds, count + 1, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // A wake-up takes priority over output: whatever is still in the pipes is left unread.
        if (fds[count].revents != 0) break;
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            // Read before taking the lock, so callers of out() and err() wait only for the append.
            // A hang-up also lands here, and read() hands over the remaining bytes before it
            // returns 0.
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            std::lock_guard lock(mutex);
            if (n <= 0) {
                ::close(capture_fds[streams[i]]);
                capture_fds[streams[i]] = -1;
            } else {
                captured[streams[i]].append(buffer, static_cast<std::size_t>(n));
            }
            changed.notify_all();
        }
    }
    std::lock_guard lock(mutex);
    reader_done = true;
    changed.notify_all();
}

// Wakes the reader, joins it and only then closes the descriptors, so none is closed while poll()
// is using it. Setting them to -1 makes a second call harmless; the captured text stays.
void ChildProcess::State::stop_reader() {
    if (reader.joinable()) {
        char byte = 1;
        while (::write(wake_write, &byte, 1) < 0 && errno == EINTR) {
        }
        reader.join();
    }
    for (int fd : {capture_fds[0], capture_fds[1], wake_read, wake_write}) {
        if (fd >= 0) ::close(fd);
    }
    capture_fds[0] = capture_fds[1] = wake_read = wake_write = -1;
}

// A file is read afresh on each call, while a captured stream is copied under the lock. Discarded
// and inherited streams give an empty text, as does standard error when it joins standard output.
std::string ChildProcess::State::text_of(int stream) const {
    if (stream == 1 && options.err_to_out) return {};
    const ChildOutput& output = stream == 0 ? options.out : options.err;
    if (output.kind == ChildOutput::Kind::file) return file_text(output.path);
    std::lock_guard lock(mutex);
    return captured[stream];
}

ChildProcess::ChildProcess(ChildOptions options) : state_(std::make_unique<State>()) {
    state_->options = std::move(options);
    state_->start();
}

// An empty status means the child has not been reaped, so the pid is still its own. Killing it may
// not close the pipes if a grandchild holds them, hence the explicit stop of the reader.
ChildProcess::~ChildProcess() {
    if (state_->pid > 0 && !state_->status) {
        ::kill(state_->pid, SIGKILL);
        ::waitpid(state_->pid, nullptr, 0);
    }
    state_->stop_reader();
}

pid_t ChildProcess::pid() const { return state_->pid; }

// Does nothing once the child is reaped, because the pid could by then name another process.
void ChildProcess::signal(int sig) {
    if (!state_->status) ::kill(state_->pid, sig);
}

bool ChildProcess::running() { return !wait(std::chrono::milliseconds(0)); }

// Polls every 5 ms and checks at least once, so a limit of 0 is a plain query, as running() uses
// it. The result is remembered because a reaped child cannot be waited for again.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
    if (state_->status) return state_->status;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(state_->pid, &status, WNOHANG);
        if (done == state_->pid) {
            // Exit code 3 gives 3, and an end by SIGKILL (9) gives -9, so the two kinds cannot be
            // confused.
            state_->status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            break;
        }
        if (done < 0 && errno != EINTR) fail(errno, "waitpid");
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The output is complete once the pipes close; a grandchild that kept
    // them open gets a short grace, not a hang.
    std::unique_lock lock(state_->mutex);
    // This grace is added to the caller's limit. It needs the lock released while waiting, as the
    // reader takes the same mutex to store its last output.
    state_->changed.wait_for(lock, std::chrono::seconds(5), [&] { return state_->reader_done; });
    return state_->status;
}

std::string ChildProcess::out() const { return state_->text_of(0); }

std::string ChildProcess::err() const { return state_->text_of(1); }

bool ChildProcess::wait_for_output(std::string_view text, std::chrono::milliseconds limit) const {
    // Nothing signals a write to a file, so its text is read again every 20 ms. Captured output
    // needs no polling: the reader notifies after each append.
    if (state_->options.out.kind != ChildOutput::Kind::capture) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (out().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] {
        return state_->captured[0].find(text) != std::string::npos;
    });
}

}  // namespace smoke::testing
