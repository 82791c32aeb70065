/*
 * Builds a run's report as one HTML string, appended front to back to `out`, and puts a finished
 * string on disk. The plan report and the smoke report share one frame: open_page stops just after
 * the opened body, the report function writes the header and opens the main part, the tables and
 * sections follow, and close_page closes what is still open. This order matters, because no helper
 * checks which tags are open. Text from a run goes through html_escape at the point where it is
 * appended, so values travel raw until then and must not be escaped earlier.
 */
#include "reports/run_report.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>

#include "core/base64.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/secret_mask.hpp"

namespace smoke {
namespace {

// No request leaves the page: pictures are data: URLs and the style is inline.
constexpr std::string_view kHead = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; img-src data:; style-src 'unsafe-inline'">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer">
<title>)";

// Ends by opening the body, so whatever follows kStyle is already page content. The class names
// here are matched by plain strings in the functions below, so a name has to change in both
// places.
constexpr std::string_view kStyle = R"(<style>
body{font:15px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;margin:0;color:#1d2330;background:#f5f6f8}
header{padding:24px 32px;background:#fff;border-bottom:1px solid #dde1e7}
h1{margin:0 0 8px;font-size:22px;word-break:break-word}
.verdict{display:inline-block;font-size:40px;font-weight:800;letter-spacing:.04em;padding:4px 18px;border-radius:8px;margin:4px 0 8px}
.verdict.pass{background:#e3f6e8;color:#11672c}.verdict.fail{background:#fde6e6;color:#a31515}
.summary{font-size:17px;margin:0}
main{padding:16px 32px}
table{border-collapse:collapse;width:100%;background:#fff;border:1px solid #dde1e7}
th,td{padding:8px 10px;border-bottom:1px solid #e8ebef;text-align:left;vertical-align:top;overflow-wrap:anywhere}
td.nw{white-space:nowrap;overflow-wrap:normal}
th{background:#eef1f5;font-size:13px;text-transform:uppercase;letter-spacing:.03em;color:#4a5466}
tr.fail td{background:#fff6f6}
.ok{font-weight:700;color:#11672c}.notok{font-weight:700;color:#a31515}
code{font:13px ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;background:#f0f2f5;padding:1px 4px;border-radius:3px}
.error{color:#a31515}.heal{color:#7a4b00}
figure{margin:0 0 8px}figure img{max-width:360px;width:100%;border:1px solid #ccd2da;display:block}
figcaption{font-size:12px;color:#5b6577}
.visual{display:flex;flex-wrap:wrap;gap:8px;align-items:flex-start;margin-top:8px}.visual p{flex-basis:100%;margin:0}
.visual figure{flex:1 1 30%}.visual figure img{max-width:100%}
section{margin-top:20px}h2{font-size:17px;margin:0 0 8px}
ul.lines{background:#fff;border:1px solid #dde1e7;margin:0;padding:10px 10px 10px 28px}
ul.lines li{font:13px ui-monospace,Menlo,Consolas,monospace;word-break:break-word}
footer{padding:16px 32px;color:#5b6577;font-size:13px}
</style></head><body>
)";

// Whole milliseconds below one second, then seconds rounded to the nearest tenth in integer
// arithmetic. 999 gives "999 ms"; 1250 becomes (1250 + 50) / 100 = 13 tenths, shown as "1.3 s".
// There is no minutes form: 90000 reads "90.0 s".
std::string seconds_text(long long ms) {
    if (ms < 1000) return std::to_string(ms) + " ms";
    const long long tenths = (ms + 50) / 100;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

// A member as a report shows it: its text when it is one, else its JSON.
std::string shown(const Json& value) {
    // The text comes back unescaped, and null becomes an empty string so that its cell stays
    // blank. Callers escape the result themselves.
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return "";
    return to_plain_text(value);
}

// Only the lines are escaped. `heading` and `css_class` go into the markup as they are, so they
// must be fixed text from the code and never text from a run.
void lines_section(std::string& out, std::string_view heading, std::string_view css_class,
                   const std::vector<std::string>& lines) {
    out += "<section class=\"";
    out += css_class;
    out += "\"><h2>";
    out += heading;
    out += " (" + std::to_string(lines.size()) + ")</h2>";
    // An empty list still gets its section, with a count of 0 and "None.", so a reader sees that
    // there was nothing to list.
    if (lines.empty()) {
        out += "<p>None.</p></section>\n";
        return;
    }
    out += "<ul class=\"lines\">";
    for (const auto& line : lines) out += "<li>" + html_escape(line) + "</li>";
    out += "</ul></section>\n";
}

// What this run showed that its good runs did not, when it was compared with them.
void changes_section(std::string& out, const std::optional<RunComparison>& comparison) {
    // Without a comparison the whole section is left out, which differs from a comparison that had
    // too few good runs: that one is explained below.
    if (!comparison) return;
    const RunComparison& c = *comparison;
    out += "<section class=\"changes\" id=\"changes\"><h2>Changed since the last good runs (" +
           std::to_string(c.changes.size()) + ")</h2>";
    const std::string runs = std::to_string(c.baseline_runs) + " good run" + (c.baseline_runs == 1 ? "" : "s");
    // This has to come before the test for empty changes. A run with too few good runs carries no
    // changes either, and would otherwise be reported as showing nothing new. With 2 runs kept the
    // text is "Not compared yet: 2 good runs kept, 3 are needed."
    if (c.baseline_runs < static_cast<int>(HISTORY_MIN_RUNS)) {
        out += "<p>Not compared yet: " + runs + " kept, " + std::to_string(HISTORY_MIN_RUNS) +
               " are needed.</p></section>\n";
        return;
    }
    if (c.changes.empty()) {
        out += "<p>Nothing new against the last " + runs + ".</p></section>\n";
        return;
    }
    out += "<p>Against the last " + runs + ":</p><table><thead><tr><th>Kind</th><th>Step</th><th>What this run saw</th>"
           "</tr></thead><tbody>";
    // A change that belongs to no step leaves its step cell empty.
    for (const RunChange& change : c.changes) {
        out += "<tr class=\"change\"><td class=\"nw\"><code>" + html_escape(change.kind) + "</code></td><td class=\"nw\">" +
               (change.step ? std::to_string(*change.step) : std::string()) + "</td><td>" + html_escape(change.detail) +
               "</td></tr>";
    }
    out += "</tbody></table>";
    // A visual change side by side: the newest good run's picture, this run's and the pixels that differ.
    for (const RunComparison::Pictures& p : c.pictures) {
        out += "<div class=\"visual\"><p><code>" + html_escape(p.key) + "</code></p>";
        // Pointers keep the picture bytes from being copied into the array, and the array's order
        // is the order of the figures on the page. Within this loop the name `shown` hides the
        // function of that name.
        const std::pair<const std::string*, const char*> shown[] = {
            {&p.good_png, "The last good run"}, {&p.png, "This run"}, {&p.difference_png, "Differing pixels (red)"}};
        for (const auto& [png, caption] : shown) {
            // A picture that is absent drops only its own figure; the others of the same change
            // are still shown.
            if (png->empty()) continue;
            out += "<figure><img src=\"data:image/png;base64," + base64_encode(*png) + "\" alt=\"" + caption +
                   "\"><figcaption>" + caption + "</figcaption></figure>";
        }
        out += "</div>";
    }
    out += "</section>\n";
}

// Takes the title raw and escapes it here. A title escaped by the caller would be escaped twice,
// so "a&b" would show as "a&amp;b" in the browser's tab.
void open_page(std::string& out, const std::string& title) {
    out += kHead;
    out += html_escape(title);
    out += "</title>\n";
    out += kStyle;
}

// Starts by closing the main part, so the caller must have opened it.
void close_page(std::string& out, const ReportMaker& maker) {
    out += "</main><footer>Report made " + html_escape(iso_utc(maker.made_at, false)) + " UTC by " +
           html_escape(maker.program) + ".</footer></body></html>\n";
}

void verdict(std::string& out, bool passed) {
    out += passed ? "<p class=\"verdict pass\" id=\"verdict\">PASSED</p>\n"
                  : "<p class=\"verdict fail\" id=\"verdict\">FAILED</p>\n";
}

// The selector (or address) the step used, with its heal when the result records one.
std::string target_cell(const PlanStep* step, const Json& result) {
    // The step may be null when the result's number matches no step of the plan. The selector or
    // address is then missing, but a heal is still shown, since it comes from the result. A
    // selector wins over an address when the step has both.
    std::string cell;
    if (step) {
        const std::string selector = step->selector.shown();
        const std::string url = step->url.shown();
        if (!selector.empty()) cell += "<code>" + html_escape(selector) + "</code>";
        else if (!url.empty()) cell += "<code>" + html_escape(url) + "</code>";
    }
    if (const Json* healed = member(result, "healed"); healed && healed->is_object()) {
        cell += "<div class=\"heal\">healed: <code>" + html_escape(text_or(*healed, "from", "")) + "</code> &rarr; <code>" +
                html_escape(text_or(*healed, "to", "")) + "</code>";
        const std::string by = text_or(*healed, "by", "");
        if (!by.empty()) cell += " (" + html_escape(by) + ")";
        cell += "</div>";
    }
    return cell;
}

}  // namespace

// Replaces the five characters that can end a text or a quoted attribute value. Both kinds of
// quote are covered, so the result fits either quoting style, but not an attribute without quotes.
// Other bytes pass unchanged, so UTF-8 text survives.
std::string html_escape(std::string_view text) {
    // Every text of a report passes here: resolved secrets are masked before they are escaped.
    const SecretMask& mask = secret_mask();
    // Declared outside the `if` because `text` becomes a view into it and is read until the end of
    // the function. Masking must come first: a secret such as "a&b" would read "a&amp;b" once
    // escaped and no longer match.
    std::string masked;
    if (!mask.empty()) text = masked = mask.apply(text);
    std::string out;
    // An eighth more than the input, so 800 bytes reserve 900. This only saves reallocations; text
    // with many special characters still grows the string.
    out.reserve(text.size() + text.size() / 8);
    // One pass over the input, so the ampersands written as part of an entity are never escaped
    // again, as they could be with one replacement after another.
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// The rows follow the step results, not the plan: a plan step without a result gets no row, and a
// picture whose step number has no result is not shown. The verdict comes from all_passed and is
// not worked out from the counts beside it.
std::string plan_report_html(const Plan& plan, const ReplayResult& result, const RunEvidence& evidence,
                             const ReportMaker& maker) {
    // One step can have several pictures. A multimap keeps entries of equal key in the order they
    // were inserted, so they appear in the order the evidence lists them.
    std::multimap<int, StepPicture> pictures;
    for (auto& p : evidence.pictures()) pictures.emplace(p.step, p);

    const std::string name = shown(result.plan);
    std::string out;
    open_page(out, "Smoke test report: " + name);
    out += "<header><h1 id=\"plan\">" + html_escape(name) + "</h1>\n";
    verdict(out, result.all_passed);
    out += "<p class=\"summary\" id=\"counts\">" + std::to_string(result.passed) + " of " +
           std::to_string(result.total_steps) + " steps passed, " + std::to_string(result.failed) +
           " failed &middot; wall time " + seconds_text(result.duration.count()) + "</p></header><main>\n";

    out += "<table id=\"steps\"><thead><tr><th>#</th><th>Action</th><th>Description</th><th>Selector</th>"
           "<th>Time</th><th>OK</th><th>Error / actual text</th><th>Picture</th></tr></thead><tbody>\n";
    for (const StepResult& s : result.step_results) {
        const Json j = s.to_json();
        // Step numbers start at 1, so step 3 is plan.steps[2]. The lower bound is needed for 0,
        // which would pass the size test and then index before the first step. A number outside
        // the plan gives null, which target_cell and the caption below accept.
        const PlanStep* step =
            s.step >= 1 && static_cast<std::size_t>(s.step) <= plan.steps.size() ? &plan.steps[s.step - 1] : nullptr;
        out += "<tr class=\"step " + std::string(s.ok ? "pass" : "fail") + "\" id=\"step-" + std::to_string(s.step) +
               "\"><td class=\"nw\">" + std::to_string(s.step) + "</td><td class=\"nw\">" + html_escape(shown(s.action)) +
               "</td><td>" + html_escape(shown(s.description)) + "</td><td>" + target_cell(step, j) +
               "</td><td class=\"nw\">" + seconds_text(s.duration.count()) + "</td><td class=\"nw\">" +
               (s.ok ? "<span class=\"ok\">ok</span>" : "<span class=\"notok\">failed</span>") + "</td><td>";
        // The three are independent of each other, so one cell can hold an error together with the
        // actual text and an answer.
        if (s.error) out += "<div class=\"error\">" + html_escape(*s.error) + "</div>";
        if (s.actual) out += "<div class=\"actual\">actual: &ldquo;" + html_escape(*s.actual) + "&rdquo;</div>";
        if (s.llm_answer) out += "<div class=\"answer\">answer: &ldquo;" + html_escape(*s.llm_answer) + "&rdquo;</div>";
        out += "</td><td>";
        // For a step without pictures both ends are equal, and the cell stays empty.
        auto [from, to] = pictures.equal_range(s.step);
        for (auto it = from; it != to; ++it) {
            const bool failure = it->second.kind == StepPicture::Kind::failure;
            const std::string caption = failure ? "The page after the failure" : "Screenshot " + (step ? step->value.shown() : std::string());
            // Checked to be a data URL of Base64 only, so it goes into the attribute as it is.
            if (!is_picture_data_url(it->second.data_url)) continue;
            out += "<figure class=\"" + std::string(failure ? "failure" : "screenshot") + "\"><img src=\"" +
                   it->second.data_url + "\" alt=\"" + html_escape(caption) + "\"><figcaption>" + html_escape(caption) +
                   "</figcaption></figure>";
        }
        out += "</td></tr>\n";
    }
    out += "</tbody></table>\n";
    changes_section(out, result.comparison);
    lines_section(out, "Run errors", "errors", result.errors);
    lines_section(out, "Console errors", "console", evidence.console_errors());
    close_page(out, maker);
    return out;
}

// Same frame as the plan report, with a table of checks in place of the steps. The address is
// passed raw to open_page but escaped here for the heading.
std::string smoke_report_html(const SmokeResult& result, const RunEvidence& evidence, const ReportMaker& maker) {
    std::string out;
    open_page(out, "Smoke test report: " + result.url);
    out += "<header><h1 id=\"plan\">Smoke test of " + html_escape(result.url) + "</h1>\n";
    verdict(out, result.passed);
    // Counted here for the summary line only; the verdict above is taken from the result.
    std::size_t passed = 0;
    for (const auto& [key, ok] : result.checks.entries()) passed += ok ? 1 : 0;
    // A missing status or load time is spelled out in words, so it cannot be mistaken for a
    // measured 0.
    out += "<p class=\"summary\" id=\"counts\">" + std::to_string(passed) + " of " +
           std::to_string(result.checks.size()) + " checks passed &middot; HTTP status " +
           (result.status_code ? std::to_string(*result.status_code) : std::string("none")) + " &middot; load time " +
           (result.load_time_ms ? seconds_text(*result.load_time_ms) : std::string("not measured")) +
           "</p></header><main>\n";
    if (result.title) out += "<p>Page title: &ldquo;" + html_escape(*result.title) + "&rdquo;</p>\n";
    out += "<table id=\"checks\"><thead><tr><th>Check</th><th>OK</th></tr></thead><tbody>\n";
    for (const auto& [key, ok] : result.checks.entries()) {
        out += "<tr class=\"check " + std::string(ok ? "pass" : "fail") + "\"><td>" + html_escape(key) + "</td><td>" +
               (ok ? "<span class=\"ok\">ok</span>" : "<span class=\"notok\">failed</span>") + "</td></tr>\n";
    }
    out += "</tbody></table>\n";
    changes_section(out, result.comparison);
    lines_section(out, "Errors", "errors", result.errors);
    lines_section(out, "Console errors", "console", evidence.console_errors());
    close_page(out, maker);
    return out;
}

// The returned text ends right after the opened body. The caller has to open the main part itself
// before it appends report_page_end, whose text begins by closing it.
std::string report_page_start(const std::string& title) {
    std::string out;
    open_page(out, title);
    return out;
}

std::string report_page_end(const ReportMaker& maker) {
    std::string out;
    close_page(out, maker);
    return out;
}

// The temporary file takes the full name plus ".part", so it lies in the same folder and the
// rename does not cross file systems. The folder must already exist, as nothing here makes it.
void write_report(const std::filesystem::path& path, const std::string& html) {
    const std::filesystem::path part = path.string() + ".part";
    {
        // Binary mode keeps line ends as they are on every platform, and truncation discards what
        // an earlier interrupted write may have left under this name.
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        if (!out) throw Error("cannot write " + part.string() + ": " + std::strerror(errno));
        // Cleared so that a value left by some earlier call is not given as the reason. If the
        // write fails without setting errno, the general text below is used.
        errno = 0;
        out.write(html.data(), static_cast<std::streamsize>(html.size()));
        // Closed before the stream is tested, because buffered bytes may reach the disk only now
        // and a full disk may show only at this point.
        out.close();
        if (!out) {
            // A full disk leaves no half page behind: the reader sees a whole report or none.
            const std::string why = errno != 0 ? std::strerror(errno) : "the write failed";
            // The overload with an error code does not throw for a failed removal, so the Error
            // with the real reason is what reaches the caller.
            std::error_code ignored;
            std::filesystem::remove(part, ignored);
            throw Error("cannot write " + path.string() + ": " + why);
        }
    }
    std::error_code ec;
    std::filesystem::rename(part, path, ec);
    if (ec) {
        std::filesystem::remove(part, ec);
        throw Error("cannot write " + path.string() + ": " + ec.message());
    }
}

}  // namespace smoke
