// The programs themselves: `smoke-test-agent --train` from a fresh install directory, and the
// `training-server` tool. The agent is its test build, told to serve training on a port the system
// chooses (SMOKE_TEST_TRAINING_PORT=0); the port is read back from the start line.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/agent_process.hpp"
#include "testing/child_process.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/process_probe.hpp"
#include "tests/trainer/training_test_support.hpp"

using namespace trainer_test;
using smoke::testing::ChildOptions;
using smoke::testing::ChildProcess;
using smoke::testing::FakeHttpServer;
using smoke::testing::children;
using smoke::testing::lines_without_time;
using smoke::testing::wait_child;

namespace {

// The recorder's id, fixed by the key in its manifest.
const std::string kRecorderOrigin = "chrome-extension://kdfcfhifocghadnpekabodmdbccemiai";

// A program with nothing of this machine's environment but PATH and `env`, its standard output and
// standard error read separately.
class Process {
public:
    // The child is built from the options in the initialiser list, so there is no separate start
    // step: it has its arguments, folder and environment from the beginning.
    Process(const fs::path& exe, const std::vector<std::string>& args, const fs::path& cwd,
            std::map<std::string, std::string> env)
        : child_(options(exe, args, cwd, std::move(env))) {}

    std::string out() const { return child_.out(); }
    std::string err() const { return child_.err(); }
    std::string all() const { return out() + err(); }

    bool wait_for_out(const std::string& text, std::chrono::milliseconds limit = 20s) const {
        return child_.wait_for_output(text, limit);
    }
    // Exit status (128 + the signal when one ended it), or -1 when it did not end within the limit
    // (a hang guard).
    int wait_exit(std::chrono::milliseconds limit = 20s) {
        auto status = child_.wait(limit);
        if (!status) return -1;
        // The child's wait reports death by a signal as the negative signal number, turned here
        // into the shell's form: SIGTERM gives -15, and 128 - (-15) is 143. A normal exit status
        // passes through unchanged.
        return *status < 0 ? 128 - *status : *status;
    }
    void signal(int sig) { child_.signal(sig); }

private:
    // Static because it runs while child_ is still being initialised, before there is a complete
    // object to call it on.
    static ChildOptions options(const fs::path& exe, const std::vector<std::string>& args, const fs::path& cwd,
                                std::map<std::string, std::string> env) {
        ChildOptions options;
        options.argv.push_back(exe.string());
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        options.clear_env = true;
        // The environment is cleared, so a search path has to be supplied. emplace leaves a PATH
        // already given in `env` as it is.
        env.emplace("PATH", "/usr/bin:/bin");
        options.env = std::move(env);
        options.cwd = cwd;
        return options;
    }

    ChildProcess child_;
};

// The same seven instructions the launcher test expects, here as the program prints them: level in
// brackets, then the logger's name. The time has been taken off by lines_without_time.
std::vector<std::string> instruction_lines() {
    std::vector<std::string> out;
    for (const char* text : {"Starting training mode...", "1. Chrome will open with the Smoke Test Recorder extension",
                             "2. Click the extension icon to open the side panel",
                             "3. Press 'Record' and interact with the website",
                             "4. Use Cmd+Shift+K for the command palette (screenshot, assertions, etc.)",
                             "5. When done, name your plan and click 'Save'", "6. Close Chrome or Ctrl+C to stop"})
        out.push_back(std::string("[INFO] smoke-test-agent: ") + text);
    return out;
}

// A fresh install directory holding a copy of the program; the program runs in its own `work` folder.
class Install {
public:
    // The body relies on the install folder being there already: made_ creates it during member
    // initialisation, and create_directory does not make parent folders.
    explicit Install(const char* binary) {
        fs::create_directory(dir() / "work");
        // The program is copied, permissions included, so that the install folder is the one it
        // lies in. The tests run it from `work` and then look for plans and chrome-profile beside
        // the copy, which shows that the current folder does not decide where they go.
        fs::copy_file(binary, exe());
    }
    fs::path dir() const { return root_.path() / "install dir"; }
    fs::path exe() const { return dir() / "smoke-test-agent"; }
    fs::path work() const { return dir() / "work"; }

private:
    TempDir root_{"train-install"};
    // Exists for its side effect and must stay declared after root_, whose path it uses. The
    // folder is then ready before the constructor's body runs.
    bool made_ = fs::create_directory(root_.path() / "install dir");
};

// The projects server and the link endpoint: in training mode neither may hear from the program.
struct QuietFakes {
    FakeHttpServer projects;
    FakeHttpServer link;
    // Both server addresses lead to the fakes, so an attempt to reach either would be noticed.
    // Port 0 lets the system choose, so tests running side by side do not collide.
    std::map<std::string, std::string> env() const {
        return {{"PROJECTS_API_URL", projects.base_url()},
                {"WS_URL", "ws://127.0.0.1:" + std::to_string(link.port()) + "/ws/agents"},
                {"SMOKE_POLL_INTERVAL", "1"},
                {"SMOKE_TEST_TRAINING_PORT", "0"}};
    }
    // Connections are counted as well as requests, because one that was opened without sending a
    // full request would leave the request list empty. Call it once the program has ended, when
    // nothing more can arrive.
    void expect_untouched() {
        EXPECT_TRUE(projects.requests().empty());
        EXPECT_EQ(projects.connections_accepted(), 0u);
        EXPECT_TRUE(link.requests().empty());
        EXPECT_EQ(link.connections_accepted(), 0u);
    }
};

// Compared with the raw answer, so the order and spelling of the headers count. The length of 62
// is that of the JSON text in the last line; changing the body means changing the number as well.
const std::string kFreshStatus =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
    "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type\r\nContent-Length: 62\r\n\r\n"
    "{\"status\": \"training\", \"steps_recorded\": 0, \"saved_plans\": []}";

// Used both to find the port in the output and to build the expected log line, so the two cannot
// drift apart.
const std::string kStartLine = "Training server starting on http://localhost:";

// The port named in the program's start line; 0 when no such line came (a hang guard).
std::uint16_t served_port(const Process& program, std::chrono::milliseconds limit = 20s) {
    // A steady clock keeps the limit right even if the system time is changed during the wait.
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::string out = program.out();
        auto at = out.find(kStartLine);
        // The line counts once its newline has arrived. Output comes in pieces, and "localhost:40"
        // read too early would give port 40 instead of 40123.
        auto line_end = at == std::string::npos ? at : out.find('\n', at);
        if (line_end != std::string::npos) {
            std::string digits = out.substr(at + kStartLine.size(), line_end - at - kStartLine.size());
            // Anything but digits after the colon gives 0, the same answer as a timeout, and keeps
            // std::stoul from throwing on text it cannot read.
            if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
            return static_cast<std::uint16_t>(std::stoul(digits));
        }
        // Checked after the output has been looked at, so a line that came during the last sleep
        // is still found.
        if (std::chrono::steady_clock::now() >= end) return 0;
        std::this_thread::sleep_for(10ms);
    }
}

}  // namespace

TEST(TrainingProgram, ServesTheTrainingApiUntilCtrlCAndNeverTalksToTheServer) {
    QuietFakes fakes;
    Install install(AGENT_TEST_BUILD_BINARY);
    // --train comes second here, after another argument, and the program still has to enter
    // training mode.
    Process agent(install.exe(), {"--x", "--train"}, install.work(), fakes.env());
    const std::uint16_t port = served_port(agent);
    ASSERT_NE(port, 0) << agent.all();
    // The start line alone does not prove that the port is open, since it is logged before the
    // bind, so the test waits for the server as well.
    ASSERT_TRUE(wait_until_serving(port));
    EXPECT_EQ(get(port, "/status").raw, kFreshStatus);
    EXPECT_TRUE(fs::is_directory(install.dir() / "plans"));

    // Long enough for a heartbeat or a link connection to have gone out, were there one.
    std::this_thread::sleep_for(1000ms);
    agent.signal(SIGINT);
    // Exit status 0 means the program handled SIGINT and ended by itself; had the signal killed
    // it, wait_exit would give 128 + 2 = 130.
    EXPECT_EQ(agent.wait_exit(), 0) << agent.all();

    std::vector<std::string> expected = instruction_lines();
    // Install makes no extension folder, so this error is part of the normal log here. It is
    // expected on standard output, like the INFO lines.
    expected.push_back("[ERROR] smoke-test.trainer: Extension directory not found: " + (install.dir() / "extension").string());
    expected.push_back("[INFO] smoke-test.trainer: " + kStartLine + std::to_string(port));
    expected.push_back("[INFO] smoke-test-agent: Training stopped.");
    // The whole standard output is compared, so one extra line, from the status request for
    // instance, would fail the test.
    EXPECT_EQ(lines_without_time(agent.out()), expected) << agent.all();
    EXPECT_FALSE(fs::exists(install.dir() / "chrome-profile"));
    fakes.expect_untouched();
}

TEST(TrainingProgram, LaunchesTheBrowserRecordsSavesAndTerminatesTheBrowser) {
    QuietFakes fakes;
    Install install(AGENT_TEST_BUILD_BINARY);
    fs::create_directory(install.dir() / "extension");
    TempDir browsers;
    fs::path browser = make_standin_browser(browsers.path(), "chromium");
    auto env = fakes.env();
    // The paths are separated by colons. The first does not exist, so the program has to go on to
    // the second.
    env["SMOKE_TEST_BROWSER_PATHS"] = (browsers.path() / "missing").string() + ":" + browser.string();
    Process agent(install.exe(), {"--train"}, install.work(), env);

    const std::uint16_t port = served_port(agent);
    ASSERT_NE(port, 0) << agent.all();
    ASSERT_TRUE(wait_until_serving(port)) << agent.all();
    // The server and the browser start independently of each other, so an answering server does
    // not mean that the script has written its arguments yet.
    ASSERT_TRUE(wait_for_file(browsers.path() / "args-chromium"));
    std::vector<std::string> args{browser.string(),
                                  "--load-extension=" + (install.dir() / "extension").string(),
                                  "--user-data-dir=" + (install.dir() / "chrome-profile").string(),
                                  "--no-first-run",
                                  "--no-default-browser-check",
                                  "about:blank"};
    EXPECT_EQ(file_lines(browsers.path() / "args-chromium"), args);

    // The extension's calls, as it makes them.
    std::vector<std::pair<std::string, std::string>> from_extension{{"Origin", kRecorderOrigin}};
    EXPECT_EQ(http_exchange(port, request_text("POST", "/record", port, "{\"action\": \"navigate\", \"url\": \"https://a.example\"}",
                                               from_extension))
                  .body,
              "{\"ok\": true, \"count\": 1}");
    auto saved = http_exchange(port, request_text("POST", "/save", port, "{\"name\": \"Smoke A\"}", from_extension));
    // The plan's name becomes the file's name with the space turned into a hyphen and the capitals
    // kept: "Smoke A" is stored as Smoke-A.json.
    fs::path file = install.dir() / "plans" / "Smoke-A.json";
    // One step was recorded above, hence "steps": 1. The final check on the fakes shows that
    // saving did not contact the projects server.
    EXPECT_EQ(saved.body, "{\"ok\": true, \"file\": \"" + file.string() + "\", \"steps\": 1, \"api_plan_id\": null}");
    EXPECT_TRUE(fs::exists(file));

    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait_exit(), 0) << agent.all();
    EXPECT_TRUE(wait_for_file(browsers.path() / "terminated-chromium"));

    std::string launch = "[INFO] smoke-test.trainer: Launching Chrome: ";
    // Joins the arguments with single spaces and puts none before the first, as the program's
    // launch line does.
    for (std::size_t i = 0; i < args.size(); ++i) launch += (i ? " " : "") + args[i];
    std::vector<std::string> expected = instruction_lines();
    expected.push_back(launch);
    expected.push_back("[INFO] smoke-test.trainer: " + kStartLine + std::to_string(port));
    // Nothing follows the dash and its space, since the recorded step holds just an action and a
    // url. The trailing space is part of the expected line.
    expected.push_back("[INFO] smoke-test.trainer: Recorded step #1: navigate \u2014 ");
    expected.push_back("[INFO] smoke-test.trainer: Saved test plan locally: " + file.string() + " (1 steps)");
    expected.push_back("[INFO] smoke-test-agent: Training stopped.");
    EXPECT_EQ(lines_without_time(agent.out()), expected) << agent.all();
    fakes.expect_untouched();
}

TEST(TrainingProgram, TheSettingNamesOtherExtensionsThatMayCall) {
    // 32 letters from the range a to p, so it has the form of an extension id.
    const std::string other(32, 'a');
    QuietFakes fakes;
    Install install(AGENT_TEST_BUILD_BINARY);
    auto env = fakes.env();
    env["SMOKE_TRAINING_EXTENSION_IDS"] = other;
    Process agent(install.exe(), {"--train"}, install.work(), env);
    const std::uint16_t port = served_port(agent);
    ASSERT_NE(port, 0) << agent.all();
    ASSERT_TRUE(wait_until_serving(port)) << agent.all();
    struct Case {
        std::string origin;
        int status;
    };
    // The setting adds to the recorder's own id and does not replace it, so the first two origins
    // are accepted. 32 times b is well formed but not listed, and the last origin has no id at
    // all; both get 403.
    for (const Case& c : std::vector<Case>{{kRecorderOrigin, 200},
                                           {"chrome-extension://" + other, 200},
                                           {"chrome-extension://" + std::string(32, 'b'), 403},
                                           {"chrome-extension://", 403}}) {
        EXPECT_EQ(http_exchange(port, request_text("POST", "/record", port, "{\"action\": \"note\"}",
                                                   {{"Origin", c.origin}}))
                      .status,
                  c.status)
            << c.origin;
    }
    std::string status = get(port, "/status").body;
    // Two of the four requests were accepted, so two steps must be there: a refused request
    // records nothing. The comma ends the number, so a count such as 20 would not match.
    EXPECT_NE(status.find("\"steps_recorded\": 2,"), std::string::npos) << status;
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait_exit(), 0) << agent.all();

    // A value that names no extension stops training mode before anything starts.
    env["SMOKE_TRAINING_EXTENSION_IDS"] = other + ",chrome-extension://" + other;
    Process refused(install.exe(), {"--train"}, install.work(), env);
    // No signal is sent to this one; it has to end on its own with status 1, and the reason goes
    // to standard error with the offending entry quoted.
    EXPECT_EQ(refused.wait_exit(), 1) << refused.all();
    EXPECT_NE(refused.err().find("smoke-test-agent: SMOKE_TRAINING_EXTENSION_IDS: not an extension id (32 letters "
                                 "from a to p): \"chrome-extension://" + other + "\""),
              std::string::npos)
        << refused.all();
    EXPECT_EQ(refused.out().find("Training server starting"), std::string::npos) << refused.all();
    fakes.expect_untouched();
}

TEST(TrainingProgram, OnlyTheTestBuildKnowsTheTestVariables) {
    // The production program cannot be steered to start another executable or to serve training
    // elsewhere than 127.0.0.1:9876: the variables' names are not even in it.
    const std::string program = read_file(AGENT_BINARY);
    const std::string test_build = read_file(AGENT_TEST_BUILD_BINARY);
    for (const char* name : {"SMOKE_TEST_BROWSER_PATHS", "SMOKE_TEST_TRAINING_PORT"}) {
        EXPECT_EQ(program.find(name), std::string::npos) << name;
        // The counter-check: finding the names in the test build shows that they would be readable
        // in a binary that uses them, so their absence from the other program means something.
        EXPECT_NE(test_build.find(name), std::string::npos) << name;
    }
}

TEST(TrainingProgram, TakenPortStopsTheProgramWithTheBindErrorAndTerminatesTheBrowser) {
    PortHolder taken;
    ASSERT_TRUE(taken.ok());
    QuietFakes fakes;
    Install install(AGENT_TEST_BUILD_BINARY);
    fs::create_directory(install.dir() / "extension");
    TempDir browsers;
    fs::path browser = make_standin_browser(browsers.path(), "chromium");
    auto env = fakes.env();
    env["SMOKE_TEST_BROWSER_PATHS"] = browser.string();
    // Overrides the 0 from QuietFakes with the port held above, so the bind must fail after the
    // browser has been launched.
    env["SMOKE_TEST_TRAINING_PORT"] = std::to_string(taken.port());
    // The browser outlives the program that started it, and then becomes this process's child.
    smoke::testing::adopt_orphans();
    // Taken before the agent starts, so children this process already had are not mistaken for the
    // browser.
    auto before = children();
    Process agent(install.exe(), {"--train"}, install.work(), env);
    // Besides checking the status, this waits for the agent to be gone; until then the browser is
    // the agent's child and would not show up in children() below.
    EXPECT_EQ(agent.wait_exit(), 1) << agent.all();
    EXPECT_NE(agent.err().find("error while attempting to bind on address 127.0.0.1:" + std::to_string(taken.port()) +
                               ": Address already in use"),
              std::string::npos)
        << agent.all();
    EXPECT_EQ(agent.out().find("Training stopped."), std::string::npos);
    // Shows that a browser really was launched, so that there is something to terminate.
    EXPECT_NE(agent.out().find("Launching Chrome: " + browser.string()), std::string::npos);
    // The signal may arrive before the script has set up its trap; either way it ends by SIGTERM
    // (the script alone would wait for ten minutes).
    // The stand-in browser is the first new child: a short sleep of its own may be re-parented here
    // too once the browser has gone.
    std::vector<pid_t> started;
    for (pid_t p : children())
        if (!before.count(p)) started.push_back(p);
    ASSERT_GE(started.size(), 1u);
    // Process ids are normally handed out in rising order, so the smallest new one is the browser,
    // which started before any sleep of its own.
    std::sort(started.begin(), started.end());
    auto status = wait_child(started[0]);
    ASSERT_TRUE(status.has_value());
    // The case where SIGTERM arrived before the trap was set. With the trap in place the script
    // exits with 0 instead and leaves its marker file, which the next line requires.
    bool by_signal = WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM;
    bool by_trap = WIFEXITED(*status) && WEXITSTATUS(*status) == 0 && fs::exists(browsers.path() / "terminated-chromium");
    EXPECT_TRUE(by_signal || by_trap) << *status;
    fakes.expect_untouched();
}

TEST(TrainingServerTool, PrintsItsPortServesThePlansDirectoryAndEndsOnSigterm) {
    TempDir dir;
    fs::path plans = dir.path() / "plans";
    // Nothing is added to the environment, so the tool works from its arguments alone. The plans
    // folder is not created here; by the time the save below has succeeded, the tool must have
    // made it.
    Process tool(TRAINING_SERVER_BINARY, {"--port", "0", "--plans-dir", plans.string()}, dir.path(), {});
    // Waits for the newline, not just for some output, so that the port number cannot be cut
    // short.
    ASSERT_TRUE(tool.wait_for_out("\n")) << tool.all();
    std::string line = tool.out();
    // With a start position of 0, rfind can match at the very beginning alone, so this tests the
    // prefix.
    ASSERT_EQ(line.rfind("port ", 0), 0u) << line;
    // Skips the five characters of "port "; std::stoi stops at the newline, so "port 40123\n"
    // gives 40123.
    auto port = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
    // Building the line again from the parsed number shows that it holds nothing else, such as
    // leading zeros, trailing text or a second line.
    EXPECT_EQ(line, "port " + std::to_string(port) + "\n");
    ASSERT_NE(port, 0);

    EXPECT_EQ(post(port, "/save", "{\"name\": \"tool plan\", \"steps\": []}").status, 200);
    EXPECT_TRUE(fs::exists(plans / "tool-plan.json"));
    // The saved plan is listed by its file name without .json. The step count stays 0 because the
    // plan came with its own empty list and nothing was recorded.
    EXPECT_EQ(get(port, "/status").body, "{\"status\": \"training\", \"steps_recorded\": 0, \"saved_plans\": [\"tool-plan\"]}");
    tool.signal(SIGTERM);
    EXPECT_EQ(tool.wait_exit(), 0) << tool.all();
    // The output still equals the first line, so neither serving nor shutting down wrote anything
    // more to standard output, and a caller can rely on reading just the port there.
    EXPECT_EQ(tool.out(), line);
}
