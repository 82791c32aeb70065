#pragma once
// Training mode: the recording instructions, the training server, and the browser with the
// recorder extension loaded from the install directory.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/process.hpp"
#include "trainer/training_server.hpp"

namespace boost::asio {
class io_context;
}

namespace smoke {

// The places a browser is looked for, in this order; the search path is never consulted.
std::vector<std::filesystem::path> default_browser_paths();

// The browser training started. Only the termination signal is ever sent to it.
class BrowserProcess {
public:
    explicit BrowserProcess(pid_t pid) : pid_(pid) {}
    pid_t pid() const noexcept { return pid_; }
    // SIGTERM, without waiting. A browser that has already exited is reaped and left alone, so a
    // reused process id is never signalled.
    void terminate() noexcept;

private:
    pid_t pid_;
};

// Starts the first browser of `browser_paths` that exists with the extension folder of
// `install_dir` loaded and `chrome-profile` there as its profile, without a shell and with this
// process's environment, working directory and standard streams. Nothing (after an ERROR line)
// when there is no extension folder or no browser; throws when the profile folder cannot be made
// or the browser file cannot be started.
std::optional<BrowserProcess> launch_chrome_with_extension(const std::filesystem::path& install_dir,
                                                           const std::vector<std::filesystem::path>& browser_paths);

struct TrainOptions {
    std::filesystem::path install_dir = smoke::install_dir();
    // Fixed for the program; tests and the test build of the program pass a stand-in browser.
    std::vector<std::filesystem::path> browser_paths = default_browser_paths();
    std::uint16_t port = TRAINING_PORT;
    // Extensions besides the recorder that may call the training server (a changed copy of it).
    std::vector<std::string> extension_ids;
};

// Runs training mode on the calling thread until SIGINT or SIGTERM, then logs "Training stopped."
// and terminates the browser it started. Failures (plans or profile folder, browser start, the
// port) are thrown; a browser already started is terminated first.
void train(boost::asio::io_context& io, const TrainOptions& options = {});

}  // namespace smoke
