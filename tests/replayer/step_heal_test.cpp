// Healing in a real headless Chromium: a shop page and its mutated copies, replayed with steps in the
// shape the recorder writes (alternatives and fingerprint) and in the shape an LLM writes (a
// description only). A heal is taken only onto the same element; every click says which element it hit.
#include "replayer/step_heal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "replayer/replay_engine.hpp"
#include "services/browser/browser_session.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/log_capture.hpp"
#include "testing/process_probe.hpp"

namespace smoke {
namespace {

using smoke::testing::FakeHttpServer;
using smoke::testing::LogCapture;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// The page as recorded and the changes a later release makes to it, shared with the recorder's
// end-to-end table. Every click writes into #log which element it hit and posts the same to /clicks;
// the decoys say so.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error("cannot read " + path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A page of tests/heal_pages as recorded and the list of its later releases.
struct Site {
    std::string page;
    Json changes;
};

Site site_of(const std::string& page, const std::string& changes) {
    return {read_text(std::string(HEAL_PAGES_DIR) + "/" + page),
            parse_json(read_text(std::string(HEAL_PAGES_DIR) + "/" + changes))};
}

const Site& shop() {
    static const Site site = site_of("shop.html", "changes.json");
    return site;
}

const Site& todos() {
    static const Site site = site_of("todos.html", "todo_changes.json");
    return site;
}

const std::string& shop_page() { return shop().page; }
const Json& changes() { return shop().changes; }

// The page after the named change: its `from` replaced by its `to`, or each of its `edits` in turn.
std::string changed_page(const std::string& change, const Site& site = shop()) {
    auto edit = [](std::string& page, const Json& e) {
        const std::string from = e["from"].get<std::string>();
        auto at = page.find(from);
        if (at == std::string::npos) throw Error("the page has no " + from);
        page.replace(at, from.size(), e["to"].get<std::string>());
    };
    for (const Json& c : site.changes) {
        if (c["change"] != change) continue;
        std::string page = site.page;
        if (c.contains("from")) edit(page, c);
        for (const Json& e : c.value("edits", Json::array())) edit(page, e);
        return page;
    }
    throw Error("no change named " + change);
}

Json fingerprint(const std::string& tag, const std::string& type, const std::string& role, const std::string& name,
                 const std::string& text, Json attributes) {
    return Json{{"tag", tag}, {"type", type}, {"role", role}, {"name", name}, {"text", text}, {"attributes", attributes}};
}

Json with_place(Json fp, const std::string& place) {
    fp["place"] = place;
    return fp;
}

// The steps as the recorder writes them for the page as recorded.
Json recorded_place_order() {
    return Json{{"action", "click"},
                {"selector", "#place-order"},
                {"description", "Click the 'Place order' button"},
                {"alternatives", Json::array({Json{{"by", "role"}, {"role", "button"}, {"name", "Place order"}},
                                              Json{{"by", "text"}, {"tag", "button"}, {"text", "Place order"}},
                                              Json{{"by", "css"}, {"selector", "#order > button:nth-of-type(1)"}}})},
                {"fingerprint", fingerprint("button", "submit", "button", "Place order", "Place order",
                                            Json{{"id", "place-order"}})}};
}
Json recorded_subscribe() {
    return Json{{"action", "click"},
                {"selector", "button.subscribe-button"},
                {"description", "Click the 'Subscribe' button"},
                {"alternatives", Json::array({Json{{"by", "role"}, {"role", "button"}, {"name", "Subscribe"}},
                                              Json{{"by", "text"}, {"tag", "button"}, {"text", "Subscribe"}},
                                              Json{{"by", "css"}, {"selector", "#order > button:nth-of-type(2)"}}})},
                {"fingerprint", fingerprint("button", "button", "button", "Subscribe", "Subscribe", Json::object())}};
}
Json recorded_share() {
    return Json{{"action", "click"},
                {"selector", "#toolbar > button"},
                {"description", "Click the 'Share' button"},
                {"alternatives", Json::array({Json{{"by", "role"}, {"role", "button"}, {"name", "Share"}},
                                              Json{{"by", "text"}, {"tag", "button"}, {"text", "Share"}}})},
                {"fingerprint", fingerprint("button", "button", "button", "Share", "Share", Json::object())}};
}
Json recorded_checkout() {
    return Json{{"action", "click"},
                {"selector", "#checkout"},
                {"description", "Click the 'Checkout' button"},
                {"alternatives", Json::array({Json{{"by", "data-testid"}, {"selector", "[data-testid=\"checkout\"]"}},
                                              Json{{"by", "role"}, {"role", "button"}, {"name", "Checkout"}},
                                              Json{{"by", "text"}, {"tag", "button"}, {"text", "Checkout"}},
                                              Json{{"by", "css"}, {"selector", "#order > button:nth-of-type(3)"}}})},
                {"fingerprint", fingerprint("button", "button", "button", "Checkout", "Checkout",
                                            Json{{"id", "checkout"}, {"data-testid", "checkout"}})}};
}
Json recorded_save() {
    return Json{{"action", "click"},
                {"selector", "#save"},
                {"description", "Click the 'Save' button"},
                {"alternatives", Json::array({Json{{"by", "role"}, {"role", "button"}, {"name", "Save"}},
                                              Json{{"by", "text"}, {"tag", "button"}, {"text", "Save"}},
                                              Json{{"by", "css"}, {"selector", "#order > button:nth-of-type(4)"}}})},
                {"fingerprint", fingerprint("button", "button", "button", "Save", "Save", Json{{"id", "save"}})}};
}
Json recorded_confirmation() {
    return Json{{"action", "assert"},
                {"selector", "#confirmation"},
                {"check", "text"},
                {"value", "Order confirmed"},
                {"description", "Check that the confirmation reads 'Order confirmed'"},
                {"alternatives", Json::array({Json{{"by", "data-testid"}, {"selector", "[data-testid=\"confirmation\"]"}},
                                              Json{{"by", "css"}, {"selector", "p:nth-of-type(1)"}}})},
                {"fingerprint", fingerprint("p", "", "paragraph", "", "Order confirmed",
                                            Json{{"id", "confirmation"}, {"data-testid", "confirmation"}})}};
}

// The same step as an LLM writes it: a selector and a description, nothing recorded.
Json described(const Json& recorded) {
    Json step = Json::object();
    for (const char* key : {"action", "selector", "check", "value", "description"})
        if (recorded.contains(key)) step[key] = recorded[key];
    return step;
}

// What a row must show for one shape of plan.
struct Outcome {
    bool ok;
    std::optional<std::string> by;  // healed, and how; nullopt: no heal
    std::string to;                 // the healed-to selector
    std::string error_has;          // for a failure
    std::string log;                // what #log says after the step
};

struct Row {
    std::string change;  // as named in the shared list of changes
    Json step;           // as recorded
    Outcome recorded;
    Outcome llm;
};

std::vector<Row> rows() {
    const Outcome no_click{false, std::nullopt, "", "healing refused", "nothing clicked"};
    return {
        {"unchanged", recorded_place_order(), {true, std::nullopt, "", "", "clicked: real Place order"},
         {true, std::nullopt, "", "", "clicked: real Place order"}},
        {"id renamed", recorded_place_order(),
         {true, "role", "#place-order-2", "", "clicked: real Place order"},
         {true, "description", "#place-order-2", "", "clicked: real Place order"}},
        {"class renamed", recorded_subscribe(),
         {true, "role", "button.subscribe-btn-v2", "", "clicked: real Subscribe"},
         {true, "description", "button.subscribe-btn-v2", "", "clicked: real Subscribe"}},
        {"element moved into a new wrapper",
         recorded_share(), {true, "role", "#toolbar button", "", "clicked: real Share"},
         {true, "description", "#toolbar button", "", "clicked: real Share"}},
        // The id goes too, or the step's own selector would still work. An LLM's plan knows nothing of
        // the test attribute and cannot tell the renamed button for the same one.
        {"data-testid kept, text changed",
         recorded_checkout(), {true, "data-testid", "[data-testid=\"checkout\"]", "", "clicked: real Proceed to checkout"},
         no_click},
        {"button text kept, id and classes generated anew",
         recorded_save(), {true, "role", "#order button:nth-of-type(4)", "", "clicked: real Save"},
         {true, "description", "#order button:nth-of-type(4)", "", "clicked: real Save"}},
        {"element removed", recorded_place_order(), no_click, no_click},
        {"a decoy with the same text but another role",
         recorded_place_order(),
         no_click, no_click},
        {"two equal candidates", recorded_place_order(),
         {false, std::nullopt, "", "ambiguous: 2 elements match role button named 'Place order'", "nothing clicked"},
         {false, std::nullopt, "", "ambiguous: 2 elements match button named 'Place order'", "nothing clicked"}},
        // The healed element is the confirmation, and its text is still compared.
        {"assertion whose text changed", recorded_confirmation(),
         {false, "data-testid", "[data-testid=\"confirmation\"]", "expected the text to contain 'Order confirmed'",
          "nothing clicked"},
         {false, std::nullopt, "", "was not present within 10 s", "nothing clicked"}},
    };
}

// Each row is three steps, the changed page opened, the step and the log read; the steps' results
// are checked against the row, and the clicks the pages reported against the rows' clicks.
void replay_table(bool recorded_shape) {
    testing::adopt_orphans();
    FakeHttpServer pages;
    pages.route("POST", "/clicks", testing::text_reply("", 204));
    const std::vector<Row> table = rows();
    std::set<std::string> listed, covered;
    for (const Json& c : changes()) listed.insert(c["change"].get<std::string>());
    for (const Row& row : table) covered.insert(row.change);
    ASSERT_EQ(covered, listed);
    Json steps = Json::array();
    for (std::size_t i = 0; i < table.size(); ++i) {
        const std::string path = "/shop/" + std::to_string(i);
        pages.route("GET", path, testing::html_reply(changed_page(table[i].change)));
        steps.push_back(Json{{"action", "navigate"}, {"url", pages.base_url() + path}});
        steps.push_back(recorded_shape ? table[i].step : described(table[i].step));
        steps.push_back(Json{{"action", "assert"}, {"selector", "#log"}, {"check", "text"}});
    }
    ReplayOptions options;
    options.pause = [](int, std::chrono::milliseconds) {};
    LogCapture logs{std::string(REPLAYER_LOGGER)};
    ReplayResult result = replay_plan_with(Plan::from_json(Json{{"name", "heals"}, {"steps", steps}}), true, options);

    ASSERT_EQ(result.step_results.size(), table.size() * 3);
    int heals = 0;
    std::vector<std::string> clicks_wanted, clicks_seen;
    for (const auto& r : pages.requests_to("/clicks")) clicks_seen.push_back(r.body);
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Row& row = table[i];
        const Outcome& want = recorded_shape ? row.recorded : row.llm;
        const StepResult& got = result.step_results[i * 3 + 1];
        const int n = static_cast<int>(i * 3 + 2);
        SCOPED_TRACE(row.change + (recorded_shape ? " (recorded)" : " (description only)"));
        EXPECT_EQ(got.ok, want.ok) << got.error.value_or("");
        if (want.error_has.empty()) EXPECT_EQ(got.error, std::nullopt);
        else EXPECT_THAT(got.error.value_or(""), HasSubstr(want.error_has));
        const std::string from = row.step["selector"].get<std::string>();
        const std::string warning_start = "WARNING Step " + std::to_string(n) + ": '" + from + "' found nothing";
        if (want.by) {
            ++heals;
            ASSERT_TRUE(got.healed.has_value());
            EXPECT_EQ(got.healed->from, from);
            EXPECT_EQ(got.healed->to, want.to);
            EXPECT_EQ(got.healed->by, *want.by);
            EXPECT_THAT(logs.lines(), Contains("WARNING Step " + std::to_string(n) + ": '" + from +
                                               "' found nothing; healed to '" + want.to + "' (by " + *want.by + ")"));
            // The member comes after the others, in the server's copy as in smoke-run's line.
            Json j = got.to_json();
            std::vector<std::string> keys;
            for (const auto& item : j.items()) keys.push_back(item.key());
            EXPECT_EQ(keys.back(), "healed");
        } else {
            EXPECT_EQ(got.healed, std::nullopt) << got.healed->to;
            for (const auto& line : logs.lines()) EXPECT_THAT(line, Not(HasSubstr(warning_start)));
        }
        // Whatever happened, no other element was acted on.
        EXPECT_EQ(result.step_results[i * 3 + 2].actual, want.log);
        if (want.log != "nothing clicked") clicks_wanted.push_back(want.log);
    }
    EXPECT_EQ(clicks_seen, clicks_wanted);
    EXPECT_EQ(heals_listing(result).empty(), heals == 0);
    auto left = testing::descendants_after_settling(std::chrono::seconds(10));
    EXPECT_TRUE(left.empty()) << testing::describe(left);
}

TEST(StepHeal, RecordedStepsHealOnlyOntoTheSameElement) { replay_table(true); }

TEST(StepHeal, DescribedStepsHealOnlyOntoTheNamedElement) { replay_table(false); }

// A step whose selector works costs what it cost before, and one check of its element when it has a
// fingerprint; a heal costs the failed lookup and one search.
TEST(StepHeal, CommandsOfAWorkingSelectorAndOfAHeal) {
    testing::adopt_orphans();
    FakeHttpServer pages;
    pages.route("GET", "/as-recorded", testing::html_reply(shop_page()));
    pages.route("GET", "/renamed", testing::html_reply(changed_page("id renamed")));
    ReplayOptions options;
    options.pause = [](int, std::chrono::milliseconds) {};
    auto commands_of = [&](const std::string& path, std::vector<Json> more) {
        Json steps = Json::array({Json{{"action", "navigate"}, {"url", pages.base_url() + path}}});
        for (auto& s : more) steps.push_back(std::move(s));
        const auto before = webdriver_commands_sent();
        ReplayResult result = replay_plan_with(Plan::from_json(Json{{"steps", steps}}), true, options);
        EXPECT_TRUE(result.all_passed) << to_line_text(Json(result.errors));
        return webdriver_commands_sent() - before;
    };
    const auto open_only = commands_of("/as-recorded", {});
    Json plain_click = Json{{"action", "click"}, {"selector", "#place-order"}};
    Json plain_text = Json{{"action", "assert"}, {"selector", "#confirmation"}, {"check", "text"}, {"value", "Order confirmed"}};
    // Lookup, displayed, enabled, click; what the recorder keeps adds the check of the element.
    EXPECT_EQ(commands_of("/as-recorded", {plain_click}) - open_only, 4u);
    EXPECT_EQ(commands_of("/as-recorded", {recorded_place_order()}) - open_only, 5u);
    // Lookup and text read, an expected text or not; recorded, with the check.
    EXPECT_EQ(commands_of("/as-recorded", {plain_text}) - open_only, 2u);
    EXPECT_EQ(commands_of("/as-recorded", {recorded_confirmation()}) - open_only, 3u);
    // The failed lookup and the search, which has checked the element, then the click.
    EXPECT_EQ(commands_of("/renamed", {recorded_place_order()}) - open_only, 3u);
    EXPECT_EQ(commands_of("/renamed", {described(recorded_place_order())}) - open_only, 3u);
}

// ---- The element a selector found, checked before the step acts ----

// The to-do page's steps as the recorder keeps them, under `selector`: the title of the to-do left in the
// list (an assertion, whose text is not compared) and the button that clears finished to-dos. A bare tag,
// as an older recorder or a person wrote it, keeps the alternatives it had beside it.
Json todo_title(const std::string& selector) {
    return Json{{"action", "assert"},
                {"selector", selector},
                {"check", "text"},
                {"value", "Walk the dog"},
                {"description", "Check that the label reads 'Walk the dog'"},
                {"alternatives", selector == "label" ? Json::array()
                                                     : Json::array({Json{{"by", "css"}, {"selector", "label"}}})},
                {"fingerprint", with_place(fingerprint("label", "", "", "", "Walk the dog", Json::object()), "todo list")}};
}
Json clear_completed(const std::string& selector) {
    return Json{{"action", "click"},
                {"selector", selector},
                {"description", "Click the 'Clear completed' button"},
                {"alternatives", Json::array({Json{{"by", "role"}, {"role", "button"}, {"name", "Clear completed"}},
                                              Json{{"by", "text"}, {"tag", "button"}, {"text", "Clear completed"}}})},
                {"fingerprint", with_place(fingerprint("button", "button", "button", "Clear completed", "Clear completed",
                                                       Json::object()),
                                           "footer")}};
}

// Two to-dos added, the first ticked and cleared: "Walk the dog" is left.
std::vector<Json> todo_setup(const std::string& address) {
    return {Json{{"action", "navigate"}, {"url", address}},
            Json{{"action", "type"}, {"selector", "input.new-todo"}, {"value", "Feed the cat\uE007"}},
            Json{{"action", "type"}, {"selector", "input.new-todo"}, {"value", "Walk the dog\uE007"}},
            Json{{"action", "click"}, {"selector", "ul.todo-list li:first-of-type input"}},
            Json{{"action", "click"}, {"selector", "button.clear-completed"}}};
}

struct FoundRow {
    std::string change;  // as named in todo_changes.json
    Json step;
    bool ok;
    std::optional<std::string> healed_to;  // healed by the heal rules, to this selector
    std::string by;
    std::string error;   // the step's whole error, for a failure
    std::string actual;  // an assertion's text
    std::string clicked; // what the step's own click hit ('': nothing)
};

std::vector<FoundRow> found_rows() {
    const std::string hidden = "a hidden label before the list";
    return {
        {"unchanged", todo_title("label"), true, std::nullopt, "", "", "Walk the dog", ""},
        // The hidden label comes first in the page: its place is not the recorded one.
        {hidden, todo_title("label"), true, "ul.todo-list label", "text", "", "Walk the dog", ""},
        {hidden + ", titles without labels", todo_title("label"), false, std::nullopt, "",
         "the selector finds another element (a label 'Mark all as complete', recorded: a label in the todo list)", "", ""},
        // The selector the recorder writes now finds the title whatever comes before the list.
        {hidden, todo_title("ul.todo-list label"), true, std::nullopt, "", "", "Walk the dog", ""},
        {"unchanged", clear_completed("button"), true, std::nullopt, "", "", "", "clicked: Clear completed"},
        {"a button before the list", clear_completed("button"), true, "button.clear-completed", "role", "", "",
         "clicked: Clear completed"},
        {"a button before the list, clear renamed", clear_completed("button"), false, std::nullopt, "",
         "the selector finds another element (a button 'Sort', recorded: a button 'Clear completed')", "", ""},
    };
}

// Each row: the to-dos set up on the changed page, the step, the log read. A selector that finds another
// element than the recorded one is healed onto the recorded one or fails naming both; nothing else is
// asserted or clicked.
TEST(StepHeal, AFoundElementIsCheckedBeforeTheStepActs) {
    testing::adopt_orphans();
    FakeHttpServer pages;
    pages.route("POST", "/clicks", testing::text_reply("", 204));
    const std::vector<FoundRow> table = found_rows();
    std::set<std::string> listed, covered;
    for (const Json& c : todos().changes) listed.insert(c["change"].get<std::string>());
    for (const FoundRow& row : table) covered.insert(row.change);
    ASSERT_EQ(covered, listed);
    Json steps = Json::array();
    std::vector<std::size_t> at;  // the position of each row's step
    std::vector<std::string> clicks_wanted;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const std::string path = "/todos/" + std::to_string(i);
        pages.route("GET", path, testing::html_reply(changed_page(table[i].change, todos())));
        for (Json& s : todo_setup(pages.base_url() + path)) steps.push_back(std::move(s));
        at.push_back(steps.size());
        steps.push_back(table[i].step);
        steps.push_back(Json{{"action", "assert"}, {"selector", "#log"}, {"check", "text"}});
        const bool renamed = table[i].change.find("clear renamed") != std::string::npos;
        clicks_wanted.push_back("clicked: box of Feed the cat");
        clicks_wanted.push_back(renamed ? "clicked: Remove done" : "clicked: Clear completed");
        if (!table[i].clicked.empty()) clicks_wanted.push_back(table[i].clicked);
    }
    ReplayOptions options;
    options.pause = [](int, std::chrono::milliseconds) {};
    LogCapture logs{std::string(REPLAYER_LOGGER)};
    ReplayResult result = replay_plan_with(Plan::from_json(Json{{"name", "found"}, {"steps", steps}}), true, options);

    ASSERT_EQ(result.step_results.size(), steps.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        const FoundRow& row = table[i];
        SCOPED_TRACE(row.change + " " + row.step["selector"].get<std::string>());
        for (std::size_t k = at[i] - 5; k < at[i]; ++k) EXPECT_TRUE(result.step_results[k].ok) << k;
        const StepResult& got = result.step_results[at[i]];
        const int n = static_cast<int>(at[i] + 1);
        EXPECT_EQ(got.ok, row.ok) << got.error.value_or("");
        if (row.error.empty()) EXPECT_EQ(got.error, std::nullopt);
        else EXPECT_EQ(got.error.value_or(""), row.error);
        if (!row.actual.empty()) EXPECT_EQ(got.actual.value_or(""), row.actual);
        const std::string from = row.step["selector"].get<std::string>();
        if (row.healed_to) {
            ASSERT_TRUE(got.healed.has_value());
            EXPECT_EQ(got.healed->from, from);
            EXPECT_EQ(got.healed->to, *row.healed_to);
            EXPECT_EQ(got.healed->by, row.by);
            const std::string found = row.step["action"] == "assert" ? "a label 'Mark all as complete'" : "a button 'Sort'";
            EXPECT_THAT(logs.lines(), Contains("WARNING Step " + std::to_string(n) + ": '" + from +
                                               "' finds another element (" + found + "); healed to '" + *row.healed_to +
                                               "' (by " + row.by + ")"));
        } else {
            EXPECT_EQ(got.healed, std::nullopt) << got.healed->to;
        }
        // The page's own log after the step: its click, or the setup's last one.
        const bool renamed = row.change.find("clear renamed") != std::string::npos;
        EXPECT_EQ(result.step_results[at[i] + 1].actual,
                  row.clicked.empty() ? (renamed ? "clicked: Remove done" : "clicked: Clear completed") : row.clicked);
    }
    std::vector<std::string> clicks_seen;
    for (const auto& r : pages.requests_to("/clicks")) clicks_seen.push_back(r.body);
    EXPECT_EQ(clicks_seen, clicks_wanted);
    auto left = testing::descendants_after_settling(std::chrono::seconds(10));
    EXPECT_TRUE(left.empty()) << testing::describe(left);
}

TEST(StepHeal, DescriptionsThatNameOneElement) {
    struct Case {
        const char* description;
        std::vector<std::string> roles;  // empty: names no element
        const char* name;
    };
    const std::vector<Case> cases = {
        {"Click the 'Place order' button", {"button"}, "Place order"},
        {"Click the \"Sign in\" link", {"link"}, "Sign in"},
        {"Type into the 'Email' field", {"textbox", "searchbox"}, "Email"},
        {"Click the button labeled 'Save  draft'", {"button"}, "Save draft"},
        {"Tick the \u2018Remember me\u2019 checkbox", {"checkbox"}, "Remember me"},
        {"Choose the 'Express' radio button", {"radio"}, "Express"},
        {"Open the user's 'Settings' tab", {"tab"}, "Settings"},
        // No kind, two names, no name, or a kind that is only part of another word.
        {"Click 'Place order'", {}, ""},
        {"Select 'Large' in the 'Size' list", {}, ""},
        {"Click the submit button", {}, ""},
        {"Click the 'Place order' buttonish thing", {}, ""},
        {"Check that the confirmation reads 'Order confirmed'", {}, ""},
        {"", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        auto got = described_element(c.description);
        if (c.roles.empty()) {
            EXPECT_EQ(got.has_value(), false) << (got ? got->name : "");
            continue;
        }
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->roles, c.roles);
        EXPECT_EQ(got->name, c.name);
    }
}

}  // namespace
}  // namespace smoke
