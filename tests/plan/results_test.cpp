// Run-result records as the projects server receives them: member order and optional members.
#include "plan/results.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using smoke::Json;
using smoke::ReplayResult;
using smoke::StepResult;

// Sets the four members that the cases share and leaves the optional ones unset, so a test that
// expects one of those has to set it itself.
StepResult step(int n, Json action, Json description, bool ok) {
    StepResult s;
    s.step = n;
    s.action = std::move(action);
    s.description = std::move(description);
    s.ok = ok;
    return s;
}

// The plain text is compared character by character, so it fixes the order of the members and the
// absence of spaces, not just the values.
struct StepCase {
    const char* label;
    StepResult result;
    std::string plain;
};
// Keeps failure messages to the label; without it GoogleTest would print the bytes of the whole
// struct.
void PrintTo(const StepCase& c, std::ostream* os) { *os << c.label; }

class StepResultJson : public ::testing::TestWithParam<StepCase> {};

TEST_P(StepResultJson, MembersInOrderOptionalOnesOnlyWhenSet) {
    EXPECT_EQ(smoke::to_plain_text(GetParam().result.to_json()), GetParam().plain);
}

StepCase with_actual() {
    StepResult s = step(3, "assert", "Heading shows", true);
    s.actual = "  Welcome \u00e9 ";  // kept as read, not trimmed
    return {"assert_text_actual", s,
            R"({"step":3,"action":"assert","description":"Heading shows","ok":true,"actual":"  Welcome \u00e9 ","duration_ms":0})"};
}

StepCase with_llm_answer() {
    StepResult s = step(2, "screenshot_llm", "Solve captcha", true);
    s.llm_answer = "42";
    return {"llm_answer", s,
            R"({"step":2,"action":"screenshot_llm","description":"Solve captcha","ok":true,"llm_answer":"42","duration_ms":0})"};
}

StepCase with_error() {
    StepResult s = step(1, "click", "", false);
    s.error = "no such element: #go";
    return {"error", s, R"({"step":1,"action":"click","description":"","ok":false,"error":"no such element: #go","duration_ms":0})"};
}

// The members are set in a different order from the one expected: error comes first here but after
// actual and llm_answer in the text. The order is thus a matter of to_json, not of the caller, and
// the duration is written as a plain number of milliseconds.
StepCase with_everything() {
    StepResult s = step(4, "x", "d", false);
    s.error = "e";
    s.llm_answer = "l";
    s.actual = "a";
    s.duration = std::chrono::milliseconds(1250);
    return {"all_optional_in_order", s,
            R"({"step":4,"action":"x","description":"d","ok":false,"actual":"a","llm_answer":"l","error":"e","duration_ms":1250})"};
}

// The heal is a nested object with from, to and by, and it goes even after duration_ms, the last
// member otherwise. Quotes inside the new selector are escaped in the JSON text.
StepCase healed_last() {
    StepResult s = step(6, "assert", "d", false);
    s.actual = "a";
    s.error = "e";
    s.healed = smoke::StepHeal{"#old", "[data-testid=\"x\"]", "data-testid"};
    return {"healed_after_the_others", s,
            R"({"step":6,"action":"assert","description":"d","ok":false,"actual":"a","error":"e","duration_ms":0,)"
            R"("healed":{"from":"#old","to":"[data-testid=\"x\"]","by":"data-testid"}})"};
}

// Whether an optional member is written depends on its being set, not on its having content: an
// empty actual appears, while the "defaults" case, which never sets it, has no such member.
StepCase empty_texts_still_written() {
    StepResult s = step(5, "assert", "", true);
    s.actual = "";
    return {"empty_actual_written", s, R"({"step":5,"action":"assert","description":"","ok":true,"actual":"","duration_ms":0})"};
}

// The "failed_without_error" row shows that a failed step does not get an error member by itself;
// the member is there when a text was set.
INSTANTIATE_TEST_SUITE_P(
    Results, StepResultJson,
    ::testing::Values(StepCase{"defaults", StepResult{}, R"({"step":0,"action":"","description":"","ok":false,"duration_ms":0})"},
                      StepCase{"passed_plain", step(1, "navigate", "Open", true),
                               R"({"step":1,"action":"navigate","description":"Open","ok":true,"duration_ms":0})"},
                      StepCase{"failed_without_error", step(2, "assert", "", false),
                               R"({"step":2,"action":"assert","description":"","ok":false,"duration_ms":0})"},
                      with_actual(), with_llm_answer(), with_error(), with_everything(),
                      empty_texts_still_written(), healed_last()),
    [](const auto& info) { return std::string(info.param.label); });

// Totals, errors and durations are filled in by hand and need not agree: the run takes 4321 ms
// although its second step alone takes 10003. A serializer that summed the steps instead of
// copying the run's own figure would fail the tests that use this result.
ReplayResult failed_run() {
    ReplayResult r;
    r.plan = "Checkout";
    r.total_steps = 3;
    r.passed = 1;
    r.failed = 2;
    StepResult first = step(1, "navigate", "Open", true);
    StepResult second = step(2, "click", "Buy", false);
    second.error = "timeout";
    second.duration = std::chrono::milliseconds(10003);
    StepResult third = step(3, "assert", "Thanks", false);
    r.step_results = {first, second, third};
    r.errors = {"Step 2 (click): timeout", "Step 3 (assert): assertion failed"};
    r.all_passed = false;
    r.duration = std::chrono::milliseconds(4321);
    return r;
}

// Here errors come before step_results, and the counts are called passed and failed. The body sent
// to the server, tested further down, differs in both, so the two writers cannot be swapped.
TEST(ReplayResultJson, MembersInOrder) {
    EXPECT_EQ(smoke::to_plain_text(failed_run().to_json()),
              R"({"plan":"Checkout","total_steps":3,"passed":1,"failed":2,)"
              R"("errors":["Step 2 (click): timeout","Step 3 (assert): assertion failed"],)"
              R"("step_results":[{"step":1,"action":"navigate","description":"Open","ok":true,"duration_ms":0},)"
              R"({"step":2,"action":"click","description":"Buy","ok":false,"error":"timeout","duration_ms":10003},)"
              R"({"step":3,"action":"assert","description":"Thanks","ok":false,"duration_ms":0}],"all_passed":false,"duration_ms":4321})");
}

// Empty lists are written as [] and not left out, so a reader finds the same members whether or
// not the plan had steps.
TEST(ReplayResultJson, EmptyPlanRun) {
    ReplayResult r;
    r.plan = "Empty";
    r.all_passed = true;
    EXPECT_EQ(smoke::to_plain_text(r.to_json()),
              R"({"plan":"Empty","total_steps":0,"passed":0,"failed":0,"errors":[],"step_results":[],"all_passed":true,)"
              R"("duration_ms":0})");
}

TEST(ReplayResultJson, UnnamedPlanIsUnknown) {
    EXPECT_EQ(ReplayResult{}.to_json()["plan"], "unknown");
}

// The submission renames members: all_passed becomes passed, a boolean, while the counts passed
// and failed become passed_steps and failed_steps. The name passed therefore means different
// things in the two records. The plan's name is dropped, and screenshots is an empty list here.
TEST(RunSubmission, FailedRunBody) {
    EXPECT_EQ(smoke::to_plain_text(smoke::run_submission(failed_run())),
              R"({"passed":false,"total_steps":3,"passed_steps":1,"failed_steps":2,)"
              R"("step_results":[{"step":1,"action":"navigate","description":"Open","ok":true,"duration_ms":0},)"
              R"({"step":2,"action":"click","description":"Buy","ok":false,"error":"timeout","duration_ms":10003},)"
              R"({"step":3,"action":"assert","description":"Thanks","ok":false,"duration_ms":0}],)"
              R"("screenshots":[],"duration_ms":4321,)"
              R"("errors":["Step 2 (click): timeout","Step 3 (assert): assertion failed"]})");
}

// With retries on, the last replay's body carries how many replays there were and whether a later
// one passed after a failure, after every member it had before.
TEST(RunSubmission, AttemptsAndFlakyComeLast) {
    // Setting attempts to 2 is enough to bring in both members: flaky keeps its default and is
    // still written, as false. In the tests above, where attempts is left alone, neither appears.
    ReplayResult failed_twice = failed_run();
    failed_twice.attempts = 2;
    EXPECT_EQ(smoke::to_plain_text(smoke::run_submission(failed_twice)),
              R"({"passed":false,"total_steps":3,"passed_steps":1,"failed_steps":2,)"
              R"("step_results":[{"step":1,"action":"navigate","description":"Open","ok":true,"duration_ms":0},)"
              R"({"step":2,"action":"click","description":"Buy","ok":false,"error":"timeout","duration_ms":10003},)"
              R"({"step":3,"action":"assert","description":"Thanks","ok":false,"duration_ms":0}],)"
              R"("screenshots":[],"duration_ms":4321,)"
              R"("errors":["Step 2 (click): timeout","Step 3 (assert): assertion failed"],"attempts":2,"flaky":false})");

    // A run that passed on its third replay is both passed and flaky; the counts and steps
    // describe that one replay, not the sum of the three.
    ReplayResult passed_later;
    passed_later.plan = "Checkout";
    passed_later.total_steps = 1;
    passed_later.passed = 1;
    passed_later.step_results = {step(1, "navigate", "Open", true)};
    passed_later.all_passed = true;
    passed_later.duration = std::chrono::milliseconds(800);
    passed_later.attempts = 3;
    passed_later.flaky = true;
    EXPECT_EQ(smoke::to_plain_text(smoke::run_submission(passed_later)),
              R"({"passed":true,"total_steps":1,"passed_steps":1,"failed_steps":0,)"
              R"("step_results":[{"step":1,"action":"navigate","description":"Open","ok":true,"duration_ms":0}],)"
              R"("screenshots":[],"duration_ms":800,"errors":[],"attempts":3,"flaky":true})");
    // The record of the run itself ends with the same two members, so both writers have to be kept
    // in step.
    EXPECT_EQ(smoke::to_plain_text(passed_later.to_json()),
              R"({"plan":"Checkout","total_steps":1,"passed":1,"failed":0,"errors":[],)"
              R"("step_results":[{"step":1,"action":"navigate","description":"Open","ok":true,"duration_ms":0}],)"
              R"("all_passed":true,"duration_ms":800,"attempts":3,"flaky":true})");
}

TEST(RunSubmission, StepResultsAndErrorsGoUnchanged) {
    ReplayResult r = failed_run();
    // Both records are made from one result and compared with each other, so this check still
    // holds when the form of a step or an error changes, as long as it changes in both.
    Json body = smoke::run_submission(r);
    Json whole = r.to_json();
    EXPECT_FALSE(body.contains("plan"));
    EXPECT_FALSE(body.contains("all_passed"));
    EXPECT_EQ(body["duration_ms"], whole["duration_ms"]);
    EXPECT_EQ(body["step_results"], whole["step_results"]);
    EXPECT_EQ(body["errors"], whole["errors"]);
}

TEST(RunSubmission, PassedFollowsAllPassedNotTheFailedCount) {
    // A run stopped by the driver fails although none of its steps did.
    ReplayResult r;
    r.plan = "P";
    r.total_steps = 4;
    r.passed = 1;
    r.step_results = {step(1, "navigate", "", true)};
    r.errors = {"Driver error: session deleted"};
    r.all_passed = false;
    Json body = smoke::run_submission(r);
    EXPECT_EQ(body["passed"], false);
    EXPECT_EQ(body["total_steps"], 4);
    EXPECT_EQ(body["failed_steps"], 0);
    EXPECT_EQ(body["errors"], Json::array({"Driver error: session deleted"}));

    // With the same counts, still one of four, flipping the flag alone turns the outcome to
    // passed.
    r.all_passed = true;
    r.errors.clear();
    EXPECT_EQ(smoke::run_submission(r)["passed"], true);
}

}  // namespace

namespace {

// Heals are listed in one line and promoted, in a copy, for review; the plan itself stays as it was.
TEST(Heals, ListedAndPromotedInACopy) {
    // The raw string needs the delimiter j because the text contains a closing parenthesis
    // followed by a quote, in nth-of-type(2)", which would end a plain raw string early.
    const Json plan_json = smoke::parse_json(R"j({"name":"Checkout","steps":[
        {"action":"navigate","url":"http://shop/"},
        {"action":"click","selector":"#buy","description":"Buy","alternatives":[
            {"by":"data-testid","selector":"[data-testid=\"buy\"]"},{"by":"role","role":"button","name":"Buy"}],
         "extra":1,"fingerprint":{"tag":"button"}},
        {"action":"type","selector":"form > input:nth-of-type(2)","value":"x"}],"created_at":"t"})j");
    const smoke::Plan plan = smoke::Plan::from_json(plan_json);
    ReplayResult r;
    // Results are numbered from one while the plan's steps are indexed from zero, so the heal in
    // the result of step 2 has to reach steps[1] of the plan.
    r.step_results = {step(1, "navigate", "", true), step(2, "click", "Buy", true), step(3, "type", "", true)};
    // The new selector is also the first entry in this step's alternatives, whereas the third step
    // has no alternatives at all; the copy is checked for both situations.
    r.step_results[1].healed = smoke::StepHeal{"#buy", "[data-testid=\"buy\"]", "data-testid"};
    r.step_results[2].healed = smoke::StepHeal{"form > input:nth-of-type(2)", "#email", "description"};

    EXPECT_EQ(smoke::heals_line("Checkout", r),
              "Plan 'Checkout' healed 2 selector(s), for review: step 2 '#buy' -> '[data-testid=\"buy\"]' (by "
              "data-testid); step 3 'form > input:nth-of-type(2)' -> '#email' (by description)");
    // A run without heals gives an empty text, so a caller can tell from the line itself whether
    // there is anything to show.
    EXPECT_EQ(smoke::heals_line("Checkout", failed_run()), "");

    const Json copy = smoke::healed_copy(plan, r).to_json();
    // The selector and the first alternative trade places: the new selector moves up, and "#buy"
    // goes to the front of the list, recorded by id. The promoted entry is not kept twice, the
    // role alternative stays, and members such as extra and fingerprint keep their value and
    // place.
    EXPECT_EQ(smoke::to_plain_text(copy["steps"][1]),
              R"j({"action":"click","selector":"[data-testid=\"buy\"]","description":"Buy","alternatives":[)j"
              R"j({"by":"id","selector":"#buy"},{"by":"role","role":"button","name":"Buy"}],)j"
              R"j("extra":1,"fingerprint":{"tag":"button"}})j");
    // Where no alternatives exist, a list is added as the step's last member, with the old
    // selector as its one entry, recorded by css. The old selector thus remains available if the
    // heal was wrong.
    EXPECT_EQ(smoke::to_plain_text(copy["steps"][2]),
              R"j({"action":"type","selector":"#email","value":"x","alternatives":[)j"
              R"j({"by":"css","selector":"form > input:nth-of-type(2)"}]})j");
    // The first step has no heal and must come through untouched, as must plan members outside the
    // steps, such as created_at.
    EXPECT_EQ(copy["steps"][0], plan_json["steps"][0]);
    EXPECT_EQ(copy["created_at"], "t");
    // Comparing the source plan again after the copy was made shows that the changes did not reach
    // it through shared data.
    EXPECT_EQ(plan.to_json(), plan_json);
}

}  // namespace
