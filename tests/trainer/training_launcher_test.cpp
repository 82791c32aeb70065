// Training mode in this process against a stand-in browser script: the log, the launch line and
// arguments, the profile folder, the termination signal at the end.
#include "trainer/training_launcher.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <set>
#include <thread>

#include "testing/log_capture.hpp"
#include "testing/process_probe.hpp"
#include "tests/trainer/training_test_support.hpp"

using namespace trainer_test;
using smoke::TrainOptions;
using smoke::testing::LogCapture;
using smoke::testing::children;
using smoke::testing::wait_child;

namespace {

// These lines open the log whenever training gets past making the plans folder, so the tests put
// them in front of what they expect next. The leading INFO is the level as the captured record's
// text shows it.
const std::vector<std::string> kInstructions{
    "INFO Starting training mode...",
    "INFO 1. Chrome will open with the Smoke Test Recorder extension",
    "INFO 2. Click the extension icon to open the side panel",
    "INFO 3. Press 'Record' and interact with the website",
    "INFO 4. Use Cmd+Shift+K for the command palette (screenshot, assertions, etc.)",
    "INFO 5. When done, name your plan and click 'Save'",
    "INFO 6. Close Chrome or Ctrl+C to stop",
};

// Runs training on this thread; once it serves, `while_serving` runs on a helper thread and then
// the process gets SIGINT, as from Ctrl+C. Returns the failure training ended with, if any.
std::exception_ptr run_training(const TrainOptions& options, std::function<void()> while_serving = {}) {
    boost::asio::io_context io;
    // Written by this thread and read by the helper, hence atomic. It ends the helper's loop when
    // training returns or throws without ever having answered.
    std::atomic<bool> over{false};
    std::thread helper([&] {
        while (!over) {
            Connection c(options.port);
            // The steps short-circuit: a refused connection, a failed send or an answer other than
            // 200 within 500 ms leads to another try 20 ms later, on a new connection.
            if (c.connected() && c.send_all(request_text("GET", "/status", options.port)) && c.read_answer(500ms).status == 200) {
                // Runs before the signal, so the server is still there to answer the callback's
                // own requests. The test for an empty function is needed because calling one
                // throws, and an exception leaving the helper thread would end the whole test
                // program.
                if (while_serving) while_serving();
                ::kill(::getpid(), SIGINT);
                // One signal is enough. A second could arrive after training has returned and find
                // nobody handling it, and SIGINT's default action would kill the test program.
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
    });
    std::exception_ptr failure;
    // The exception is kept rather than let through, because the helper must be joined first:
    // destroying a thread that is still joinable calls std::terminate.
    try {
        smoke::train(io, options);
    } catch (...) {
        failure = std::current_exception();
    }
    // Must come before the join. When training fails before serving, the helper never sees a 200
    // and would otherwise loop for ever, with join waiting on it.
    over = true;
    helper.join();
    return failure;
}

// Keeps the records of the two training loggers in the order they were logged; lines from other
// loggers in the process do not disturb the exact comparisons.
std::vector<std::string> training_lines(const LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& r : log.records())
        if (r.logger == "smoke-test-agent" || r.logger == "smoke-test.trainer") out.push_back(r.text());
    return out;
}

std::vector<std::string> with_instructions(std::vector<std::string> rest) {
    std::vector<std::string> all = kInstructions;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
}

// Gives each test its own install folder, browser folder and port. The extension folder is left
// out on purpose: a test that wants a browser launched creates it itself.
class TrainingLauncherTest : public ::testing::Test {
protected:
    TrainingLauncherTest() {
        install_ = root_.path() / "opt trainer";  // a space, passed inside one argument
        fs::create_directory(install_);
        browsers_ = root_.path() / "browsers";
        fs::create_directory(browsers_);
        options_.install_dir = install_;
        options_.port = free_port();
    }

    // The logged line is the argument list joined with single spaces and without quotes, so the
    // space inside the install path looks like a separator here. Where one argument ends and the
    // next begins is checked through arguments() instead.
    std::string launch_line(const fs::path& browser) const {
        return "INFO Launching Chrome: " + browser.string() + " --load-extension=" + (install_ / "extension").string() +
               " --user-data-dir=" + (install_ / "chrome-profile").string() +
               " --no-first-run --no-default-browser-check about:blank";
    }
    std::string start_line() const {
        return "INFO Training server starting on http://localhost:" + std::to_string(options_.port);
    }
    std::vector<std::string> arguments(const fs::path& browser) const {
        return {browser.string(),
                "--load-extension=" + (install_ / "extension").string(),
                "--user-data-dir=" + (install_ / "chrome-profile").string(),
                "--no-first-run",
                "--no-default-browser-check",
                "about:blank"};
    }

    TempDir root_;
    fs::path install_;
    fs::path browsers_;
    TrainOptions options_;
};

}  // namespace

TEST_F(TrainingLauncherTest, LaunchesTheFirstBrowserThatExistsAndTerminatesItAtTheEnd) {
    fs::create_directory(install_ / "extension");
    fs::path first = make_standin_browser(browsers_, "chrome a");
    fs::path second = make_standin_browser(browsers_, "chrome-b");
    // The first path does not exist and must be skipped, the second must be launched, and the
    // third exists too but must be left alone.
    options_.browser_paths = {browsers_ / "missing", first, second};
    LogCapture log;

    std::string status_body;
    auto failure = run_training(options_, [&] {
        // The signal follows as soon as this callback returns, so it waits for the args file;
        // otherwise the script could be terminated before writing it.
        EXPECT_TRUE(wait_for_file(browsers_ / "args-chrome a"));
        status_body = get(options_.port, "/status").body;
    });
    ASSERT_FALSE(failure);

    EXPECT_EQ(training_lines(log), with_instructions({launch_line(first), start_line(), "INFO Training stopped."}));
    EXPECT_EQ(file_lines(browsers_ / "args-chrome a"), arguments(first));
    // Waits instead of checking once, because training may return before the script's trap has
    // written the file.
    EXPECT_TRUE(wait_for_file(browsers_ / "terminated-chrome a"));
    EXPECT_FALSE(fs::exists(browsers_ / "args-chrome-b"));
    EXPECT_TRUE(fs::is_directory(install_ / "chrome-profile"));
    EXPECT_TRUE(fs::is_directory(install_ / "plans"));
    EXPECT_EQ(status_body, "{\"status\": \"training\", \"steps_recorded\": 0, \"saved_plans\": []}");
}

// A usable browser is on offer, so the absent extension folder is the one reason it does not
// start. That is logged as an error and not thrown: the server still answers, and no profile
// folder is made.
TEST_F(TrainingLauncherTest, WithoutTheExtensionNoBrowserStartsAndTheServerStillServes) {
    fs::path browser = make_standin_browser(browsers_, "chrome");
    options_.browser_paths = {browser};
    LogCapture log;
    std::string status_body;
    auto failure = run_training(options_, [&] { status_body = get(options_.port, "/status").body; });
    ASSERT_FALSE(failure);
    EXPECT_EQ(training_lines(log),
              with_instructions({"ERROR Extension directory not found: " + (install_ / "extension").string(), start_line(),
                                 "INFO Training stopped."}));
    EXPECT_FALSE(fs::exists(install_ / "chrome-profile"));
    EXPECT_FALSE(fs::exists(browsers_ / "args-chrome"));
    EXPECT_EQ(status_body, "{\"status\": \"training\", \"steps_recorded\": 0, \"saved_plans\": []}");
}

TEST_F(TrainingLauncherTest, NoBrowserAtAnyOfThePaths) {
    fs::create_directory(install_ / "extension");
    options_.browser_paths = {browsers_ / "a", browsers_ / "b"};
    LogCapture log;
    ASSERT_FALSE(run_training(options_));
    EXPECT_EQ(training_lines(log), with_instructions({"ERROR Chrome/Chromium not found", start_line(), "INFO Training stopped."}));
    // The profile folder exists although neither path led to a browser, unlike the case without
    // the extension, where it is not made.
    EXPECT_TRUE(fs::is_directory(install_ / "chrome-profile"));
}

TEST_F(TrainingLauncherTest, ABrowserThatAlreadyExitedCausesNoError) {
    fs::create_directory(install_ / "extension");
    fs::path browser = make_standin_browser(browsers_, "chrome", true);
    options_.browser_paths = {browser};
    // Written on the helper thread and read after run_training has joined it, so no lock is
    // needed.
    pid_t pid = 0;
    auto failure = run_training(options_, [&] {
        // A failed ASSERT inside the lambda leaves just the lambda. The pid then stays 0, and the
        // ASSERT_NE after the run stops the test itself.
        ASSERT_TRUE(wait_for_file(browsers_ / "pid-chrome"));
        pid = std::stoi(file_lines(browsers_ / "pid-chrome").at(0));
        // Wait until it has exited (a zombie nobody has reaped yet).
        bool exited = false;
        // At most 2000 tries of 10 ms, about 20 seconds, so a script that never exits fails the
        // test rather than hanging it.
        for (int i = 0; i < 2000 && !exited; ++i) {
            std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
            // The state letter follows the command name, which stands in parentheses and may
            // itself contain spaces or parentheses, hence the search from the end. In "4242
            // (chrome) Z 1" the last parenthesis is at index 12 and the state at 14, which is
            // close + 2.
            auto close = stat.rfind(')');
            exited = close != std::string::npos && stat.substr(close + 2, 1) == "Z";
            if (!exited) std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(exited);
    });
    EXPECT_FALSE(failure);
    ASSERT_NE(pid, 0);
    // Reaped rather than signalled.
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
    EXPECT_FALSE(fs::exists(browsers_ / "terminated-chrome"));
}

TEST_F(TrainingLauncherTest, ASecondRunReusesTheProfile) {
    fs::create_directory(install_ / "extension");
    fs::path browser = make_standin_browser(browsers_, "chrome");
    options_.browser_paths = {browser};
    ASSERT_FALSE(run_training(options_, [&] { wait_for_file(browsers_ / "args-chrome"); }));
    // The first browser must have finished writing before its marker files are removed below; a
    // late write would bring one back, and the second run's checks would pass on it.
    ASSERT_TRUE(wait_for_file(browsers_ / "terminated-chrome"));
    // Planted between the two runs: the files survive only if the second run takes the existing
    // profile and plans folders as they are instead of making them anew.
    fs::create_directory(install_ / "chrome-profile" / "Default");
    write_file(install_ / "chrome-profile" / "Default" / "Preferences", "{\"kept\": true}");
    write_file(install_ / "plans" / "kept.json", "{}");
    fs::remove(browsers_ / "args-chrome");
    fs::remove(browsers_ / "terminated-chrome");

    // Created after the first run, so the comparison below sees the lines of the second run alone.
    LogCapture log;
    ASSERT_FALSE(run_training(options_, [&] { wait_for_file(browsers_ / "args-chrome"); }));
    EXPECT_EQ(read_file(install_ / "chrome-profile" / "Default" / "Preferences"), "{\"kept\": true}");
    EXPECT_TRUE(fs::exists(install_ / "plans" / "kept.json"));
    EXPECT_EQ(file_lines(browsers_ / "args-chrome"), arguments(browser));
    EXPECT_EQ(training_lines(log), with_instructions({launch_line(browser), start_line(), "INFO Training stopped."}));
    EXPECT_TRUE(wait_for_file(browsers_ / "terminated-chrome"));
}

TEST_F(TrainingLauncherTest, PortInUseEndsTrainingWithTheBindErrorAfterTerminatingTheBrowser) {
    fs::create_directory(install_ / "extension");
    fs::path browser = make_standin_browser(browsers_, "chrome");
    options_.browser_paths = {browser};
    PortHolder taken;
    ASSERT_TRUE(taken.ok());
    // Replaces the free port chosen by the fixture with one that is already held, so the bind
    // inside training has to fail.
    options_.port = taken.port();
    LogCapture log;
    // The children before and after the run are compared to find the browser's process id, which
    // training does not report.
    auto before = children();
    auto failure = run_training(options_);
    auto after = children();
    ASSERT_TRUE(failure);
    // A failure of another type is not caught here and leaves the test body, which GoogleTest
    // reports as a failure too.
    try {
        std::rethrow_exception(failure);
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::address_in_use);
    }
    // The start line is logged before the bind is tried, so it appears even though the bind fails;
    // "Training stopped." does not.
    EXPECT_EQ(training_lines(log), with_instructions({launch_line(browser), start_line()}));
    // The signal may arrive before the script has set up its trap; either way it ends by SIGTERM
    // (the script alone would wait for ten minutes).
    std::vector<pid_t> started;
    for (pid_t p : after)
        if (!before.count(p)) started.push_back(p);
    ASSERT_EQ(started.size(), 1u);
    // The browser was signalled but not yet waited for, so this process can still collect its exit
    // status.
    auto status = wait_child(started[0]);
    ASSERT_TRUE(status.has_value());
    bool by_signal = WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM;
    bool by_trap = WIFEXITED(*status) && WEXITSTATUS(*status) == 0 && fs::exists(browsers_ / "terminated-chrome");
    EXPECT_TRUE(by_signal || by_trap) << *status;
}

TEST_F(TrainingLauncherTest, ABrowserFileThatCannotBeStartedEndsTrainingBeforeServing) {
    fs::create_directory(install_ / "extension");
    fs::path browser = browsers_ / "chrome";
    write_file(browser, "not a program");
    // Without an execute bit the file cannot be run, not even by root. It does exist, though, so
    // it is chosen as the browser, and the failure comes from starting it.
    fs::permissions(browser, fs::perms::owner_read | fs::perms::owner_write);
    options_.browser_paths = {browser};
    LogCapture log;
    auto failure = run_training(options_);
    ASSERT_TRUE(failure);
    EXPECT_THROW(std::rethrow_exception(failure), std::system_error);
    // The launch line comes before the attempt to start the browser, and the start line is absent
    // because the failure ends training first.
    EXPECT_EQ(training_lines(log), with_instructions({launch_line(browser)}));
    // Being able to take the port now shows that training left nothing bound to it.
    PortHolder still_free(options_.port);
    EXPECT_TRUE(still_free.ok());
}

TEST_F(TrainingLauncherTest, PlansFolderIsMadeBeforeAnythingIsLogged) {
    // The plans folder cannot be made inside an install folder that does not exist. The resulting
    // filesystem_error comes before the first instruction line, so the captured log stays empty.
    options_.install_dir = root_.path() / "no such folder";
    options_.browser_paths = {};
    LogCapture log;
    auto failure = run_training(options_);
    ASSERT_TRUE(failure);
    EXPECT_THROW(std::rethrow_exception(failure), fs::filesystem_error);
    EXPECT_TRUE(training_lines(log).empty());
}

// Tests serve training on a port of their own; the program's default stays the one the recorder
// extension calls.
TEST(TrainingPort, TheProgramServesTheRecordersPortByDefault) {
    // Looks at the default value and opens no port, so the test does not depend on 9876 being
    // free.
    EXPECT_EQ(TrainOptions{}.port, 9876);
}
