// The real agent with SMOKE_CHANGES=post against a fake projects server, replaying the plan of a live
// dashboard of our own pass after pass: nothing is posted while the release stays good (but a time a
// busy machine made slow); once the release logs a new error, each run posts one project log line
// naming it, until the third run in a row takes it into the baseline, saying so, and the runs after it
// do not name it. The run submissions never change.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "testing/agent_process.hpp"
#include "testing/fake_http_server.hpp"
#include "tests/release_app/release_app.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using smoke::Json;
using smoke::testing::AgentProcess;
using smoke::testing::FakeHttpServer;
using smoke::testing::json_reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class Install : public smoke::testing::Install {
public:
    Install() : smoke::testing::Install(AGENT_BINARY) {}
};

const std::string kNoLink = "ws://127.0.0.1:1/ws";
const std::string kRuns = "/api/v1/smoke-test/plans/42/run";
const std::string kLogs = "/api/v1/projects/p1/logs";

std::vector<std::string> change_lines(const FakeHttpServer& server) {
    std::vector<std::string> out;
    for (const auto& r : server.requests_to(kLogs)) {
        const std::string message = smoke::parse_json(r.body).value("message", "");
        if (message.find("changed since the last good runs") != std::string::npos) out.push_back(message);
    }
    return out;
}

// Whether a change line names a time or a Web Vital. A machine that gets busy in the middle of a run
// can make it slower than the good runs without the page changing; such a change is the machine's, and
// a run that shows it beside the error breaks the row the error needs.
bool names_times(const std::string& line) {
    static const std::regex times("(runs: |; )(slower|web_vital): ");
    return std::regex_search(line, times);
}

bool names_the_error(const std::string& line) { return line.find("console_error: ") != std::string::npos; }

// Waits until the server has `count` run submissions; false after the limit (a hang guard).
bool wait_for_runs(const FakeHttpServer& server, std::size_t count, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (server.requests_to(kRuns).size() < count) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

TEST(AgentChanges, PostNamesANewConsoleErrorOncePerRunUntilItIsPartOfTheBaseline) {
    smoke::testing::ReleaseApp app;
    FakeHttpServer server;
    server.set_fallback([](const smoke::testing::RecordedRequest& r) { return json_reply(r.method == "GET" ? "[]" : "{}"); });
    server.route("GET", "/api/v1/projects",
                 json_reply(smoke::to_plain_text(Json::array({Json{{"id", "p1"}, {"name", "Orders"}, {"demo_url", app.base_url() + "/"}}}))));
    Json plan = smoke::parse_json(smoke::testing::release_plan(app.base_url()));
    plan["id"] = "42";
    plan["approved"] = true;
    server.route("GET", "/api/v1/projects/p1/smoke-test/plans", json_reply(smoke::to_plain_text(Json::array({plan}))));

    Install install;
    AgentProcess agent(install, {{"PROJECTS_API_URL", server.base_url()},
                                 {"SMOKE_POLL_INTERVAL", "0"},
                                 {"SMOKE_STEP_PAUSE", "auto"},
                                 {"SMOKE_CHANGES", "post"},
                                 {"WS_URL", kNoLink}});
    // Three good runs make the baseline, the fourth is compared with them.
    ASSERT_TRUE(wait_for_runs(server, 4, 240s)) << agent.output();
    for (const std::string& line : change_lines(server)) EXPECT_TRUE(names_times(line) && !names_the_error(line)) << line;

    app.release = smoke::testing::Release::console_error;
    ASSERT_TRUE(agent.wait_for_output("is now part of the baseline", 240s)) << agent.output();
    const std::size_t accepted_at = server.requests_to(kRuns).size();
    // One more run after it, compared with the baseline that now holds the error.
    ASSERT_TRUE(wait_for_runs(server, accepted_at + 2, 120s)) << agent.output();
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait_exit(20s), 0);

    std::vector<std::string> lines;
    std::size_t timed = 0;
    for (const std::string& line : change_lines(server)) {
        if (!names_the_error(line)) {
            EXPECT_TRUE(names_times(line)) << line;
            continue;
        }
        lines.push_back(line);
        timed += names_times(line);
    }
    // Three runs in a row named the error and none after them; a run that named a time beside it may
    // have held the row back one run.
    ASSERT_GE(lines.size(), 3u) << agent.output();
    ASSERT_LE(lines.size(), 3u + timed) << agent.output();
    for (const std::string& line : lines) {
        EXPECT_THAT(line, HasSubstr("Plan 'Orders dashboard' changed since the last good runs: console_error: "));
        EXPECT_THAT(line, HasSubstr("Uncaught TypeError: Cannot read the order total of "));
    }
    const std::string out = agent.output();
    EXPECT_THAT(out, HasSubstr("[WARNING] smoke-test-agent: Plan 'Orders dashboard' changed since the last good runs: console_error: "));
    EXPECT_THAT(out, HasSubstr("[WARNING] smoke-test-agent: Plan 'Orders dashboard': console_error: "));
    // The run after the one that took it in is compared with a baseline that holds it.
    const std::size_t taken_in = out.find("is now part of the baseline");
    ASSERT_NE(taken_in, std::string::npos);
    EXPECT_EQ(out.find("changed since the last good runs: console_error: ", taken_in), std::string::npos) << out;

    // Submissions are as they always were: every run passed, no member of the comparison.
    for (const auto& r : server.requests_to(kRuns)) {
        const Json body = smoke::parse_json(r.body);
        std::vector<std::string> keys;
        for (const auto& [key, value] : body.items()) keys.push_back(key);
        EXPECT_THAT(keys, ElementsAre("passed", "total_steps", "passed_steps", "failed_steps", "step_results", "screenshots",
                                      "duration_ms", "errors"));
        EXPECT_EQ(body.value("passed", false), true) << r.body;
    }
    // The history lies beside the plan's reports.
    std::size_t records = 0;
    for (const auto& e : fs::recursive_directory_iterator(install.dir() / "reports/p1/plans"))
        if (e.path().parent_path().filename() == "history" && e.path().extension() == ".json") ++records;
    EXPECT_GE(records, 4u);
}

}  // namespace
