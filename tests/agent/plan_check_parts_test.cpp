// The parts of plan checking that need no browser: the outline's text form and its limits, the repair
// request and the reading of its answer, which failed steps go for repair, and which element record
// belongs to which step.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/page_outline.hpp"
#include "agent/step_observer.hpp"
#include "agent/step_repair.hpp"
#include "core/errors.hpp"
#include "core/unicode.hpp"

using namespace smoke;

namespace {

// Shared by the outline tests and the repair prompt test. It holds the awkward cases of the text
// form: a two-byte character in the title, quotes inside a selector, a selector with spaces, and
// an element with an empty name.
PageOutline checkout_page() {
    PageOutline page;
    page.path = "/checkout.html";
    page.title = "Checkout \xC2\xB7 Tide Outfitters";
    page.elements = {{"heading", "Checkout", "h1"},
                     {"textbox", "Full name", "input[name=\"fullname\"]"},
                     {"button", "Place order", "form#f > button"},
                     {"status", "", "#outcome"}};
    return page;
}

TEST(PageOutlineText, TheLineFormThatPromptsAndTestsRead) {
    // The text ends with its last element line and no newline. That is why the two-page text below
    // needs a full "\n\n" between pages, and why the repair request can end with the outline as it
    // is.
    EXPECT_EQ(outline_text({checkout_page()}),
              "Page /checkout.html \xE2\x80\x94 \"Checkout \xC2\xB7 Tide Outfitters\"\n"
              "- heading \"Checkout\": `h1`\n"
              "- textbox \"Full name\": `input[name=\"fullname\"]`\n"
              "- button \"Place order\": `form#f > button`\n"
              "- status \"\": `#outcome`");
    PageOutline home;
    home.path = "/";
    home.title = "Tide Outfitters";
    home.elements = {{"link", "Checkout", "a[href=\"/checkout.html\"]"}};
    // Pages apart by a blank line, in the order they were seen.
    EXPECT_EQ(outline_text({home, checkout_page()}),
              "Page / \xE2\x80\x94 \"Tide Outfitters\"\n- link \"Checkout\": `a[href=\"/checkout.html\"]`\n\n" +
                  outline_text({checkout_page()}));
}

TEST(PageOutlineText, NamesAndTitlesAreCutByCodePoints) {
    // 81 code points but 83 bytes. The cut at 80 code points keeps the first é whole; a cut at 80
    // bytes would keep 79 letters and half a character, which is not valid UTF-8.
    const std::string long_name = std::string(79, 'a') + "\xC3\xA9\xC3\xA9";  // 81 code points
    OutlineElement e{"button", long_name, "#go"};
    EXPECT_EQ(outline_line(e), "- button \"" + std::string(79, 'a') + "\xC3\xA9\": `#go`");
    PageOutline page;
    page.path = "/";
    page.title = std::string(100, 't');
    EXPECT_EQ(outline_heading(page), "Page / \xE2\x80\x94 \"" + std::string(80, 't') + "\"");
}

struct LimitCase {
    const char* label;
    // In code points, not bytes, with the newlines and the blank lines between pages counted in.
    std::size_t limit;
    std::size_t pages_whole;  // pages that fit whole
    bool cut;
};

TEST(PageOutlineText, TheTextStaysWithinItsLimitAndEndsOnAWholeLine) {
    std::vector<PageOutline> pages(3, checkout_page());
    const std::string one = outline_text({checkout_page()});
    const std::size_t page_size = text::count_code_points(one);
    // Three pages need two separators of two newlines each, hence 3 * page_size + 4. With one code
    // point less the third page loses at least its last line, so two pages stay whole. A limit of
    // 10 is shorter than the first heading and leaves an empty text.
    const std::vector<LimitCase> cases = {
        {"all fit", 3 * page_size + 4, 3, false},
        {"one short of all", 3 * page_size + 3, 2, true},
        {"only the first", page_size, 1, true},
        {"not even a heading", 10, 0, true},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.label);
        bool cut = false;
        const std::string text = outline_text(pages, c.limit, &cut);
        EXPECT_EQ(cut, c.cut);
        EXPECT_LE(text::count_code_points(text), c.limit);
        // An element line ends with the backtick that closes its selector, a heading with the
        // quote that closes its title. Any other last character means that a line was cut in the
        // middle.
        EXPECT_TRUE(text.empty() || text.back() == '`' || text.back() == '"') << text;
        std::size_t headings = 0;
        // No element name or selector of the fixture contains "Page /", so each match is one
        // heading.
        for (std::size_t at = text.find("Page /"); at != std::string::npos; at = text.find("Page /", at + 1)) ++headings;
        // The page on which the limit falls may still show its heading and some elements, so one
        // heading more than the whole pages is allowed.
        EXPECT_GE(headings, c.pages_whole);
        EXPECT_LE(headings, c.pages_whole + 1);
    }
    // The program's own limit: 16,000 characters of all pages together.
    std::vector<PageOutline> many(200, checkout_page());
    bool cut = false;
    // One such page takes about 190 code points, so 200 of them need more than 38,000 and must be
    // cut. The bound is written as a number so that raising OUTLINE_TEXT_LIMIT shows up here.
    EXPECT_LE(text::count_code_points(outline_text(many, OUTLINE_TEXT_LIMIT, &cut)), 16000u);
    EXPECT_TRUE(cut);
}

PlanStep step_of(const char* json) { return PlanStep::from_json(parse_json(json)); }

TEST(StepRepair, TheRequestNamesThePlanTheStepItsErrorAndThePage) {
    const PlanStep step = step_of(R"({"action": "click", "selector": "#place-order", "description": "Place the order"})");
    const std::string prompt =
        repair_prompt("Checkout flow", 3, step, "timed out after 10 s", outline_text({checkout_page()}));
    EXPECT_EQ(prompt,
              "Plan: Checkout flow\n"
              "Failed step 3:\n"
              "{\"action\": \"click\", \"selector\": \"#place-order\", \"description\": \"Place the order\"}\n"
              "Error: timed out after 10 s\n"
              "Page when it failed:\n" +
                  outline_text({checkout_page()}));
}

// A row with an error text is expected to be refused, and its last two members are not looked at;
// their defaults let such rows stop after the error.
struct AnswerCase {
    const char* label;
    std::string answer;
    std::string error;  // part of the refusal; empty: accepted
    bool remove = false;
    std::string selector;  // of the replacing step
};

TEST(StepRepair, AnswersReadOrRefused) {
    // Null and absent differ at both levels. A null "step" asks for removal while a missing one is
    // refused, and a null "action" counts as a wrong value while a missing one is reported as
    // missing.
    const std::vector<AnswerCase> cases = {
        {"replacement", R"({"step": {"action": "click", "selector": "#f button"}})", "", false, "#f button"},
        {"removal", R"({"step": null})", "", true, ""},
        {"in a fence", "```json\n{\"step\": {\"action\": \"assert\", \"selector\": \"h1\"}}\n```", "", false, "h1"},
        {"prose only", "I could not find the button, sorry.", "holds no JSON"},
        {"a list", R"([{"action": "click"}])", "not an object"},
        {"no step member", R"({"action": "click", "selector": "#x"})", "has no \"step\""},
        {"step is a text", R"({"step": "click the button"})", "not an object or null"},
        {"no action", R"({"step": {"selector": "#x"}})", "is missing"},
        {"an action that always passes", R"({"step": {"action": "screenshot", "value": "x"}})", "not one of"},
        {"a null action", R"({"step": {"action": null}})", "not one of"},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.label);
        if (!c.error.empty()) {
            // Caught by hand because the message is checked as well as the type. An exception that
            // is not an Error leaves the test body, and the test fails with it.
            try {
                read_repair_answer(c.answer);
                ADD_FAILURE() << "accepted";
            } catch (const Error& e) {
                EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
            }
            continue;
        }
        const StepRepair repair = read_repair_answer(c.answer);
        EXPECT_EQ(repair.remove, c.remove);
        // An answer that removes the step has no replacement to compare.
        if (!c.remove) EXPECT_EQ(repair.step["selector"], c.selector);
    }
}

// A run of the given steps in which the steps listed failed (1-based); `driver_error` ends it early.
ReplayResult run_of(std::size_t steps, std::vector<int> failed, bool driver_error = false) {
    ReplayResult r;
    // The planned number of steps, kept even when a driver error leaves fewer results.
    r.total_steps = static_cast<int>(steps);
    for (std::size_t n = 1; n <= steps; ++n) {
        StepResult s;
        s.step = static_cast<int>(n);
        s.ok = std::find(failed.begin(), failed.end(), static_cast<int>(n)) == failed.end();
        if (!s.ok) s.error = "failed";
        r.step_results.push_back(s);
        // The step at which the browser was lost has no result of its own. With step 4 failing,
        // the run holds results 1 to 3, all passed, and one entry in errors, so there is no failed
        // step to ask about.
        if (driver_error && !s.ok) {
            r.step_results.pop_back();
            r.errors.push_back("Driver error: the browser is gone");
            break;
        }
    }
    return r;
}

TEST(StepRepair, WhichFailedStepsAreAskedFor) {
    const std::vector<PlanStep> steps = {
        step_of(R"({"action": "navigate", "url": "http://a.test/"})"),
        step_of(R"({"action": "assert", "selector": "h1"})"),
        step_of(R"({"action": "wait", "selector": "#list"})"),
        step_of(R"({"action": "click", "selector": "#go"})"),
        step_of(R"({"action": "assert", "selector": "#done"})"),
        step_of(R"({"action": "type", "selector": "#name", "value": "Ada"})"),
    };
    struct Case {
        const char* label;
        std::vector<int> failed;
        std::vector<int> asked;
        bool driver_error = false;
    };
    // Steps 2, 3 and 5 only look at the page, so their failures stand apart from each other. Steps
    // 1, 4 and 6 change it, and whatever fails after one of them may fail because of it. So {2, 4,
    // 5} asks for 2 and 4, and 5 waits for the next round.
    const std::vector<Case> cases = {
        {"checks that fail apart are all asked for", {2, 3, 5}, {2, 3, 5}},
        {"what fails after a failed click waits for its repair", {4, 5, 6}, {4}},
        {"checks before a failed action come with it", {2, 4, 5}, {2, 4}},
        {"a failed navigation ends the round's list", {1, 2}, {1}},
        {"nothing failed", {}, {}},
        {"a driver error has nothing to repair", {4}, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(steps_to_repair(run_of(steps.size(), c.failed, c.driver_error), steps), c.asked);
    }
}

// The tag is the only content of the fingerprint and serves as a mark, so a test can tell which
// sighting reached which step.
ElementSighting seen(const char* selector, const char* tag) {
    ElementRecord record;
    record.selector = selector;
    record.alternatives = Json::array();
    record.fingerprint = Json{{"tag", tag}};
    return {selector, record};
}

// One entry per step, with "-" for a step that got no record, so a record given to the wrong step
// shows as a shifted list.
std::vector<std::string> tags(const std::vector<std::optional<ElementRecord>>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r ? r->fingerprint["tag"].get<std::string>() : "-");
    return out;
}

TEST(StepObserver, RecordsGoToTheStepsThatLookedTheirElementsUp) {
    // Steps 5 and 6 share the selector "#done", but the sixth has the check "colour" and is
    // expected to get no record in each case. A second sighting of "#done" must therefore not be
    // handed on to it.
    const std::vector<PlanStep> steps = {
        step_of(R"({"action": "navigate", "url": "http://a.test/"})"),
        step_of(R"({"action": "type", "selector": "#name", "value": "Ada"})"),
        step_of(R"({"action": "screenshot", "value": "form"})"),
        step_of(R"({"action": "click", "selector": "#go"})"),
        step_of(R"({"action": "assert", "selector": "#done", "check": "text"})"),
        step_of(R"({"action": "assert", "selector": "#done", "check": "colour"})"),
        step_of(R"({"action": "wait", "selector": "#list"})"),
    };
    struct Case {
        const char* label;
        std::vector<ElementSighting> sightings;
        std::vector<std::string> tags;
    };
    // In the second case the first sighting wins: step 5 keeps "p", not "span", and "ul" still
    // reaches step 7. In the third, "#go" was never sighted, so step 4 stays empty and "#done" is
    // matched past it.
    const std::vector<Case> cases = {
        {"one lookup each", {seen("#name", "input"), seen("#go", "button"), seen("#done", "p"), seen("#list", "ul")},
         {"-", "input", "-", "button", "p", "-", "ul"}},
        // An assertion whose element was re-rendered looks it up twice; the next step is not put off by it.
        {"a second lookup of one step",
         {seen("#name", "input"), seen("#go", "button"), seen("#done", "p"), seen("#done", "span"), seen("#list", "ul")},
         {"-", "input", "-", "button", "p", "-", "ul"}},
        // A page that could not be described leaves its step without a record and the others as they are.
        {"an element not described", {seen("#name", "input"), seen("#done", "p"), seen("#list", "ul")},
         {"-", "input", "-", "-", "p", "-", "ul"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(tags(records_by_step(steps, c.sightings)), c.tags);
    }
}

}  // namespace
