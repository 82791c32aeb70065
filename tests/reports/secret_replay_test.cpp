// A replay whose plan names its secrets, in a real headless Chromium against a login page served on
// 127.0.0.1 that echoes the password into its text and its console: the page gets the real values,
// while the run result, the log, the report and a screenshot question see them masked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/log.hpp"
#include "replayer/replay_engine.hpp"
#include "reports/run_report.hpp"
#include "services/browser/browser_session.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"

namespace smoke {
namespace {

using smoke::testing::FakeHttpServer;
using smoke::testing::LogCapture;
using smoke::testing::RecordedRequest;
using ::testing::HasSubstr;
using ::testing::Not;

// Values no test elsewhere uses, so a find means a leak of this test's own.
const std::string kPassword = "Pw-7c1f<&>\"q\u00e9";
const std::string kPlanCode = "plan-8841-gold";
const std::string kLiteral = "typed-in-clear-31";

// Answers like a login form of a real site: the sign-in posts to its API (late), then greets the user
// with what was typed, and its script logs the password to the console as a careless page would.
std::string login_page() {
    return R"(<!doctype html><html><head><meta charset="utf-8"><title>Sign in</title>
<link rel="icon" href="data:,"></head><body>
<form id="login" onsubmit="return false">
  <input id="email" name="email" type="email">
  <input id="password" name="password" type="password">
  <select id="plan"><option value="free">Free</option><option value=")" +
           kPlanCode + R"(">Gold</option></select>
  <input id="pin" type="text">
  <input id="again" type="password">
  <button id="submit" type="button">Sign in</button>
</form>
<p id="welcome"></p>
<script>
document.getElementById('submit').addEventListener('click', async () => {
  const body = JSON.stringify({email: email.value, password: password.value, plan: plan.value});
  const answer = await fetch('/api/login', {method: 'POST', headers: {'Content-Type': 'application/json'}, body});
  const who = await answer.json();
  console.error('sign-in attempt with ' + password.value);
  document.getElementById('welcome').textContent = 'Signed in as ' + who.email + ' with ' + password.value +
      ' on ' + plan.value;
});
</script></body></html>)";
}

struct StepRow {
    Json step;
    bool ok;
    std::optional<std::string> error;
    std::optional<std::string> actual;
};

TEST(SecretReplay, ThePageGetsTheValuesEverythingElseSeesThemMasked) {
    FakeHttpServer site;
    site.route("GET", "/login", [](const RecordedRequest&) { return testing::html_reply(login_page()); });
    site.route("POST", "/api/login", [](const RecordedRequest& r) {
        auto reply = testing::json_reply(to_plain_text(Json{{"email", parse_json(r.body)["email"]}}));
        reply.delay = std::chrono::milliseconds(300);
        return reply;
    });
    FakeHttpServer llm;
    llm.route("POST", "/v1/messages", [](const RecordedRequest&) {
        return testing::json_reply(R"({"content": [{"type": "text", "text": "a greeting"}]})");
    });

    const std::string greeting = "Signed in as ann@example.test with *** on ***";
    const std::vector<StepRow> rows = {
        {{{"action", "navigate"}, {"url", site.base_url() + "/login"}}, true, {}, {}},
        {{{"action", "type"}, {"selector", "#email"}, {"value", "ann@example.test"}}, true, {}, {}},
        {{{"action", "type"}, {"selector", "#password"}, {"value", "{{secret:LOGIN_PASSWORD}}"}}, true, {}, {}},
        {{{"action", "select"}, {"selector", "#plan"}, {"value", "{{secret:PLAN_CODE}}"}}, true, {}, {}},
        {{{"action", "click"}, {"selector", "#submit"}}, true, {}, {}},
        // The greeting repeats the password: the assertion passes on it and shows it masked.
        {{{"action", "assert"}, {"selector", "#welcome"}, {"check", "text"}, {"value", "Signed in as"}}, true, {},
         greeting},
        // An expected text that never comes: the failure's actual text, report row and picture.
        {{{"action", "assert"}, {"selector", "#welcome"}, {"check", "text"}, {"value", "Welcome back"}}, false,
         "expected the text to contain 'Welcome back'", greeting},
        {{{"action", "type"}, {"selector", "#pin"}, {"value", "pin-{{secret:MISSING_PIN}}"}}, false,
         "secret 'MISSING_PIN' is not set (SMOKE_SECRET_MISSING_PIN or secrets.env)", {}},
        {{{"action", "type"}, {"selector", "#again"}, {"value", kLiteral}}, true, {}, {}},
    };
    Json steps = Json::array();
    for (const auto& r : rows) steps.push_back(r.step);
    const Plan plan = Plan::from_json(Json{{"name", "Sign in"}, {"steps", steps}});

    LogCapture log;
    RunEvidence evidence;
    ReplayOptions options;
    options.browser = evidence.watch(real_browser());
    options.step_pause.fixed = std::chrono::milliseconds(0);
    options.secrets.environment = {{"SMOKE_SECRET_LOGIN_PASSWORD", kPassword}, {"SMOKE_SECRET_PLAN_CODE", kPlanCode}};
    // The screenshot question of a failed step, with the page's text as its context.
    std::optional<std::string> question_answer;
    const auto keep_picture = evidence.failed_step_hook();
    options.on_failed_step = [&](int step, Browser& session) {
        keep_picture(step, session);
        if (step != 7) return;
        const std::string context = "The page reads: " + session.find_element(By::css_selector, "#welcome").text();
        question_answer = llm_analyze_screenshot(session, LlmAccess{"test-key", llm.base_url()}, "What is shown?", context);
    };
    const ReplayResult result = replay_plan_with(plan, true, options);

    ASSERT_EQ(result.step_results.size(), rows.size()) << to_plain_text(result.to_json());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i + 1));
        const StepResult& s = result.step_results[i];
        EXPECT_EQ(s.ok, rows[i].ok);
        EXPECT_EQ(s.error, rows[i].error);
        EXPECT_EQ(s.actual, rows[i].actual);
    }

    // The site received the real values: they were resolved and typed.
    ASSERT_EQ(site.requests_to("/api/login").size(), 1u);
    const Json sent = parse_json(site.requests_to("/api/login")[0].body);
    EXPECT_EQ(sent["password"], kPassword);
    EXPECT_EQ(sent["plan"], kPlanCode);

    // The screenshot question went out with the page's text masked in its context.
    EXPECT_EQ(question_answer, "a greeting");
    ASSERT_EQ(llm.requests().size(), 1u);
    EXPECT_THAT(parse_json(llm.requests()[0].body)["system"].get<std::string>(),
                HasSubstr("Context: The page reads: " + greeting));

    // One warning, for the literal typed into a password field; none for the literal e-mail address.
    std::vector<std::string> warnings;
    for (const auto& line : log.records())
        if (line.level == log::Level::warning && line.logger == REPLAYER_LOGGER) warnings.push_back(line.message);
    EXPECT_EQ(warnings, std::vector<std::string>{"Step 9: " + std::string(LITERAL_PASSWORD_WARNING)});

    const std::string html = plan_report_html(plan, result, evidence, ReportMaker{"secret-replay-test 1"});
    EXPECT_THAT(html, HasSubstr("sign-in attempt with ***"));  // the console line, masked
    EXPECT_THAT(html, HasSubstr("actual: &ldquo;Signed in as ann@example.test with *** on ***&rdquo;"));

    // Nothing that left the run holds a value, in its plain form or as JSON or HTML write it.
    std::string logged;
    for (const auto& line : log.records()) logged += line.message + "\n" + line.report + "\n";
    const std::vector<std::pair<std::string, std::string>> outputs = {
        {"result", to_plain_text(result.to_json())},
        {"log", logged},
        {"report", html},
        {"LLM request", llm.requests()[0].body},
    };
    const std::string json_form = to_plain_text(Json(kPassword));  // quoted, non-ASCII as \u escapes
    const std::vector<std::string> forms = {kPassword, json_form.substr(1, json_form.size() - 2), "Pw-7c1f<&>\\\"q",
                                            "Pw-7c1f&lt;&amp;&gt;&quot;q\u00e9",
                                            kPlanCode};
    for (const auto& [what, text] : outputs)
        for (const auto& form : forms) EXPECT_THAT(text, Not(HasSubstr(form))) << what;
}

}  // namespace
}  // namespace smoke
