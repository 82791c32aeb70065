#pragma once
// Child processes of the browser automation: short version probes and ChromeDriver itself.
// Each runs in a process group of its own, so the driver, the browser it starts and the browser's
// helpers end together; every live driver group is known to the emergency stop.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
    // running then.
    static std::unique_ptr<DriverProcess> start(const std::filesystem::path& driver,
                                                std::chrono::milliseconds limit);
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
    DriverProcess() = default;
    pid_t pid_ = -1;
    int port_ = 0;
    int slot_ = -1;
    bool reaped_ = false;
    std::filesystem::path temp_dir_;
    std::optional<std::string> end_;
};

// True once the emergency stop has run: no new driver may start, running sessions fail.
bool sessions_aborted() noexcept;

}  // namespace smoke::browser_detail
