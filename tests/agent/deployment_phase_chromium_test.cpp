// The deployment-testing phase end to end in headless Chromium: the agent's own operations replay the
// approved plans against loopback pages (a demo site, the deployment under test and a third party's
// site), submit their runs and mark the deployment complete. The phase's other cases run with a fake
// browser in deployment_phase_test.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "agent/agent_main.hpp"
#include "services/projects/smoke_test_api.hpp"
#include "agent/work_cycle.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_coro.hpp"
#include "testing/fake_http_server.hpp"

using namespace smoke;
using smoke::testing::LogCapture;
using smoke::testing::FakeHttpServer;
using smoke::testing::json_reply;
using smoke::testing::run_coro;

// Two projects point at one page. The first has a plan that passes, one whose second step looks
// for an element the page lacks, and an unapproved draft; the second has no plans. The test checks
// that just the two approved plans are run and posted, that a failed plan does not keep its
// project from being marked complete, and that a project without plans is reported as passed and
// completed too.
TEST(DeploymentPhaseInChromium, ReplaysApprovedPlansSubmitsRunsAndMarksComplete) {
    FakeHttpServer site;
    site.route("GET", "/shop", smoke::testing::html_reply(
                                   "<!doctype html><html><head><title>Shop</title><link rel=\"icon\" href=\"data:,\"></head>"
                                   "<body><h1 id=\"title\">Shop</h1></body></html>"));
    const std::string shop = site.base_url() + "/shop";
    // The test URL lies within the site the plans were written for: their addresses are already there.
    const std::string test_url = shop;

    FakeHttpServer server;
    Json entries = Json::array({Json{{"project_id", "p1"}, {"plan_id", "d1"}, {"test_url", test_url}},
                                Json{{"project_id", "p2"}, {"plan_id", "d2"}, {"test_url", test_url}}});
    // Both approved plans open the same page, and the second step decides: `#title` is there and
    // no expected value is given, while `#nope` never appears.
    Json plans = Json::array({
        Json{{"id", "good"}, {"name", "Home"}, {"approved", true},
             {"steps", Json::array({Json{{"action", "navigate"}, {"url", shop}},
                                    Json{{"action", "assert"}, {"selector", "#title"}, {"check", "text"}}})}},
        Json{{"id", "bad"}, {"name", "Missing"}, {"approved", true},
             {"steps", Json::array({Json{{"action", "navigate"}, {"url", shop}},
                                    Json{{"action", "assert"}, {"selector", "#nope"}, {"check", "text"}}})}},
        Json{{"id", "draft"}, {"name", "Draft"}, {"approved", false}, {"steps", Json::array()}},
    });
    server.route("GET", "/api/v1/smoke-test/projects-in-testing", json_reply(to_plain_text(entries)));
    server.route("GET", "/api/v1/projects/p1/smoke-test/plans", json_reply(to_plain_text(plans)));
    server.route("GET", "/api/v1/projects/p2/smoke-test/plans", json_reply("[]"));
    server.set_fallback([](const auto&) { return json_reply("{}"); });

    SmokeTestAPI api(server.base_url(), "k");
    AgentConfig config;
    config.plans_dir = "/nonexistent-plans";
    WorkCycle cycle(api, default_operations(config));
    LogCapture capture;
    // Returns only when the phase has finished, so the checks below see all it sent and logged; an
    // exception from the phase is rethrown here and fails the test.
    run_coro(cycle.deployment_testing_phase());

    std::vector<std::string> agent_lines = capture.lines_of("smoke-test-agent");
    // The whole list is compared in order, so a line for the draft would fail it. 'Missing' ends
    // at 1/2 because its navigation passes and only the assert fails; p2 goes straight from its
    // start line to ALL PASSED.
    EXPECT_EQ(agent_lines, (std::vector<std::string>{
                               "INFO Running smoke tests against " + test_url + " (project p1)",
                               "INFO Running plan 'Home' against " + test_url,
                               "INFO Plan 'Home' PASSED: 2/2",
                               "INFO Running plan 'Missing' against " + test_url,
                               "INFO Plan 'Missing' FAILED: 1/2",
                               "INFO Testing complete for project p1 — SOME FAILED",
                               "INFO Running smoke tests against " + test_url + " (project p2)",
                               "INFO Testing complete for project p2 — ALL PASSED",
                           }));

    std::vector<smoke::testing::RecordedRequest> writes;
    for (auto& r : server.requests())
        if (r.method != "GET") writes.push_back(r);
    // Two runs and two completions. This is an ASSERT because the lines below index up to 3.
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes[0].target, "/api/v1/smoke-test/plans/good/run");
    Json good = parse_json(writes[0].body);
    EXPECT_EQ(good["passed"], true);
    EXPECT_EQ(good["passed_steps"], 2);
    // Results are indexed from 0, so this is the assert step; it reports the heading's text though
    // the plan named no value to expect.
    EXPECT_EQ(good["step_results"][1]["actual"], "Shop");
    EXPECT_EQ(good["screenshots"], Json::array());
    EXPECT_GT(good["duration_ms"].get<long long>(), 0);
    EXPECT_EQ(writes[1].target, "/api/v1/smoke-test/plans/bad/run");
    Json bad = parse_json(writes[1].body);
    EXPECT_EQ(bad["passed"], false);
    EXPECT_EQ(bad["failed_steps"], 1);
    ASSERT_EQ(bad["errors"].size(), 1u);
    // rfind with position 0 can match only at the start, which makes this a prefix check: whatever
    // follows the timeout text is left open.
    EXPECT_EQ(bad["errors"][0].get<std::string>().rfind(
                  "Step 2 (assert): timeout: css selector \"#nope\" was not present within 10 s", 0),
              0u);
    // The bodies are compared as text, so they must hold this one member and no more. The target
    // carries the entry's `plan_id`, not the project's id, and d1 is completed although one of its
    // project's plans failed.
    EXPECT_EQ(writes[2].method + " " + writes[2].target + " " + writes[2].body,
              R"(PATCH /api/v1/devops/plans/d1 {"status":"test_complete"})");
    EXPECT_EQ(writes[3].method + " " + writes[3].target + " " + writes[3].body,
              R"(PATCH /api/v1/devops/plans/d2 {"status":"test_complete"})");
}

namespace {

// Demo and deployment serve the same pages, the deployment under a path of its own; only the order
// page reads differently there.
std::string page(const std::string& title, const std::string& body) {
    // The empty data: icon keeps the browser from asking for /favicon.ico, a request that would
    // show up in the exact request lists compared below.
    return "<!doctype html><html><head><title>" + title + "</title><link rel=\"icon\" href=\"data:,\"></head><body>" +
           body + "</body></html>";
}

// `root` is empty for the demo and `/v2` for the deployment, so `/cart` becomes `/v2/cart` there.
// The differing order text tells the two apart: a replay that opened the demo by mistake would
// find the text it expects and pass.
void serve_shop(FakeHttpServer& site, const std::string& root, const std::string& order_status) {
    site.route("GET", root + "/login", smoke::testing::html_reply(page("Sign in", "<h1 id=\"heading\">Sign in</h1>")));
    site.route("GET", root + "/cart", smoke::testing::html_reply(page("Cart", "<p id=\"items\">Cart: 2 items</p>")));
    site.route("GET", root + "/order",
               smoke::testing::html_reply(page("Order", "<p id=\"status\">" + order_status + "</p>")));
}

Json navigate(const std::string& url) { return Json{{"action", "navigate"}, {"url", url}}; }
// The value needs only to be part of the element's text: the plans expect `2 items` where the cart
// page says `Cart: 2 items`.
Json expect_text(const std::string& selector, const std::string& text) {
    return Json{{"action", "assert"}, {"selector", selector}, {"check", "text"}, {"value", text}};
}

// Each approved plan covers one way of settling an address: moved from the plan's own base,
// resolved from a relative one, left alone for a third party's page, or moved from the site of the
// first address when no base is given. The three sites are separate servers, so their request
// lists show where the browser really went.
TEST(DeploymentPhaseInChromium, ReplaysAgainstTheDeploymentAndChecksItsTexts) {
    FakeHttpServer demo, deployment, partner;
    serve_shop(demo, "", "Order confirmed");
    serve_shop(deployment, "/v2", "Payment declined");
    partner.route("GET", "/widget", smoke::testing::html_reply(page("Partner", "<p id=\"partner\">Partner widget</p>")));
    // Both addresses end in a slash. By the usual rules for relative URLs `cart?x=2` then lands at
    // `/v2/cart?x=2`; without the slash, `cart` would take the place of `v2`.
    const std::string demo_url = demo.base_url() + "/";
    const std::string test_url = deployment.base_url() + "/v2/";

    // The draft has a step that could be replayed, so its absence from the runs comes from
    // `approved` being false and not from an empty plan.
    const Json plans = Json::array({
        // Written on the demo, with the base the agent uploads: the demo URL.
        Json{{"id", "login"}, {"name", "Login"}, {"approved", true}, {"base_url", demo_url},
             {"steps", Json::array({navigate(demo.base_url() + "/login"), expect_text("#heading", "Sign in"),
                                    navigate(demo.base_url() + "/cart?x=1#top"), expect_text("#items", "2 items")})}},
        // A generated plan's relative first step, and no base of its own.
        Json{{"id", "relative"}, {"name", "Relative"}, {"approved", true},
             {"steps", Json::array({navigate("cart?x=2"), expect_text("#items", "2 items")})}},
        // A third party's page stays where it is.
        Json{{"id", "partner"}, {"name", "Partner"}, {"approved", true}, {"base_url", demo_url},
             {"steps", Json::array({navigate(partner.base_url() + "/widget"), expect_text("#partner", "Partner widget")})}},
        // No base_url: the demo's site is read from the first address.
        Json{{"id", "order"}, {"name", "Order"}, {"approved", true},
             {"steps", Json::array({navigate(demo.base_url() + "/order"), expect_text("#status", "Order confirmed")})}},
        Json{{"id", "draft"}, {"name", "Draft"}, {"approved", false},
             {"steps", Json::array({navigate(demo.base_url() + "/login")})}},
    });
    FakeHttpServer server;
    const Json entries = Json::array({Json{{"project_id", "p1"}, {"plan_id", "d1"}, {"test_url", test_url}}});
    server.route("GET", "/api/v1/smoke-test/projects-in-testing", json_reply(to_plain_text(entries)));
    server.route("GET", "/api/v1/projects/p1/smoke-test/plans", json_reply(to_plain_text(plans)));
    server.set_fallback([](const auto&) { return json_reply("{}"); });

    SmokeTestAPI api(server.base_url(), "k");
    AgentConfig config;
    config.plans_dir = "/nonexistent-plans";
    WorkCycle cycle(api, default_operations(config));
    LogCapture capture;
    run_coro(cycle.deployment_testing_phase());

    // A rebase line is expected only where a site is replaced, so 'Relative' and 'Partner' have
    // none. The 'Order' line names the demo without a trailing slash because its base comes from
    // the first step's address, while 'Login' repeats the `base_url` it was given.
    EXPECT_EQ(capture.lines_of("smoke-test-agent"),
              (std::vector<std::string>{
                  "INFO Running smoke tests against " + test_url + " (project p1)",
                  "INFO Running plan 'Login' against " + test_url,
                  "INFO Plan 'Login' rebased from " + demo_url + " to " + test_url,
                  "INFO Plan 'Login' PASSED: 4/4",
                  "INFO Running plan 'Relative' against " + test_url,
                  "INFO Plan 'Relative' PASSED: 2/2",
                  "INFO Running plan 'Partner' against " + test_url,
                  "INFO Plan 'Partner' PASSED: 2/2",
                  "INFO Running plan 'Order' against " + test_url,
                  "INFO Plan 'Order' rebased from " + demo.base_url() + " to " + test_url,
                  "INFO Plan 'Order' FAILED: 1/2",
                  "INFO Testing complete for project p1 — SOME FAILED",
              }));

    // The deployment's pages were opened, with the rest of each address kept; the demo saw nothing.
    std::vector<std::string> opened;
    for (const auto& r : deployment.requests()) opened.push_back(r.method + " " + r.target);
    // The `#top` of the second address is missing because browsers do not send the fragment; the
    // query is sent and so must survive the move.
    EXPECT_EQ(opened, (std::vector<std::string>{"GET /v2/login", "GET /v2/cart?x=1", "GET /v2/cart?x=2", "GET /v2/order"}));
    // The streamed text is evaluated only when the check fails, and then there is a first request
    // to show.
    EXPECT_TRUE(demo.requests().empty()) << demo.requests().front().target;
    ASSERT_EQ(partner.requests().size(), 1u);
    EXPECT_EQ(partner.requests()[0].target, "/widget");

    // Four runs and the completion; nothing else is written, so the server's plan records stay as they are.
    const std::vector<smoke::testing::RecordedRequest> all = server.requests();
    std::vector<std::string> writes;
    for (const auto& r : all)
        if (r.method != "GET") writes.push_back(r.method + " " + r.target);
    // Failed and passed runs are posted alike, in the order of the plans, and the PATCH comes
    // after the last of them.
    EXPECT_EQ(writes, (std::vector<std::string>{"POST /api/v1/smoke-test/plans/login/run",
                                                "POST /api/v1/smoke-test/plans/relative/run",
                                                "POST /api/v1/smoke-test/plans/partner/run",
                                                "POST /api/v1/smoke-test/plans/order/run", "PATCH /api/v1/devops/plans/d1"}));
    EXPECT_EQ(server.requests_to("/api/v1/projects/p1/smoke-test/plans").size(), 1u);

    const std::map<std::string, int> completed_steps = {{"login", 4}, {"relative", 2}, {"partner", 2}, {"order", 2}};
    // Starts at 1 because each run is measured against the request before it: the plan list for
    // `login`, the previous run's POST for the others.
    for (std::size_t i = 1; i < all.size(); ++i) {
        const auto& r = all[i];
        if (r.method != "POST") continue;
        SCOPED_TRACE(r.target);
        const Json body = parse_json(r.body);
        // The longer string holds everything but the id: for `login`, 34 characters less 29 leave
        // the 5 of the id, read from position 25.
        const std::string id = r.target.substr(std::string("/api/v1/smoke-test/plans/").size(),
                                               r.target.size() - std::string("/api/v1/smoke-test/plans//run").size());
        // The run filled the time since the agent's previous request, and each step's pause is in it.
        const auto window = std::chrono::duration_cast<std::chrono::milliseconds>(r.received_at - all[i - 1].received_at);
        const long long duration = body["duration_ms"].get<long long>();
        // The run lies between the two requests, so it cannot be longer than the gap; the next
        // check lets at most a second of the gap be spent outside the run.
        EXPECT_LE(duration, window.count());
        EXPECT_GE(duration, window.count() - 1000);
        // Half a second for each step, the failed one included: at least 2000 ms for the four
        // steps of `login` and 1000 ms for each other plan.
        EXPECT_GE(duration, completed_steps.at(id) * 500);
        EXPECT_EQ(body["screenshots"], Json::array());
        EXPECT_EQ(body["passed"], id != "order");
    }

    const auto order_runs = server.requests_to("/api/v1/smoke-test/plans/order/run");
    ASSERT_EQ(order_runs.size(), 1u);
    Json order = parse_json(order_runs[0].body);
    EXPECT_EQ(order["total_steps"], 2);
    EXPECT_EQ(order["passed_steps"], 1);
    EXPECT_EQ(order["failed_steps"], 1);
    // Step numbers in messages start at 1 while the results array starts at 0, so step 2 is the
    // entry at index 1.
    EXPECT_EQ(order["errors"], Json::array({"Step 2 (assert): expected the text to contain 'Order confirmed'"}));
    // The step's own time is measured, so only its kind is fixed; the other members are exact.
    Json second = order["step_results"][1];
    // The names are gathered in the order Json yields them, so the test also fixes that the time
    // comes last; this works only while Json keeps members in the order they were parsed.
    std::vector<std::string> step_members;
    for (const auto& item : second.items()) step_members.push_back(item.key());
    EXPECT_EQ(step_members.back(), "duration_ms");
    EXPECT_TRUE(second["duration_ms"].is_number_integer());
    // Taken out so that the rest can be compared whole, which also catches an unexpected extra
    // member.
    second.erase("duration_ms");
    EXPECT_EQ(second,
              parse_json(R"({"step": 2, "action": "assert", "description": "", "ok": false,
                             "actual": "Payment declined", "error": "expected the text to contain 'Order confirmed'"})"));
    std::vector<std::string> members;
    for (const auto& item : order.items()) members.push_back(item.key());
    EXPECT_EQ(members, (std::vector<std::string>{"passed", "total_steps", "passed_steps", "failed_steps", "step_results",
                                                 "screenshots", "duration_ms", "errors"}));
}

// The deployment is a release that renamed the order button's id. The plan recorded on the demo heals
// onto the button by its role and name and posts one line listing its heal to the project's log; the
// plan whose selectors still work posts none.
TEST(DeploymentPhaseInChromium, ARunThatHealedPostsOneLineListingItsHeals) {
    FakeHttpServer demo, deployment;
    // Only the id differs between the two pages. The second button has the same role, so the name
    // must decide which one is meant. `return false` cancels the submission, so the click leaves
    // the page in place for the status check.
    auto order_page = [](const std::string& id) {
        return page("Order", "<form id=\"order\" onsubmit=\"return false\"><button id=\"" + id +
                                 "\" type=\"submit\">Place order</button><button type=\"button\">Subscribe</button>"
                                 "</form><p id=\"status\">Order confirmed</p>");
    };
    demo.route("GET", "/order", smoke::testing::html_reply(order_page("place-order")));
    deployment.route("GET", "/order", smoke::testing::html_reply(order_page("place-order-2")));
    const std::string test_url = deployment.base_url() + "/";
    // The selector and the id in the fingerprint are the demo's and match nothing on the
    // deployment; the role and name together still fit exactly one button.
    const Json click{
        {"action", "click"},
        {"selector", "#place-order"},
        {"description", "Click the 'Place order' button"},
        {"alternatives", Json::array({Json{{"by", "role"}, {"role", "button"}, {"name", "Place order"}}})},
        {"fingerprint", Json{{"tag", "button"}, {"type", "submit"}, {"role", "button"}, {"name", "Place order"},
                             {"text", "Place order"}, {"attributes", Json{{"id", "place-order"}}}}}};
    // Both plans visit the changed page, but `status` never touches the button and so has nothing
    // to heal.
    const Json plans = Json::array({
        Json{{"id", "checkout"}, {"name", "Checkout"}, {"approved", true}, {"base_url", demo.base_url()},
             {"steps",
              Json::array({navigate(demo.base_url() + "/order"), click, expect_text("#status", "Order confirmed")})}},
        Json{{"id", "status"}, {"name", "Status"}, {"approved", true}, {"base_url", demo.base_url()},
             {"steps", Json::array({navigate(demo.base_url() + "/order"), expect_text("#status", "Order confirmed")})}},
    });
    FakeHttpServer server;
    const Json entries = Json::array({Json{{"project_id", "p7"}, {"plan_id", "d7"}, {"test_url", test_url}}});
    server.route("GET", "/api/v1/smoke-test/projects-in-testing", json_reply(to_plain_text(entries)));
    server.route("GET", "/api/v1/projects/p7/smoke-test/plans", json_reply(to_plain_text(plans)));
    server.set_fallback([](const auto&) { return json_reply("{}"); });

    SmokeTestAPI api(server.base_url(), "k");
    AgentConfig config;
    config.plans_dir = "/nonexistent-plans";
    WorkCycle cycle(api, default_operations(config));
    run_coro(cycle.deployment_testing_phase());

    std::vector<std::string> writes;
    for (const auto& r : server.requests())
        if (r.method != "GET") writes.push_back(r.method + " " + r.target);
    // The heal line comes after its own run and before the next plan's; the single entry for the
    // logs shows that `status` posted none.
    EXPECT_EQ(writes, (std::vector<std::string>{"POST /api/v1/smoke-test/plans/checkout/run",
                                                "POST /api/v1/projects/p7/logs",
                                                "POST /api/v1/smoke-test/plans/status/run",
                                                "PATCH /api/v1/devops/plans/d7"}));
    const auto lines = server.requests_to("/api/v1/projects/p7/logs");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(parse_json(lines[0].body)["message"],
              "Plan 'Checkout' healed 1 selector(s), for review: step 2 '#place-order' -> '#place-order-2' (by role)");
    const Json checkout = parse_json(server.requests_to("/api/v1/smoke-test/plans/checkout/run").at(0).body);
    // A healed step still counts as passed; its result keeps the recorded selector beside the one
    // that was used instead.
    EXPECT_EQ(checkout["passed"], true);
    EXPECT_EQ(checkout["step_results"][1]["healed"],
              (Json{{"from", "#place-order"}, {"to", "#place-order-2"}, {"by", "role"}}));
    // On the demo the old selector would still match and nothing would heal, so a visit there
    // would defeat the test.
    EXPECT_TRUE(demo.requests().empty()) << demo.requests().front().target;
}

}  // namespace
