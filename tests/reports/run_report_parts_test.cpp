// The report's building blocks that need no browser: escaping, picture checks, the PNG header.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plan/plan.hpp"
#include "reports/deployment_report.hpp"
#include "reports/run_report.hpp"

namespace smoke {
namespace {

// Each row pairs a raw text with the exact text the page must hold. Ampersand, angle brackets and
// both quote marks become entities, while the accented letter passes unchanged. The fourth row
// shows that escaping is not idempotent: "&amp;" turns into "&amp;amp;", so a text must go through
// html_escape exactly once.
TEST(RunReportParts, EscapesEveryMarkupCharacter) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"plain text \u00e9", "plain text \u00e9"},
        {"<img src=x onerror=\"a('b')\">", "&lt;img src=x onerror=&quot;a(&#39;b&#39;)&quot;&gt;"},
        {"&amp; stays text", "&amp;amp; stays text"},
        {"</td></tr><script>", "&lt;/td&gt;&lt;/tr&gt;&lt;script&gt;"},
    };
    // The streamed input names the failing row, and EXPECT lets the remaining rows run.
    for (const auto& c : cases) EXPECT_EQ(html_escape(c.in), c.out) << c.in;
}

// An accepted address ends up inside a quoted src attribute, so the whole payload counts, not just
// the prefix. A quote would close the attribute and a space is not Base64. An empty payload is
// refused, and so is SVG, although its payload is well-formed Base64.
TEST(RunReportParts, OnlyBase64PicturesGoIntoAnAttribute) {
    struct Case {
        std::string url;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"data:image/png;base64,iVBORw0KGgo=", true},
        {"data:image/jpeg;base64,/9j/4AAQ+w==", true},
        {"data:image/png;base64,", false},
        {"data:image/svg+xml;base64,PHN2Zz4=", false},
        {"data:image/png;base64,AAAA\" onerror=\"alert(1)", false},
        {"data:image/png;base64,AA AA", false},
        {"https://example.com/a.png", false},
        {"javascript:alert(1)", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_picture_data_url(c.url), c.ok) << c.url;
}

// A PNG keeps its width as four big-endian bytes at offset 16, right after the signature and the
// IHDR length and type; 1920 is 0x0780 there, 7 * 256 + 128. Input that is no readable PNG header
// gives 0 instead of an error: the empty text, a JPEG, and the 1920 header with one character
// replaced by "!", which Base64 does not have.
TEST(RunReportParts, WidthFromThePngHeader) {
    // The signature and an IHDR of 1920 x 1080, Base64-encoded.
    const std::string header_1920 = "iVBORw0KGgoAAAANSUhEUgAAB4AAAAQ4CAIAAAA=";
    const std::string header_1 = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAA=";
    struct Case {
        std::string base64;
        int width;
    };
    const std::vector<Case> cases = {
        {header_1920, 1920}, {header_1, 1}, {"", 0}, {"/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAgGBgcGBQgHBwcJ", 0},
        {"iVBORw0KGgoAAAANSUhEUgAA!4AAAAQ4CAIAAAA=", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(png_width(c.base64), c.width) << c.base64;
}

// The section "Changed since the last good runs": only when the run was compared; what each change
// saw, escaped; a history too short to compare with says so.
TEST(RunReportParts, ChangesSinceTheLastGoodRuns) {
    // Plan, result and evidence are shared by all cases; only the comparison is replaced in each
    // round.
    const Plan plan = Plan::from_json(parse_json(R"({"name": "Orders", "steps": [{"action": "navigate", "url": "/"}]})"));
    ReplayResult result;
    result.plan = "Orders";
    result.all_passed = true;
    RunEvidence evidence;
    const ReportMaker maker{"test"};
    // This check has to stay ahead of the loop: result.comparison is still unset here, and the
    // loop fills it.
    EXPECT_EQ(plan_report_html(plan, result, evidence, maker).find("Changed since the last good runs"), std::string::npos);

    struct Case {
        const char* name;
        RunComparison comparison;
        std::vector<std::string> expected;
    };
    // The first two rows both carry no changes and differ only in the number of good runs: 2 is
    // below the needed 3, so nothing was compared, while 7 is enough to say nothing is new. The
    // number in the heading counts changes, not runs. A change without a step leaves its middle
    // cell empty.
    const std::vector<Case> cases = {
        {"too few", {{}, 2, {}, "", {}}, {"Changed since the last good runs (0)", "Not compared yet: 2 good runs kept, 3 are needed."}},
        {"nothing new", {{}, 7, {}, "", {}}, {"Changed since the last good runs (0)", "Nothing new against the last 7 good runs."}},
        {"changes",
         {{{"console_error", std::nullopt, "Uncaught <script>alert(1)</script>", "k"},
           {"slower", 4, "Step 4 (assert) took 2390 ms; the good runs' median is 312 ms", "s"}},
          3,
          {},
          "",
          {}},
         {"Changed since the last good runs (2)", "Against the last 3 good runs:",
          "<td class=\"nw\"><code>console_error</code></td><td class=\"nw\"></td><td>Uncaught &lt;script&gt;alert(1)&lt;/script&gt;</td>",
          "<td class=\"nw\"><code>slower</code></td><td class=\"nw\">4</td><td>Step 4 (assert) took 2390 ms; the good runs&#39; median is 312 ms</td>"}},
        // The pictures side by side, embedded; one that could not be made is left out.
        {"a visual change",
         {{{"visual", 2, "The picture at step 2 differs from the good runs' in 3.1% of its pixels", "visual step 2"}},
          3,
          {},
          "",
          {{"visual step 2", "good", "now", ""}}},
         {"<td class=\"nw\"><code>visual</code></td><td class=\"nw\">2</td>",
          "<div class=\"visual\"><p><code>visual step 2</code></p><figure><img src=\"data:image/png;base64,Z29vZA==\" "
          "alt=\"The last good run\"><figcaption>The last good run</figcaption></figure><figure><img "
          "src=\"data:image/png;base64,bm93\" alt=\"This run\"><figcaption>This run</figcaption></figure></div>"}},
    };
    for (const Case& c : cases) {
        result.comparison = c.comparison;
        const std::string html = plan_report_html(plan, result, evidence, maker);
        for (const std::string& part : c.expected) EXPECT_NE(html.find(part), std::string::npos) << c.name << ": " << part;
        // Searches the whole page, so the script tag in the "changes" row must not slip through
        // unescaped at some other place either.
        EXPECT_EQ(html.find("<script>"), std::string::npos) << c.name;
        // The smoke report must contain the very same fragments, which keeps the section alike in
        // both kinds of report.
        SmokeResult smoke;
        smoke.url = "http://shop.test/";
        smoke.comparison = c.comparison;
        const std::string smoke_html = smoke_report_html(smoke, evidence, maker);
        for (const std::string& part : c.expected) EXPECT_NE(smoke_html.find(part), std::string::npos) << c.name << ": " << part;
    }
}

// Follows the optional list of changes through its three states: unset leaves the column out, an
// empty list reads "none", and a filled list becomes list items.
TEST(DeploymentReportParts, EachPlansChangesWhenAnyPlanWasCompared) {
    DeploymentSummary summary;
    summary.project = "p1";
    summary.test_url = "http://staging.test/";
    DeploymentPlanOutcome a;
    a.name = "Checkout";
    a.verdict = DeploymentPlanOutcome::Verdict::passed;
    // Copied before any changes are set, so both plans start as not compared.
    DeploymentPlanOutcome b = a;
    b.name = "Search";
    summary.plans = {a, b};
    const std::filesystem::path page = "/r/p1/deployments/x.html";
    EXPECT_EQ(deployment_report_html(summary, page, {"test"}).find("Changed since"), std::string::npos);
    // An empty list is not the same as an unset one: it means the plan was compared and nothing
    // new turned up.
    summary.plans[0].changes = std::vector<RunChange>{};
    summary.plans[1].changes = std::vector<RunChange>{{"failed_request", std::nullopt, "GET /api/x answered 404", "k"}};
    const std::string html = deployment_report_html(summary, page, {"test"});
    EXPECT_NE(html.find("<th>Changed since the last good runs</th>"), std::string::npos);
    EXPECT_NE(html.find("<td>none</td>"), std::string::npos);
    EXPECT_NE(html.find("<li><code>failed_request</code> GET /api/x answered 404</li>"), std::string::npos);
}

}  // namespace
}  // namespace smoke
