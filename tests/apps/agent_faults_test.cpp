// The real agent rides out faults under its replays in real Chromium: a browser killed mid-pass and a
// driver frozen past its command limit each cost that one run, submitted as a driver error, and a
// later run passes in a fresh browser; a full disk under the reports costs warnings, never runs.
// This process adopts orphans, so a browser or driver left behind stays visible here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "testing/agent_process.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/process_probe.hpp"
#include "testing/tiny_filesystem.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using smoke::Json;
using smoke::testing::AgentProcess;
using smoke::testing::FakeHttpServer;
using smoke::testing::json_reply;
using smoke::testing::lines_without_time;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class Install : public smoke::testing::Install {
public:
    Install() : smoke::testing::Install(AGENT_BINARY) {}
};

// Nothing listens there: the link stays down and nothing leaves the machine.
const std::string kNoLink = "ws://127.0.0.1:1/ws";
const std::string kRun = "/api/v1/smoke-test/plans/home/run";

// The page asks for its offer once loaded, and the offer comes 1.5 s later (or once the test lets it
// go): a replay waits in its last step for a while after the page has been served.
const char* kShop = R"(<!doctype html><html><head><title>Shop</title><link rel="icon" href="data:,"></head>
<body><h1 id="title">Shop</h1><p id="offer"></p>
<script>fetch('/offer').then(r => r.text()).then(t => { document.getElementById('offer').textContent = t; });</script>
</body></html>)";

// The shop, and a projects server with its project, one approved plan of three steps on it and,
// when asked, a deployment of it in testing. `on_page` runs in the shop's server as each request for
// the page arrives, before it is answered.
class Stand {
public:
    explicit Stand(bool deployment = false, std::function<void()> on_page = {}) : on_page_(std::move(on_page)) {
        site_.route("GET", "/shop", [this](const auto&) {
            if (on_page_) on_page_();
            return smoke::testing::html_reply(kShop);
        });
        site_.route("GET", "/offer", [this](const auto&) {
            {
                std::unique_lock lock(offer_.mutex);
                ++offer_.asked;
                offer_.changed.notify_all();
                // A hang guard only: the test lets the offer go.
                offer_.changed.wait_for(lock, 120s, [this] { return !offer_.held; });
            }
            auto reply = smoke::testing::text_reply("Today: 2 for 1");
            reply.delay = 1500ms;
            return reply;
        });
        const std::string shop = site_.base_url() + "/shop";
        server_.set_fallback(
            [](const smoke::testing::RecordedRequest& r) { return json_reply(r.method == "GET" ? "[]" : "{}"); });
        server_.route("GET", "/api/v1/projects",
                      json_reply(smoke::to_plain_text(
                          Json::array({Json{{"id", "p1"}, {"name", "Shop"}, {"demo_url", shop}}}))));
        const Json plan{
            {"id", "home"},
            {"name", "Home"},
            {"approved", true},
            {"steps", Json::array({Json{{"action", "navigate"}, {"url", shop}},
                                   Json{{"action", "assert"}, {"selector", "#title"}, {"check", "text"}, {"value", "Shop"}},
                                   Json{{"action", "assert"}, {"selector", "#offer"}, {"check", "text"},
                                        {"value", "2 for 1"}}})}};
        server_.route("GET", "/api/v1/projects/p1/smoke-test/plans", json_reply(smoke::to_plain_text(Json::array({plan}))));
        if (deployment)
            server_.route("GET", "/api/v1/smoke-test/projects-in-testing",
                          json_reply(smoke::to_plain_text(Json::array(
                              {Json{{"project_id", "p1"}, {"plan_id", "d1"}, {"test_url", site_.base_url()}}}))));
    }

    // Lets every offer held back go, so no page's request is left waiting on the test.
    ~Stand() { release_offer(); }
    Stand(const Stand&) = delete;
    Stand& operator=(const Stand&) = delete;

    const FakeHttpServer& server() const { return server_; }
    std::size_t pages_served() const { return site_.requests_to("/shop").size(); }

    // From now on a page's offer is held back until release_offer().
    void hold_offer() {
        std::lock_guard lock(offer_.mutex);
        offer_.held = true;
    }
    void release_offer() {
        std::lock_guard lock(offer_.mutex);
        offer_.held = false;
        offer_.changed.notify_all();
    }
    // True once a loaded page has asked for its offer; false after `limit` (a hang guard).
    bool wait_for_offer_asked(std::chrono::milliseconds limit) {
        std::unique_lock lock(offer_.mutex);
        return offer_.changed.wait_for(lock, limit, [this] { return offer_.asked > 0; });
    }

    struct Run {
        Clock::time_point at;
        Json body;
    };
    // The runs submitted so far, in order.
    std::vector<Run> runs() const {
        std::vector<Run> out;
        for (const auto& r : server_.requests_to(kRun)) out.push_back({r.received_at, smoke::parse_json(r.body)});
        return out;
    }
    std::vector<std::string> log_messages() const {
        std::vector<std::string> out;
        for (const auto& r : server_.requests_to("/api/v1/projects/p1/logs"))
            out.push_back(smoke::parse_json(r.body)["message"].get<std::string>());
        return out;
    }

private:
    struct OfferGate {
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false;
        int asked = 0;
    };
    std::function<void()> on_page_;
    OfferGate offer_;  // outlives the site, whose handlers wait on it
    FakeHttpServer site_;
    FakeHttpServer server_;
};

bool passed(const Stand::Run& run) { return run.body.value("passed", false); }

std::vector<std::string> errors_of(const Stand::Run& run) {
    std::vector<std::string> out;
    for (const auto& e : run.body["errors"]) out.push_back(e.get<std::string>());
    return out;
}

// True once `ready` holds; false after `limit` (a hang guard, not a timing).
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!ready()) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

std::optional<pid_t> find_process(bool (*is)(const smoke::testing::ProcessInfo&)) {
    const auto found = smoke::testing::programs_matching(smoke::testing::live_descendants(), is);
    if (found.empty()) return std::nullopt;
    return found.front().pid;
}

std::string browsers_and_drivers_left() {
    auto left = smoke::testing::descendants_after_settling(10s);
    std::erase_if(left, [](const auto& p) { return p.cmdline.find("chrom") == std::string::npos; });
    return smoke::testing::describe(left);
}

long count_starting(const std::vector<std::string>& lines, const std::string& start) {
    long n = 0;
    for (const auto& l : lines) n += l.rfind(start, 0) == 0;
    return n;
}

// Chromium dies under a replay (the out-of-memory killer, a crash): the run in it is submitted as a
// driver error, and the next pass opens a fresh browser whose run passes.
TEST(AgentFaults, ChromiumKilledMidPassCostsThatRunAndALaterRunPasses) {
    smoke::testing::adopt_orphans();
    Stand stand;
    // The first run's offer waits for the kill: however slowly this test gets to it, that run cannot
    // pass first.
    stand.hold_offer();
    Install install;
    AgentProcess agent(install, {{"PROJECTS_API_URL", stand.server().base_url()},
                                 {"SMOKE_POLL_INTERVAL", "1"},
                                 {"WS_URL", kNoLink}});

    // Mid-pass: the page has been served and loaded, and the replay waits for the offer.
    ASSERT_TRUE(stand.wait_for_offer_asked(90s)) << agent.output();
    const auto browser = find_process(smoke::testing::is_browser_main);
    ASSERT_TRUE(browser) << smoke::testing::describe(smoke::testing::live_descendants());
    ASSERT_EQ(::kill(*browser, SIGKILL), 0);
    const auto killed_at = Clock::now();
    stand.release_offer();

    ASSERT_TRUE(eventually(
        [&] {
            auto runs = stand.runs();
            // The passing run's project log line comes after its submission.
            return runs.size() >= 2 && passed(runs.back()) && stand.log_messages().size() >= 4;
        },
        60s))
        << "no run passed within 60 s of the kill\n"
        << agent.output();
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait_exit(20s), 0) << agent.output();

    const auto runs = stand.runs();
    // The run under the kill: ended early, as a driver error naming the lost browser.
    const auto& lost = runs.front();
    EXPECT_FALSE(passed(lost));
    EXPECT_EQ(lost.body["total_steps"], 3);
    EXPECT_LT(lost.body["passed_steps"].get<int>() + lost.body["failed_steps"].get<int>(), 3) << lost.body.dump();
    const auto errors = errors_of(lost);
    ASSERT_FALSE(errors.empty());
    EXPECT_THAT(errors.back(), StartsWith("Driver error: the browser is gone: ")) << lost.body.dump();
    // Every run after it passed, each in a fresh browser that served the page again.
    for (std::size_t i = 1; i < runs.size(); ++i) {
        EXPECT_TRUE(passed(runs[i])) << runs[i].body.dump();
        EXPECT_EQ(runs[i].body["passed_steps"], 3);
        EXPECT_GT(runs[i].at, killed_at);
    }
    EXPECT_GE(stand.pages_served(), runs.size());
    const auto messages = stand.log_messages();
    ASSERT_GE(messages.size(), 4u);
    EXPECT_EQ(messages[0], "Replaying test plan: Home");
    EXPECT_THAT(messages[1], StartsWith("Plan 'Home' FAILED: "));
    EXPECT_EQ(messages[3], "Plan 'Home' PASSED: 3/3 steps passed");

    const auto lines = lines_without_time(agent.output());
    EXPECT_EQ(count_starting(lines, "[ERROR] smoke-test.replayer: Replay failed: the browser is gone: "), 1) << agent.output();
    EXPECT_EQ(browsers_and_drivers_left(), "");
}

// A full disk under the reports: each report that has nowhere to go is a WARNING, and every run of
// both phases is still logged, submitted and posted; no part of a page is left on the disk.
TEST(AgentFaults, ReportsOnAFullDiskCostWarningsAndEveryRunIsStillSubmitted) {
    smoke::testing::adopt_orphans();
    Stand stand(/*deployment=*/true);
    Install install;
    fs::create_directories(install.dir() / "reports");
    smoke::testing::TinyFilesystem disk(1 << 20, install.dir() / "reports");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here: " << disk.why();
    disk.fill();

    AgentProcess agent(install, {{"PROJECTS_API_URL", stand.server().base_url()},
                                 {"SMOKE_POLL_INTERVAL", "300"},
                                 {"WS_URL", kNoLink}});
    ASSERT_TRUE(agent.wait_for_output("Testing complete for project p1", 120s)) << agent.output();
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait_exit(20s), 0) << agent.output();

    const auto lines = lines_without_time(agent.output());
    struct Expected {
        std::string start;
        long count;
    };
    const std::vector<Expected> expected = {
        {"[WARNING] smoke-test-agent: No report kept for plan 'Home': ", 2},
        {"[WARNING] smoke-test-agent: No summary page kept for the deployment of project p1: ", 1},
        // The result lines stand, without a report's path.
        {"[INFO] smoke-test-agent: Plan replay PASSED: 3/3 passed", 1},
        {"[INFO] smoke-test-agent: Plan 'Home' PASSED: 3/3", 1},
        {"[INFO] smoke-test-agent: Testing complete for project p1 — ALL PASSED", 1},
    };
    for (const auto& e : expected) {
        long exact = 0, warned = 0;
        for (const auto& l : lines) {
            if (l.rfind(e.start, 0) != 0) continue;
            ++warned;
            exact += l == e.start || l.find("No space left on device") != std::string::npos;
        }
        EXPECT_EQ(warned, e.count) << e.start << "\n" << agent.output();
        EXPECT_EQ(exact, e.count) << e.start << " (whole, or naming the full disk)\n" << agent.output();
    }
    EXPECT_EQ(count_starting(lines, "[ERROR] smoke-test"), 0) << agent.output();

    // Both phases' runs reached the server whole, and the deployment was marked complete.
    const auto runs = stand.runs();
    ASSERT_EQ(runs.size(), 2u);
    for (const auto& run : runs) {
        EXPECT_TRUE(passed(run)) << run.body.dump();
        EXPECT_EQ(run.body["passed_steps"], 3);
        EXPECT_EQ(run.body["step_results"].size(), 3u);
        EXPECT_FALSE(run.body.contains("report")) << run.body.dump();
    }
    EXPECT_EQ(stand.log_messages(),
              (std::vector<std::string>{"Replaying test plan: Home", "Plan 'Home' PASSED: 3/3 steps passed"}));
    EXPECT_EQ(stand.server().requests_to("/api/v1/devops/plans/d1").size(), 1u);

    // The disk holds the filler alone: no report, whole or in part.
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(disk.path()))
        if (e.is_regular_file()) files.push_back(fs::relative(e.path(), disk.path()).string());
    EXPECT_EQ(files, std::vector<std::string>{"filler"});
    EXPECT_EQ(browsers_and_drivers_left(), "");
}

// The driver stops answering while it loads a page (frozen here by SIGSTOP and never thawed): the
// navigation is given up on once its limit has passed (the 30 s page-load limit and 30 s more), the
// driver and its browser are ended, the run is submitted as a driver error, and the next pass's run
// passes on a fresh driver. This takes a minute: the limit is fixed, not a setting.
TEST(AgentFaults, ADriverFrozenMidNavigationIsEndedAndTheNextRunPasses) {
    smoke::testing::adopt_orphans();
    std::atomic<pid_t> frozen{0};
    std::atomic<long long> frozen_ticks{-1};
    std::atomic<bool> first{true}, tried{false};
    // The first request for the page freezes the driver that waits for it to load.
    Stand stand(false, [&] {
        if (!first.exchange(false)) return;
        if (auto driver = find_process(smoke::testing::is_driver)) {
            frozen_ticks = smoke::testing::start_ticks(*driver);
            if (::kill(*driver, SIGSTOP) == 0) frozen = *driver;
        }
        tried = true;
    });
    // Whatever happens below, nothing stays frozen.
    struct Thaw {
        std::atomic<pid_t>& pid;
        std::atomic<long long>& ticks;
        ~Thaw() {
            if (pid != 0 && smoke::testing::still_running(pid, ticks)) ::kill(pid, SIGKILL);
        }
    } thaw{frozen, frozen_ticks};
    Install install;
    AgentProcess agent(install, {{"PROJECTS_API_URL", stand.server().base_url()},
                                 {"SMOKE_POLL_INTERVAL", "1"},
                                 {"WS_URL", kNoLink}});

    ASSERT_TRUE(eventually([&] { return tried.load(); }, 60s)) << agent.output();
    ASSERT_NE(frozen.load(), 0) << smoke::testing::describe(smoke::testing::live_descendants());
    ASSERT_TRUE(eventually([&] { return !stand.runs().empty(); }, 100s))
        << "the frozen driver held the run\n" << agent.output();
    // The agent ended the driver itself: nobody thawed it.
    EXPECT_TRUE(eventually([&] { return !smoke::testing::still_running(frozen, frozen_ticks); }, 20s));
    ASSERT_TRUE(eventually([&] { return stand.runs().size() >= 2; }, 60s)) << agent.output();
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait_exit(20s), 0) << agent.output();

    const auto runs = stand.runs();
    const auto& lost = runs.front();
    EXPECT_FALSE(passed(lost));
    // The navigation never completed: no step result is counted.
    EXPECT_EQ(lost.body["passed_steps"], 0);
    EXPECT_EQ(lost.body["step_results"].size(), 0u);
    EXPECT_EQ(errors_of(lost),
              (std::vector<std::string>{"Driver error: the browser is gone: the driver did not answer POST /url "
                                        "within 60 s; it was ended with its browser"}));
    EXPECT_TRUE(passed(runs[1])) << runs[1].body.dump();
    EXPECT_EQ(runs[1].body["passed_steps"], 3);
    EXPECT_GE(stand.pages_served(), runs.size());

    const auto lines = lines_without_time(agent.output());
    EXPECT_EQ(count_starting(lines, "[ERROR] smoke-test.replayer: Replay failed: the browser is gone: the driver did "
                                    "not answer POST /url within 60 s"),
              1)
        << agent.output();
    EXPECT_EQ(browsers_and_drivers_left(), "");
}

}  // namespace
