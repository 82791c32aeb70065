// The real agent binary against a fake projects server: start-up lines, the requests of a pass,
// configuration errors and prompt, clean ends on signals.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/version.hpp"
#include "core/unicode.hpp"
#include "testing/agent_process.hpp"
#include "testing/streaming_http_server.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/temp_dir.hpp"
#include "testing/fake_sentry.hpp"
#include "testing/fake_ws_server.hpp"

using smoke::testing::FakeHttpServer;
using smoke::testing::json_reply;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A copy of the agent in a fresh install directory, so its plans folder is the test's own.
class Install : public smoke::testing::Install {
public:
    Install() : smoke::testing::Install(AGENT_BINARY) {}
};

using smoke::testing::AgentProcess;
using smoke::testing::lines_without_time;

}  // namespace

TEST(AgentProcess, StartUpLinesAndOnePass) {
    FakeHttpServer server;
    server.set_fallback([](const auto&) { return json_reply("[]"); });
    Install install;
    AgentProcess agent(install, {{"PROJECTS_API_URL", server.base_url() + "/prefix/"}, {"SMOKE_POLL_INTERVAL", "300"}});
    ASSERT_TRUE(server.wait_for_requests(5, 10s)) << agent.output();
    // Let a stray extra request show up if the pass made one.
    std::this_thread::sleep_for(200ms);
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait_exit(5s), 0) << agent.output();

    auto lines = lines_without_time(agent.output());
    // The link starts first; its later lines come whenever its attempts do.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "[INFO] shared.ws_client: WS client starting for smoke-test");
    std::erase_if(lines, [](const std::string& l) { return l.find("] shared.ws_client: ") != std::string::npos; });
    ASSERT_GE(lines.size(), 5u) << agent.output();
    EXPECT_EQ(lines[0], "[INFO] smoke-test-agent: Smoke Test Agent started");
    EXPECT_EQ(lines[1], "[INFO] smoke-test-agent: API: " + server.base_url() + "/prefix/");
    EXPECT_EQ(lines[2], "[INFO] smoke-test-agent: Poll interval: 300s");
    EXPECT_EQ(lines[3], "[INFO] smoke-test-agent: Plans directory: " + (install.dir() / "plans").string());
    EXPECT_EQ(lines[4], "[INFO] smoke-test-agent: No test plans saved yet. Use --train to create one.");

    auto got = server.requests();
    ASSERT_EQ(got.size(), 5u);
    std::vector<std::string> targets;
    for (auto& r : got) {
        targets.push_back(r.method + " " + r.target);
        EXPECT_TRUE(r.has_header("X-Agent-Key"));
        EXPECT_EQ(r.header("X-Agent-Key"), "");
    }
    // The heartbeat goes out at once, beside the first listing; the listings come in phase order.
    std::vector<std::string> listings;
    for (auto& t : targets)
        if (t.find("heartbeat") == std::string::npos && t.find("instructions") == std::string::npos)
            listings.push_back(t);
    EXPECT_EQ(listings, (std::vector<std::string>{"GET /prefix/api/v1/smoke-test/projects-needing-plans",
                                                  "GET /prefix/api/v1/projects?milestone=smoke_test_started",
                                                  "GET /prefix/api/v1/smoke-test/projects-in-testing"}));
    // The heartbeat joins plainly, so a trailing "/" gives two slashes.
    EXPECT_EQ(std::count(targets.begin(), targets.end(), "POST /prefix//api/v1/heartbeat"), 1);
    // The instruction poller asks at once, its base URL's trailing "/" removed.
    EXPECT_EQ(std::count(targets.begin(), targets.end(),
                         "GET /prefix/api/v1/agent/instructions?target_agent=smoke-test&pending_only=true"),
              1);
}

TEST(AgentProcess, ListsPlanFilesAndSendsTheKey) {
    FakeHttpServer server;
    server.set_fallback([](const auto&) { return json_reply("[]"); });
    Install install;
    fs::create_directories(install.dir() / "plans" / "sub.json");
    std::ofstream(install.dir() / "plans" / "checkout.json") << "{}";
    std::ofstream(install.dir() / "plans" / "NOTES.JSON") << "{}";
    AgentProcess agent(install, {{"PROJECTS_API_URL", server.base_url()}, {"AGENT_API_KEY", "k-123"}});
    ASSERT_TRUE(agent.wait_for_output("Available test plans: checkout\n", 10s)) << agent.output();
    ASSERT_TRUE(server.wait_for_requests(4, 10s));
    EXPECT_NE(agent.output().find("Poll interval: 120s"), std::string::npos);
    for (auto& r : server.requests()) EXPECT_EQ(r.header("X-Agent-Key"), "k-123");
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(5s), 0);
}

TEST(AgentProcess, BackToBackPassesWithZeroOrNegativeInterval) {
    for (std::string interval : {"0", "-5"}) {
        FakeHttpServer server;
        server.set_fallback([](const auto&) { return json_reply("[]"); });
        Install install;
        AgentProcess agent(install, {{"PROJECTS_API_URL", server.base_url()}, {"SMOKE_POLL_INTERVAL", interval}});
        // Three passes make nine listings beside the heartbeat.
        ASSERT_TRUE(server.wait_for_requests(10, 10s)) << interval;
        agent.signal(SIGINT);
        EXPECT_EQ(agent.wait_exit(5s), 0) << interval;
    }
}

TEST(AgentProcess, ConfigurationErrorsStopStartUp) {
    for (std::string interval : {"2.5", "abc", ""}) {
        FakeHttpServer server;
        Install install;
        AgentProcess agent(install, {{"PROJECTS_API_URL", server.base_url()}, {"SMOKE_POLL_INTERVAL", interval}});
        EXPECT_EQ(agent.wait_exit(10s), 1) << interval;
        EXPECT_NE(agent.output().find("SMOKE_POLL_INTERVAL"), std::string::npos) << agent.output();
        EXPECT_EQ(agent.output().find("Smoke Test Agent started"), std::string::npos);
        EXPECT_TRUE(server.requests().empty());
    }
}

TEST(AgentProcess, DotEnvDoesNotReachTheAgentsOwnClient) {
    FakeHttpServer server;
    server.set_fallback([](const auto&) { return json_reply("[]"); });
    Install install;
    std::ofstream(install.work() / ".env") << "PROJECTS_API_URL=" << server.base_url() << "\n";
    AgentProcess agent(install, {{"SMOKE_POLL_INTERVAL", "300"}});
    ASSERT_TRUE(agent.wait_for_output("Poll interval", 10s)) << agent.output();
    ASSERT_TRUE(server.wait_for_requests(1, 10s));
    std::this_thread::sleep_for(500ms);
    // Only the instruction poller, which reads the shared settings, comes here.
    for (auto& r : server.requests()) EXPECT_EQ(r.path, "/api/v1/agent/instructions") << r.target;
    EXPECT_EQ(agent.output().find("API: " + server.base_url()), std::string::npos);
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait_exit(5s), 0);
}

TEST(AgentProcess, GarbageAnswersNeverStopTheCycle) {
    FakeHttpServer server;
    server.set_fallback([](const auto&) { return smoke::testing::text_reply("\x01garbage"); });
    Install install;
    AgentProcess agent(install, {{"PROJECTS_API_URL", server.base_url()}, {"SMOKE_POLL_INTERVAL", "0"}});
    ASSERT_TRUE(server.wait_for_requests(8, 10s));
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait_exit(5s), 0);
    EXPECT_NE(agent.output().find("Plan generation error: "), std::string::npos);
    EXPECT_NE(agent.output().find("Unexpected error: "), std::string::npos);
}

TEST(AgentProcess, ErrorTrackingGetsTheFailedPhaseAndTheSmokeTest) {
    smoke::testing::FakeSentry sentry;
    FakeHttpServer demo;  // answers 503, so the smoke test needs no browser
    demo.set_fallback([](const auto&) { return smoke::testing::html_reply("<h1>down</h1>", 503); });
    std::string demo_url = demo.base_url() + "/shop/with/a/rather/long/path";
    FakeHttpServer server;
    server.set_fallback([](const auto&) { return json_reply("[]"); });
    server.route("GET", "/api/v1/smoke-test/projects-needing-plans", json_reply("{}", 500));
    server.route("GET", "/api/v1/projects",
                 json_reply(R"([{"id": 7, "name": "Shop", "demo_url": ")" + demo_url + R"("}])"));
    Install install;
    AgentProcess agent(install, {{"PROJECTS_API_URL", server.base_url()},
                                 {"SMOKE_POLL_INTERVAL", "300"},
                                 {"SENTRY_DSN", sentry.dsn()}});
    ASSERT_TRUE(agent.wait_for_output("Project 7: FAILED", 20s)) << agent.output();
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(10s), 0) << agent.output();

    // Initialised before console logging: its line never reaches the console.
    EXPECT_EQ(agent.output().find("Sentry initialized"), std::string::npos) << agent.output();
    EXPECT_FALSE(demo.requests().empty());

    auto events = sentry.events();
    ASSERT_EQ(events.size(), 1u) << agent.output();
    const auto& ev = events[0];
    EXPECT_EQ(ev["logentry"]["message"].get<std::string>().rfind("Plan generation error: Server error '500", 0), 0u);
    EXPECT_EQ(ev["tags"]["exception_type"], "HttpStatusError");
    EXPECT_EQ(ev["tags"]["component"], "smoke-test");
    EXPECT_EQ(ev["release"], "smoke-test@0.0.0");
    EXPECT_EQ(ev["environment"], "production");
    EXPECT_EQ(ev["exception"]["values"][0]["type"], "HttpStatusError");

    auto transactions = sentry.transactions();
    ASSERT_EQ(transactions.size(), 1u);
    const auto& t = transactions[0];
    EXPECT_EQ(t["transaction"], "smoke_test:" + demo_url.substr(0, 40));
    EXPECT_EQ(t["contexts"]["trace"]["op"], "agent.smoke_test");
    EXPECT_EQ(t["contexts"]["trace"]["status"], "ok");
    EXPECT_EQ(t["tags"]["project_id"], "7");
    EXPECT_EQ(t["tags"]["component"], "smoke-test");
    for (auto& r : sentry.requests()) EXPECT_NE(r.header("X-Sentry-Auth").find("sentry_key=pubkey"), std::string::npos);
}

TEST(AgentProcess, UnusableDsnStopsStartUp) {
    FakeHttpServer server;
    Install install;
    AgentProcess agent(install, {{"PROJECTS_API_URL", server.base_url()},
                                 {"SENTRY_DSN", "https://k3y:hush-hush@sentry.example/not-a-project"}});
    EXPECT_EQ(agent.wait_exit(10s), 1);
    EXPECT_NE(agent.output().find("Invalid Sentry DSN: the project id must be a number"), std::string::npos)
        << agent.output();
    EXPECT_EQ(agent.output().find("hush-hush"), std::string::npos);
    EXPECT_EQ(agent.output().find("Smoke Test Agent started"), std::string::npos);
    EXPECT_TRUE(server.requests().empty());
}

TEST(AgentProcess, InterruptedSmokeTestStillReachesErrorTracking) {
    smoke::testing::FakeSentry sentry;
    FakeHttpServer demo;  // never answers in time: the interrupt finds the smoke test waiting
    demo.set_fallback([](const auto&) {
        auto reply = smoke::testing::html_reply("<h1>late</h1>");
        reply.delay = std::chrono::minutes(5);
        return reply;
    });
    FakeHttpServer server;
    server.set_fallback([](const auto&) { return json_reply("[]"); });
    server.route("GET", "/api/v1/projects", json_reply(R"([{"id": "p9", "demo_url": ")" + demo.base_url() + R"("}])"));
    Install install;
    AgentProcess agent(install, {{"PROJECTS_API_URL", server.base_url()}, {"SENTRY_DSN", sentry.dsn()}});
    ASSERT_TRUE(demo.wait_for_requests(1, 20s)) << agent.output();
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait_exit(10s), 0) << agent.output();

    // Finished by the interrupt, with no status of its own, and flushed on the way out although every
    // other exchange was aborted.
    auto transactions = sentry.transactions();
    ASSERT_EQ(transactions.size(), 1u) << agent.output();
    EXPECT_EQ(transactions[0]["transaction"], "smoke_test:" + demo.base_url());
    EXPECT_FALSE(transactions[0]["contexts"]["trace"].contains("status"));
    EXPECT_EQ(transactions[0]["tags"]["project_id"], "p9");
}

// A listing of 4.7 MB holding one object of 400,000 members is read in linear time: the loop goes on
// polling and posting while such answers keep coming, and a stop still ends it.
TEST(AgentProcess, HugeObjectInAListingDoesNotHoldTheLoop) {
    std::string listing = "[{\"id\": 1";
    for (int i = 0; i < 400000; ++i) listing += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
    listing += "}]";
    ASSERT_GT(listing.size(), 4'500'000u);
    FakeHttpServer server;
    server.set_fallback([](const auto&) { return json_reply("[]"); });
    server.route("GET", "/api/v1/projects", json_reply(listing));  // no demo_url: nothing to test
    Install install;
    AgentProcess agent(install, {{"PROJECTS_API_URL", server.base_url()}, {"SMOKE_POLL_INTERVAL", "0"}});
    ASSERT_TRUE(agent.wait_for_output("Smoke Test Agent started", 10s)) << agent.output();
    auto count = [&](const std::string& path) { return server.requests_to(path).size(); };
    // Many passes, each reading the huge listing, with the heartbeat and the instruction poll beside
    // them. A reader quadratic in the members needs about a minute for one such listing, so the
    // generous bound (for sanitizer builds) still tells the two apart.
    for (int i = 0; i < 1200 && count("/api/v1/projects") < 10; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_GE(count("/api/v1/projects"), 10u) << agent.output();
    EXPECT_GE(count("/api/v1/smoke-test/projects-in-testing"), 9u);
    EXPECT_GE(count("/api/v1/heartbeat"), 1u);
    EXPECT_GE(count("/api/v1/agent/instructions"), 1u);

    agent.signal(SIGTERM);
    // A hang guard: the stop may find a listing half read, and a loaded machine reads it slowly.
    EXPECT_EQ(agent.wait_exit(30s), 0) << agent.output();
    EXPECT_EQ(agent.output().find("[ERROR]"), std::string::npos) << agent.output();
}

// A stop during back-to-back passes, with a link that never answers the close: the work cut short
// is the shutdown's own, so nothing is logged or reported as a failure, and the close limit holds.
TEST(AgentProcess, StopDuringBackToBackPassesReportsNoFailure) {
    smoke::testing::FakeSentry sentry;
    smoke::testing::FakeWsServer link;
    link.stop_reading_after(1);  // the "online" status, then the close goes unanswered
    FakeHttpServer server;
    server.set_fallback([](const auto&) { return json_reply("[]"); });
    Install install;
    AgentProcess agent(install, {{"PROJECTS_API_URL", server.base_url()},
                                 {"SMOKE_POLL_INTERVAL", "0"},
                                 {"WS_URL", link.url()},
                                 {"SENTRY_DSN", sentry.dsn()}});
    ASSERT_TRUE(link.wait_for_frames(1, 10s)) << agent.output();
    ASSERT_TRUE(server.wait_for_requests(30, 10s)) << agent.output();
    const std::size_t before = agent.output().size();
    agent.signal(SIGTERM);
    // The unanswered close is given up after its 5 s limit; the guard leaves a loaded machine room
    // and still ends well before the keepalive (40 s) could have ended the link instead.
    EXPECT_EQ(agent.wait_exit(20s), 0) << agent.output();

    const std::string after = agent.output().substr(before);
    EXPECT_EQ(after.find("[ERROR]"), std::string::npos) << after;
    EXPECT_TRUE(sentry.events().empty()) << sentry.events().size() << " events; " << after;
}

// --help and --version answer and end without starting anything: no request, no link, no check.
TEST(AgentProcess, HelpAndVersionStartNothing) {
    struct Case {
        std::string arg;
        std::string expected;
    };
    const Case cases[] = {{"--help", "Usage: smoke-test-agent [--train]"},
                          {"--version", "smoke-test-agent " + smoke::version() + "\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        FakeHttpServer server;
        Install install;
        AgentProcess agent(install, {{"PROJECTS_API_URL", server.base_url()}, {"WS_URL", "ws://127.0.0.1:1/ws"}},
                           {"--ignored", c.arg});
        EXPECT_EQ(agent.wait_exit(10s), 0) << agent.output();
        EXPECT_NE(agent.output().find(c.expected), std::string::npos) << agent.output();
        EXPECT_EQ(agent.output().find("WS client"), std::string::npos) << agent.output();
        EXPECT_TRUE(server.requests().empty());
    }
}

// The install directory is where the executable really is, however it was reached.
TEST(AgentProcess, HelpNamesThePlansOfTheRealInstallThroughASymlink) {
    Install install;
    smoke::testing::TempDir elsewhere("agent-link");
    fs::create_symlink(install.dir() / "smoke-test-agent", elsewhere.path() / "agent");
    smoke::testing::ChildOptions options;
    options.argv = {(elsewhere.path() / "agent").string(), "--help"};
    options.cwd = elsewhere.path();
    smoke::testing::ChildProcess child(std::move(options));
    ASSERT_TRUE(child.wait(10s).has_value());
    EXPECT_NE(child.out().find("Plans: " + (install.dir() / "plans").string() + "/NAME.json"), std::string::npos)
        << child.out();
}

// Answers built to hurt, one pass after another: a project record nested 100,000 deep, a listing
// of 200 MB whose size only reading tells, a listing whose project id carries a byte that is not
// UTF-8. Each fails its call like any malformed answer; the agent logs it and goes on.
TEST(AgentProcess, HostileAnswersFailTheirCallAndTheAgentGoesOn) {
    using smoke::testing::StreamedReply;
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    std::atomic<int> needing_plans_asked{0};
    smoke::testing::StreamingHttpServer server([&](const std::string& method, const std::string& target) {
        StreamedReply reply;
        reply.prefix = method == "GET" ? "[]" : "{}";
        if (target == "/api/v1/smoke-test/projects-needing-plans") {
            int pass = ++needing_plans_asked;
            if (pass == 1) reply.prefix = "[{\"id\": \"p1\", \"title\": " + deep + "}]";
            else reply.prefix = std::string("[{\"id\": \"p\xff") + "1\", \"title\": \"Shop\"}]";
        } else if (target == "/api/v1/projects?milestone=smoke_test_started" && needing_plans_asked == 1) {
            reply.prefix = "[";
            reply.size = 200u * 1000 * 1000;
            reply.chunked = true;
        }
        reply.size = std::max(reply.size, reply.prefix.size());
        return reply;
    });
    Install install;
    AgentProcess agent(install, {{"PROJECTS_API_URL", server.base_url()}, {"SMOKE_POLL_INTERVAL", "1"}});
    ASSERT_TRUE(agent.wait_for_output("Unexpected error: Answer from", 60s)) << agent.output();
    ASSERT_TRUE(agent.wait_for_output("ill-formed UTF-8 byte", 60s)) << agent.output();
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait_exit(10s), 0) << agent.output();

    const std::string out = agent.output();
    EXPECT_TRUE(smoke::text::is_valid_utf8(out));
    auto lines = lines_without_time(out);
    auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    EXPECT_TRUE(has("[ERROR] smoke-test-agent: Plan generation error: nesting deeper than 256 levels")) << out;
    EXPECT_TRUE(has("[ERROR] smoke-test-agent: Unexpected error: Answer from " + server.base_url() +
                    "/api/v1/projects?milestone=smoke_test_started is larger than the 16 MiB this call takes"))
        << out;
    // The reader names where and what, never the bytes it read.
    EXPECT_TRUE(has("[ERROR] smoke-test-agent: Plan generation error: parse error at line 1, column 11: syntax error "
                    "while parsing value - invalid string: ill-formed UTF-8 byte"))
        << out;
    EXPECT_EQ(out.find("p\\xff"), std::string::npos) << out;
    // The first pass asked all three listings and the second pass began; the 200 MB answer was cut
    // short.
    EXPECT_GE(needing_plans_asked.load(), 2);
    std::size_t listings = 0;
    for (const auto& x : server.exchanges()) {
        if (x.target.find("/projects") == std::string::npos || x.target.find("/logs") != std::string::npos) continue;
        ++listings;
        if (x.body_size > 100u * 1000 * 1000) EXPECT_LT(x.body_sent, 64u * 1024 * 1024) << x.target;
    }
    EXPECT_GE(listings, 4u);
}
