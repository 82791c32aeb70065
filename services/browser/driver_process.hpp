#pragma once
// Child processes of the browser automation: short version probes and ChromeDriver itself.
//
// ChromeDriver runs under a keeper: a small process forked from this one that starts the driver in a
// process group of its own and adopts whatever the driver leaves behind (it is a child subreaper).
// The keeper ends the driver, the browser the driver started and every helper of it, and then itself,
// as soon as any of these happens: the driver ends, a stop is requested, stop() is called, or this
// process is gone however it ended (its end of a socket pair closes with it, even on SIGKILL or a
// crash). The driver also gets SIGKILL when the keeper itself is killed.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/stop.hpp"

namespace smoke::browser_detail {

struct ProgramRun {
    int exit_status = -1;  // exit code, or -1 when it ended by a signal or was stopped
    bool timed_out = false;
    std::string output;  // standard output, at most 64 KiB
};

// Runs a program from an argument list (no shell), its standard error discarded, and returns once it
// has ended or the limit has passed (then its group is killed). Throws Error when it cannot start.
ProgramRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       std::chrono::milliseconds limit);

class DriverProcess {
public:
    // Starts ChromeDriver under its keeper, on a loopback port that the driver picks itself, and
    // returns at once, so the driver's start-up overlaps whatever the caller does next; wait_ready()
    // then waits for it. Throws Error when the program is missing or cannot be started, StoppedError
    // when `stop` was already requested. Once `stop` is requested the keeper ends everything at once.
    static std::unique_ptr<DriverProcess> launch(const std::filesystem::path& driver, const StopToken& stop = {});
    ~DriverProcess();
    DriverProcess(const DriverProcess&) = delete;
    DriverProcess& operator=(const DriverProcess&) = delete;

    // Returns once the driver has reported its port and accepts connections there. Throws Error when
    // it ends first or is not ready within the limit, StoppedError when a stop comes first; nothing is
    // left running then. Looking costs no exception while the driver is merely still starting.
    void wait_ready(std::chrono::milliseconds limit);

    const std::filesystem::path& program() const noexcept { return program_; }
    // Known once wait_ready() has returned.
    int port() const noexcept { return port_; }
    // The version the driver announced as it started ("156.0.8078.149"); empty when it named none.
    const std::string& version() const noexcept { return version_; }
    // The driver's and the browser's TMPDIR: profiles and scratch files of this session only.
    const std::filesystem::path& temp_dir() const noexcept { return temp_dir_; }
    // The keeper, this process's child; the driver is the keeper's child.
    pid_t keeper_pid() const noexcept { return keeper_; }
    // "exited with status 1" / "was ended by signal 9" once the driver has ended; nullopt while it runs.
    std::optional<std::string> ended();
    // As ended(), looking again until the limit has passed (or a stop came).
    std::optional<std::string> ended_within(std::chrono::milliseconds limit);
    // True when the driver ended before it was ready because the port it picked was taken meanwhile:
    // a race with other programs on the host, which a new start wins.
    bool lost_its_port() const noexcept { return lost_port_; }
    // Ends the driver, the browser and their helpers, waits until the keeper has seen every one of them
    // gone, and removes the temporary folder. Idempotent; never throws.
    void stop() noexcept;

private:
    // Tells the keeper to end everything; safe from any thread while the socket is open.
    struct Poke {
        int socket;
        void operator()() const noexcept;
    };

    DriverProcess() = default;
    std::filesystem::path program_;
    pid_t keeper_ = -1;
    int control_ = -1;  // this side of the socket pair shared with the keeper
    int banner_ = -1;   // memory file holding the driver's standard output
    int port_ = 0;
    bool lost_port_ = false;
    std::string version_;
    StopToken stop_;
    std::optional<std::stop_callback<Poke>> poke_on_stop_;
    bool reaped_ = false;
    std::filesystem::path temp_dir_;
    std::optional<std::string> end_;
};

}  // namespace smoke::browser_detail
