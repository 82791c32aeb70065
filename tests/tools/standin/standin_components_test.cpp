// The stand-in's agent link and error-tracking endpoints, driven by the agent's own link client and
// error-tracking client over loopback: what the stand-in printed, recorded and counted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "error_tracking/sentry.hpp"
#include "link/agent_link.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/fake_sentry.hpp"
#include "testing/temp_dir.hpp"
#include "tests/link/link_harness.hpp"
#include "tools/standin/error_tracking_standin.hpp"
#include "tools/standin/link_standin.hpp"
#include "tools/standin/standin_summary.hpp"

namespace smoke {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The lines a stand-in component printed, in order.
class Printed {
public:
    std::function<void(const std::string&)> sink() {
        return [this](const std::string& line) {
            {
                // The lock ends with the inner block, before notify_all, so a woken waiter does
                // not run straight into a mutex that is still held.
                std::lock_guard lock(mutex_);
                lines_.push_back(line);
            }
            changed_.notify_all();
        };
    }
    // Returns a copy made under the lock, so a test can walk through the lines while a component
    // may still be adding more.
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Looks for a line equal to the given one, not one that contains it. The condition is tested
    // before sleeping, so a line that has already arrived returns true at once; false means the
    // limit ran out.
    bool wait_for(const std::string& line, std::chrono::milliseconds limit) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
    }

private:
    // Mutable, together with the condition variable, because the const readers have to lock and
    // wait.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// Parses one JSON value per line. A file that does not exist gives an empty list, which the size
// checks in the tests then report.
std::vector<Json> json_lines(const std::filesystem::path& file) {
    std::vector<Json> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) out.push_back(parse_json(line));
    return out;
}

TEST(StandinLink, RecordsWhatTheAgentLinkSendsAndAnswersLikeTheServer) {
    testing::TempDir dir;
    const auto record = dir.path() / "link-frames.jsonl";
    Printed printed;
    standin::StandinLink link(printed.sink(), record.string());
    EXPECT_THAT(link.ws_url(), ::testing::MatchesRegex(R"(ws://127\.0\.0\.1:[0-9]+/ws/agent)"));

    testing::LoopThread loop;
    const std::string key = "k3y-s3cret";
    // The address is passed with an extra slash at the end, yet the handshake printed below shows
    // a single slash between the parts of the path. The reconnect test passes it without one.
    AgentWSClient client(loop.io(), "smoke-test", "smoke-test-box", link.ws_url() + "/", key);
    // The client works on the loop's io context, so calls on it are handed to the loop instead of
    // being made directly from the test's thread.
    loop.call([&] { client.start(); });
    // The agent announces itself; the stand-in has nothing to say first.
    ASSERT_TRUE(link.wait_for_recorded(1, 10s));
    EXPECT_TRUE(loop.call([&] { return client.connected(); }));
    loop.call([&] {
        client.send_status("busy", "smoke_test", Json{{"project_id", "p-1"}, {"demo_url", "http://127.0.0.1:1/app/"}});
        client.send_log("info", "Smoke testing project p-1");
        // The printed line only notes "(with traceback)", while the record file keeps the
        // traceback's text under "extra".
        client.send_log("error", "Plan generation error: boom", Json{{"traceback", "Traceback...\nboom"}});
        // A message of two lines is printed as its first line followed by "...", so one frame
        // stays one printed line. The accented letter and the dash must come through unchanged.
        client.send_log("info", "Caf\u00e9 \u2014 line one\nline two");
        client.send_status("idle");
    });
    // Six frames: the "online" announcement sent on connecting plus the five sent above.
    ASSERT_TRUE(link.wait_for_recorded(6, 10s));
    loop.await(client.stop());
    ASSERT_TRUE(printed.wait_for("link connection ended, close code 1000", 5s));

    EXPECT_THAT(printed.lines(),
                ElementsAre("link handshake 1: /ws/agent/smoke-test-box (key given)",  //
                            "link frame: status online",
                            "link frame: status busy smoke_test {\"project_id\": \"p-1\", \"demo_url\": \"http://127.0.0.1:1/app/\"}",
                            "link frame: log info: Smoke testing project p-1",
                            "link frame: log error: Plan generation error: boom (with traceback)",
                            "link frame: log info: Caf\u00e9 \u2014 line one...",  //
                            "link frame: status idle",
                            "link connection ended, close code 1000"));
    // The key travels in the handshake, so the handshake line is where it could slip into the
    // output; the other lines are checked as well.
    for (const auto& line : printed.lines()) EXPECT_THAT(line, Not(HasSubstr(key)));

    // The record keeps each frame whole, as the agent sent it.
    auto recorded = json_lines(record);
    ASSERT_EQ(recorded.size(), 6u);
    std::vector<std::string> types;
    for (const auto& r : recorded) {
        // Connections are numbered from 0 in the record, while the printed handshake counts from
        // 1.
        EXPECT_EQ(r["connection"], 0);
        EXPECT_EQ(r["frame"]["component"], "smoke-test");
        EXPECT_EQ(r["frame"]["instance_id"], "smoke-test-box");
        EXPECT_TRUE(r["frame"]["timestamp"].is_string());
        types.push_back(r["frame"]["type"].get<std::string>());
    }
    EXPECT_THAT(types, ElementsAre("status", "status", "log", "log", "log", "status"));
    // Index 3 is the error log: it follows the online status, the busy status and the first info
    // log.
    EXPECT_EQ(recorded[3]["frame"]["data"], (Json{{"level", "error"}, {"message", "Plan generation error: boom"},
                                                  {"extra", Json{{"traceback", "Traceback...\nboom"}}}}));
    EXPECT_EQ(recorded[4]["frame"]["data"]["message"], "Caf\u00e9 \u2014 line one\nline two");

    // The totals add up across the groups: three status frames are one each of online, busy and
    // idle, and three log frames are two info and one error.
    EXPECT_EQ(link.summary(), (Json{{"connections", 1},
                                    {"frames", Json{{"status", 3}, {"log", 3}}},
                                    {"statuses", Json{{"online", 1}, {"busy", 1}, {"idle", 1}}},
                                    {"log_levels", Json{{"info", 2}, {"error", 1}}}}));
}

TEST(StandinLink, ReconnectedAgentIsCountedAgainAndAnnouncesItselfAgain) {
    Printed printed;
    standin::StandinLink link(printed.sink());
    testing::LoopThread loop;
    AgentWSClient client(loop.io(), "smoke-test", "smoke-test-box", link.ws_url(), "k");
    // The same client object is started and stopped twice. Waiting for stop() in each round makes
    // the next start() open a new connection.
    for (int round = 0; round < 2; ++round) {
        loop.call([&] { client.start(); });
        // The wait takes the total recorded so far, not a number per connection: 1 in the first
        // round and 2 in the second.
        ASSERT_TRUE(link.wait_for_recorded(round + 1, 10s));
        loop.await(client.stop());
    }
    EXPECT_EQ(link.summary()["connections"], 2);
    EXPECT_EQ(link.summary()["statuses"], (Json{{"online", 2}}));
}

TEST(StandinLink, DescribesEachKindOfFrameOnOneLine) {
    struct Case {
        const char* name;
        std::string payload;
        bool text;
        std::string shown;
    };
    // Longer than a printed line allows: of the 300 characters the first 160 are shown, followed
    // by "...".
    const std::string long_message(300, 'x');
    // Frames that are not JSON objects are described by their size alone, so "[1, 2]" becomes 6
    // bytes and "hello" 5. Empty data adds nothing to the line, as with the heartbeat, while an
    // unknown type shows its data when there is some.
    const Case cases[] = {
        {"online", R"({"type": "status", "data": {"status": "online"}})", true, "status online"},
        {"busy with detail", R"({"type": "status", "data": {"status": "busy", "task": "plan_generation", "detail": {"title": "Shop"}}})",
         true, R"(status busy plan_generation {"title": "Shop"})"},
        {"log", R"({"type": "log", "data": {"level": "warning", "message": "Cannot reach projects API"}})", true,
         "log warning: Cannot reach projects API"},
        {"long log cut", R"({"type": "log", "data": {"level": "info", "message": ")" + long_message + R"("}})", true,
         "log info: " + std::string(160, 'x') + "..."},
        {"heartbeat", R"({"type": "heartbeat", "data": {}})", true, "heartbeat"},
        {"unknown type with data", R"({"type": "hello", "data": {"v": 1}})", true, R"(hello {"v": 1})"},
        {"no type", R"({"data": {}})", true, "(no type)"},
        {"array", "[1, 2]", true, "text that is not a JSON object (6 bytes)"},
        {"not JSON", "hello", true, "text that is not a JSON object (5 bytes)"},
        {"binary", std::string("\x01\x02\x03", 3), false, "binary frame (3 bytes)"},
    };
    for (const auto& c : cases) EXPECT_EQ(standin::describe_link_frame(c.payload, c.text), c.shown) << c.name;
}

TEST(StandinLink, HandshakeShowsThePathAndWhetherAKeyCameNeverTheKey) {
    struct Case {
        std::string target;
        std::string shown;
    };
    // The parameter name has to match whole, so "monkey=" does not count as a key, and its place
    // in the query does not matter. An empty key is told apart from none at all. A path without an
    // instance id, or with another prefix, is still shown but marked with the expected pattern.
    const Case cases[] = {
        {"/ws/agent/smoke-test-box?key=s3cret", "/ws/agent/smoke-test-box (key given)"},
        {"/ws/agent/smoke-test-box?key=", "/ws/agent/smoke-test-box (empty key)"},
        {"/ws/agent/smoke-test-box", "/ws/agent/smoke-test-box (no key)"},
        {"/ws/agent/smoke-test-box?x=1&key=s3cret&y=2", "/ws/agent/smoke-test-box (key given)"},
        {"/ws/agent/smoke-test-box?monkey=s3cret", "/ws/agent/smoke-test-box (no key)"},
        {"/ws/agent/?key=s3cret", "/ws/agent/ (not /ws/agent/{instance_id}) (key given)"},
        {"/agent/smoke-test-box?key=s3cret", "/agent/smoke-test-box (not /ws/agent/{instance_id}) (key given)"},
    };
    for (const auto& c : cases) EXPECT_EQ(standin::describe_link_handshake(c.target), c.shown) << c.target;
}

class StandinErrorTrackingTest : public ::testing::Test {
protected:
    void SetUp() override { errors.attach(server); }
    // init_sentry and shutdown_sentry are free functions acting on state shared by the process, so
    // it is cleared after each test. TearDown runs before the members are destroyed, which means
    // the client stops while the server is still up. It also runs after the test that never calls
    // init_sentry.
    void TearDown() override { shutdown_sentry(); }

    // Members are initialized in the order written: record needs dir, and errors needs both
    // printed and record. Moving one above what it uses would read an object not yet constructed.
    testing::TempDir dir;
    std::filesystem::path record = dir.path() / "envelopes.jsonl";
    Printed printed;
    testing::FakeHttpServer server;
    standin::StandinErrorTracking errors{printed.sink(), record.string()};
};

TEST_F(StandinErrorTrackingTest, PrintsAndRecordsWhatTheAgentsClientSends) {
    // In a DSN the part before the @ is the public key and the last path segment is the project.
    // Here these are "standin", the key the refusal cases below are measured against, and project
    // 1.
    EXPECT_EQ(errors.dsn(server), "http://standin@127.0.0.1:" + std::to_string(server.port()) + "/1");
    init_sentry(errors.dsn(server), "smoke-test");
    {
        // The transaction is sent when the object is destroyed at the closing brace, so the block
        // decides when it ends. The error logged inside goes out earlier as an event of its own,
        // which is why the event is printed first.
        SentryTransaction transaction("plan_gen:Sample Shop", "agent.plan_generation", {{"project_id", "p-1"}});
        log::get("smoke-test-agent").error("Failed to fetch project details for p-3: Client error '404 Not Found'");
        transaction.set_status("ok");
    }
    {
        // No status is set on this one, so its printed line has only the operation in the
        // brackets, without "ok".
        SentryTransaction unfinished("smoke_test:http://127.0.0.1:1/app/", "agent.smoke_test");
    }
    // Envelopes are sent in the background. Without waiting for them the lines and the record
    // below could still be incomplete.
    ASSERT_TRUE(flush_sentry(10s));

    EXPECT_THAT(printed.lines(),
                ElementsAre("error tracking envelope: event error: Failed to fetch project details for p-3: Client error '404 Not Found'",
                            "error tracking envelope: transaction plan_gen:Sample Shop (agent.plan_generation, ok)",
                            "error tracking envelope: transaction smoke_test:http://127.0.0.1:1/app/ (agent.smoke_test)"));
    auto recorded = json_lines(record);
    ASSERT_EQ(recorded.size(), 3u);
    // An envelope's record holds the type and summary of its items, not the raw payload; the
    // summary is the printed text without its prefix.
    EXPECT_EQ(recorded[0], (Json{{"items", Json::array({Json{{"type", "event"},
                                                               {"summary", "event error: Failed to fetch project details for "
                                                                           "p-3: Client error '404 Not Found'"}}})}}));
    EXPECT_EQ(recorded[1]["items"][0]["type"], "transaction");
    EXPECT_EQ(errors.summary(), (Json{{"envelopes", 3}, {"refused", 0}, {"items", Json{{"event", 1}, {"transaction", 2}}}}));
}

TEST_F(StandinErrorTrackingTest, RefusesWhatTheServiceWouldRefuse) {
    // An envelope is made of lines: its header, then an item header, then that item's payload.
    // This one holds a single event.
    const std::string good = R"({"dsn": "x", "sent_at": "2026-01-01T00:00:00Z"})"
                             "\n{\"type\": \"event\"}\n{\"level\": \"error\", \"message\": \"boom\"}\n";
    // Ends right after "sentry_key=", so each case appends the key it wants to try.
    const std::string auth = "Sentry sentry_version=7, sentry_client=test/1, sentry_key=";
    struct Case {
        const char* name;
        std::string query;
        HttpHeaders headers;
        std::string body;
        int status;
        std::string printed;
    };
    // The first three have a sound body and fail on the key; "standin2" shows that a matching
    // start is not enough. The next three have the right key and fail on the envelope. The last
    // sends the key in the query with no header and is accepted.
    const Case cases[] = {
        {"no key", "", {}, good, 401, "error tracking refused an envelope: no sentry_key"},
        {"another project's key", "", {{"X-Sentry-Auth", auth + "other"}}, good, 401,
         "error tracking refused an envelope: sentry_key is not the DSN's key"},
        {"a key that only starts alike", "", {{"X-Sentry-Auth", auth + "standin2"}}, good, 401,
         "error tracking refused an envelope: sentry_key is not the DSN's key"},
        {"not JSON", "", {{"X-Sentry-Auth", auth + "standin"}}, "hello", 400,
         "error tracking refused an envelope: bad envelope: a line is not JSON"},
        {"header not an object", "", {{"X-Sentry-Auth", auth + "standin"}}, "[1]\n{\"type\": \"event\"}\n{}\n", 400,
         "error tracking refused an envelope: bad envelope: header is not an object"},
        {"header without items", "", {{"X-Sentry-Auth", auth + "standin"}},
         R"({"dsn": "x", "sent_at": "2026-01-01T00:00:00Z"})", 400,
         "error tracking refused an envelope: bad envelope: no item"},
        {"key in the query", "?sentry_version=7&sentry_key=standin", {}, good, 200,
         "error tracking envelope: event error: boom"},
    };
    // This client has no base address, so each URL is built in full, with the case's query
    // appended.
    HttpClient client(HttpClientOptions{});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string url = server.base_url() + errors.envelope_path() + c.query;
        HttpResponse answer = client.send(HttpRequest{"POST", url, c.headers, c.body});
        EXPECT_EQ(answer.status, c.status);
        ASSERT_FALSE(printed.lines().empty());
        EXPECT_EQ(printed.lines().back(), c.printed);
    }
    // Seven requests, six refused and one accepted. Refused envelopes are counted but not written,
    // so the record has a single line.
    EXPECT_EQ(errors.summary(), (Json{{"envelopes", 1}, {"refused", 6}, {"items", Json{{"event", 1}}}}));
    EXPECT_EQ(json_lines(record).size(), 1u);
}

TEST(StandinSummary, CountsEachComponentsShare) {
    testing::FakeHttpServer server;
    HttpClientOptions options;
    options.base_url = server.base_url();
    HttpClient client(options);
    // One path per sorting rule. "/app/", "/app/form" and "/app" belong to the sample application,
    // but "/apple" does not and falls to the projects server with the two /api/v1 paths, making 3
    // each. The envelope path is left out of the projects server's count.
    for (const char* path : {"/api/v1/heartbeat", "/api/v1/projects", "/v1/messages", "/app/", "/app/form", "/app",
                             "/apple", "/api/1/envelope/"})
        client.send(HttpRequest{"GET", path, {}, {}});
    // Plan checking's repair of a failed step.
    client.send(HttpRequest{"POST", "/v1/messages", {}, R"({"system": "You repair one step of a plan.", "max_tokens": 1})"});
    // Eight requests from the loop and this POST.
    ASSERT_TRUE(server.wait_for_requests(9, 5s));

    // The summary uses the length of each list. The smoke results and instruction answers are
    // absent here and are reported as 0.
    Json reported = {{"heartbeats", Json::array({Json::object()})},
                     {"created_plans", Json::array({1, 2})},
                     {"runs", Json::array({1, 2, 3})},
                     {"logs", Json::array()},
                     {"testing_complete", Json::array({1})}};
    Json link = {{"connections", 2},
                 {"frames", Json{{"status", 3}, {"log", 4}}},
                 {"statuses", Json{{"online", 2}, {"busy", 1}}},
                 {"log_levels", Json{{"info", 4}}}};
    // The kinds are listed in the order given, with transactions before events. The refused part
    // is added only when there is something to report: it is missing from the second summary,
    // where refused is 0.
    Json errors = {{"envelopes", 3}, {"refused", 1}, {"items", Json{{"transaction", 2}, {"event", 1}}}};
    EXPECT_EQ(standin::closing_summary(server.requests(), reported, link, errors, "/api/1/envelope/"),
              "projects server: 3 requests; 2 plans created, 3 runs submitted, 0 project log lines, 1 deployment marked "
              "complete, 1 heartbeat, 0 smoke results, 0 instruction answers\n"
              "LLM endpoint: 2 requests (1 step repair)\n"
              "sample application: 3 requests\n"
              "agent link: 2 connections, 7 frames: status 3, log 4; statuses online 2, busy 1; log lines info 4\n"
              "error tracking: 3 envelopes: transaction 2, event 1; 1 refused\n");

    // Nothing arrived: every component still has its line.
    EXPECT_EQ(standin::closing_summary({}, Json::object(), Json{{"connections", 0}, {"frames", Json::object()}},
                                       Json{{"envelopes", 0}, {"refused", 0}, {"items", Json::object()}}, "/api/1/envelope/"),
              "projects server: 0 requests; 0 plans created, 0 runs submitted, 0 project log lines, 0 deployments "
              "marked complete, 0 heartbeats, 0 smoke results, 0 instruction answers\n"
              "LLM endpoint: 0 requests\n"
              "sample application: 0 requests\n"
              "agent link: 0 connections, 0 frames\n"
              "error tracking: 0 envelopes\n");
}

TEST(StandinSummary, SumsUpWhatTheAgentReported) {
    // The verdict sits inside "submission", next to the step count, and not on the run itself.
    auto run = [](const char* plan, bool passed) {
        return Json{{"plan_id", plan}, {"submission", Json{{"passed", passed}, {"total_steps", 4}}}};
    };
    auto log = [](const char* project, const std::string& message) {
        return Json{{"project_id", project}, {"line", Json{{"message", message}, {"log_type", "smoke_test"}}}};
    };
    // Each plan gets the same id, which does no harm because the summary names a plan by project
    // and name.
    auto created = [](const char* project, const std::string& name) {
        return Json{{"project_id", project}, {"plan", Json{{"id", "plan-9"}, {"name", name}}}};
    };
    struct Case {
        const char* name;
        // Lists may be missing altogether; the first case passes an empty object and gets a zero
        // for each count.
        Json reported;
        // A list shows its first four entries and then a count, so six plans give four names "and
        // 2 more". A plan name is cut to 60 characters with no mark, unlike a log line, which ends
        // in "..." when more lines follow.
        std::string expected;
    };
    // Runs are grouped by plan in the order first seen. In the second case home passes 2 of 2 and
    // checkout 1 of 2, which gives 3 passed and 1 failed.
    const Case cases[] = {
        {"nothing reported",
         Json::object(),
         "0 plans created\n0 runs submitted\n0 project log lines\n0 deployments marked complete\n"
         "0 heartbeats, 0 smoke results, 0 instruction answers\n"},
        {"a pass with a deployment",
         {{"heartbeats", Json::array({Json::object(), Json::object()})},
          {"created_plans", Json::array({created("p-1", "Smoke: Shop"), created("p-1", "Functional: Shop")})},
          {"runs", Json::array({run("home", true), run("checkout", false), run("home", true), run("checkout", true)})},
          {"logs", Json::array({log("p-1", "Plan 'Home' PASSED"), log("p-3", "Plan generation failed"),
                                log("p-1", "Testing complete for project p-1 \u2014 SOME FAILED\nsecond line")})},
          {"testing_complete", Json::array({Json{{"plan_id", "deploy-1"}, {"body", Json{{"status", "test_complete"}}}}})},
          {"smoke_results", Json::array()},
          {"instruction_answers", Json::array({Json::object()})}},
         "2 plans created: p-1 'Smoke: Shop', p-1 'Functional: Shop'\n"
         "4 runs submitted, 3 passed, 1 failed; by plan, passed/runs: home 2/2, checkout 1/2\n"
         "3 project log lines: p-1 2, p-3 1; the last: Testing complete for project p-1 \u2014 SOME FAILED...\n"
         "1 deployment marked complete: deploy-1\n"
         "2 heartbeats, 0 smoke results, 1 instruction answer\n"},
        {"long lists end in a count, a long name is cut",
         {{"created_plans", Json::array({created("p-1", std::string(70, 'n')), created("p-2", "b"), created("p-3", "c"),
                                         created("p-4", "d"), created("p-5", "e"), created("p-6", "f")})},
          {"runs", Json::array({run("a", false), run("b", false), run("c", false), run("d", false), run("e", false)})},
          {"testing_complete", Json::array({Json{{"plan_id", "d1"}}, Json{{"plan_id", "d2"}}, Json{{"plan_id", "d3"}},
                                            Json{{"plan_id", "d4"}}, Json{{"plan_id", 5}}})}},
         "6 plans created: p-1 '" + std::string(60, 'n') + "', p-2 'b', p-3 'c', p-4 'd' and 2 more\n"
         "5 runs submitted, 0 passed, 5 failed; by plan, passed/runs: a 0/1, b 0/1, c 0/1, d 0/1 and 1 more\n"
         "0 project log lines\n"
         "5 deployments marked complete: d1, d2, d3, d4 and 1 more\n"
         "0 heartbeats, 0 smoke results, 0 instruction answers\n"},
        {"a run without a verdict counts as failed; odd entries do not stop the summary",
         {{"created_plans", Json::array({"not a record"})},
          {"runs", Json::array({Json{{"plan_id", "a"}}, Json{{"plan_id", "a"}, {"submission", Json{{"passed", "yes"}}}}, 7})},
          {"logs", Json::array({Json{{"project_id", 12}}})},
          {"testing_complete", "not a list"}},
         "1 plan created\n"
         "3 runs submitted, 0 passed, 3 failed; by plan, passed/runs: a 0/2, ? 0/1\n"
         "1 project log line: 12 1\n"
         "0 deployments marked complete\n"
         "0 heartbeats, 0 smoke results, 0 instruction answers\n"},
    };
    // The last case covers odd input: only a true boolean counts as passed, so "yes" and a missing
    // submission are failures. The bare 7 is still a run, listed under "?". A created plan that is
    // not an object is counted but not named, and a value that is not a list counts as 0.
    for (const auto& c : cases) EXPECT_EQ(standin::reported_summary(c.reported), c.expected) << c.name;
}

}  // namespace
}  // namespace smoke
