// Reports as people see them: made from a real replay in Chromium, then opened from disk in Chromium,
// offline, and read back from the rendered page.
#include "reports/run_report.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "replayer/failure_screenshots.hpp"
#include "replayer/replay_engine.hpp"
#include "services/browser/browser_session.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/temp_dir.hpp"

namespace smoke {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A checkout that answers late, logs a console error and puts hostile markup into its own texts.
const char* kCheckout = R"(<!doctype html><html><head><meta charset="utf-8"><title>Checkout</title>
<link rel="icon" href="data:,"></head><body><h1>Checkout</h1><div id="slot"></div>
<script>
console.error('checkout widget failed <b>hard</b>');
setTimeout(function () {
  var p = document.createElement('p');
  p.id = 'status-' + Math.floor(Math.random() * 1000);
  p.className = 'status';
  p.textContent = 'Payment declined <img src=x onerror="document.title=1"> & "quotes"';
  document.getElementById('slot').appendChild(p);
}, 300);
</script></body></html>)";

// The footer check at the end of the plan test looks for this exact text, so change both together.
ReportMaker maker() { return {"run-report-test 1"}; }

// Every http:// or https:// address the report names.
std::vector<std::string> web_addresses(const std::string& html) {
    std::vector<std::string> found;
    // The match stops at white space, a quote, an angle bracket or a closing parenthesis, which
    // covers attributes, element text and CSS url(). An escaped quote does not stop it, so a match
    // may carry an entity at its end; the callers compare only the beginning.
    const std::regex address(R"(https?://[^\s"'<>)]*)");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), address); it != std::sregex_iterator(); ++it)
        found.push_back(it->str());
    return found;
}

// The browser answers in JSON text. A string is unwrapped, so "3" arrives without its quotes;
// anything else, such as null, comes back as its JSON text and shows up in a failed comparison.
std::string script_text(Browser& session, const std::string& body) {
    Json answer = parse_json(session.execute_script(body, "[]"));
    return answer.is_string() ? answer.get<std::string>() : to_plain_text(answer);
}

// Replays a plan against the local site while the evidence collects pictures and console lines,
// checks the finished HTML as text, then opens the saved file in a second browser and compares
// what is rendered with the replay's result.
TEST(RunReport, FailingPlanReadsBackFromTheRenderedPage) {
    testing::FakeHttpServer site;
    site.route("GET", "/shop/checkout", testing::html_reply(kCheckout));
    const std::string checkout = site.base_url() + "/shop/checkout";
    // The steps mix the outcomes a report has to show: two that pass, a text that does not match,
    // a requested screenshot, and an element the page never creates. The selector uses the class
    // because the paragraph's id is random on each load.
    const Json plan_json = {
        {"name", "Checkout <script>alert(1)</script>"},
        {"steps", Json::array({
                      Json{{"action", "navigate"}, {"url", checkout}, {"description", "open the checkout"}},
                      Json{{"action", "wait"}, {"selector", "p.status"}, {"description", "the answer comes late"}},
                      Json{{"action", "assert"}, {"selector", "p.status"}, {"check", "text"}, {"value", "Order confirmed"},
                           {"description", "the order went through"}},
                      Json{{"action", "screenshot"}, {"value", "after payment"}},
                      Json{{"action", "assert"}, {"selector", "#receipt"}, {"check", "text"}, {"description", "receipt"}},
                  })}};
    const Plan plan = Plan::from_json(plan_json);

    // The evidence must be wired in before the replay starts and live until the report is made: it
    // supplies the browser and both hooks, and plan_report_html reads it afterwards.
    RunEvidence evidence;
    ReplayOptions options;
    options.browser = evidence.watch(real_browser());
    options.on_failed_step = evidence.failed_step_hook();
    options.on_screenshot_step = evidence.screenshot_step_hook();
    const ReplayResult result = replay_plan_with(plan, true, options);
    // ASSERT rather than EXPECT, because the code below indexes the step results.
    ASSERT_EQ(result.step_results.size(), 5u);
    EXPECT_EQ(result.passed, 3);  // navigate, wait and the asked-for screenshot
    EXPECT_EQ(result.failed, 2);
    EXPECT_TRUE(result.step_results[3].ok);

    const auto pictures = evidence.pictures();
    // Steps 1 and 2 passed and leave no picture; the two failures and the screenshot step leave
    // one each, in step order.
    ASSERT_EQ(pictures.size(), 3u);
    EXPECT_EQ(pictures[0].step, 3);
    EXPECT_EQ(pictures[1].step, 4);
    EXPECT_EQ(pictures[1].kind, StepPicture::Kind::screenshot);
    EXPECT_EQ(pictures[2].step, 5);

    const std::string html = plan_report_html(plan, result, evidence, maker());
    // Nothing to fetch: the only web addresses are the tested site's own, shown as text.
    for (const auto& address : web_addresses(html)) EXPECT_THAT(address, ::testing::StartsWith(site.base_url())) << address;
    // Left without its closing bracket, so a script tag with attributes is found too. The plan's
    // name contains such a tag and would trip this if it were not escaped.
    EXPECT_THAT(html, Not(HasSubstr("<script")));
    EXPECT_THAT(html, Not(HasSubstr("<link")));
    // The pattern itself contains a parenthesis followed by a quote, which would end a plain raw
    // string, hence the "re" delimiter. Group 2 is the attribute's value. Since href is included,
    // the site's address may not be a link either.
    const std::regex resource(R"re((src|href)\s*=\s*"([^"]*)")re");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), resource); it != std::sregex_iterator(); ++it)
        EXPECT_THAT((*it)[2].str(), ::testing::StartsWith("data:image/")) << (*it)[0].str().substr(0, 80);

    testing::TempDir dir{"run-report-test"};
    const std::filesystem::path file = dir.path() / "report.html";
    write_report(file, html);
    // Taken after the replay and before the viewer starts, so any later request can only come from
    // opening the report.
    const std::size_t requests_before = site.requests().size();

    // Created directly instead of through evidence.watch, which keeps the viewing apart from the
    // replay's evidence.
    BrowserSession viewer = create_driver(true);
    viewer.open("file://" + file.string());
    // The rendered title equals the raw plan name only if it was escaped exactly once.
    EXPECT_EQ(viewer.title(), "Smoke test report: Checkout <script>alert(1)</script>");
    EXPECT_EQ(viewer.find_element(By::css_selector, "#plan").text(), "Checkout <script>alert(1)</script>");
    EXPECT_EQ(viewer.find_element(By::css_selector, "#verdict").text(), "FAILED");
    EXPECT_THAT(viewer.find_element(By::css_selector, "#counts").text(), HasSubstr("3 of 5 steps passed, 2 failed"));

    struct RowCase {
        int step;
        std::vector<std::string> cells;  // number, action, description, selector, (time), ok
        std::string details;
        int pictures;
    };
    // Only the first four columns are listed here; time, result and details are checked separately
    // below. Step 1 has no selector, so its address stands in that column. Step 4 shows neither
    // description nor selector, and its "after payment" appears in the picture's caption instead.
    const std::vector<RowCase> rows = {
        {1, {"1", "navigate", "open the checkout", checkout}, "", 0},
        {2, {"2", "wait", "the answer comes late", "p.status"}, "", 0},
        {3, {"3", "assert", "the order went through", "p.status"},
         "expected the text to contain 'Order confirmed'\nactual: \u201cPayment declined <img src=x onerror=\"document.title=1\"> & \"quotes\"\u201d",
         1},
        {4, {"4", "screenshot", "", ""}, "", 1},
        {5, {"5", "assert", "receipt", "#receipt"}, "was not present within 10 s", 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE("step " + std::to_string(row.step));
        const std::string id = "#step-" + std::to_string(row.step);
        const Json cells = parse_json(viewer.execute_script(
            "return Array.from(document.querySelectorAll('" + id + " td'), td => td.innerText);", "[]"));
        ASSERT_EQ(cells.size(), 8u);
        for (std::size_t i = 0; i < row.cells.size(); ++i) EXPECT_EQ(cells[i], row.cells[i]) << i;
        // The duration differs from run to run, so only its form is checked: "312 ms" and "2.4 s"
        // both match.
        EXPECT_THAT(cells[4].get<std::string>(), ::testing::MatchesRegex("[0-9]+(\\.[0-9])? m?s"));
        // Steps are numbered from 1, the results from 0.
        EXPECT_EQ(cells[5], result.step_results[row.step - 1].ok ? "ok" : "failed");
        // A step without details must have an empty cell; otherwise a part is enough, as the cell
        // may say more.
        if (row.details.empty()) EXPECT_EQ(cells[6], "");
        else EXPECT_THAT(cells[6].get<std::string>(), HasSubstr(row.details));
        // Each picture decoded, no wider than a report's pictures.
        const Json images = parse_json(viewer.execute_script(
            "return Array.from(document.querySelectorAll('" + id + " img'), i => [i.complete, i.naturalWidth]);", "[]"));
        // Without this count, a row that lost its picture would pass, because the loop below would
        // have nothing to check.
        ASSERT_EQ(images.size(), static_cast<std::size_t>(row.pictures));
        for (const auto& image : images) {
            EXPECT_EQ(image[0], true);
            // A broken image also reports complete as true, but its natural width is 0, so this
            // line is what proves the picture was decoded.
            EXPECT_GT(image[1].get<int>(), 0);
            EXPECT_LE(image[1].get<int>(), REPORT_PICTURE_WIDTH);
        }
    }
    EXPECT_EQ(script_text(viewer, "return document.querySelector('#step-3 figcaption').innerText;"),
              "The page after the failure");
    EXPECT_EQ(script_text(viewer, "return document.querySelector('#step-4 figcaption').innerText;"),
              "Screenshot after payment");
    // The page's hostile texts stayed text: the run's three pictures and no others.
    EXPECT_EQ(script_text(viewer, "return String(document.images.length);"), "3");
    EXPECT_THAT(script_text(viewer, "return document.querySelector('section.console').innerText;"),
                HasSubstr("checkout widget failed"));
    EXPECT_THAT(script_text(viewer, "return document.querySelector('section.errors').innerText;"),
                HasSubstr("Step 3 (assert): expected the text to contain 'Order confirmed'"));
    EXPECT_THAT(script_text(viewer, "return document.querySelector('footer').innerText;"),
                HasSubstr("by run-report-test 1"));
    // The README's picture of a report: REPORT_SCREENSHOT=$PWD/docs/report.png build/bin/run_report_test
    if (const char* picture = std::getenv("REPORT_SCREENSHOT"); picture && *picture) {
        // The hook is called by hand with step 0, a number no plan step has, and writes step-0.png
        // into the target's folder; the rename then gives it the requested name. The viewer must
        // still be open here.
        save_failure_screenshots(std::filesystem::path(picture).parent_path())(0, viewer);
        std::filesystem::rename(std::filesystem::path(picture).parent_path() / "step-0.png", picture);
    }
    viewer.quit();
    // Compared after the viewer has quit, so the whole time the report was open is covered.
    EXPECT_EQ(site.requests().size(), requests_before) << "the report asked the site for something";
}

// The same page without a plan: the address is tested directly, and the report lists named checks
// instead of steps.
TEST(RunReport, SmokeTestOfAnAddress) {
    testing::FakeHttpServer site;
    site.route("GET", "/", testing::html_reply(kCheckout));
    RunEvidence evidence;
    SmokeTestOptions options;
    options.browser = evidence.watch(real_browser());
    const SmokeResult result = smoke_test_web(site.base_url() + "/", std::chrono::seconds(10), options);
    const std::string html = smoke_report_html(result, evidence, maker());
    for (const auto& address : web_addresses(html)) EXPECT_THAT(address, ::testing::StartsWith(site.base_url())) << address;

    testing::TempDir dir{"run-report-test"};
    const std::filesystem::path file = dir.path() / "smoke.html";
    write_report(file, html);
    BrowserSession viewer = create_driver(true);
    viewer.open("file://" + file.string());
    // The page logs an error, so the visitor check of the console fails it.
    EXPECT_EQ(viewer.find_element(By::css_selector, "#verdict").text(), result.passed ? "PASSED" : "FAILED");
    EXPECT_FALSE(result.passed);
    const std::string counts = viewer.find_element(By::css_selector, "#counts").text();
    EXPECT_THAT(counts, HasSubstr("HTTP status 200"));
    EXPECT_THAT(counts, HasSubstr("load time "));
    // The innerText of a table row separates its cells with tabs, so the split yields the check's
    // name first and its outcome second. Taking tbody only leaves out the heading row.
    const Json checks = parse_json(viewer.execute_script(
        "return Array.from(document.querySelectorAll('#checks tbody tr'), r => r.innerText.split('\\t'));", "[]"));
    // Equal sizes are required before the loop indexes both sides; the page must also keep the
    // order of the result's checks.
    ASSERT_EQ(checks.size(), result.checks.size());
    for (std::size_t i = 0; i < checks.size(); ++i) {
        EXPECT_EQ(checks[i][0], result.checks.entries()[i].first);
        EXPECT_EQ(checks[i][1], result.checks.entries()[i].second ? "ok" : "failed");
    }
    // Here the console line is expected among the errors, as it is what fails the run; the plan
    // test looks for it in the console section.
    EXPECT_THAT(viewer.find_element(By::css_selector, "section.errors").text(), HasSubstr("checkout widget failed"));
    viewer.quit();
}

}  // namespace
}  // namespace smoke
