// The replay engine in a real headless Chromium, against pages and an LLM endpoint served on 127.0.0.1.
// A browser start costs seconds, so the step cases ride in a few long plans, each step checked
// against its own row.
#include "replayer/replay_engine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/unicode.hpp"
#include "services/browser/browser_session.hpp"
#include "testing/process_probe.hpp"
#include "testing/log_capture.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/temp_dir.hpp"

namespace smoke {
namespace {

using smoke::testing::FakeHttpServer;
using smoke::testing::LogCapture;
using smoke::testing::RecordedRequest;
using smoke::testing::Reply;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;


// A search path on which neither a browser nor a ChromeDriver can be found.
class EmptyPath {
public:
    ReplayOptions options() const {
        ReplayOptions o;
        o.browser = real_browser(BrowserPlace{"", dir_.path().string()});
        return o;
    }

private:
    smoke::testing::TempDir dir_{"replay-empty-path"};
};

// Records which steps were followed by the pause; does not sleep.
struct PauseLog {
    std::mutex mutex;
    std::vector<int> steps;
    std::vector<std::chrono::milliseconds> lengths;

    ReplayOptions options() {
        ReplayOptions o;
        o.pause = [this](int step, std::chrono::milliseconds length) {
            std::lock_guard lock(mutex);
            steps.push_back(step);
            lengths.push_back(length);
        };
        return o;
    }
};

const char* kPageHead = R"(<!doctype html><html><head><meta charset="utf-8"><title>Form</title>
<link rel="icon" href="data:,"></head><body>)";

// 150 code points, none of them white space, many of them outside ASCII and one above U+FFFF each time.
std::string long_text() {
    std::string s;
    for (int i = 0; i < 50; ++i) s += "a\u00fc\U0001F642";
    return s;
}

std::string form_page() {
    return std::string(kPageHead) + R"(
<h1 id="heading">Order</h1>
<input id="name">
<select id="size"><option value="small">Small</option><option value="large">Large</option></select>
<button id="submit" type="button">Send</button>
<p id="confirmation"></p>
<p id="blank">&nbsp;&nbsp;</p>
<p id="long">)" + long_text() + R"(</p>
<script>
document.getElementById('submit').addEventListener('click', function () {
  document.getElementById('confirmation').textContent =
      'Thanks, ' + document.getElementById('name').value + ' (' + document.getElementById('size').value + ')';
});
</script></body></html>)";
}

// What the typed answer does is visible in #echo: an input's own text is empty.
std::string quiz_page() {
    return std::string(kPageHead) + R"(
<p id="question">What is 6 x 7?</p>
<input id="answer">
<p id="echo">none</p>
<script>
document.getElementById('answer').addEventListener('input', function (e) {
  document.getElementById('echo').textContent = e.target.value;
});
</script></body></html>)";
}

// One step of a plan and what its StepResult and log lines must show.
struct Row {
    Json step;
    bool ok;
    std::optional<std::string> error_has;  // fails with an error whose message holds this
    std::optional<std::string> actual;
    std::vector<std::string> log;          // "LEVEL message", before any "Step n failed" line
    std::optional<std::string> llm_answer = std::nullopt;
};

Json plan_of(const std::string& name, const std::vector<Row>& rows) {
    Json steps = Json::array();
    for (const auto& r : rows) steps.push_back(r.step);
    return Json{{"name", name}, {"steps", steps}};
}

// Checks every step against its row; returns the log lines the run should have written.
std::vector<std::string> check_rows(const ReplayResult& result, const std::vector<Row>& rows,
                                    const std::vector<int>& paused) {
    std::vector<std::string> expected_log, expected_errors;
    std::vector<int> expected_paused;
    int passed = 0;
    EXPECT_EQ(result.step_results.size(), rows.size());
    for (std::size_t i = 0; i < rows.size() && i < result.step_results.size(); ++i) {
        const Row& row = rows[i];
        const StepResult& got = result.step_results[i];
        const int n = static_cast<int>(i) + 1;
        SCOPED_TRACE("step " + std::to_string(n) + ": " + to_line_text(row.step));
        EXPECT_EQ(got.step, n);
        EXPECT_EQ(got.action, row.step.contains("action") ? row.step["action"] : Json(""));
        EXPECT_EQ(got.description, row.step.contains("description") ? row.step["description"] : Json(""));
        EXPECT_EQ(got.ok, row.ok);
        EXPECT_EQ(got.actual, row.actual);
        EXPECT_EQ(got.llm_answer, row.llm_answer);
        expected_log.insert(expected_log.end(), row.log.begin(), row.log.end());
        if (row.error_has) {
            EXPECT_TRUE(got.error.has_value());
            if (!got.error) continue;
            EXPECT_THAT(*got.error, HasSubstr(*row.error_has));
            expected_log.push_back("ERROR Step " + std::to_string(n) + " failed: " + *got.error);
        } else {
            EXPECT_EQ(got.error, std::nullopt);
            expected_paused.push_back(n);
        }
        if (row.ok) {
            ++passed;
        } else {
            expected_errors.push_back("Step " + std::to_string(n) + " (" + row.step["action"].get<std::string>() +
                                      "): " + got.error.value_or("assertion failed"));
        }
    }
    EXPECT_EQ(result.total_steps, static_cast<int>(rows.size()));
    EXPECT_EQ(result.passed, passed);
    EXPECT_EQ(result.failed, static_cast<int>(rows.size()) - passed);
    EXPECT_THAT(result.errors, ElementsAreArray(expected_errors));
    EXPECT_EQ(result.all_passed, result.failed == 0);
    EXPECT_THAT(paused, ElementsAreArray(expected_paused)) << "pause after each step without an error";
    return expected_log;
}

TEST(ReplayEngine, EmptyPlanOpensAndClosesASessionAndPasses) {
    testing::adopt_orphans();
    LogCapture logs{std::string(REPLAYER_LOGGER)};
    ReplayResult result = replay_plan(Plan::from_json(Json::object()));

    EXPECT_EQ(result.plan, "unknown");
    EXPECT_EQ(result.total_steps, 0);
    EXPECT_EQ(result.passed, 0);
    EXPECT_EQ(result.failed, 0);
    EXPECT_TRUE(result.errors.empty());
    EXPECT_TRUE(result.step_results.empty());
    EXPECT_TRUE(result.all_passed);
    EXPECT_TRUE(logs.lines().empty());
    // The session is closed: neither driver nor browser is left running.
    auto left = testing::descendants_after_settling(std::chrono::seconds(10));
    EXPECT_TRUE(left.empty()) << testing::describe(left);
}

TEST(ReplayEngine, BrowserThatCannotStartEndsTheRunAsADriverError) {
    struct Case {
        Json plan;
        int total_steps;
    };
    // The empty plan fails too: a session is opened even when there is nothing to do.
    const std::vector<Case> cases = {
        {Json{{"name", "two steps"},
              {"steps", Json::array({Json{{"action", "navigate"}, {"url", "http://127.0.0.1:9/"}},
                                     Json{{"action", "note"}}})}},
         2},
        {Json{{"name", "nothing"}, {"steps", Json::array()}}, 0},
    };
    EmptyPath no_browser;
    for (const auto& c : cases) {
        SCOPED_TRACE(to_line_text(c.plan));
        LogCapture logs{std::string(REPLAYER_LOGGER)};
        ReplayResult result = replay_plan_with(Plan::from_json(c.plan), true, no_browser.options());

        EXPECT_EQ(result.plan, c.plan["name"]);
        EXPECT_EQ(result.total_steps, c.total_steps);
        EXPECT_EQ(result.passed, 0);
        EXPECT_EQ(result.failed, 0);
        EXPECT_TRUE(result.step_results.empty());
        EXPECT_FALSE(result.all_passed);
        ASSERT_EQ(result.errors.size(), 1u);
        ASSERT_THAT(result.errors[0], StartsWith("Driver error: "));
        std::string error = result.errors[0].substr(std::string("Driver error: ").size());
        EXPECT_FALSE(error.empty());
        EXPECT_THAT(logs.lines(), ElementsAreArray({"ERROR Replay failed: " + error}));
    }
}

TEST(ReplayEngine, StepThatIsNoObjectEndsTheRunAfterTheStepsBeforeIt) {
    testing::adopt_orphans();
    FakeHttpServer pages;
    pages.route("GET", "/form", testing::html_reply(form_page()));
    const std::string form = pages.base_url() + "/form";
    const Json plan = {{"name", "third is text"},
                       {"steps", Json::array({Json{{"action", "navigate"}, {"url", form}},
                                              Json{{"action", "assert"}, {"selector", "#heading"}, {"check", "text"}},
                                              "click #submit", Json{{"action", "note"}}})}};
    LogCapture logs{std::string(REPLAYER_LOGGER)};
    PauseLog pauses;
    ReplayResult result = replay_plan_with(Plan::from_json(plan), true, pauses.options());

    EXPECT_EQ(result.total_steps, 4);
    EXPECT_EQ(result.passed, 2);
    EXPECT_EQ(result.failed, 0);
    ASSERT_EQ(result.step_results.size(), 2u);
    EXPECT_TRUE(result.step_results[0].ok);
    EXPECT_EQ(result.step_results[1].actual, "Order");
    const std::string error = "step 3 is not a JSON object (string)";
    EXPECT_THAT(result.errors, ElementsAreArray({"Driver error: " + error}));
    EXPECT_FALSE(result.all_passed);
    EXPECT_THAT(logs.lines(), ElementsAreArray({"INFO Step 1: Navigate to " + form,
                                                std::string("INFO Step 2: Assert text on #heading"),
                                                "ERROR Replay failed: " + error}));
    EXPECT_THAT(pauses.steps, ElementsAreArray({1, 2}));
    auto left = testing::descendants_after_settling(std::chrono::seconds(10));
    EXPECT_TRUE(left.empty()) << testing::describe(left);
}

TEST(ReplayEngine, StepsThatAreNoListFailTheCallBeforeASessionIsOpened) {
    // With no browser to be found, an attempt to open a session would come back as a result with a
    // driver error instead of a failure of the call.
    EmptyPath no_browser;
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json{{"name", "null steps"}, {"steps", nullptr}}, "steps"},
        {Json{{"name", "number steps"}, {"steps", 3}}, "steps"},
        {Json{{"name", "text steps"}, {"steps", "navigate"}}, "steps"},
        {Json::array({Json{{"action", "note"}}}), "plan"},
    };
    for (const auto& [plan, word] : cases) {
        SCOPED_TRACE(to_line_text(plan));
        LogCapture logs{std::string(REPLAYER_LOGGER)};
        try {
            replay_plan_with(Plan::from_json(plan), true, no_browser.options());
            ADD_FAILURE() << "the call should fail";
        } catch (const Error& e) {
            EXPECT_THAT(std::string(e.what()), HasSubstr(word));
        }
        EXPECT_TRUE(logs.lines().empty());
    }
}

TEST(ReplayEngine, StepsOfEveryKindInOneRun) {
    testing::adopt_orphans();
    FakeHttpServer pages;
    pages.route("GET", "/form", testing::html_reply(form_page()));
    const std::string form = pages.base_url() + "/form";
    // Must stay untouched: without a key no screenshot question is sent.
    FakeHttpServer llm;

    const std::string long_cut = text::cut(long_text(), 100);
    ASSERT_EQ(text::count_code_points(long_cut), 100u);
    ASSERT_EQ(text::count_code_points(long_text()), 150u);

    const std::vector<Row> rows = {
        // 1-5: a form filled in, chosen from, sent, and its outcome read.
        {{{"action", "navigate"}, {"url", form}, {"description", "open the form"}}, true, {}, {},
         {"INFO Step 1: Navigate to " + form}},
        {{{"action", "type"}, {"selector", "#name"}, {"value", "Ada"}}, true, {}, {}, {"INFO Step 2: Type into #name"}},
        {{{"action", "select"}, {"selector", "#size"}, {"value", "large"}}, true, {}, {},
         {"INFO Step 3: Select large in #size"}},
        {{{"action", "click"}, {"selector", "#submit"}}, true, {}, {}, {"INFO Step 4: Click #submit"}},
        {{{"action", "assert"}, {"selector", "#confirmation"}, {"check", "text"}}, true, {}, "Thanks, Ada (large)",
         {"INFO Step 5: Assert text on #confirmation"}},
        // 6-11: assertions.
        // Non-breaking spaces survive the browser's trimming of element text and come back as spaces.
        {{{"action", "assert"}, {"selector", "#blank"}, {"check", "text"}}, false, {}, "  ",
         {"INFO Step 6: Assert text on #blank"}},
        // A missing element is waited for like any other, and the wait runs out.
        {{{"action", "assert"}, {"selector", "#missing"}, {"check", "text"}}, false, "was not present within 10 s", {},
         {"INFO Step 7: Assert text on #missing"}},
        {{{"action", "assert"}, {"selector", "#long"}, {"check", "text"}}, true, {}, long_cut,
         {"INFO Step 8: Assert text on #long"}},
        {{{"action", "assert"}, {"selector", "#name"}, {"check", "count"}}, false, {}, {},
         {"INFO Step 9: Assert count on #name"}},
        {{{"action", "assert"}, {"selector", "#name"}, {"check", nullptr}}, false, {}, {},
         {"INFO Step 10: Assert None on #name"}},
        {{{"action", "assert"}, {"selector", "#heading"}}, true, {}, {}, {"INFO Step 11: Assert visible on #heading"}},
        // 12-15: actions that are skipped.
        {{{"action", "Click"}, {"selector", "#submit"}}, true, {}, {},
         {"WARNING Step 12: Unknown action 'Click', skipping"}},
        {{{"action", "note"}, {"description", "just a note"}}, true, {}, {}, {}},
        {{{"description", "no action at all"}}, true, {}, {}, {"WARNING Step 14: Unknown action '', skipping"}},
        {{{"action", nullptr}, {"description", nullptr}}, true, {}, {},
         {"WARNING Step 15: Unknown action 'None', skipping"}},
        // 16-17.
        {{{"action", "navigate"}}, false, "invalid argument", {}, {"INFO Step 16: Navigate to "}},
        {{{"action", "screenshot_llm"}, {"selector", "#name"}}, false, {}, {},
         {"INFO Step 17: Screenshot + LLM for #name", "WARNING ANTHROPIC_API_KEY not set, cannot analyze screenshot"}},
        // 18-21: steps in the shape plan generation writes them.
        {{{"action", "navigate"}, {"value", form}, {"description", "Open the home page"}}, false, "invalid argument",
         {}, {"INFO Step 18: Navigate to "}},
        {{{"action", "wait"}, {"value", "2000"}, {"description", "Let the page settle"}}, false, "selector", {},
         {"INFO Step 19: Wait for "}},
        {{{"action", "screenshot"}, {"value", "after-load"}}, true, {}, {},
         {"WARNING Step 20: Unknown action 'screenshot', skipping"}},
        {{{"action", "assert"}, {"selector", "#heading"}, {"value", "Something else entirely"}}, true, {}, {},
         {"INFO Step 21: Assert visible on #heading"}},
        // 22-23: a wait that runs out, and the step after it.
        {{{"action", "wait"}, {"selector", "#never"}}, false, "timeout", {}, {"INFO Step 22: Wait for #never"}},
        {{{"action", "wait"}, {"selector", "#heading"}}, true, {}, {}, {"INFO Step 23: Wait for #heading"}},
    };
    const Json plan = plan_of("every kind", rows);
    const Json plan_before = plan;

    LogCapture logs{std::string(REPLAYER_LOGGER)};
    PauseLog pauses;
    ReplayResult result = replay_plan_with(Plan::from_json(plan), true, pauses.options());

    EXPECT_EQ(result.plan, "every kind");
    auto expected_log = check_rows(result, rows, pauses.steps);
    EXPECT_FALSE(result.all_passed);
    EXPECT_THAT(logs.lines(), ElementsAreArray(expected_log));
    // The typed text stays out of the log.
    for (const auto& line : logs.lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("Ada")));
    for (auto length : pauses.lengths) EXPECT_EQ(length, std::chrono::milliseconds(500));
    EXPECT_EQ(plan, plan_before);
    EXPECT_EQ(pages.requests_to("/form").size(), 1u) << "the generated-shape navigate must not open its value";
    EXPECT_TRUE(llm.requests().empty());
    auto left = testing::descendants_after_settling(std::chrono::seconds(10));
    EXPECT_TRUE(left.empty()) << testing::describe(left);
}

// The fake LLM answers by the question it is asked.
Reply llm_answer_for(const RecordedRequest& request) {
    std::string question;
    try {
        question = parse_json(request.body)["messages"][0]["content"][1]["text"].get<std::string>();
    } catch (const std::exception&) {
    }
    auto text_reply = [](const std::string& text) {
        return testing::json_reply(
            to_plain_text(Json{{"content", Json::array({Json{{"type", "text"}, {"text", text}}})}}));
    };
    if (question == "What is 6 x 7?") return text_reply("  42 \n");
    if (question == "Answer the question on screen") return text_reply("Blue");
    if (question == "Blank?") return text_reply(" \n\t ");
    if (question == "Another?") return text_reply("Other");
    // A refusal that is not worth retrying.
    return testing::json_reply(
        to_plain_text(Json{{"type", "error"},
                           {"error", Json{{"type", "invalid_request_error"}, {"message", "no such question"}}}}),
        400);
}

void expect_image_question(const RecordedRequest& request, const std::string& question, const std::string& system) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/v1/messages");
    EXPECT_EQ(request.header("x-api-key"), "replay-test-key");
    EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
    Json body = parse_json(request.body);
    std::vector<std::string> keys;
    for (const auto& item : body.items()) keys.push_back(item.key());
    EXPECT_THAT(keys, ::testing::UnorderedElementsAre("model", "max_tokens", "system", "messages"));
    EXPECT_EQ(body["model"], "claude-sonnet-4-20250514");
    EXPECT_EQ(body["max_tokens"], 1024);
    EXPECT_EQ(body["system"], system);
    ASSERT_EQ(body["messages"].size(), 1u);
    EXPECT_EQ(body["messages"][0]["role"], "user");
    const Json& content = body["messages"][0]["content"];
    ASSERT_EQ(content.size(), 2u);
    EXPECT_EQ(content[0]["type"], "image");
    EXPECT_EQ(content[0]["source"]["type"], "base64");
    EXPECT_EQ(content[0]["source"]["media_type"], "image/png");
    // Base64 of the PNG signature.
    EXPECT_THAT(content[0]["source"]["data"].get<std::string>(), StartsWith("iVBORw0KGgo"));
    EXPECT_EQ(content[1], (Json{{"type", "text"}, {"text", question}}));
}

const std::string kSystem =
    "You are a QA test assistant. You are looking at a screenshot of a web application. Provide ONLY the answer "
    "text to fill in the form field. Be concise, no explanation.";

TEST(ReplayEngine, ScreenshotQuestionsAskTheLlmAndTypeTheAnswer) {
    testing::adopt_orphans();
    FakeHttpServer pages;
    pages.route("GET", "/quiz", testing::html_reply(quiz_page()));
    FakeHttpServer llm;
    llm.route("POST", "/v1/messages", llm_answer_for);

    const std::vector<Row> rows = {
        {{{"action", "navigate"}, {"url", pages.base_url() + "/quiz"}}, true, {}, {},
         {"INFO Step 1: Navigate to " + pages.base_url() + "/quiz"}},
        // The answer, trimmed, is typed and recorded.
        {{{"action", "screenshot_llm"}, {"selector", "#answer"}, {"prompt", "What is 6 x 7?"}}, true, {}, {},
         {"INFO Step 2: Screenshot + LLM for #answer"}, "42"},
        {{{"action", "assert"}, {"selector", "#echo"}, {"check", "text"}}, true, {}, "42",
         {"INFO Step 3: Assert text on #echo"}},
        // An answer without a selector passes and types nothing; the prompt defaults.
        {{{"action", "screenshot_llm"}}, true, {}, {}, {"INFO Step 4: Screenshot + LLM for "}},
        {{{"action", "screenshot_llm"}, {"selector", ""}, {"prompt", "Another?"}}, true, {}, {},
         {"INFO Step 5: Screenshot + LLM for "}},
        {{{"action", "assert"}, {"selector", "#echo"}, {"check", "text"}}, true, {}, "42",
         {"INFO Step 6: Assert text on #echo"}},
        // A blank answer fails without an error and types nothing.
        {{{"action", "screenshot_llm"}, {"selector", "#answer"}, {"prompt", "Blank?"}}, false, {}, {},
         {"INFO Step 7: Screenshot + LLM for #answer"}},
        // A refused request fails the step with the service's message.
        {{{"action", "screenshot_llm"}, {"selector", "#answer"}, {"prompt", "Refuse?"}}, false, "no such question", {},
         {"INFO Step 8: Screenshot + LLM for #answer"}},
        {{{"action", "assert"}, {"selector", "#echo"}, {"check", "text"}}, true, {}, "42",
         {"INFO Step 9: Assert text on #echo"}},
    };
    LogCapture logs{std::string(REPLAYER_LOGGER)};
    PauseLog pauses;
    ReplayOptions options = pauses.options();
    options.llm = {"replay-test-key", llm.base_url()};
    ReplayResult result = replay_plan_with(Plan::from_json(plan_of("quiz", rows)), true, options);

    auto expected_log = check_rows(result, rows, pauses.steps);
    EXPECT_THAT(logs.lines(), ElementsAreArray(expected_log));
    EXPECT_THAT(result.step_results[7].error.value_or(""), HasSubstr("400"));

    auto asked = llm.requests_to("/v1/messages");
    const std::vector<std::string> questions = {"What is 6 x 7?", "Answer the question on screen", "Another?",
                                                "Blank?", "Refuse?"};
    ASSERT_EQ(asked.size(), questions.size());
    for (std::size_t i = 0; i < asked.size(); ++i) {
        SCOPED_TRACE(questions[i]);
        expect_image_question(asked[i], questions[i], kSystem);
    }
}

TEST(ReplayEngine, ScreenshotQuestionWithContextAndWithoutKey) {
    FakeHttpServer pages;
    pages.route("GET", "/quiz", testing::html_reply(quiz_page()));
    FakeHttpServer llm;
    llm.route("POST", "/v1/messages", llm_answer_for);

    BrowserSession session = create_driver(true);
    session.open(pages.base_url() + "/quiz");
    const LlmAccess access{"replay-test-key", llm.base_url()};
    EXPECT_EQ(llm_analyze_screenshot(session, access, "What is 6 x 7?", "Checkout page"), "42");
    EXPECT_EQ(llm_analyze_screenshot(session, access, "What is 6 x 7?"), "42");
    auto asked = llm.requests_to("/v1/messages");
    ASSERT_EQ(asked.size(), 2u);
    expect_image_question(asked[0], "What is 6 x 7?", kSystem + "\n\nContext: Checkout page");
    expect_image_question(asked[1], "What is 6 x 7?", kSystem);

    // Without a key nothing is sent.
    {
        LogCapture logs{std::string(REPLAYER_LOGGER)};
        EXPECT_EQ(llm_analyze_screenshot(session, LlmAccess{"", llm.base_url()}, "What is 6 x 7?", "Checkout page"), "");
        EXPECT_THAT(logs.lines(), ElementsAreArray({"WARNING ANTHROPIC_API_KEY not set, cannot analyze screenshot"}));
    }
    EXPECT_EQ(llm.requests().size(), 2u);
    session.quit();
}

// Expected texts are compared, relative addresses resolve against the plan's base_url, a failed step
// is shown to whoever asked, and the run's wall time is reported.
TEST(ReplayEngine, ExpectedTextsRelativeAddressesFailedStepsAndDuration) {
    testing::adopt_orphans();
    FakeHttpServer pages;
    pages.route("GET", "/shop/status", testing::html_reply(std::string(kPageHead) + R"(
<p id="status" style="white-space: pre">  Payment
     declined   </p>
<p id="total">Total: 42 items</p>
<p id="nbsp">Order&nbsp;&nbsp;Confirmed</p></body></html>)"));
    const std::string base = pages.base_url() + "/shop/";
    const std::string status = pages.base_url() + "/shop/status";
    const std::string cart = pages.base_url() + "/shop/cart?x=1#top";

    struct Step {
        Json step;
        bool ok;
        std::optional<std::string> error;
        std::optional<std::string> actual;
    };
    auto assert_text = [](const char* selector, Json value) {
        return Json{{"action", "assert"}, {"selector", selector}, {"check", "text"}, {"value", std::move(value)}};
    };
    const std::string shown = "  Payment\n     declined";
    const std::vector<Step> steps = {
        {{{"action", "navigate"}, {"url", "status"}}, true, {}, {}},
        // White space collapses on both sides; the element's text need only contain the value.
        {assert_text("#status", "Payment declined"), true, {}, shown},
        {assert_text("#status", " declined \n"), true, {}, shown},
        // Case is kept, and a different text is a failure without any browser error.
        {assert_text("#status", "payment DECLINED"), false, "expected the text to contain 'payment DECLINED'", shown},
        {assert_text("#status", "Order confirmed"), false, "expected the text to contain 'Order confirmed'", shown},
        {assert_text("#total", 42), true, {}, "Total: 42 items"},
        {assert_text("#nbsp", "Order Confirmed"), true, {}, "Order  Confirmed"},
        // No expected text: any visible text passes, as before.
        {assert_text("#status", ""), true, {}, shown},
        {assert_text("#status", "   "), true, {}, shown},
        {{{"action", "navigate"}, {"url", "cart?x=1#top"}}, true, {}, {}},
    };
    Json plan_steps = Json::array();
    for (const auto& s : steps) plan_steps.push_back(s.step);
    const Json plan = {{"name", "truth"}, {"base_url", base}, {"steps", plan_steps}};

    std::vector<int> shown_failures;
    std::vector<std::size_t> screenshot_sizes;
    ReplayOptions options;
    options.on_failed_step = [&](int step, Browser& session) {
        shown_failures.push_back(step);
        screenshot_sizes.push_back(session.screenshot_base64().size());
        if (step == 5) throw Error("disk full");
    };
    LogCapture logs{std::string(REPLAYER_LOGGER)};
    const auto started = std::chrono::steady_clock::now();
    ReplayResult result = replay_plan_with(Plan::from_json(plan), true, options);
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);

    ASSERT_EQ(result.step_results.size(), steps.size());
    std::vector<std::string> expected_errors;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i + 1) + ": " + to_line_text(steps[i].step));
        const StepResult& got = result.step_results[i];
        EXPECT_EQ(got.ok, steps[i].ok);
        EXPECT_EQ(got.error, steps[i].error);
        if (steps[i].actual) {
            // The browser may trim the pre-formatted text's ends; the middle is kept as shown.
            ASSERT_TRUE(got.actual.has_value());
            EXPECT_EQ(text::collapse_space(*got.actual), text::collapse_space(*steps[i].actual));
        } else {
            EXPECT_EQ(got.actual, std::nullopt);
        }
        if (steps[i].error) expected_errors.push_back("Step " + std::to_string(i + 1) + " (assert): " + *steps[i].error);
    }
    EXPECT_THAT(result.errors, ElementsAreArray(expected_errors));
    EXPECT_EQ(result.passed, 8);
    EXPECT_EQ(result.failed, 2);
    EXPECT_FALSE(result.all_passed);

    const std::vector<std::string> lines = logs.lines();
    EXPECT_THAT(lines, ::testing::Contains("INFO Step 1: Navigate to " + status));
    EXPECT_THAT(lines, ::testing::Contains("INFO Step 10: Navigate to " + cart));
    EXPECT_THAT(lines, ::testing::Contains("ERROR Step 4 failed: expected the text to contain 'payment DECLINED'"));
    EXPECT_THAT(lines, ::testing::Contains("ERROR Step 5 failed: expected the text to contain 'Order confirmed'"));
    EXPECT_THAT(lines, ::testing::Contains("WARNING Step 5: no screenshot of the failure: disk full"));
    EXPECT_EQ(pages.requests_to("/shop/status").size(), 1u);
    auto carts = pages.requests_to("/shop/cart");
    ASSERT_EQ(carts.size(), 1u);
    EXPECT_EQ(carts[0].target, "/shop/cart?x=1");

    EXPECT_THAT(shown_failures, ElementsAreArray({4, 5}));
    for (auto size : screenshot_sizes) EXPECT_GT(size, 1000u);

    // Browser start to quit: nearly the whole call, which ten pauses of half a second fill for the most part.
    EXPECT_GE(result.duration, std::chrono::milliseconds(10 * 500));
    EXPECT_LE(result.duration, wall);
    EXPECT_GE(result.duration, wall - std::chrono::milliseconds(250));
    // Each step's own time ends with its action: the ten pauses after the steps are no step's.
    std::chrono::milliseconds steps_total{0};
    for (const StepResult& got : result.step_results) {
        EXPECT_GE(got.duration.count(), 0);
        steps_total += got.duration;
    }
    EXPECT_LE(steps_total + std::chrono::milliseconds(10 * 500), result.duration);
    EXPECT_GT(result.step_results[0].duration.count(), 0) << "opening a page takes time";
    auto left = testing::descendants_after_settling(std::chrono::seconds(10));
    EXPECT_TRUE(left.empty()) << testing::describe(left);
}

// A sign-up page whose confirmation comes late, as on a slow server: the text after a delay, an
// element that only then appears, and a text that never comes.
std::string signup_page() {
    return std::string(kPageHead) + R"(
<button id="create" type="button">Create account</button>
<p id="welcome"></p>
<p id="status">Working</p>
<script>
document.getElementById('create').addEventListener('click', function () {
  setTimeout(function () { document.getElementById('welcome').textContent = 'Welcome, Ada Lovelace!'; }, 1500);
  setTimeout(function () {
    var note = document.createElement('p');
    note.id = 'late-note';
    note.textContent = 'Check your inbox';
    document.body.appendChild(note);
  }, 1500);
});
</script></body></html>)";
}

TEST(ReplayEngine, TextAssertionsWaitForTheElementAndTheExpectedText) {
    testing::adopt_orphans();
    FakeHttpServer pages;
    pages.route("GET", "/signup", testing::html_reply(signup_page()));
    auto assert_text = [](const char* selector, const char* value) {
        Json step{{"action", "assert"}, {"selector", selector}, {"check", "text"}};
        if (value) step["value"] = value;
        return step;
    };
    struct Step {
        Json step;
        bool ok;
        std::optional<std::string> error;
        std::optional<std::string> actual;
    };
    const std::vector<Step> steps = {
        {{{"action", "navigate"}, {"url", pages.base_url() + "/signup"}}, true, {}, {}},
        {{{"action", "click"}, {"selector", "#create"}}, true, {}, {}},
        // Empty at first; the expected text comes 1.5 s after the click.
        {assert_text("#welcome", "Welcome, Ada"), true, {}, "Welcome, Ada Lovelace!"},
        // The element itself came late; without an expected text any text passes once it is there.
        {assert_text("#late-note", nullptr), true, {}, "Check your inbox"},
        // A text that never comes fails when the wait runs out, with the last text seen.
        {assert_text("#status", "Done"), false, "expected the text to contain 'Done'", "Working"},
    };
    Json plan_steps = Json::array();
    for (const auto& s : steps) plan_steps.push_back(s.step);
    ReplayOptions options;
    // No pause: the waits alone must cover the page's delay.
    options.pause = [](int, std::chrono::milliseconds) {};
    std::vector<std::chrono::steady_clock::time_point> failed_at;
    options.on_failed_step = [&](int, Browser&) { failed_at.push_back(std::chrono::steady_clock::now()); };
    const auto started = std::chrono::steady_clock::now();
    ReplayResult result = replay_plan_with(Plan::from_json(Json{{"name", "slow"}, {"steps", plan_steps}}), true, options);

    ASSERT_EQ(result.step_results.size(), steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i + 1) + ": " + to_line_text(steps[i].step));
        const StepResult& got = result.step_results[i];
        EXPECT_EQ(got.ok, steps[i].ok) << got.error.value_or("");
        EXPECT_EQ(got.error, steps[i].error);
        EXPECT_EQ(got.actual, steps[i].actual);
        EXPECT_EQ(got.healed, std::nullopt);
    }
    EXPECT_THAT(result.errors, ElementsAreArray({"Step 5 (assert): expected the text to contain 'Done'"}));
    // The last step waited its whole limit before it failed.
    ASSERT_EQ(failed_at.size(), 1u);
    EXPECT_GE(failed_at[0] - started, std::chrono::seconds(10));
}

// Kills, in the pause after step `at`, every process of the session whose command line holds `marker`.
struct KillInPause {
    int at;
    std::string marker;
    int killed = 0;
    ReplayOptions options() {
        ReplayOptions o;
        o.pause = [this](int step, std::chrono::milliseconds) {
            if (step != at) return;
            for (const auto& p : testing::live_descendants())
                if (p.cmdline.find(marker) != std::string::npos && p.cmdline.find("--type=") == std::string::npos)
                    killed += ::kill(p.pid, SIGKILL) == 0;
        };
        return o;
    }
};

TEST(ReplayEngine, ABrowserThatWillNotCloseLeavesTheRunsResultStanding) {
    testing::adopt_orphans();
    // While the engine pauses after the only step, its ChromeDriver dies, so ending the session fails.
    KillInPause kill{1, "chromedriver --port=0"};
    LogCapture logs{std::string(REPLAYER_LOGGER)};
    const Json plan = {{"name", "one note"}, {"steps", Json::array({Json{{"action", "note"}}})}};
    ReplayResult result = replay_plan_with(Plan::from_json(plan), true, kill.options());
    EXPECT_EQ(kill.killed, 1);
    EXPECT_TRUE(result.all_passed);
    EXPECT_EQ(result.passed, 1);
    EXPECT_TRUE(result.errors.empty());
    ASSERT_EQ(logs.lines().size(), 1u) << ::testing::PrintToString(logs.lines());
    EXPECT_THAT(logs.lines()[0], StartsWith("WARNING Could not close the browser session: the browser is gone: the driver "));
    // The browser goes with its driver all the same.
    auto left = testing::descendants_after_settling(std::chrono::seconds(10));
    EXPECT_TRUE(left.empty()) << testing::describe(left);
}

TEST(ReplayEngine, ABrowserKilledMidRunEndsTheRunAsADriverError) {
    testing::adopt_orphans();
    FakeHttpServer pages;
    pages.route("GET", "/form", testing::html_reply(form_page()));
    const std::string form = pages.base_url() + "/form";
    // The browser's main process (the out-of-memory killer's usual pick) dies after the first step.
    KillInPause kill{1, "--remote-debugging-port"};
    LogCapture logs{std::string(REPLAYER_LOGGER)};
    const Json plan = {{"name", "killed"},
                       {"steps", Json::array({Json{{"action", "navigate"}, {"url", form}},
                                              Json{{"action", "assert"}, {"selector", "#heading"}, {"check", "text"}},
                                              Json{{"action", "click"}, {"selector", "#submit"}}})}};
    ReplayResult result = replay_plan_with(Plan::from_json(plan), true, kill.options());
    EXPECT_EQ(kill.killed, 1);
    EXPECT_FALSE(result.all_passed);
    EXPECT_EQ(result.passed, 1);
    EXPECT_EQ(result.failed, 0);
    // The step at hand and the ones after it are not run: none of them could be.
    ASSERT_EQ(result.step_results.size(), 1u);
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_THAT(result.errors[0], StartsWith("Driver error: the browser is gone: invalid session id"));
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[1], "INFO Step 2: Assert text on #heading");
    EXPECT_EQ(lines[2], "ERROR Replay failed: " + result.errors[0].substr(std::string("Driver error: ").size()));
    auto left = testing::descendants_after_settling(std::chrono::seconds(10));
    EXPECT_TRUE(left.empty()) << testing::describe(left);
}

}  // namespace
}  // namespace smoke
