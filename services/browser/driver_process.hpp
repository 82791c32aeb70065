#pragma once
// Child processes of the browser automation: short version probes and ChromeDriver itself.
// Each runs in a process group of its own, so the driver, the browser it starts and the browser's
// helpers end together; a stop kills a driver's group at once.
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
    // Starts ChromeDriver on a loopback port that it picks itself and returns once it has said which.
    // Throws Error when it cannot start, ends early or stays silent past the limit; nothing is left
    // running then. Once `stop` is requested the driver's group is killed at once (the process stays
    // unreaped until stop()), and a driver is never started after it.
    static std::unique_ptr<DriverProcess> start(const std::filesystem::path& driver,
                                                std::chrono::milliseconds limit, const StopToken& stop = {});
    ~DriverProcess();
    DriverProcess(const DriverProcess&) = delete;
    DriverProcess& operator=(const DriverProcess&) = delete;

    int port() const noexcept { return port_; }
    // The driver's and the browser's TMPDIR: profiles and scratch files of this session only.
    const std::filesystem::path& temp_dir() const noexcept { return temp_dir_; }
    pid_t pid() const noexcept { return pid_; }
    // "exited with status 1" / "killed by signal 9" once the driver has ended; nullopt while it runs.
    std::optional<std::string> ended();
    // Kills the driver's whole process group, reaps the driver and removes its temporary folder.
    // Idempotent; never throws.
    void stop() noexcept;

private:
    // Kills the group on a stop; the group id stays valid because the driver is reaped only by stop().
    struct KillGroup {
        pid_t group;
        void operator()() const noexcept;
    };

    DriverProcess() = default;
    pid_t pid_ = -1;
    int port_ = 0;
    std::optional<std::stop_callback<KillGroup>> kill_on_stop_;
    bool reaped_ = false;
    std::filesystem::path temp_dir_;
    std::optional<std::string> end_;
};

}  // namespace smoke::browser_detail
