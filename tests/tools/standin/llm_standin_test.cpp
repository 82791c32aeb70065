// The LLM stand-in: answers in the service's reply shape, refuses what the service refuses, and
// writes plans in the vocabulary the plan-generation prompt asks for.
#include "tools/standin/llm_standin.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>

#include "agent/plan_generation.hpp"
#include "services/projects/smoke_test_api.hpp"
#include "core/errors.hpp"
#include "core/http_client.hpp"
#include "services/llm/llm_client.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_coro.hpp"
#include "testing/fake_http_server.hpp"

using namespace smoke;
using smoke::testing::FakeHttpServer;
using smoke::testing::json_reply;
using smoke::testing::run_coro;

namespace {

// Goes through the plain HttpClient instead of LlmClient, so a test can send a broken body or
// leave out the key. The path in the request is relative and is joined to the server's base_url.
// An error status has to come back as a response, because the caller compares 401 and 400 itself.
HttpResponse post_messages(const FakeHttpServer& server, const std::string& body, bool with_key) {
    HttpClientOptions options;
    options.base_url = server.base_url();
    HttpClient client(options);
    HttpRequest request;
    request.method = "POST";
    request.url = "/v1/messages";
    request.headers = {{"content-type", "application/json"}, {"anthropic-version", "2023-06-01"}};
    // Without a key the header is missing altogether; it is not sent with an empty value.
    if (with_key) request.headers.emplace_back("x-api-key", "sk-local");
    request.body = body;
    return client.send(request);
}

TEST(LlmStandin, RefusesWhatTheServiceRefuses) {
    FakeHttpServer server;
    standin::attach_llm_standin(server, server.base_url() + "/app/");
    // A complete request body. It is paired with the missing key, so that a 401 can only be about
    // the key and not about the body.
    const std::string good = R"({"model":"claude-sonnet-4-20250514","max_tokens":10,"messages":[{"role":"user","content":"hi"}]})";
    struct Case {
        const char* name;
        std::string body;
        bool with_key;
        int status;
        const char* error_type;
    };
    // Each case departs from an acceptable request in one point. The three 400 cases carry the
    // key, so they get past the 401 check and fail on the body: text that is not JSON, an empty
    // messages list, and no max_tokens.
    const Case cases[] = {
        {"no_key", good, false, 401, "authentication_error"},
        {"not_json", "{", true, 400, "invalid_request_error"},
        {"no_messages", R"({"model":"m","max_tokens":10,"messages":[]})", true, 400, "invalid_request_error"},
        {"no_max_tokens", R"({"model":"m","messages":[{"role":"user","content":"hi"}]})", true, 400, "invalid_request_error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpResponse response = post_messages(server, c.body, c.with_key);
        EXPECT_EQ(response.status, c.status);
        // A refusal must itself be JSON in the service's error shape, with "error" as the outer
        // type and the specific kind one level down, under error.type.
        Json body = parse_json(response.body);
        EXPECT_EQ(body["type"], "error");
        EXPECT_EQ(body["error"]["type"], c.error_type);
    }
}

TEST(LlmStandin, OtherRequestsGetAPlainAnswer) {
    FakeHttpServer server;
    standin::attach_llm_standin(server, server.base_url() + "/app/");
    LlmClientOptions options;
    options.base_url = server.base_url();
    LlmClient client("sk-local", options);
    LlmRequest request("You are a helpful assistant.", 1024, std::string("What is the status?"));
    std::string answer = client.complete(request);
    EXPECT_EQ(answer, "Stand-in answer: no model is behind this endpoint.");
}

// The plans are what the prompt asks a model for: they must reach the engine only through the
// agent's conversion, so they use the prompt's keys and actions and nothing of the engine's own.
TEST(LlmStandin, PlansUseThePromptsVocabulary) {
    // The base address is passed without a closing slash here and with one in the tests below. The
    // navigate check further down expects "/app/" either way.
    Json plans = standin::standin_plans("http://127.0.0.1:9/app");
    std::vector<std::string> keys;
    for (auto it = plans.begin(); it != plans.end(); ++it) keys.push_back(it.key());
    // Comparing against a vector also fixes the order. Smoke comes before functional, which is not
    // alphabetical, so this holds only while Json keeps the order in which keys were added.
    EXPECT_EQ(keys, (std::vector<std::string>{"smoke_test", "functional_test"}));
    const std::set<std::string> actions = {"navigate", "click", "type", "assert", "wait", "screenshot"};
    // There is no "url" key: in the prompt's vocabulary a navigate step holds its address in
    // "value", while plans written for the replay engine use "url".
    const std::set<std::string> allowed_keys = {"action", "selector", "value", "description"};
    for (const char* kind : {"smoke_test", "functional_test"}) {
        SCOPED_TRACE(kind);
        const Json& steps = plans[kind]["steps"];
        ASSERT_TRUE(plans[kind]["name"].is_string());
        // Both bounds are inclusive, so 15 steps is allowed for either plan: the most for a smoke
        // test and the fewest for a functional one.
        if (std::string(kind) == "smoke_test") {
            EXPECT_GE(steps.size(), 5u);
            EXPECT_LE(steps.size(), 15u);
        } else {
            EXPECT_GE(steps.size(), 15u);
            EXPECT_LE(steps.size(), 40u);
        }
        for (const Json& s : steps) {
            std::string action = s["action"];
            EXPECT_TRUE(actions.count(action)) << action;
            for (auto it = s.begin(); it != s.end(); ++it) EXPECT_TRUE(allowed_keys.count(it.key())) << it.key();
            bool on_element = action == "click" || action == "type" || action == "assert";
            // Comparing the two booleans checks both directions: a click without a selector fails,
            // and so does a navigate, wait or screenshot that carries one.
            EXPECT_EQ(s.contains("selector"), on_element) << s.dump();
            EXPECT_TRUE(s.contains("description")) << s.dump();
            if (action == "navigate") {
                std::string url = s["value"];
                EXPECT_EQ(url.rfind("http://127.0.0.1:9/app/", 0), 0u) << url;
            }
            if (action == "wait") {
                // The wait value is a string holding a number. atoi gives 0 for text that does not
                // start with one, so "soon" fails here just as "0" does.
                EXPECT_GT(std::atoi(s["value"].get<std::string>().c_str()), 0) << s.dump();
            }
        }
    }
}

// What the sample application's outlines show, as plan generation writes them with SMOKE_PLAN_CHECK.
const std::string kOutlinedPrompt =
    "Generate test plans for this web application:\n...\n\nPages seen on http://127.0.0.1:9/app/:\n"
    "Page /app/ \xE2\x80\x94 \"Sample Shop\"\n"
    "- heading \"Sample Shop\": `#heading`\n"
    "- link \"Order form\": `#nav-form`\n"
    "- link \"Today's offer\": `#nav-delayed`\n"
    "- list \"\": `#products`\n\n"
    "Page /app/form \xE2\x80\x94 \"Order form - Sample Shop\"\n"
    "- heading \"Order form\": `#heading`\n"
    "- textbox \"Name\": `#name`\n"
    "- textbox \"Email\": `#email`\n"
    "- combobox \"Size\": `#size`\n"
    "- option \"Medium\": `#size > option:nth-of-type(2)`\n"
    "- button \"Place order\": `#submit`\n"
    "- status \"\": `#confirmation`\n"
    "- link \"Back to the shop\": `#back`\n\n"
    "Page /app/delayed \xE2\x80\x94 \"Today's offer - Sample Shop\"\n"
    "- heading \"Today's offer\": `#heading`";

// Written from the outlines: every selector is one shown there but the one broken on purpose, and a
// repair takes the selector of the element its description names.
TEST(LlmStandin, OutlinedPlansUseShownSelectorsAndOneBrokenStep) {
    Json plans = standin::standin_outlined_plans("http://127.0.0.1:9/app/", kOutlinedPrompt);
    std::vector<std::string> unseen;
    // The backticks around the selector make the search match a whole outlined selector. Without
    // them "#nav" would be found inside `#nav-form` and pass as shown.
    for (const char* kind : {"smoke_test", "functional_test"})
        for (const Json& s : plans[kind]["steps"])
            if (s.contains("selector") && kOutlinedPrompt.find("`" + s["selector"].get<std::string>() + "`") == std::string::npos)
                unseen.push_back(s["selector"]);
    // The one-element list also says that the broken selector is used once across both plans; a
    // second use would add a second entry.
    EXPECT_EQ(unseen, (std::vector<std::string>{"#nav-order"}));
    EXPECT_GE(plans["functional_test"]["steps"].size(), 15u);

    Json broken;
    // value() gives an empty string for steps that have no selector, such as navigate, so they are
    // passed over instead of raising an error.
    for (const Json& s : plans["smoke_test"]["steps"])
        if (s.value("selector", "") == "#nav-order") broken = s;
    // Cuts out the home page's outline alone, from its "Page /app/ " line up to the blank line
    // before the form page. substr takes a length, hence the end position minus the start.
    const std::string home_outline = kOutlinedPrompt.substr(kOutlinedPrompt.find("Page /app/ "),
                                                            kOutlinedPrompt.find("\n\nPage /app/form") -
                                                                kOutlinedPrompt.find("Page /app/ "));
    const std::string request = "Plan: Sample Shop smoke test\nFailed step 6:\n" + to_line_text(broken) +
                                "\nError: timed out\nPage when it failed:\n" + home_outline;
    Json repaired = standin::standin_repair(request);
    // The outline lists `#nav-form` as the link "Order form", so the repair swaps #nav-order for
    // it and leaves the action a click.
    EXPECT_EQ(repaired["step"]["selector"], "#nav-form") << repaired;
    EXPECT_EQ(repaired["step"]["action"], "click");
    // A page without the element it names: the step goes.
    Json removed = standin::standin_repair("Plan: x\nFailed step 6:\n" + to_line_text(broken) +
                                           "\nError: timed out\nPage when it failed:\nPage / \xE2\x80\x94 \"Other\"\n- heading \"Other\": `h1`");
    EXPECT_TRUE(removed["step"].is_null()) << removed;
}

// The whole generation against the stand-in: its reply is read, and both plans are uploaded.
TEST(LlmStandin, GenerationUploadsBothPlans) {
    FakeHttpServer llm;
    const std::string app = "http://127.0.0.1:9/app/";
    standin::attach_llm_standin(llm, app);
    FakeHttpServer projects;
    projects.route("GET", "/api/v1/devagent/projects/p-1",
                   json_reply(R"({"name": "Sample Shop", "demo_url": "http://127.0.0.1:9/app/"})"));
    projects.route("POST", "/api/v1/projects/p-1/smoke-test/plans", json_reply(R"({"id": "plan-1"})", 201));
    projects.route("POST", "/api/v1/projects/p-1/logs", json_reply("{}"));

    SmokeTestAPI api(projects.base_url(), "");
    // The record is built from the id alone; the project's name and demo_url are in the reply
    // routed above.
    const ProjectRecord project = ProjectRecord::from_json(Json{{"id", "p-1"}});
    run_coro(generate_test_plans(api, project, LlmAccess{"sk-local", llm.base_url()}));

    // One model call has to yield both plans. A second request would mean that generation had
    // retried or asked for each plan separately.
    ASSERT_EQ(llm.requests_to("/v1/messages").size(), 1u);
    auto uploads = projects.requests_to("/api/v1/projects/p-1/smoke-test/plans");
    // Stops the test here if an upload is missing, since both are indexed below. The smoke plan is
    // expected first, in the same order as the keys of the reply.
    ASSERT_EQ(uploads.size(), 2u);
    Json expected = standin::standin_plans(app);
    Json smoke = parse_json(uploads[0].body), functional = parse_json(uploads[1].body);
    EXPECT_EQ(smoke["name"], "Sample Shop smoke test");
    EXPECT_EQ(functional["name"], "Sample Shop order flow");
    EXPECT_EQ(smoke["steps"].size(), expected["smoke_test"]["steps"].size());
    EXPECT_EQ(functional["steps"].size(), expected["functional_test"]["steps"].size());
    EXPECT_EQ(smoke["base_url"], app);
    EXPECT_EQ(projects.requests_to("/api/v1/projects/p-1/logs").size(), 2u);
}

}  // namespace
