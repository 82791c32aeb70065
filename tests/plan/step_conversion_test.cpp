// Generated steps converted for the replay engine: which keys are added, and that nothing the LLM
// wrote is lost or changed.
#include "plan/step_conversion.hpp"
#include "plan/plan.hpp"

#include <gtest/gtest.h>

using namespace smoke;

namespace {

// One row of the table below: a step goes in as JSON text together with its successor, and the
// exact JSON text expected back stands beside them. The fields are raw C strings, so rows are
// static literals and each test parses its own copies.
struct Case {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores; GoogleTest refuses the suite otherwise.
    const char* name;
    const char* step;       // as the LLM wrote it
    // Only the wait rows set this, since a pause is the one action here whose added key depends on
    // what follows.
    const char* next;       // the step after it, nullptr for the last
    const char* converted;  // as uploaded
};

// Added keys stand after the ones the step already had, and where two are added, selector comes
// before check: the page-wide assert on "Welcome" gains "selector":"body" and then "check":"text".
// A key that is present counts as the step's own even when it is null or empty, so "url":null and
// "selector":"" stay untouched. The successor's selector is judged differently: a blank " " there
// counts as none, and the wait falls back to body.
const Case kCases[] = {
    // navigate: the address moves into the engine's "url" as well.
    {"navigate_value_to_url", R"({"action":"navigate","value":"http://demo.test/app/","description":"Open home"})", nullptr,
     R"({"action":"navigate","value":"http://demo.test/app/","description":"Open home","url":"http://demo.test/app/"})"},
    {"navigate_keeps_own_url", R"({"action":"navigate","url":"http://a.test/","value":"http://b.test/"})", nullptr,
     R"({"action":"navigate","url":"http://a.test/","value":"http://b.test/"})"},
    {"navigate_null_url_kept", R"({"action":"navigate","url":null,"value":"http://b.test/"})", nullptr,
     R"({"action":"navigate","url":null,"value":"http://b.test/"})"},
    {"navigate_without_value", R"({"action":"navigate","description":"Open"})", nullptr, R"({"action":"navigate","description":"Open"})"},
    {"navigate_blank_value", R"({"action":"navigate","value":"  "})", nullptr, R"({"action":"navigate","value":"  "})"},
    {"navigate_number_value", R"({"action":"navigate","value":3000})", nullptr, R"({"action":"navigate","value":3000})"},

    // wait: a pause before a step on an element waits for that element; otherwise for the page.
    {"wait_before_assert", R"({"action":"wait","value":"2000","description":"Let it load"})",
     R"({"action":"assert","selector":"#late","value":"Two for one"})",
     R"({"action":"wait","value":"2000","description":"Let it load","selector":"#late"})"},
    {"wait_before_click", R"({"action":"wait","value":"500"})", R"({"action":"click","selector":"a.more"})",
     R"({"action":"wait","value":"500","selector":"a.more"})"},
    {"wait_before_type", R"({"action":"wait","value":"500"})", R"({"action":"type","selector":"#q","value":"x"})",
     R"({"action":"wait","value":"500","selector":"#q"})"},
    {"wait_before_navigate", R"({"action":"wait","value":"500"})", R"({"action":"navigate","value":"http://x.test/","selector":"h1"})",
     R"({"action":"wait","value":"500","selector":"body"})"},
    {"wait_before_page_wide_assert", R"({"action":"wait","value":"500"})", R"({"action":"assert","value":"Welcome"})",
     R"({"action":"wait","value":"500","selector":"body"})"},
    {"wait_before_blank_selector", R"({"action":"wait","value":"500"})", R"({"action":"click","selector":" "})",
     R"({"action":"wait","value":"500","selector":"body"})"},
    {"wait_before_screenshot", R"({"action":"wait","value":"500"})", R"({"action":"screenshot","value":"x"})",
     R"({"action":"wait","value":"500","selector":"body"})"},
    {"wait_before_stray_text", R"({"action":"wait","value":"500"})", R"("then click")",
     R"({"action":"wait","value":"500","selector":"body"})"},
    {"wait_pause_last", R"({"action":"wait","value":"2000","description":"Let it settle"})", nullptr,
     R"({"action":"wait","value":"2000","description":"Let it settle","selector":"body"})"},
    {"wait_pause_number", R"({"action":"wait","value":500})", nullptr, R"({"action":"wait","value":500,"selector":"body"})"},
    {"wait_for_element_kept", R"({"action":"wait","selector":"#list","value":"1000"})", nullptr,
     R"({"action":"wait","selector":"#list","value":"1000"})"},
    {"wait_empty_selector_kept", R"({"action":"wait","selector":""})", nullptr, R"({"action":"wait","selector":""})"},

    // assert: an expected text asks the engine to read the element's text.
    {"assert_expected_text", R"({"action":"assert","selector":"h1","value":"Sample Shop"})", nullptr,
     R"({"action":"assert","selector":"h1","value":"Sample Shop","check":"text"})"},
    {"assert_expected_number", R"({"action":"assert","selector":"#count","value":3})", nullptr,
     R"({"action":"assert","selector":"#count","value":3,"check":"text"})"},
    {"assert_without_value", R"({"action":"assert","selector":"nav"})", nullptr, R"({"action":"assert","selector":"nav"})"},
    {"assert_empty_value", R"({"action":"assert","selector":"nav","value":""})", nullptr,
     R"({"action":"assert","selector":"nav","value":""})"},
    {"assert_presence_word", R"({"action":"assert","selector":"nav","value":"Visible"})", nullptr,
     R"({"action":"assert","selector":"nav","value":"Visible"})"},
    {"assert_presence_true", R"({"action":"assert","selector":"nav","value":true})", nullptr,
     R"({"action":"assert","selector":"nav","value":true})"},
    {"assert_attribute", R"({"action":"assert","selector":"#q","value":"placeholder=Search"})", nullptr,
     R"({"action":"assert","selector":"#q","value":"placeholder=Search"})"},
    {"assert_aria_attribute", R"({"action":"assert","selector":"button.x","value":"aria-label: Close"})", nullptr,
     R"({"action":"assert","selector":"button.x","value":"aria-label: Close"})"},
    {"assert_text_with_colon", R"({"action":"assert","selector":".total","value":"Total: 5"})", nullptr,
     R"({"action":"assert","selector":".total","value":"Total: 5","check":"text"})"},
    {"assert_on_input", R"({"action":"assert","selector":"form input[name='email']","value":"Email"})", nullptr,
     R"({"action":"assert","selector":"form input[name='email']","value":"Email"})"},
    {"assert_on_image", R"({"action":"assert","selector":"header > img.logo","value":"Logo"})", nullptr,
     R"({"action":"assert","selector":"header > img.logo","value":"Logo"})"},
    {"assert_list_with_input", R"({"action":"assert","selector":"h1, input","value":"Hi"})", nullptr,
     R"({"action":"assert","selector":"h1, input","value":"Hi"})"},
    {"assert_comma_inside_attribute", R"({"action":"assert","selector":"p[title='a, input']","value":"Hi"})", nullptr,
     R"({"action":"assert","selector":"p[title='a, input']","value":"Hi","check":"text"})"},
    {"assert_own_check_kept", R"({"action":"assert","selector":"h1","value":"Hi","check":"visible"})", nullptr,
     R"({"action":"assert","selector":"h1","value":"Hi","check":"visible"})"},
    {"assert_page_wide", R"({"action":"assert","value":"Welcome","description":"Page greets"})", nullptr,
     R"({"action":"assert","value":"Welcome","description":"Page greets","selector":"body","check":"text"})"},

    // Executed as written, or unknown to the engine either way.
    {"click", R"({"action":"click","selector":"a.more","description":"More"})", nullptr,
     R"({"action":"click","selector":"a.more","description":"More"})"},
    {"type", R"({"action":"type","selector":"#q","value":"shoes"})", nullptr, R"({"action":"type","selector":"#q","value":"shoes"})"},
    {"screenshot", R"({"action":"screenshot","value":"home page"})", nullptr, R"({"action":"screenshot","value":"home page"})"},
    {"capitalised_action", R"({"action":"Navigate","value":"http://x.test/"})", nullptr, R"({"action":"Navigate","value":"http://x.test/"})"},
    {"no_action", R"({"value":"http://x.test/"})", nullptr, R"({"value":"http://x.test/"})"},
    {"null_action", R"({"action":null,"value":"2000"})", nullptr, R"({"action":null,"value":"2000"})"},
    {"not_an_object", R"("open the page")", nullptr, R"("open the page")"},
};

// Carries no state of its own; it only lets every row run as a separate test, so one failing row
// does not hide the others.
class StepConversion : public ::testing::TestWithParam<Case> {};

// Checks each row twice: the whole result against the expected text, then key by key against the
// input. The second check does not depend on the expected column, so a row whose expected text
// itself dropped a key would still fail.
TEST_P(StepConversion, AddsOnlyTheEngineKeys) {
    const Case& c = GetParam();
    Json step = parse_json(c.step);
    // Built even when the row has no successor, from a null Json, because the object has to
    // outlive the call below that takes its address. In that case it is never passed on.
    const PlanStep next = PlanStep::from_json(c.next ? parse_json(c.next) : Json());
    // A null pointer means the step is the last one, which is not the same input as a successor
    // without a selector, though a wait ends up with body in both cases. Going through from_json
    // and to_json puts the round trip of unknown or odd values under test too.
    Json converted = convert_generated_step(PlanStep::from_json(step), c.next ? &next : nullptr).to_json();
    // Compared as text: the order of keys is part of what is uploaded.
    EXPECT_EQ(to_plain_text(converted), to_plain_text(parse_json(c.converted)));
    // The row whose step is a bare JSON string has no keys to walk, and asking its iterator for a
    // key would throw; the text comparison above covers it alone.
    if (step.is_object()) {
        for (auto it = step.begin(); it != step.end(); ++it) {
            // Has to stop the test before the next line: operator[] on a non-const Json inserts a
            // missing key as null, so a lost "url":null would otherwise compare equal to the null
            // just inserted.
            ASSERT_TRUE(converted.contains(it.key())) << it.key();
            // Compares JSON values, not their text, so the type counts as well: a value of 3000
            // that came back as "3000" fails.
            EXPECT_EQ(converted[it.key()], it.value()) << it.key();
        }
    }
}

// Names each test after its row, for example
// Cases/StepConversion.AddsOnlyTheEngineKeys/wait_before_click, so a failure or a filter points at
// the row and not at an index.
INSTANTIATE_TEST_SUITE_P(Cases, StepConversion, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Covers what single steps cannot show: that the list version pairs each step with the right
// neighbour and neither drops nor moves an entry.
TEST(StepConversionList, SameLengthAndOrder) {
    // Three waits sit in different places: index 2 before a screenshot, index 5 before a click
    // with a selector, index 7 at the end. Inserting a step here shifts the indexes used below.
    Json steps = parse_json(R"([{"action":"navigate","value":"http://demo.test/"},"stray text",{"action":"wait","value":"100"},
                               {"action":"screenshot"},{"action":"assert","selector":"h1","value":"Hi"},
                               {"action":"wait","value":"100"},{"action":"click","selector":"#done"},{"action":"wait"}])");
    Json converted = steps_to_json(convert_generated_steps(steps_from_json(steps)));
    // Fatal on purpose, since the lines below index up to 7 and a shorter list would be padded
    // with nulls by operator[] instead of failing clearly.
    ASSERT_EQ(converted.size(), steps.size());
    EXPECT_EQ(converted[0]["url"], "http://demo.test/");
    // An entry that is not an object keeps its place as it came; dropping it would shift every
    // later index by one.
    EXPECT_EQ(converted[1], "stray text");
    // Each wait looks at its own successor.
    EXPECT_EQ(converted[2]["selector"], "body");
    // Nothing is added to a screenshot, even though it follows a wait: the wait looks forward, and
    // the step it looks at is not changed by that.
    EXPECT_EQ(converted[3], steps[3]);
    EXPECT_EQ(converted[4]["check"], "text");
    // The selector comes from the click at index 6. The assert at index 4 has one too, "h1", so a
    // conversion that looked backwards would be caught here.
    EXPECT_EQ(converted[5]["selector"], "#done");
    // The last wait has neither a successor nor a value, and still gets the page as its target.
    EXPECT_EQ(converted[7]["selector"], "body");
}

// Steps that are not a list are nothing to convert: the plan keeps them as they came.
TEST(StepConversionList, NotAListPassesThrough) {
    // Null, a lone step object and a string. The object matters most: it looks like a step, yet it
    // must not be taken for a list of one.
    for (const char* text : {"null", R"({"action":"navigate"})", R"("steps")"}) {
        Json plan = Json::object();
        plan["steps"] = parse_json(text);
        const Plan read = Plan::from_json(plan);
        // An empty result means there were no steps to convert, so a caller cannot tell from it
        // alone whether the plan had an empty list or something else under "steps".
        EXPECT_TRUE(convert_generated_steps(read.steps).empty()) << text;
        // The original value survives in the Plan itself, not in the converted list; comparing
        // text also catches a null that was turned into [] on the way.
        EXPECT_EQ(to_plain_text(read.to_json()), to_plain_text(plan)) << text;
    }
}

}  // namespace
