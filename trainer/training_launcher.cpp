/*
 * Runs a training session on the local machine: it logs the instructions, builds the training
 * server, starts a browser with the recorder extension loaded and serves until the server stops. A
 * missing extension or browser is only logged, and training goes on without one; a browser that is
 * found but cannot be started ends the session with an exception. However serving ends, a browser
 * started here is told to quit.
 */
#include "trainer/training_launcher.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "trainer/trainer_log.hpp"
#include "core/log.hpp"

// POSIX leaves this declaration to the program. It is passed to posix_spawn so that the browser
// inherits the environment.
extern char** environ;

namespace smoke {
namespace fs = std::filesystem;

namespace {

constexpr const char* kInstructions[] = {
    "Starting training mode...",
    "1. Chrome will open with the Smoke Test Recorder extension",
    "2. Click the extension icon to open the side panel",
    "3. Press 'Record' and interact with the website",
    "4. Use Cmd+Shift+K for the command palette (screenshot, assertions, etc.)",
    "5. When done, name your plan and click 'Save'",
    "6. Close Chrome or Ctrl+C to stop",
};

// symlink_status does not follow links, so a link whose target is gone still counts as an entry.
// With the error code, a failed lookup reads as absent instead of throwing.
bool entry_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

// The order is the preference: the first path that exists is used.
std::vector<fs::path> default_browser_paths() {
    return {"/usr/bin/google-chrome", "/usr/bin/google-chrome-stable", "/usr/bin/chromium-browser", "/usr/bin/chromium",
            "/snap/bin/chromium"};
}

void BrowserProcess::terminate() noexcept {
    int status = 0;
    // Asks without blocking whether the child has ended. Until it is reaped its pid cannot be
    // given to another process, so a result of 0 means that the signal below reaches this very
    // child.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) ::kill(pid_, SIGTERM);
    // r == pid: it had exited and is now reaped; r < 0: not our child any more. Either way, leave it.
}

std::optional<BrowserProcess> launch_chrome_with_extension(const fs::path& install_dir,
                                                           const std::vector<fs::path>& browser_paths) {
    fs::path extension_dir = install_dir / "extension";
    if (!entry_exists(extension_dir)) {
        trainer_log().error("Extension directory not found: " + extension_dir.string());
        return std::nullopt;
    }
    fs::path profile_dir = install_dir / "chrome-profile";
    // One level only; the profile carries over from one training run to the next.
    if (!fs::is_directory(profile_dir)) fs::create_directory(profile_dir);

    const fs::path* browser = nullptr;
    for (const auto& candidate : browser_paths) {
        std::error_code ec;
        // A candidate that cannot be examined is passed over like a missing one.
        if (fs::exists(candidate, ec)) {
            browser = &candidate;
            break;
        }
    }
    if (!browser) {
        trainer_log().error("Chrome/Chromium not found");
        return std::nullopt;
    }

    // With a profile directory of its own, the browser does not hand the start over to a Chrome
    // already running on the user's usual profile, so pid stays that of the session's browser.
    std::vector<std::string> args{browser->string(), "--load-extension=" + extension_dir.string(),
                                  "--user-data-dir=" + profile_dir.string(), "--no-first-run",
                                  "--no-default-browser-check", "about:blank"};
    std::string command;
    for (const auto& a : args) command += (command.empty() ? "" : " ") + a;
    trainer_log().info("Launching Chrome: " + command);

    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must not change or go away before the
    // spawn. The list has to end in a null pointer.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int err = ::posix_spawn(&pid, args[0].c_str(), nullptr, nullptr, argv.data(), environ);
    // posix_spawn returns the error number itself, so err is used and not errno.
    if (err != 0) throw std::system_error(err, std::generic_category(), "cannot start " + args[0]);
    return BrowserProcess(pid);
}

void train(boost::asio::io_context& io, const TrainOptions& options) {
    fs::path plans = options.install_dir / "plans";
    // Creates one level only: install_dir must already exist, or this throws.
    if (!fs::is_directory(plans)) fs::create_directory(plans);

    auto& agent_log = log::get("smoke-test-agent");
    for (const char* line : kInstructions) agent_log.info(line);

    // Built before the browser starts, so the LLM key it sees is the one the session started with.
    TrainingServer server(io, options.port, plans, {}, options.settings);
    std::optional<BrowserProcess> browser = launch_chrome_with_extension(options.install_dir, options.browser_paths);
    try {
        server.run();
    } catch (...) {
        // terminate is noexcept, so the exception that ended the server is the one passed on.
        if (browser) browser->terminate();
        throw;
    }
    agent_log.info("Training stopped.");
    if (browser) browser->terminate();
}

}  // namespace smoke
