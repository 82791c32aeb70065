// The real agent binary keeps reports of its runs in real Chromium: a pass against a fake projects
// server with two approved plans, a project without plans and a deployment in testing leaves each
// run's report, the deployment's summary page and only the newest 20 reports of a plan; a reports
// folder that cannot be written only costs a warning.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "testing/agent_process.hpp"
#include "testing/temp_dir.hpp"
#include "testing/fake_http_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using smoke::Json;
using smoke::testing::AgentProcess;
using smoke::testing::FakeHttpServer;
using smoke::testing::json_reply;
using smoke::testing::lines_without_time;
using ::testing::HasSubstr;
using ::testing::Not;

class Install : public smoke::testing::Install {
public:
    Install() : smoke::testing::Install(AGENT_BINARY) {}
};

// Nothing listens there: the link stays down and nothing leaves the machine.
const std::string kNoLink = "ws://127.0.0.1:1/ws";

// The shop: its offer comes late, and a widget logs an error to the console.
const char* kShop = R"(<!doctype html><html><head><title>Shop</title><link rel="icon" href="data:,"></head>
<body><h1 id="welcome">Welcome</h1><p id="offer"></p>
<script>
setTimeout(() => { document.getElementById('offer').textContent = "Today's offer: 2 for 1"; }, 400);
console.error('Recommendations failed to load');
</script></body></html>)";

const char* kHome = R"(<!doctype html><html><head><title>Home</title><link rel="icon" href="data:,"></head>
<body><main><h1>Home</h1><p>Fresh bread every morning.</p></main></body></html>)";

std::vector<std::string> reports_in(const fs::path& folder) {
    std::vector<std::string> names;
    if (!fs::is_directory(folder)) return names;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().extension() == ".html") names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The report named by the agent's "Report: PATH" line that follows its line beginning with `start`
// (the next line of the agent's logger); empty when there is no such line or no report line after it.
// The line itself names no report: it stays exactly as the agent's result line reads.
fs::path report_of(const std::vector<std::string>& lines, const std::string& start) {
    const std::string agent = "[INFO] smoke-test-agent: ";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind(start, 0) != 0 || lines[i].find("report") != std::string::npos) continue;
        for (std::size_t j = i + 1; j < lines.size(); ++j) {
            if (lines[j].find("] smoke-test-agent: ") == std::string::npos) continue;
            if (lines[j].rfind(agent + "Report: ", 0) != 0) return {};
            return lines[j].substr(agent.size() + 8);
        }
    }
    return {};
}

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The fake projects server of one pass: project p1 with the given approved plans and a deployment
// of it in testing, project p2 with a demo URL and no plans.
void serve_pass(FakeHttpServer& server, const FakeHttpServer& app, const Json& plans, bool with_p2) {
    server.set_fallback([](const smoke::testing::RecordedRequest& r) { return json_reply(r.method == "GET" ? "[]" : "{}"); });
    Json projects = Json::array({Json{{"id", "p1"}, {"name", "Shop"}, {"demo_url", app.base_url() + "/shop"}}});
    if (with_p2) projects.push_back(Json{{"id", "p2"}, {"name", "Bakery"}, {"demo_url", app.base_url() + "/home"}});
    server.route("GET", "/api/v1/projects", json_reply(smoke::to_plain_text(projects)));
    server.route("GET", "/api/v1/projects/p1/smoke-test/plans", json_reply(smoke::to_plain_text(plans)));
    server.route("GET", "/api/v1/smoke-test/projects-in-testing",
                 json_reply(smoke::to_plain_text(
                     Json::array({Json{{"project_id", "p1"}, {"plan_id", "d1"}, {"test_url", app.base_url()}}}))));
}

std::vector<std::string> log_messages(const FakeHttpServer& server, const std::string& path) {
    std::vector<std::string> messages;
    for (const auto& r : server.requests_to(path)) messages.push_back(smoke::parse_json(r.body)["message"].get<std::string>());
    return messages;
}

TEST(AgentReports, APassKeepsEveryRunsReportAndTheDeploymentsSummary) {
    FakeHttpServer app;
    app.route("GET", "/shop", smoke::testing::html_reply(kShop));
    app.route("GET", "/home", smoke::testing::html_reply(kHome));
    const std::string shop = app.base_url() + "/shop";
    const Json plans = Json::array({
        Json{{"id", "42"}, {"name", "Checkout"}, {"approved", true},
             {"steps", Json::array({Json{{"action", "navigate"}, {"url", shop}},
                                    Json{{"action", "assert"}, {"selector", "#welcome"}, {"check", "text"}, {"value", "Welcome"}},
                                    Json{{"action", "screenshot"}, {"value", "the shop"}},
                                    Json{{"action", "assert"}, {"selector", "#offer"}, {"check", "text"},
                                         {"value", "Today's offer"}}})}},
        Json{{"id", "43"}, {"name", "Search"}, {"approved", true},
             {"steps", Json::array({Json{{"action", "navigate"}, {"url", shop}},
                                    Json{{"action", "assert"}, {"selector", "#welcome"}, {"check", "enabled"},
                                         {"description", "the heading is enabled"}}})}},
    });
    FakeHttpServer server;
    serve_pass(server, app, plans, /*with_p2=*/true);

    Install install;
    // 23 reports of earlier runs of Checkout: with this pass's two runs, 25 runs of the plan.
    const fs::path checkout = install.dir() / "reports/p1/plans/Checkout";
    fs::create_directories(checkout);
    std::vector<std::string> seeded;
    for (int i = 0; i < 23; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "2001-01-01T00-00-%02d.000Z.html", i);
        seeded.push_back(name);
        std::ofstream(checkout / name) << "<!doctype html><title>an earlier run</title>";
    }

    AgentProcess agent(install, {{"PROJECTS_API_URL", server.base_url()},
                                 {"SMOKE_POLL_INTERVAL", "300"},
                                 {"SMOKE_STEP_PAUSE", "auto"},
                                 {"WS_URL", kNoLink}});
    ASSERT_TRUE(agent.wait_for_output("Testing complete for project p1", 180s)) << agent.output();
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait_exit(20s), 0) << agent.output();

    const std::string out = agent.output();
    const auto lines = lines_without_time(out);
    const std::string agent_line = "[INFO] smoke-test-agent: ";
    const fs::path reports = install.dir() / "reports";

    // Each result's line names its report, in its place under the project, plan and time.
    struct Run {
        std::string line;
        fs::path folder;
        std::vector<std::string> shows;
    };
    const std::vector<Run> runs = {
        {"Plan replay PASSED: 4/4 passed", checkout,
         {"<h1 id=\"plan\">Checkout</h1>", "id=\"verdict\">PASSED<", "<figure class=\"screenshot\"><img src=\"data:image/",
          "Screenshot the shop", "Recommendations failed to load"}},
        {"Plan replay FAILED: 1/2 passed", reports / "p1/plans/Search",
         {"<h1 id=\"plan\">Search</h1>", "id=\"verdict\">FAILED<", "<figure class=\"failure\"><img src=\"data:image/",
          "the heading is enabled"}},
        {"Project p2: PASSED (load=", reports / "p2/smoke", {"Smoke test of " + app.base_url() + "/home", "PASSED"}},
        {"Plan 'Checkout' PASSED: 4/4", checkout, {"<h1 id=\"plan\">Checkout</h1>", "id=\"verdict\">PASSED<"}},
        {"Plan 'Search' FAILED: 1/2", reports / "p1/plans/Search", {"id=\"verdict\">FAILED<"}},
    };
    std::map<std::string, fs::path> found;
    for (const auto& run : runs) {
        SCOPED_TRACE(run.line);
        const fs::path report = report_of(lines, agent_line + run.line);
        ASSERT_FALSE(report.empty()) << out;
        found[run.line] = report;
        EXPECT_EQ(report.parent_path(), run.folder);
        ASSERT_TRUE(fs::is_regular_file(report));
        const std::string html = smoke::testing::file_text(report);
        for (const auto& piece : run.shows) EXPECT_THAT(html, HasSubstr(piece));
        // Viewable offline: no script, every picture inline, the page's own policy forbids requests.
        EXPECT_THAT(html, Not(HasSubstr("<script")));
        EXPECT_THAT(html, Not(HasSubstr("src=\"http")));
        EXPECT_THAT(html, HasSubstr("default-src 'none'"));
    }
    // The two phases' runs of a plan are two reports.
    EXPECT_NE(found["Plan replay PASSED: 4/4 passed"], found["Plan 'Checkout' PASSED: 4/4"]);

    // The deployment's summary page links each plan's report of this deployment, relative to itself.
    const fs::path summary = report_of(lines, agent_line + "Testing complete for project p1 — SOME FAILED");
    ASSERT_FALSE(summary.empty()) << out;
    EXPECT_EQ(summary.parent_path(), reports / "p1/deployments");
    const std::string page = smoke::testing::file_text(summary);
    EXPECT_THAT(page, HasSubstr("id=\"verdict\">SOME FAILED<"));
    EXPECT_THAT(page, HasSubstr("1 of 2 plans passed"));
    EXPECT_THAT(page, Not(HasSubstr("<script")));
    for (const std::string& line : {std::string("Plan 'Checkout' PASSED: 4/4"), std::string("Plan 'Search' FAILED: 1/2")}) {
        SCOPED_TRACE(line);
        const fs::path target = found[line];
        const std::string href = "../plans/" + target.parent_path().filename().string() + "/" + target.filename().string();
        EXPECT_THAT(page, HasSubstr("<a href=\"" + href + "\">"));
        EXPECT_TRUE(fs::equivalent(summary.parent_path() / href, target));
    }

    // 25 runs of Checkout leave its newest 20 reports: the five oldest went.
    const auto kept = reports_in(checkout);
    EXPECT_EQ(kept.size(), 20u);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(fs::exists(checkout / seeded[i])) << seeded[i];
    for (int i = 5; i < 23; ++i) EXPECT_TRUE(fs::exists(checkout / seeded[i])) << seeded[i];
    EXPECT_TRUE(std::binary_search(kept.begin(), kept.end(), found["Plan replay PASSED: 4/4 passed"].filename().string()));
    EXPECT_TRUE(std::binary_search(kept.begin(), kept.end(), found["Plan 'Checkout' PASSED: 4/4"].filename().string()));

    // The projects server gets the lines and runs it got before: a path on the agent's host means
    // nothing there.
    EXPECT_EQ(log_messages(server, "/api/v1/projects/p1/logs"),
              (std::vector<std::string>{"Replaying test plan: Checkout", "Plan 'Checkout' PASSED: 4/4 steps passed",
                                        "Replaying test plan: Search", "Plan 'Search' FAILED: 1/2 steps passed"}));
    for (const char* run : {"/api/v1/smoke-test/plans/42/run", "/api/v1/smoke-test/plans/43/run"}) {
        const auto submitted = server.requests_to(run);
        ASSERT_EQ(submitted.size(), 2u) << run;
        for (const auto& r : submitted) EXPECT_THAT(r.body, Not(HasSubstr("report"))) << run;
    }
    EXPECT_THAT(out, Not(HasSubstr("[WARNING] smoke-test-agent")));
}

// A reports folder that cannot be written (here a file stands in its place, which stops root too)
// costs a warning per report; every run is logged, submitted and posted as usual.
TEST(AgentReports, AReportThatCannotBeWrittenOnlyWarns) {
    FakeHttpServer app;
    app.route("GET", "/shop", smoke::testing::html_reply(kShop));
    const Json plans = Json::array({Json{{"id", "42"}, {"name", "Checkout"}, {"approved", true},
                                         {"steps", Json::array({Json{{"action", "navigate"}, {"url", app.base_url() + "/shop"}}})}}});
    FakeHttpServer server;
    serve_pass(server, app, plans, /*with_p2=*/false);
    Install install;
    std::ofstream(install.dir() / "reports") << "not a folder";

    AgentProcess agent(install,
                       {{"PROJECTS_API_URL", server.base_url()}, {"SMOKE_POLL_INTERVAL", "300"}, {"WS_URL", kNoLink}});
    ASSERT_TRUE(agent.wait_for_output("Testing complete for project p1", 120s)) << agent.output();
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait_exit(20s), 0) << agent.output();

    const auto lines = lines_without_time(agent.output());
    struct Expected {
        std::string line;
    };
    const std::vector<Expected> expected = {
        {"[INFO] smoke-test-agent: Plan replay PASSED: 1/1 passed"},
        {"[INFO] smoke-test-agent: Plan 'Checkout' PASSED: 1/1"},
        {"[INFO] smoke-test-agent: Testing complete for project p1 — ALL PASSED"},
    };
    for (const auto& e : expected) EXPECT_TRUE(has_line(lines, e.line)) << e.line << "\n" << agent.output();
    std::size_t plan_warnings = 0, page_warnings = 0;
    for (const auto& l : lines) {
        plan_warnings += l.rfind("[WARNING] smoke-test-agent: No report kept for plan 'Checkout': ", 0) == 0;
        page_warnings += l.rfind("[WARNING] smoke-test-agent: No summary page kept for the deployment of project p1: ", 0) == 0;
    }
    EXPECT_EQ(plan_warnings, 2u) << agent.output();
    EXPECT_EQ(page_warnings, 1u) << agent.output();
    EXPECT_EQ(server.requests_to("/api/v1/smoke-test/plans/42/run").size(), 2u);
    EXPECT_EQ(log_messages(server, "/api/v1/projects/p1/logs"),
              (std::vector<std::string>{"Replaying test plan: Checkout", "Plan 'Checkout' PASSED: 1/1 steps passed"}));
    EXPECT_EQ(server.requests_to("/api/v1/devops/plans/d1").size(), 1u);
    EXPECT_EQ(smoke::testing::file_text(install.dir() / "reports"), "not a folder");
}

}  // namespace
