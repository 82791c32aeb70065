// Run-result records as the projects server receives them: member order and optional members.
#include "plan/results.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using smoke::Json;
using smoke::ReplayResult;
using smoke::StepResult;

StepResult step(int n, Json action, Json description, bool ok) {
    StepResult s;
    s.step = n;
    s.action = std::move(action);
    s.description = std::move(description);
    s.ok = ok;
    return s;
}

struct StepCase {
    const char* label;
    StepResult result;
    std::string plain;
};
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

StepCase with_everything() {
    StepResult s = step(4, "x", "d", false);
    s.error = "e";
    s.llm_answer = "l";
    s.actual = "a";
    s.duration = std::chrono::milliseconds(1250);
    return {"all_optional_in_order", s,
            R"({"step":4,"action":"x","description":"d","ok":false,"actual":"a","llm_answer":"l","error":"e","duration_ms":1250})"};
}

StepCase empty_texts_still_written() {
    StepResult s = step(5, "assert", "", true);
    s.actual = "";
    return {"empty_actual_written", s, R"({"step":5,"action":"assert","description":"","ok":true,"actual":"","duration_ms":0})"};
}

INSTANTIATE_TEST_SUITE_P(
    Results, StepResultJson,
    ::testing::Values(StepCase{"defaults", StepResult{}, R"({"step":0,"action":"","description":"","ok":false,"duration_ms":0})"},
                      StepCase{"passed_plain", step(1, "navigate", "Open", true),
                               R"({"step":1,"action":"navigate","description":"Open","ok":true,"duration_ms":0})"},
                      StepCase{"failed_without_error", step(2, "assert", "", false),
                               R"({"step":2,"action":"assert","description":"","ok":false,"duration_ms":0})"},
                      with_actual(), with_llm_answer(), with_error(), with_everything(),
                      empty_texts_still_written()),
    [](const auto& info) { return std::string(info.param.label); });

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

TEST(ReplayResultJson, MembersInOrder) {
    EXPECT_EQ(smoke::to_plain_text(failed_run().to_json()),
              R"({"plan":"Checkout","total_steps":3,"passed":1,"failed":2,)"
              R"("errors":["Step 2 (click): timeout","Step 3 (assert): assertion failed"],)"
              R"("step_results":[{"step":1,"action":"navigate","description":"Open","ok":true,"duration_ms":0},)"
              R"({"step":2,"action":"click","description":"Buy","ok":false,"error":"timeout","duration_ms":10003},)"
              R"({"step":3,"action":"assert","description":"Thanks","ok":false,"duration_ms":0}],"all_passed":false,"duration_ms":4321})");
}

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

TEST(RunSubmission, FailedRunBody) {
    EXPECT_EQ(smoke::to_plain_text(smoke::run_submission(failed_run())),
              R"({"passed":false,"total_steps":3,"passed_steps":1,"failed_steps":2,)"
              R"("step_results":[{"step":1,"action":"navigate","description":"Open","ok":true,"duration_ms":0},)"
              R"({"step":2,"action":"click","description":"Buy","ok":false,"error":"timeout","duration_ms":10003},)"
              R"({"step":3,"action":"assert","description":"Thanks","ok":false,"duration_ms":0}],)"
              R"("screenshots":[],"duration_ms":4321,)"
              R"("errors":["Step 2 (click): timeout","Step 3 (assert): assertion failed"]})");
}

TEST(RunSubmission, StepResultsAndErrorsGoUnchanged) {
    ReplayResult r = failed_run();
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

    r.all_passed = true;
    r.errors.clear();
    EXPECT_EQ(smoke::run_submission(r)["passed"], true);
}

}  // namespace
