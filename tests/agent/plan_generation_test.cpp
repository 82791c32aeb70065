// Test-plan generation against a fake projects server and a fake LLM endpoint: the prompts and the
// request as the LLM service receives them, the uploads and log lines the projects server receives,
// and how each failure is handled.
#include "agent/plan_generation.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>

#include "services/projects/smoke_test_api.hpp"
#include "plan/step_conversion.hpp"
#include "agent/work_cycle.hpp"
#include "core/async.hpp"
#include "core/errors.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_coro.hpp"
#include "testing/fake_http_server.hpp"

using namespace smoke;
using smoke::testing::LogCapture;
using smoke::testing::FakeHttpServer;
using smoke::testing::json_reply;
using smoke::testing::RecordedRequest;
using smoke::testing::Reply;
using smoke::testing::run_coro;

namespace {

// The system prompt as the service must receive it, written out here on its own so that a change
// to the constant shows.
const char* const kExpectedSystemPrompt =
    "You are a QA engineer creating automated test plans for web applications. Generate Selenium-compatible test "
    "steps that can be replayed by an automated runner.\n"
    "\n"
    "Each step must be a JSON object with these fields:\n"
    "- \"action\": one of \"navigate\", \"click\", \"type\", \"assert\", \"wait\", \"screenshot\"\n"
    "- \"selector\": CSS selector (required for click, type, assert; omit for navigate/wait/screenshot)\n"
    "- \"value\": URL for navigate, text for type, expected text/attribute for assert, milliseconds for wait, "
    "label for screenshot\n"
    "- \"description\": human-readable description of what this step does\n"
    "\n"
    "Return ONLY valid JSON \xE2\x80\x94 no markdown fences, no commentary. The response must be a JSON object "
    "with exactly two keys:\n"
    "- \"smoke_test\": {\"name\": string, \"steps\": array of step objects}\n"
    "- \"functional_test\": {\"name\": string, \"steps\": array of step objects}\n"
    "\n"
    "The smoke test should be quick health checks (5-15 steps): page loads, key elements visible, no error "
    "pages, API endpoints respond.\n"
    "The functional test should be deeper (15-40 steps): user flows, form submissions, data validation, "
    "feature-specific interactions.";

// The UTF-8 bytes of U+2014. It stands between the kind and the project title in the name given to
// a plan that came without one, as in "Functional Test", dash, "Sample Shop".
const std::string kEmDash = "\xE2\x80\x94";
// The 42 in these three paths must match the id of the project that run() passes in. With another
// id the requests would miss the routes set in SetUp().
const char* const kDetailsPath = "/api/v1/devagent/projects/42";
const char* const kPlansPath = "/api/v1/projects/42/smoke-test/plans";
const char* const kLogsPath = "/api/v1/projects/42/logs";
// Searched for in the captured log messages as well as compared with the request header, so it has
// to be a text that could not turn up in a log line by chance.
const char* const kApiKey = "sk-test-secret-123";

// A named smoke plan and an unnamed functional plan, in the vocabulary the prompt asks for.
const char* const kStandardAnswer = R"({
  "smoke_test": {"name": "Home works", "steps": [
    {"action": "navigate", "value": "http://demo.test/app/", "description": "Open home"},
    {"action": "assert", "selector": "h1", "value": "Sample Shop", "description": "Heading"},
    {"action": "screenshot", "value": "home", "description": "Picture"}]},
  "functional_test": {"steps": [
    {"action": "wait", "value": "1000", "description": "Settle"},
    {"action": "click", "selector": "a.more", "description": "More"}]}
})";

// Wraps a text in the envelope of a successful LLM reply. The text becomes a JSON string inside
// the reply, so a plan answer is JSON encoded within JSON: the reply is parsed first, and the text
// of its first content block is then parsed as the answer.
std::string message_reply(const std::string& text) {
    Json block = Json::object();
    block["type"] = "text";
    block["text"] = text;
    Json reply = Json::object();
    reply["id"] = "msg_1";
    reply["type"] = "message";
    reply["role"] = "assistant";
    // The text has to sit in the first content block, since that is the one generation reads.
    // FailedLlmRequests covers an empty list and a first block without text.
    reply["content"] = Json::array({block});
    reply["stop_reason"] = "end_turn";
    return to_plain_text(reply);
}

// Holds one fake for each service plus the log capture, set up so that a plain run() succeeds from
// end to end. A test then changes the one thing it is about (details, answer, key or a route),
// calls run(), and inspects what the fakes and the capture recorded.
class PlanGeneration : public ::testing::Test {
protected:
    void SetUp() override {
        // The handler looks up llm_reply_ at the time of the request, so a test can change the
        // answer between runs without touching the route. The lock lets the handler run on another
        // thread than the test body.
        llm.route("POST", "/v1/messages", [this](const RecordedRequest&) {
            std::lock_guard lock(mutex_);
            return llm_reply_;
        });
        answer(kStandardAnswer);
        // The body has to be JSON as well as the status a success: a creation answered with plain
        // text counts as failed, as CreationAnsweredWithoutJsonCountsAsFailed shows.
        projects.route("POST", kPlansPath, json_reply(R"({"id": "plan-1"})", 201));
        projects.route("POST", kLogsPath, json_reply(R"({"ok": true})"));
        details(Json{{"id", 42}, {"name", "Sample Shop"}, {"demo_url", "http://demo.test/app/"}});
    }

    // For answers whose envelope is sound and whose text is the point of the test. Use llm_reply()
    // to control the status or the envelope itself.
    void answer(const std::string& text) { llm_reply(json_reply(message_reply(text))); }
    void llm_reply(Reply reply) {
        std::lock_guard lock(mutex_);
        llm_reply_ = std::move(reply);
    }
    // May be called again within a test. The loops over cases rely on the later route for the same
    // method and path taking the place of the earlier one.
    void details(const Json& record) { projects.route("GET", kDetailsPath, json_reply(to_plain_text(record))); }

    // Runs one generation to its end before returning, so the recorded requests and log lines are
    // complete when a test looks at them. An exception leaving the coroutine comes out of here,
    // which UnexpectedShapesFailToTheCaller depends on.
    void run() {
        SmokeTestAPI api(projects.base_url(), "agent-key");
        // The listed title is deliberately different from the titles in the details. It appears in
        // no expected prompt or plan name: with details holding just an id, the project is called
        // "Unknown", not "Listed title".
        const Json project = Json{{"id", 42}, {"title", "Listed title"}};
        run_coro(generate_test_plans(api, ProjectRecord::from_json(project), access()));
    }

    // The one request the LLM service received.
    Json llm_request() {
        auto got = llm.requests_to("/v1/messages");
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so
        // do not compile in a function that returns Json. The next line therefore has to handle an
        // empty list itself, and gives a null Json that callers check with is_object().
        EXPECT_EQ(got.size(), 1u);
        return got.empty() ? Json() : parse_json(got.front().body);
    }
    std::string user_prompt() {
        Json body = llm_request();
        return body.is_object() ? body["messages"][0]["content"].get<std::string>() : "";
    }
    // Keeps the order of arrival. Tests rely on it to take index 0 as the smoke plan and index 1
    // as the functional plan.
    std::vector<Json> bodies(const char* path) {
        std::vector<Json> out;
        for (const auto& r : projects.requests_to(path)) out.push_back(parse_json(r.body));
        return out;
    }
    // Reads requests, not results, so a plan the server refused is listed too. A null name would
    // make get<std::string>() throw, so a test with such a name has to go through bodies().
    std::vector<std::string> uploaded_names() {
        std::vector<std::string> out;
        for (const Json& b : bodies(kPlansPath)) out.push_back(b["name"].get<std::string>());
        return out;
    }
    // Joins message and log type as "message | log_type", so one comparison covers both fields and
    // the order of the lines.
    std::vector<std::string> project_log_lines() {
        std::vector<std::string> out;
        for (const Json& b : bodies(kLogsPath)) out.push_back(b["message"].get<std::string>() + " | " + b["log_type"].get<std::string>());
        return out;
    }
    // "LEVEL message" of the agent logger's lines.
    std::vector<std::string> agent_lines() {
        // Narrowed to one logger, so that lines from others cannot upset the exact lists the tests
        // compare with.
        return capture.lines_of("smoke-test-agent");
    }

    FakeHttpServer projects;
    FakeHttpServer llm;
    LogCapture capture;
    // Built anew at each call from the current key_, so a test can assign key_ at any point before
    // run() and the next generation uses it.
    LlmAccess access() const { return LlmAccess{key_, llm.base_url()}; }
    std::string key_ = kApiKey;

private:
    std::mutex mutex_;
    Reply llm_reply_;
};

// Here n counts copies, not bytes: repeat("é", 2999) is 2999 code points but 5998 bytes. The tests
// of length limits depend on that difference. Zero or a negative n gives the empty text.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// ---------------------------------------------------------------------------------------------
// The request and the prompt.

TEST_F(PlanGeneration, RequestAsTheServiceReceivesIt) {
    run();
    auto got = llm.requests_to("/v1/messages");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].header("x-api-key"), kApiKey);
    EXPECT_EQ(got[0].header("anthropic-version"), "2023-06-01");
    Json body = parse_json(got[0].body);
    std::vector<std::string> keys;
    for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
    // Compares the order of the keys as well as the set. Json iterates in the order of insertion;
    // with sorted keys "max_tokens" would come before "model" and this would fail.
    EXPECT_EQ(keys, (std::vector<std::string>{"model", "max_tokens", "system", "messages"}));
    EXPECT_EQ(body["model"], "claude-sonnet-4-20250514");
    EXPECT_EQ(body["max_tokens"], 4096);
    EXPECT_EQ(body["system"].get<std::string>(), kExpectedSystemPrompt);
    // ASSERT stops the test here if the count is off, before the lines below index the first
    // message.
    ASSERT_EQ(body["messages"].size(), 1u);
    EXPECT_EQ(body["messages"][0]["role"], "user");
    // The content goes out as one plain string, not as a list of content blocks.
    // PromptsAndBaseUrlFromTheDetails reads it as a string too.
    EXPECT_TRUE(body["messages"][0]["content"].is_string());
    // The check above covers the text on the wire, this one the constant itself. If just the first
    // fails, the text was changed on its way into the request.
    EXPECT_EQ(std::string(PLAN_GENERATION_SYSTEM_PROMPT), kExpectedSystemPrompt);
    // The details were asked for the listed project, with the agent's key.
    auto asked = projects.requests_to(kDetailsPath);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].header("X-Agent-Key"), "agent-key");
    // The key never reaches a log line.
    for (const auto& l : capture.records()) EXPECT_EQ(l.message.find(kApiKey), std::string::npos) << l.message;
}

// One details record and what must follow from it. The prompt is compared whole, so blank lines
// and spaces count.
struct PromptCase {
    const char* name;
    Json details;
    std::string prompt;         // the whole user prompt
    std::string title;          // as it names an unnamed plan
    std::string demo_url;       // the base_url of both uploads
};

std::vector<PromptCase> prompt_cases() {
    // Shared by the cases, which add their base URL and a full stop: the URL in the last sentence
    // has to be the same one as in the "Base URL" line.
    const std::string tail = "\n\nGenerate a smoke test plan and a functional test plan. The base URL for all navigate actions should start with ";
    std::vector<PromptCase> cases;
    // With both a name and a title present, the name wins. The second feature has no description,
    // which leaves an empty text between the colon and the status, hence the two spaces after
    // "Checkout:".
    cases.push_back(
        {"all_fields",
         Json{{"id", 42},
              {"name", "Sample Shop"},
              {"title", "Shop title"},
              {"description", "A small shop."},
              {"project_md", "# Shop\nSells things."},
              {"delivery_plan", "Week 1: catalogue"},
              {"features", Json::array({Json{{"name", "Catalogue"}, {"description", "Browse products"}, {"status", "done"}},
                                        Json{{"name", "Checkout"}, {"status", "planned"}}})},
              {"demo_url", "http://demo.test/app/"}},
         "Generate test plans for this web application:\n\n**Project:** Sample Shop\n**Base URL:** http://demo.test/app/\n"
         "**Description:** A small shop.\n\n**Project Specification (markdown):**\n# Shop\nSells things.\n\n"
         "**Delivery Plan:**\nWeek 1: catalogue\n\n**Features:**\n- Catalogue: Browse products (status: done)\n"
         "- Checkout:  (status: planned)" + tail + "http://demo.test/app/.",
         "Sample Shop", "http://demo.test/app/"});
    // The fallbacks for absent fields differ: the title becomes "Unknown", the URL the localhost
    // one, and the two documents "Not available.", while a missing description is simply left
    // empty.
    cases.push_back({"nothing_but_id", Json{{"id", 42}},
                     "Generate test plans for this web application:\n\n**Project:** Unknown\n**Base URL:** http://localhost:3000\n"
                     "**Description:** \n\n**Project Specification (markdown):**\nNot available.\n\n"
                     "**Delivery Plan:**\nNot available.\n\n**Features:**\nNo features listed." + tail + "http://localhost:3000.",
                     "Unknown", "http://localhost:3000"});
    // An empty name gives way to the title. An empty URL, specification or feature list is treated
    // like an absent one, unlike an empty title, which the next case keeps.
    cases.push_back({"empty_name_and_a_title",
                     Json{{"name", ""}, {"title", "Shop"}, {"project_md", ""}, {"features", Json::array()}, {"demo_url", ""}},
                     "Generate test plans for this web application:\n\n**Project:** Shop\n**Base URL:** http://localhost:3000\n"
                     "**Description:** \n\n**Project Specification (markdown):**\nNot available.\n\n"
                     "**Delivery Plan:**\nNot available.\n\n**Features:**\nNo features listed." + tail + "http://localhost:3000.",
                     "Shop", "http://localhost:3000"});
    // A present but empty title is used as it is, not replaced by "Unknown".
    cases.push_back({"empty_title", Json{{"title", ""}, {"demo_url", "http://d.test"}},
                     "Generate test plans for this web application:\n\n**Project:** \n**Base URL:** http://d.test\n"
                     "**Description:** \n\n**Project Specification (markdown):**\nNot available.\n\n"
                     "**Delivery Plan:**\nNot available.\n\n**Features:**\nNo features listed." + tail + "http://d.test.",
                     "", "http://d.test"});
    // Nulls are written as the empty text; other non-texts as JSON.
    cases.push_back({"nulls_and_numbers",
                     Json{{"name", nullptr}, {"title", nullptr}, {"description", nullptr}, {"features", Json::array({Json{{"name", nullptr}, {"description", 3}, {"status", nullptr}}})},
                          {"demo_url", "http://d.test"}},
                     "Generate test plans for this web application:\n\n**Project:** \n**Base URL:** http://d.test\n"
                     "**Description:** \n\n**Project Specification (markdown):**\nNot available.\n\n"
                     "**Delivery Plan:**\nNot available.\n\n**Features:**\n- : 3 (status: )" + tail + "http://d.test.",
                     "", "http://d.test"});
    // Cuts count code points: "é" is two bytes, "€" three.
    cases.push_back({"long_specification_and_delivery_plan",
                     Json{{"name", "Long"}, {"project_md", repeat("é", 2999) + "ab" + repeat("z", 50)},
                          {"delivery_plan", repeat("x", 1999) + "€€"}, {"features", nullptr}, {"demo_url", "http://d.test"}},
                     "Generate test plans for this web application:\n\n**Project:** Long\n**Base URL:** http://d.test\n"
                     "**Description:** \n\n**Project Specification (markdown):**\n" + repeat("é", 2999) + "a" +
                         "\n\n**Delivery Plan:**\n" + repeat("x", 1999) + "€" + "\n\n**Features:**\nNo features listed." + tail +
                         "http://d.test.",
                     "Long", "http://d.test"});
    return cases;
}

// Runs the cases through one fixture. The same details feed three results checked together: the
// user prompt, the name of the unnamed functional plan, and the base URL of both uploads.
TEST_F(PlanGeneration, PromptsAndBaseUrlFromTheDetails) {
    for (const PromptCase& c : prompt_cases()) {
        SCOPED_TRACE(c.name);
        details(c.details);
        // Both fakes keep recording across rounds. Without these two calls the second round would
        // find two LLM requests where llm_request() expects one, and four uploads where two are
        // expected.
        llm.clear_requests();
        projects.clear_requests();
        run();
        Json body = llm_request();
        ASSERT_TRUE(body.is_object());
        EXPECT_EQ(body["system"].get<std::string>(), kExpectedSystemPrompt);
        EXPECT_EQ(body["messages"][0]["content"].get<std::string>(), c.prompt);
        auto uploads = bodies(kPlansPath);
        ASSERT_EQ(uploads.size(), 2u);
        EXPECT_EQ(uploads[0]["name"], "Home works");
        // The title is appended even when it is empty, so the "empty_title" case expects a name
        // that ends in the dash and a space. The smoke plan in the same answer has its own name
        // and is unaffected by the title.
        EXPECT_EQ(uploads[1]["name"], "Functional Test " + kEmDash + " " + c.title);
        EXPECT_EQ(uploads[0]["base_url"], c.demo_url);
        EXPECT_EQ(uploads[1]["base_url"], c.demo_url);
    }
}

// ---------------------------------------------------------------------------------------------
// Uploads and log lines.

TEST_F(PlanGeneration, UploadsBothPlansConvertedAndLogsEach) {
    run();
    auto uploads = bodies(kPlansPath);
    ASSERT_EQ(uploads.size(), 2u);
    // The expected steps come from the answer by way of the same conversion functions that the
    // headers provide. The comparison shows that generation applies the conversion and uploads its
    // result; it does not pin down the conversion itself.
    Json written = parse_json(kStandardAnswer);
    for (int i = 0; i < 2; ++i) {
        std::vector<std::string> keys;
        for (auto it = uploads[i].begin(); it != uploads[i].end(); ++it) keys.push_back(it.key());
        // The exact list also rules out extra keys in an upload, such as the project id, which
        // travels in the path instead.
        EXPECT_EQ(keys, (std::vector<std::string>{"name", "steps", "base_url"}));
    }
    EXPECT_EQ(uploads[0]["steps"], steps_to_json(convert_generated_steps(steps_from_json(written["smoke_test"]["steps"]))));
    EXPECT_EQ(uploads[1]["steps"],
              steps_to_json(convert_generated_steps(steps_from_json(written["functional_test"]["steps"]))));
    // The engine's keys are there beside the LLM's.
    EXPECT_EQ(uploads[0]["steps"][0]["url"], "http://demo.test/app/");
    // For a navigate step the conversion adds "url" and keeps "value", both with the same address.
    EXPECT_EQ(uploads[0]["steps"][0]["value"], "http://demo.test/app/");
    EXPECT_EQ(uploads[1]["steps"][0]["selector"], "a.more");

    const std::string unnamed = "Functional Test " + kEmDash + " Sample Shop";
    // The counts are those of the standard answer: three steps in the smoke plan and two in the
    // functional one. The name is the one uploaded, including the name made up for the unnamed
    // plan.
    EXPECT_EQ(project_log_lines(), (std::vector<std::string>{"Auto-generated Smoke Test plan: Home works (3 steps) | smoke_test",
                                                             "Auto-generated Functional Test plan: " + unnamed + " (2 steps) | smoke_test"}));
    EXPECT_EQ(agent_lines(), (std::vector<std::string>{
                                 "INFO Generating test plans for project 42",
                                 "INFO Created Smoke Test plan for project 42: 'Home works' (3 steps)",
                                 "INFO Created Functional Test plan for project 42: '" + unnamed + "' (2 steps)"}));
    // Each upload is followed by its log line.
    auto all = projects.requests();
    // Taken from the projects server alone, so the LLM request does not show in the list. It falls
    // between the GET and the first POST.
    std::vector<std::string> order;
    for (const auto& r : all) order.push_back(r.method + " " + r.path);
    EXPECT_EQ(order, (std::vector<std::string>{"GET /api/v1/devagent/projects/42", "POST /api/v1/projects/42/smoke-test/plans",
                                               "POST /api/v1/projects/42/logs", "POST /api/v1/projects/42/smoke-test/plans",
                                               "POST /api/v1/projects/42/logs"}));
}

// An answer text with the uploads and agent lines it leads to. The opening "Generating" line is
// left out of the cases because the test adds it to each expectation.
struct AnswerCase {
    const char* name;
    std::string answer;
    std::vector<std::string> uploads;  // plan names, in order
    std::vector<std::string> lines;    // agent lines after "Generating ..."
};

std::vector<AnswerCase> answer_cases() {
    const std::string plans = R"({"smoke_test": {"name": "S", "steps": [{"action": "navigate", "value": "http://d.test/"}]},
                                 "functional_test": {"name": "F", "steps": [{"action": "click", "selector": "a"}]}})";
    // The lines say "(1 steps)": the wording is the same for any count and has no singular form.
    const std::vector<std::string> both_lines = {"INFO Created Smoke Test plan for project 42: 'S' (1 steps)",
                                                 "INFO Created Functional Test plan for project 42: 'F' (1 steps)"};
    const std::string unparsable = "ERROR Failed to parse Claude response as JSON for project 42";
    std::vector<AnswerCase> cases;
    cases.push_back({"plain_json", plans, {"S", "F"}, both_lines});
    cases.push_back({"code_fence", "```json\n" + plans + "\n```", {"S", "F"}, both_lines});
    // The object is found inside the surrounding sentences, so a model that ignores the "no
    // commentary" instruction still gets its plans uploaded.
    cases.push_back({"prose_around", "Here are the plans you asked for:\n" + plans + "\nLet me know if you need more.", {"S", "F"}, both_lines});
    cases.push_back({"only_smoke_test", R"({"smoke_test": {"name": "S", "steps": [{"action": "navigate", "value": "http://d.test/"}]}})",
                     {"S"},
                     {"INFO Created Smoke Test plan for project 42: 'S' (1 steps)",
                      "WARNING No Functional Test plan in Claude response for project 42"}});
    // An empty object and a null both count as no plan, with the same warning as a missing key.
    cases.push_back({"empty_members", R"({"smoke_test": {}, "functional_test": null})", {},
                     {"WARNING No Smoke Test plan in Claude response for project 42",
                      "WARNING No Functional Test plan in Claude response for project 42"}});
    // A plan that is there but has nothing to run gets a different warning from a missing one. An
    // absent "steps" and an empty list are treated alike.
    cases.push_back({"no_steps", R"({"smoke_test": {"name": "S"}, "functional_test": {"name": "F", "steps": []}})", {},
                     {"WARNING Smoke Test plan has no steps for project 42", "WARNING Functional Test plan has no steps for project 42"}});
    // Here "{}" is the entire answer and parses as an object without plans, so there is a warning
    // for each kind. Inside prose, as in a case further down, the same two characters give a parse
    // error.
    cases.push_back({"empty_object", "{}", {},
                     {"WARNING No Smoke Test plan in Claude response for project 42",
                      "WARNING No Functional Test plan in Claude response for project 42"}});
    // Steps that are not a list fail that kind alone; the other kind still goes up.
    cases.push_back({"steps_not_a_list",
                     R"({"smoke_test": {"name": "S", "steps": {"action": "click"}},
                         "functional_test": {"name": "F", "steps": [{"action": "click", "selector": "a"}]}})",
                     {"F"},
                     {"ERROR Failed to create Smoke Test plan for project 42: its steps are object, not a list",
                      "INFO Created Functional Test plan for project 42: 'F' (1 steps)"}});
    cases.push_back({"no_json", "I cannot write plans for this project.", {}, {unparsable}});
    // "{}" inside prose leaves nothing between the braces, so there is no stretch to parse.
    cases.push_back({"empty_braces_in_prose", "Plans: {} sorry", {}, {unparsable}});
    // The comma before the closing brace makes this invalid JSON even with the fence removed. A
    // parse failure gives a single error for the whole answer, without warnings for the two kinds.
    cases.push_back({"broken_json", "```json\n{\"smoke_test\": {\"name\": \"S\",}\n```", {}, {unparsable}});
    return cases;
}

TEST_F(PlanGeneration, AnswerShapes) {
    for (const AnswerCase& c : answer_cases()) {
        SCOPED_TRACE(c.name);
        answer(c.answer);
        projects.clear_requests();
        capture.clear();
        run();
        EXPECT_EQ(uploaded_names(), c.uploads);
        // One project log line per upload holds here because the fake accepts the uploads. For a
        // refused one there would be no line.
        EXPECT_EQ(projects.requests_to(kLogsPath).size(), c.uploads.size());
        std::vector<std::string> expected = {"INFO Generating test plans for project 42"};
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(agent_lines(), expected);
    }
}

TEST_F(PlanGeneration, UnparsableAnswerIsKeptInADebugLine) {
    // The level belongs to the whole process, so it is saved and put back. At debug level the "Raw
    // response" line would appear in other tests too and break their exact lists, such as the
    // unparsable cases of AnswerShapes.
    const log::Level before = log::root_level();
    log::set_root_level(log::Level::debug);
    // The opening words are 16 characters long, so with 600 more the text is well over the 500
    // that the debug line keeps.
    answer("No plans today. " + repeat("é", 600));
    run();
    log::set_root_level(before);
    // The cut counts code points: 500 - 16 = 484 copies of "é" remain. A cut at 500 bytes would
    // leave 242, as each copy takes two bytes.
    EXPECT_EQ(agent_lines(), (std::vector<std::string>{"INFO Generating test plans for project 42",
                                                       "ERROR Failed to parse Claude response as JSON for project 42",
                                                       "DEBUG Raw response: No plans today. " + repeat("é", 500 - 16)}));
    EXPECT_TRUE(projects.requests_to(kPlansPath).empty());
}

// What counts is whether the "name" key is present. An empty or null name goes up unchanged, and
// the name made from kind and title is used just when the key is missing, as in the standard
// answer.
TEST_F(PlanGeneration, ExplicitNameIsKeptWhateverItsValue) {
    answer(R"({"smoke_test": {"name": "", "steps": [{"action": "click", "selector": "a"}]},
               "functional_test": {"name": null, "steps": [{"action": "click", "selector": "b"}]}})");
    run();
    auto uploads = bodies(kPlansPath);
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0]["name"], "");
    EXPECT_TRUE(uploads[1]["name"].is_null());
    // Both the empty and the null name are written as the empty text, which leaves two spaces
    // before the step count.
    EXPECT_EQ(project_log_lines(), (std::vector<std::string>{"Auto-generated Smoke Test plan:  (1 steps) | smoke_test",
                                                             "Auto-generated Functional Test plan:  (1 steps) | smoke_test"}));
}

TEST_F(PlanGeneration, RefusedSmokeUploadStillUploadsTheFunctionalPlan) {
    int calls = 0;
    std::mutex m;
    projects.route("POST", kPlansPath, [&](const RecordedRequest&) {
        std::lock_guard lock(m);
        // The smoke plan is uploaded first, so failing the first call is what singles it out. The
        // second call gets a normal creation reply.
        return ++calls == 1 ? json_reply(R"({"detail": "plan store is full"})", 500) : json_reply(R"({"id": "plan-2"})", 201);
    });
    run();
    // Both names are listed although the first upload was refused, since the fake records a
    // request whatever it answers.
    EXPECT_EQ(uploaded_names(), (std::vector<std::string>{"Home works", "Functional Test " + kEmDash + " Sample Shop"}));
    // Only the created plan gets its project log line.
    EXPECT_EQ(project_log_lines(),
              (std::vector<std::string>{"Auto-generated Functional Test plan: Functional Test " + kEmDash + " Sample Shop (2 steps) | smoke_test"}));
    auto lines = agent_lines();
    ASSERT_EQ(lines.size(), 3u);
    // The error names the full URL, so the expectation is built from the fake's base URL and the
    // path. For a 500 the text begins with "Server error"; DetailsThatCannotBeFetched has the
    // "Client error" form for a 404.
    EXPECT_EQ(lines[1], "ERROR Failed to create Smoke Test plan for project 42: Server error '500 Internal Server Error' for url '" +
                            projects.base_url() + kPlansPath + "'");
    EXPECT_EQ(lines[2], "INFO Created Functional Test plan for project 42: 'Functional Test " + kEmDash + " Sample Shop' (2 steps)");
}

TEST_F(PlanGeneration, CreationAnsweredWithoutJsonCountsAsFailed) {
    projects.route("POST", kPlansPath, smoke::testing::text_reply("created"));
    run();
    EXPECT_EQ(projects.requests_to(kPlansPath).size(), 2u);
    EXPECT_TRUE(projects.requests_to(kLogsPath).empty());
    auto lines = agent_lines();
    ASSERT_EQ(lines.size(), 3u);
    // rfind with position 0 matches at the start or not at all, so this is a check of the prefix.
    // The reason after the colon is left open, and the line is printed if the check fails.
    EXPECT_EQ(lines[1].rfind("ERROR Failed to create Smoke Test plan for project 42: ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("ERROR Failed to create Functional Test plan for project 42: ", 0), 0u) << lines[2];
}

// ---------------------------------------------------------------------------------------------
// Failures before the upload.

TEST_F(PlanGeneration, WithoutApiKeyDetailsAreFetchedAndNothingIsAsked) {
    for (const char* value : {"unset", ""}) {
        SCOPED_TRACE(value);
        key_ = value == std::string("unset") ? std::string() : value;
        projects.clear_requests();
        capture.clear();
        run();
        // The details are asked for before the key is looked at, so one request to the projects
        // server is expected even though generation stops straight after it.
        EXPECT_EQ(projects.requests_to(kDetailsPath).size(), 1u);
        EXPECT_TRUE(llm.requests().empty());
        EXPECT_TRUE(projects.requests_to(kPlansPath).empty());
        EXPECT_TRUE(projects.requests_to(kLogsPath).empty());
        EXPECT_EQ(agent_lines(), (std::vector<std::string>{"INFO Generating test plans for project 42",
                                                           "ERROR ANTHROPIC_API_KEY not set, cannot generate test plans"}));
    }
}

TEST_F(PlanGeneration, TheGivenKeyIsSent) {
    key_ = "sk-later";
    run();
    auto got = llm.requests_to("/v1/messages");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].header("x-api-key"), "sk-later");
}

TEST_F(PlanGeneration, DetailsThatCannotBeFetched) {
    // The failure is logged and generation ends quietly: run() must return normally here, in
    // contrast to the malformed records of UnexpectedShapesFailToTheCaller.
    projects.route("GET", kDetailsPath, json_reply(R"({"detail": "Project not found"})", 404));
    run();
    EXPECT_TRUE(llm.requests().empty());
    EXPECT_EQ(agent_lines(), (std::vector<std::string>{
                                 "INFO Generating test plans for project 42",
                                 "ERROR Failed to fetch project details for 42: Client error '404 Not Found' for url '" +
                                     projects.base_url() + kDetailsPath + "'"}));
}

// A refused request and a successful reply without usable text end the same way, with one error
// line that differs in its reason, and no uploads.
TEST_F(PlanGeneration, FailedLlmRequests) {
    struct Case {
        const char* name;
        Reply reply;
        std::string error;
    };
    const Case cases[] = {
        {"refused", json_reply(R"({"type":"error","error":{"type":"invalid_request_error","message":"prompt is too long"}})", 400),
         "Error code: 400 - invalid_request_error: prompt is too long"},
        {"no_text_block", json_reply(R"({"content":[{"type":"tool_use","id":"t1","name":"x","input":{}}]})"),
         "LLM reply's first content block has no text (type 'tool_use')"},
        {"no_content", json_reply(R"({"content":[]})"), "LLM reply has no content"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set directly and not through answer(), which would wrap the text in a sound envelope,
        // while here the envelope or the status is what is wrong.
        llm_reply(c.reply);
        projects.clear_requests();
        capture.clear();
        run();
        EXPECT_TRUE(projects.requests_to(kPlansPath).empty());
        EXPECT_EQ(agent_lines(), (std::vector<std::string>{"INFO Generating test plans for project 42",
                                                           "ERROR Claude API call failed for project 42: " + c.error}));
    }
}

// Records of an unexpected shape are not this operation's to handle: they reach the phase guard.
TEST_F(PlanGeneration, UnexpectedShapesFailToTheCaller) {
    struct Case {
        const char* name;
        Json details;
        std::string answer;
    };
    // A sound record for the last two cases, so that the answer alone can cause the exception. The
    // first three do the reverse, with broken details and the standard answer.
    const Json good = Json{{"name", "Shop"}};
    const std::vector<Case> cases = {
        {"details_not_an_object", Json::array({1, 2}), kStandardAnswer},
        {"features_not_a_list", Json{{"features", "many"}}, kStandardAnswer},
        {"feature_not_an_object", Json{{"features", Json::array({"Catalogue"})}}, kStandardAnswer},
        {"answer_not_an_object", good, R"([{"name": "S"}])"},
        {"plan_not_an_object", good, R"({"smoke_test": "navigate home"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        details(c.details);
        answer(c.answer);
        projects.clear_requests();
        EXPECT_THROW(run(), smoke::Error);
        // Even where the answer itself is at fault, the exception must come before any plan is
        // uploaded. A plan that is not an object throws, whereas steps that are not a list fail
        // their own kind alone.
        EXPECT_TRUE(projects.requests_to(kPlansPath).empty());
    }
}

TEST_F(PlanGeneration, PhaseGuardLogsAnUnexpectedShapeAndEndsThePhase) {
    // Two projects are listed so that the test can tell ending the phase from skipping one
    // project: after the failure on 42, project 43 must not be asked for.
    projects.route("GET", "/api/v1/smoke-test/projects-needing-plans", json_reply(R"([{"id": 42, "title": "A"}, {"id": 43}])"));
    answer(R"(["not", "an", "object"])");
    SmokeTestAPI api(projects.base_url(), "agent-key");
    CycleOperations ops;
    // Inside the lambda, llm is the LlmAccess captured here, not the fixture's fake server of the
    // same name. It is taken once, so a later change to key_ would not reach it.
    ops.generate_test_plans = [llm = access()](SmokeTestAPI& a, const ProjectRecord& p) { return generate_test_plans(a, p, llm); };
    WorkCycle cycle(api, ops);
    // Returns normally: the exception that generate_test_plans throws is caught within the phase
    // and becomes the error line checked below.
    run_coro(cycle.plan_generation_phase());
    auto lines = agent_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "INFO Found 2 project(s) needing test plans");
    EXPECT_EQ(lines[1], "INFO Generating test plans for project 42");
    EXPECT_EQ(lines[2], "ERROR Plan generation error: expected the plan answer to be a JSON object, got array");
    EXPECT_TRUE(projects.requests_to("/api/v1/devagent/projects/43").empty());
}

// ---------------------------------------------------------------------------------------------
// The event loop while the LLM writes.

// Another task of the loop: it sees the request arrive at the fake and says so.
boost::asio::awaitable<void> signal_once_asked(FakeHttpServer* llm, std::promise<void>* done) {
    while (llm->requests_to("/v1/messages").empty()) co_await sleep_for(std::chrono::milliseconds(5));
    // Reached once the request has been recorded, while the fake's handler is still waiting for
    // this very call. The co_await between the polls gives the loop back to generation; a blocking
    // sleep would hold up both tasks.
    done->set_value();
}

TEST_F(PlanGeneration, LoopServesOtherWorkWhileTheLlmWrites) {
    // The fake answers only once another task of the loop has run; a loop held by the request
    // would leave that task waiting, and the fake would answer "blocked".
    std::promise<void> other_task_ran;
    // A shared_future can be copied, and so can a lambda that captures it. A plain future would
    // make the handler movable only.
    auto ran = other_task_ran.get_future().share();
    llm.route("POST", "/v1/messages", [ran](const RecordedRequest&) {
        // The limit keeps the test from hanging if the loop is held. After 20 seconds the fake
        // answers "blocked", which is not JSON, so no plan is uploaded and the final check fails.
        bool free = ran.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        return json_reply(message_reply(free ? kStandardAnswer : "blocked"));
    });
    SmokeTestAPI api(projects.base_url(), "agent-key");
    const ProjectRecord project = ProjectRecord::from_json(Json{{"id", 42}});
    // The test needs a loop of its own with two tasks on it, so it does not use run(), which
    // starts generation alone.
    boost::asio::io_context io;
    std::exception_ptr failure;
    // The completion handler receives a null pointer when the coroutine ends normally. Storing the
    // exception here lets the test report it after the loop has finished.
    boost::asio::co_spawn(io, generate_test_plans(api, project, access()), [&](std::exception_ptr e) { failure = e; });
    // A second task that can run only while generation waits for its reply.
    boost::asio::co_spawn(io, signal_once_asked(&llm, &other_task_ran), boost::asio::detached);
    // Runs both tasks on this one thread, so they can take turns only where one of them awaits. It
    // returns when neither has work left.
    io.run();
    EXPECT_FALSE(failure);
    // Two uploads show that the fake sent the standard answer, which it does only if the other
    // task ran while the request was open.
    EXPECT_EQ(uploaded_names().size(), 2u);
}

}  // namespace
