// Error tracking against a loopback endpoint that reads envelopes as the service does: events from
// log records, breadcrumbs, the hooks, transactions, delivery when the service is down or limits us,
// the exit flush and the start-up check's report.
#include "error_tracking/sentry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <chrono>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/process.hpp"
#include "apps/smoke-test-agent/install_check.hpp"
#include "testing/fake_sentry.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_coro.hpp"

// Outside the anonymous namespace so the frames have exported names.
__attribute__((noinline)) void sentry_test_fail_listing(bool fail) {
    if (fail) throw smoke::HttpStatusError(500, "http://projects.example/api/v1/smoke-test/projects-needing-plans");
}
// Work after the call keeps the caller's frame on the stack.
volatile int sentry_test_calls = 0;
__attribute__((noinline)) void sentry_test_run_listing() {
    sentry_test_fail_listing(true);
    sentry_test_calls = sentry_test_calls + 1;
}

namespace {

using namespace smoke;
using namespace std::chrono_literals;
using smoke::testing::FakeSentry;
using smoke::testing::LogCapture;
using smoke::testing::Reply;
using smoke::testing::run_coro;
using ::testing::ElementsAre;

std::vector<std::string> breadcrumb_messages(const Json& event) {
    std::vector<std::string> out;
    if (!event.contains("breadcrumbs")) return out;
    for (const auto& b : event["breadcrumbs"]["values"]) out.push_back(b.value("message", ""));
    return out;
}

std::string message_of(const Json& event) { return event.contains("logentry") ? event["logentry"].value("message", "") : ""; }

class Sentry : public ::testing::Test {
protected:
    void SetUp() override { init_sentry(fake.dsn(), "smoke-test"); }
    void TearDown() override { shutdown_sentry(); }

    // Everything queued has gone out and been recorded.
    void deliver() { ASSERT_TRUE(flush_sentry(10s)); }

    FakeSentry fake;
};

TEST_F(Sentry, ErrorWithFailureGivesOneTaggedEventWithEarlierBreadcrumbs) {
    auto& log = log::get("smoke-test-agent");
    log.info("Found 1 project(s) needing test plans");
    log.warning("Cannot reach projects API — will retry");
    std::string trace;
    try {
        sentry_test_run_listing();
    } catch (const HttpStatusError& e) {
        trace = e.trace();
        log.error(std::string("Plan generation error: ") + e.what(), e);
    }
    deliver();

    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/x-sentry-envelope");
    EXPECT_THAT(requests[0].header("X-Sentry-Auth"),
                ::testing::MatchesRegex("Sentry sentry_version=7, sentry_client=[^,]+, sentry_key=pubkey"));

    auto envelopes = fake.envelopes();
    EXPECT_EQ(envelopes[0].header["dsn"], fake.dsn());
    auto events = fake.events();
    ASSERT_EQ(events.size(), 1u);
    const Json& ev = events[0];
    EXPECT_EQ(envelopes[0].header["event_id"], ev["event_id"]);
    EXPECT_EQ(ev["level"], "error");
    EXPECT_EQ(ev["logger"], "smoke-test-agent");
    EXPECT_EQ(ev["release"], "smoke-test@0.0.0");
    EXPECT_EQ(ev["environment"], "production");
    EXPECT_EQ(ev["server_name"], host_name());
    EXPECT_EQ(ev["tags"]["component"], "smoke-test");
    EXPECT_EQ(ev["tags"]["host"], host_name());
    EXPECT_EQ(ev["tags"]["exception_type"], "HttpStatusError");
    EXPECT_FALSE(ev.contains("user"));  // no personal data unless set
    const Json& ex = ev["exception"]["values"][0];
    EXPECT_EQ(ex["type"], "HttpStatusError");
    EXPECT_EQ(ex["value"],
              "Server error '500 Internal Server Error' for url "
              "'http://projects.example/api/v1/smoke-test/projects-needing-plans'");
    ASSERT_TRUE(ex.contains("stacktrace"));
    std::vector<std::string> functions;
    for (const auto& f : ex["stacktrace"]["frames"]) functions.push_back(f["function"]);
    // The frames the failure captured where it was thrown, outermost first as the service reads them.
    std::vector<std::string> captured;
    for (std::size_t pos = 0; (pos = trace.find("  at ", pos)) != std::string::npos; pos += 5)
        captured.push_back(trace.substr(pos + 5, trace.find('\n', pos) - pos - 5));
    EXPECT_EQ(functions, captured);
    // The innermost frame is the function that threw (the error's own constructor left out), its caller
    // next; the test runner is further out.
    ASSERT_GE(functions.size(), 2u);
    EXPECT_EQ(functions.back(), "sentry_test_fail_listing(bool)") << trace;
    EXPECT_EQ(functions[functions.size() - 2], "sentry_test_run_listing()") << trace;
    EXPECT_NE(std::find(functions.begin(), functions.end(), "testing::Test::Run()"), functions.end()) << trace;
    EXPECT_EQ(message_of(ev), "Plan generation error: " + ex["value"].get<std::string>());
    auto crumbs = breadcrumb_messages(ev);
    EXPECT_THAT(crumbs, ElementsAre("Sentry initialized: component=smoke-test host=" + host_name() +
                                        " release=smoke-test@0.0.0",
                                    "Found 1 project(s) needing test plans", "Cannot reach projects API — will retry"));
    EXPECT_EQ(ev["breadcrumbs"]["values"][2]["level"], "warning");
    EXPECT_EQ(ev["breadcrumbs"]["values"][2]["category"], "smoke-test-agent");
}

// Outside bytes that are not UTF-8 (a project id, an answer body quoted in a failure) reach the
// event escaped as the log line shows them, and the envelope the service gets is valid UTF-8.
TEST_F(Sentry, OutsideBytesArriveEscapedInValidUtf8) {
    auto& log = log::get("smoke-test-agent");
    log.info(std::string("Smoke testing project p\xff") + "1");
    try {
        throw RequestError("answer began \x89PNG\r\n\x1a\n\xfe");
    } catch (const RequestError& e) {
        log.error(std::string("Unexpected error: ") + e.what(), e);
    }
    deliver();

    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(text::is_valid_utf8(requests[0].body));
    auto events = fake.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(message_of(events[0]), "Unexpected error: answer began \\x89PNG\r\n\x1a\n\\xfe");
    EXPECT_EQ(events[0]["exception"]["values"][0]["value"], "answer began \\x89PNG\r\n\x1a\n\\xfe");
    EXPECT_EQ(breadcrumb_messages(events[0]).back(), "Smoke testing project p\\xff1");
}

// One record of each kind, followed by a probe error: what arrived, and what the probe carries.
TEST_F(Sentry, EachLevelAndFailureKindByTable) {
    struct Case {
        const char* label;
        log::Level level;
        enum { none, ours, foreign } failure;
        bool event;
        const char* event_level;
        const char* exception_type;  // "" for no tag
        bool breadcrumb;
    };
    const Case cases[] = {
        {"error with our failure", log::Level::error, Case::ours, true, "error", "TimeoutError", true},
        {"error with a foreign failure", log::Level::error, Case::foreign, true, "error", "out_of_range", true},
        {"error without failure", log::Level::error, Case::none, true, "error", "", true},
        {"critical", log::Level::critical, Case::none, true, "fatal", "", true},
        {"warning", log::Level::warning, Case::ours, false, "", "", true},
        {"info", log::Level::info, Case::none, false, "", "", true},
        {"debug", log::Level::debug, Case::none, false, "", "", false},
    };
    auto saved = log::root_level();
    log::set_root_level(log::Level::debug);  // so DEBUG records reach the handlers at all
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        shutdown_sentry();
        fake.server.clear_requests();
        init_sentry(fake.dsn(), "smoke-test");
        auto& log = log::get("smoke-test.replayer");
        std::string line = std::string("the line: ") + c.label;
        if (c.failure == Case::ours) log.log(c.level, line, TimeoutError("timed out after 30000 ms"));
        else if (c.failure == Case::foreign) log.log(c.level, line, std::out_of_range("vector::at"));
        else log.log(c.level, line);
        log.error("probe");
        deliver();

        auto events = fake.events();
        ASSERT_EQ(events.size(), c.event ? 2u : 1u);
        const Json& probe = events.back();
        EXPECT_EQ(message_of(probe), "probe");
        EXPECT_FALSE(probe["tags"].contains("exception_type"));
        auto crumbs = breadcrumb_messages(probe);
        EXPECT_EQ(std::count(crumbs.begin(), crumbs.end(), line), c.breadcrumb ? 1 : 0);
        if (!c.event) continue;
        const Json& ev = events[0];
        EXPECT_EQ(message_of(ev), line);
        EXPECT_EQ(ev["level"], c.event_level);
        EXPECT_EQ(ev["tags"]["component"], "smoke-test");
        // An event does not carry its own record as a breadcrumb.
        auto own = breadcrumb_messages(ev);
        EXPECT_EQ(std::count(own.begin(), own.end(), line), 0);
        if (*c.exception_type) {
            EXPECT_EQ(ev["tags"]["exception_type"], c.exception_type);
            EXPECT_EQ(ev["exception"]["values"][0]["type"], c.exception_type);
        } else {
            EXPECT_FALSE(ev["tags"].contains("exception_type"));
            EXPECT_FALSE(ev.contains("exception"));
        }
    }
    log::set_root_level(saved);
}

TEST_F(Sentry, BreadcrumbsKeepTheLastHundred) {
    auto& log = log::get("smoke-test-agent");
    for (int i = 0; i < 150; ++i) log.info("line " + std::to_string(i));
    log.error("probe");
    deliver();
    auto crumbs = breadcrumb_messages(fake.events().at(0));
    ASSERT_EQ(crumbs.size(), 100u);
    EXPECT_EQ(crumbs.front(), "line 50");
    EXPECT_EQ(crumbs.back(), "line 149");
}

TEST(SentryHooks, ComponentAlwaysOverwrittenExceptionTypeFromTheHint) {
    init_sentry("", "smoke-test");  // sets the component only
    struct Case {
        const char* label;
        const char* event;
        const char* exception_type;
        const char* want_event;
        const char* want_transaction;
    };
    const Case cases[] = {
        {"no tags", R"({"message":"m"})", "", R"({"message":"m","tags":{"component":"smoke-test"}})",
         R"({"message":"m","tags":{"component":"smoke-test"}})"},
        {"other component", R"({"tags":{"component":"trainer","a":"b"}})", "",
         R"({"tags":{"component":"smoke-test","a":"b"}})", R"({"tags":{"component":"smoke-test","a":"b"}})"},
        {"from a failure", R"({"tags":{}})", "HttpStatusError",
         R"({"tags":{"component":"smoke-test","exception_type":"HttpStatusError"}})",
         R"({"tags":{"component":"smoke-test"}})"},
    };
    for (const auto& c : cases) {
        SentryHint hint{c.exception_type};
        EXPECT_EQ(before_send(Json::parse(c.event), hint), Json::parse(c.want_event)) << c.label;
        EXPECT_EQ(before_send_transaction(Json::parse(c.event), hint), Json::parse(c.want_transaction)) << c.label;
    }
}

boost::asio::awaitable<int> succeeding_work();

TEST_F(Sentry, ComponentTagGivenByTheWorkIsOverwrittenOnTheWayOut) {
    std::string name = "tagged";
    std::string op = "task";
    SentryTags tags{{"component", "trainer"}};
    run_coro(sentry_transaction(name, op, tags, succeeding_work()));
    deliver();
    auto transactions = fake.transactions();
    ASSERT_EQ(transactions.size(), 1u);
    EXPECT_EQ(transactions[0]["tags"]["component"], "smoke-test");
}

struct WorkFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

boost::asio::awaitable<int> succeeding_work() { co_return 7; }
boost::asio::awaitable<void> failing_work(std::exception_ptr failure) {
    std::rethrow_exception(failure);
    co_return;
}

TEST_F(Sentry, TransactionsCarryStatusOpNameAndTheirOwnTags) {
    std::string name = "smoke_test:https://demo.example/";
    std::string op = "agent.smoke_test";
    SentryTags tags{{"project_id", "p-1"}, {"attempt", "1"}};
    int result = run_coro(sentry_transaction(name, op, tags, succeeding_work()));
    EXPECT_EQ(result, 7);

    auto failure = std::make_exception_ptr(WorkFailure("plan file is not JSON"));
    std::string failing_name = "plan_gen:Shop";
    std::string failing_op = "agent.plan_generation";
    SentryTags failing_tags{{"project_id", "p-2"}};
    try {
        run_coro(sentry_transaction(failing_name, failing_op, failing_tags, failing_work(failure)));
        ADD_FAILURE() << "the failure was swallowed";
    } catch (const WorkFailure&) {
        EXPECT_EQ(std::current_exception(), failure);  // the very same failure object
    }

    std::string default_op_name = "housekeeping";
    run_coro(sentry_transaction(default_op_name, succeeding_work()));
    log::get("smoke-test-agent").error("later");
    deliver();

    auto transactions = fake.transactions();
    ASSERT_EQ(transactions.size(), 3u);
    struct Want {
        const char* name;
        const char* op;
        const char* status;
        const char* project_id;
    };
    const Want want[] = {{"smoke_test:https://demo.example/", "agent.smoke_test", "ok", "p-1"},
                         {"plan_gen:Shop", "agent.plan_generation", "internal_error", "p-2"},
                         {"housekeeping", "task", "ok", nullptr}};
    for (std::size_t i = 0; i < 3; ++i) {
        const Json& t = transactions[i];
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(t["type"], "transaction");
        EXPECT_EQ(t["transaction"], want[i].name);
        EXPECT_EQ(t["contexts"]["trace"]["op"], want[i].op);
        EXPECT_EQ(t["contexts"]["trace"]["status"], want[i].status);
        EXPECT_THAT(t["contexts"]["trace"]["trace_id"].get<std::string>(), ::testing::MatchesRegex("[0-9a-f]{32}"));
        EXPECT_THAT(t["contexts"]["trace"]["span_id"].get<std::string>(), ::testing::MatchesRegex("[0-9a-f]{16}"));
        EXPECT_LE(t["start_timestamp"].get<double>(), t["timestamp"].get<double>());
        EXPECT_EQ(t["tags"]["component"], "smoke-test");
        EXPECT_EQ(t["tags"]["host"], host_name());
        EXPECT_EQ(t["release"], "smoke-test@0.0.0");
        EXPECT_EQ(t["environment"], "production");
        if (want[i].project_id) EXPECT_EQ(t["tags"]["project_id"], want[i].project_id);
        else EXPECT_FALSE(t["tags"].contains("project_id"));
    }
    EXPECT_EQ(transactions[0]["tags"]["attempt"], "1");
    auto events = fake.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0]["tags"].contains("project_id"));
    EXPECT_FALSE(events[0]["tags"].contains("attempt"));
}

boost::asio::awaitable<void> waits_for_ever() {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
}

TEST_F(Sentry, CancelledWorkLeavesTheStatusUnset) {
    boost::asio::io_context io;
    boost::asio::cancellation_signal cancel;
    std::exception_ptr outcome;
    bool done = false;
    std::string name = "smoke_test:cancelled";
    std::string op = "agent.smoke_test";
    SentryTags tags{{"project_id", "p-3"}};
    boost::asio::co_spawn(io, sentry_transaction(name, op, tags, waits_for_ever()),
                          boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                              outcome = e;
                              done = true;
                          }));
    io.poll();  // the work now waits on its timer
    ASSERT_FALSE(done);
    cancel.emit(boost::asio::cancellation_type::terminal);
    io.run();
    ASSERT_TRUE(done);
    EXPECT_TRUE(is_cancellation(outcome));
    deliver();
    auto transactions = fake.transactions();
    ASSERT_EQ(transactions.size(), 1u);
    EXPECT_EQ(transactions[0]["transaction"], "smoke_test:cancelled");
    EXPECT_FALSE(transactions[0]["contexts"]["trace"].contains("status"));
}

boost::asio::awaitable<void> nothing() { co_return; }

boost::asio::awaitable<void> spanned_work() {
    std::string op = "db.query";
    std::string description = "load plans";
    SentryTags data{{"rows", "3"}};
    auto work = nothing();
    co_await sentry_span(op, description, data, std::move(work));
}

TEST_F(Sentry, SpanJoinsTheCurrentTransaction) {
    std::string name = "with-span";
    std::string op = "task";
    run_coro(sentry_transaction(name, op, {}, spanned_work()));
    deliver();
    auto t = fake.transactions().at(0);
    ASSERT_EQ(t["spans"].size(), 1u);
    const Json& span = t["spans"][0];
    EXPECT_EQ(span["op"], "db.query");
    EXPECT_EQ(span["description"], "load plans");
    EXPECT_EQ(span["data"]["rows"], "3");
    EXPECT_EQ(span["status"], "ok");
    EXPECT_EQ(span["trace_id"], t["contexts"]["trace"]["trace_id"]);
    EXPECT_EQ(span["parent_span_id"], t["contexts"]["trace"]["span_id"]);
}

TEST_F(Sentry, UserContextOnLaterEvents) {
    set_user_context("u-1");
    log::get("a").error("first");
    set_user_context("u-2", "ana", "ana@example.com");
    log::get("a").error("second");
    deliver();
    auto events = fake.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["user"], Json::parse(R"({"id":"u-1"})"));
    EXPECT_EQ(events[1]["user"], Json::parse(R"({"id":"u-2","username":"ana","email":"ana@example.com"})"));
}

TEST_F(Sentry, AddBreadcrumbWithDataOnlyWhenGiven) {
    add_breadcrumb("plain");
    add_breadcrumb("with data", "http", "warning", {{"url", "https://x.example"}});
    log::get("a").error("probe");
    deliver();
    auto events = fake.events();
    ASSERT_EQ(events.size(), 1u);
    const Json& values = events[0]["breadcrumbs"]["values"];
    Json plain = values[values.size() - 2];
    Json with_data = values[values.size() - 1];
    EXPECT_EQ(plain["message"], "plain");
    EXPECT_EQ(plain["category"], "app");
    EXPECT_EQ(plain["level"], "info");
    EXPECT_FALSE(plain.contains("data"));
    EXPECT_EQ(with_data["category"], "http");
    EXPECT_EQ(with_data["level"], "warning");
    EXPECT_EQ(with_data["data"], Json::parse(R"({"url":"https://x.example"})"));
}

TEST(SentryOff, NoDsnSendsNothingAndLogsNothing) {
    
    FakeSentry fake;
    LogCapture capture;
    init_sentry("", "smoke-test");
    EXPECT_EQ(sentry_component(), "smoke-test");
    EXPECT_FALSE(sentry_enabled());
    EXPECT_TRUE(capture.records().empty());

    log::get("smoke-test-agent").error("nobody listens", Error("boom"));
    std::string name = "off";
    auto failure = std::make_exception_ptr(WorkFailure("still passed on"));
    EXPECT_THROW(run_coro(sentry_transaction(name, failing_work(failure))), WorkFailure);
    EXPECT_EQ(run_coro(sentry_transaction(name, succeeding_work())), 7);
    EXPECT_TRUE(flush_sentry(0ms));
    EXPECT_EQ(sentry_stats().submitted, 0u);
    EXPECT_TRUE(fake.requests().empty());
}

TEST(SentryInit, BadDsnFailsWithoutLeakingTheKey) {
    LogCapture capture;
    try {
        init_sentry("https://pub-k3y:hush-hush@sentry.example/not-a-number", "smoke-test");
        ADD_FAILURE() << "accepted";
    } catch (const SentryDsnError& e) {
        EXPECT_STREQ(e.what(), "Invalid Sentry DSN: the project id must be a number");
    }
    EXPECT_FALSE(sentry_enabled());
    EXPECT_TRUE(capture.records().empty());
}

TEST(SentrySecrets, NeverInALogLine) {
    FakeSentry fake;
    std::string dead_dsn;
    {
        FakeSentry gone;  // closed again at once: its port refuses
        dead_dsn = gone.dsn("pub-k3y", "hush-hush");
    }
    auto saved = log::root_level();
    log::set_root_level(log::Level::debug);
    LogCapture capture;
    for (const std::string& dsn : {fake.dsn("pub-k3y", "hush-hush"), dead_dsn}) {
        init_sentry(dsn, "smoke-test");
        log::get("smoke-test-agent").error("an error", Error("boom"));
        std::string name = "t";
        run_coro(sentry_transaction(name, succeeding_work()));
        flush_sentry(10s);
        shutdown_sentry();
    }
    log::set_root_level(saved);
    ASSERT_FALSE(capture.records().empty());
    for (const auto& r : capture.records()) {
        EXPECT_EQ(r.message.find("hush-hush"), std::string::npos) << r.message;
        EXPECT_EQ(r.message.find("pub-k3y"), std::string::npos) << r.message;
        EXPECT_EQ(r.report.find("hush-hush"), std::string::npos) << r.report;
    }
    // The secret goes only where the service asks for it: the auth header, never the envelope.
    auto requests = fake.requests();
    ASSERT_FALSE(requests.empty());
    for (const auto& r : requests) {
        EXPECT_EQ(r.body.find("hush-hush"), std::string::npos);
        EXPECT_NE(r.header("X-Sentry-Auth").find("sentry_secret=hush-hush"), std::string::npos);
    }
}

// A service that cannot take what we send: log calls return at once, the queue stays bounded, what
// cannot go is dropped and counted.
TEST(SentryDelivery, DownOrOverwhelmedServiceNeverHoldsUpLogging) {
    struct Case {
        const char* label;
        enum { refusing, hanging } service;
    };
    for (Case c : {Case{"refusing connections", Case::refusing}, Case{"never answering", Case::hanging}}) {
        SCOPED_TRACE(c.label);
        std::optional<FakeSentry> fake;
        std::string dsn;
        if (c.service == Case::refusing) {
            FakeSentry gone;
            dsn = gone.dsn();
        } else {  // answers, but only after the client's time limit
            fake.emplace();
            Reply slow = smoke::testing::json_reply("{}");
            slow.delay = std::chrono::minutes(5);
            fake->answer(slow);
            dsn = fake->dsn();
        }
        init_sentry(dsn, "smoke-test");
        auto& log = log::get("smoke-test-agent");
        const auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < 1000; ++i) log.error("failure " + std::to_string(i), Error("boom"));
        auto stats = sentry_stats();
        EXPECT_EQ(stats.submitted, 1000u);
        EXPECT_LE(stats.peak_queued, 100u);
        EXPECT_GE(stats.dropped, 1000u - 100u - 1u);
        EXPECT_EQ(stats.sent, 0u);
        shutdown_sentry(0ms);  // gives up on the exchange under way
        if (fake) {
            // One exchange at a time, each given up at the client's 5 s limit: where logging itself
            // is slow (under the sanitizers) the loop may outlast one. None starts after the shutdown.
            const auto limits = (std::chrono::steady_clock::now() - started) / std::chrono::seconds(5);
            const auto at_shutdown = fake->requests().size();
            EXPECT_LE(at_shutdown, 1u + static_cast<std::size_t>(limits));
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(fake->requests().size(), at_shutdown);
        }
    }
}

TEST(SentryDelivery, RateLimitsPauseSendingByCategory) {
    struct Case {
        const char* label;
        Reply first;
        std::size_t events_after;        // of five events sent after the first answer
        std::size_t transactions_after;  // of five transactions
    };
    Reply retry_after = smoke::testing::json_reply("{}", 429);
    retry_after.headers = {{"Retry-After", "60"}};
    Reply only_transactions = smoke::testing::json_reply("{}", 200);
    only_transactions.headers = {{"X-Sentry-Rate-Limits", "60:transaction:organization"}};
    Reply only_errors = smoke::testing::json_reply("{}", 429);
    only_errors.headers = {{"X-Sentry-Rate-Limits", "60:error:project:quota"}, {"Retry-After", "60"}};
    Reply plain_error = smoke::testing::json_reply("{}", 500);
    const Case cases[] = {
        {"429 with Retry-After", retry_after, 0, 0},
        {"transactions limited", only_transactions, 5, 0},
        {"errors limited", only_errors, 0, 5},
        {"a 500 limits nothing", plain_error, 5, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FakeSentry fake;
        fake.answer(c.first);
        init_sentry(fake.dsn(), "smoke-test");
        log::get("a").error("first");
        ASSERT_TRUE(flush_sentry(10s));
        fake.answer(smoke::testing::json_reply("{}"));
        for (int i = 0; i < 5; ++i) {
            log::get("a").error("after " + std::to_string(i));
            std::string name = "t" + std::to_string(i);
            run_coro(sentry_transaction(name, succeeding_work()));
        }
        ASSERT_TRUE(flush_sentry(10s));
        auto events = fake.events();
        ASSERT_GE(events.size(), 1u);
        EXPECT_EQ(events.size() - 1, c.events_after);
        EXPECT_EQ(fake.transactions().size(), c.transactions_after);
        auto stats = sentry_stats();
        EXPECT_EQ(stats.sent, c.events_after + c.transactions_after + (c.first.status == 200 ? 1 : 0));
        EXPECT_EQ(stats.dropped, 10 - c.events_after - c.transactions_after + (c.first.status == 200 ? 0 : 1));
        shutdown_sentry();
    }
}

TEST(SentryDelivery, ExitFlushGivesUpAfterItsLimit) {
    FakeSentry fake;
    Reply slow = smoke::testing::json_reply("{}");
    slow.delay = std::chrono::seconds(30);
    fake.answer(slow);
    init_sentry(fake.dsn(), "smoke-test");
    log::get("a").error("stuck");
    auto started = std::chrono::steady_clock::now();
    {
        SentryExitFlush guard;
    }
    // A hang guard, not a timing: the flush did not wait for the service's answer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_FALSE(flush_sentry(0ms));
    EXPECT_EQ(sentry_stats().sent, 0u);
    shutdown_sentry(0ms);

    // With a service that answers, the same flush delivers everything first.
    FakeSentry quick;
    init_sentry(quick.dsn(), "smoke-test");
    for (int i = 0; i < 20; ++i) log::get("a").error("e" + std::to_string(i));
    {
        SentryExitFlush guard;
    }
    EXPECT_EQ(quick.events().size(), 20u);
    shutdown_sentry();
}

class InstallReport : public ::testing::Test {
protected:
    void TearDown() override { shutdown_sentry(); }
    std::vector<ComponentProbe> two_missing() {
        return {{"libcurl-tls", [] { return false; }}, {"icu-data", [] { return false; }}};
    }
    FakeSentry fake;
};

TEST_F(InstallReport, FailureSentBeforeTheCheckFails) {
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(validate_install(two_missing(), fake.dsn(), report_install_failure), InstallCheckError);
    ::testing::internal::GetCapturedStderr();
    // Delivered before the check's failure left it: nothing is waited for here.
    auto events = fake.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["level"], "error");
    EXPECT_EQ(message_of(events[0]), "velmora-shared v1.0.11: missing dependencies: libcurl-tls, icu-data");
    EXPECT_EQ(events[0]["release"], "velmora-shared@1.0.11");
    EXPECT_FALSE(events[0].contains("tags"));  // none of init_sentry's options
}

TEST_F(InstallReport, ExistingSetupIsUsedAsItIs) {
    init_sentry(fake.dsn(), "smoke-test");
    log::get("smoke-test-agent").info("before the check");
    FakeSentry other;
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(validate_install(two_missing(), other.dsn(), report_install_failure), InstallCheckError);
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(other.requests().empty());
    auto events = fake.events();
    // The check's own ERROR line is captured as well; the report is the message event at the end.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["release"], "smoke-test@0.0.0");
    EXPECT_EQ(events[1]["tags"]["component"], "smoke-test");
    EXPECT_THAT(breadcrumb_messages(events[1]), ::testing::Contains("before the check"));
}

TEST_F(InstallReport, UnusableDsnIsIgnored) {
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(validate_install(two_missing(), "not a dsn", report_install_failure), InstallCheckError);
    ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(sentry_enabled());
}

}  // namespace
