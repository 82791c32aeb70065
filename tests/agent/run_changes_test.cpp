// SMOKE_CHANGES on a plan's run, without a browser: what each mode leaves of the result and of the
// submission made from it, and the folders the history goes to.
#include "agent/run_changes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "testing/temp_dir.hpp"

namespace smoke {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

ReplayResult passed_run() {
    ReplayResult r;
    r.plan = "Orders";
    r.total_steps = 1;
    r.passed = 1;
    r.all_passed = true;
    StepResult s;
    s.step = 1;
    s.action = "navigate";
    s.ok = true;
    s.duration = std::chrono::milliseconds(120);
    r.step_results = {s};
    r.duration = std::chrono::milliseconds(900);
    return r;
}

// Takes the wording twice, once normalised and once as given, so a test can check that the
// reported text is the raw one.
PagesSeen with_error(const std::string& message) {
    PagesSeen seen;
    seen.console = {{normalised_message(message), message, "/"}};
    return seen;
}

TEST(RunChanges, OnlyFailChangesTheSubmission) {
    struct Case {
        ChangesMode mode;
        bool compared;
        bool passed;
        std::vector<std::string> errors;
    };
    // Only the last row has passed false and an error text; report and post compare the run but
    // leave its outcome alone.
    const std::vector<Case> cases = {
        {ChangesMode::off, false, true, {}},
        {ChangesMode::report, true, true, {}},
        {ChangesMode::post, true, true, {}},
        {ChangesMode::fail, true, false, {"Changed since the last good runs: console_error: Uncaught Error: new in 4711"}},
    };
    for (const Case& c : cases) {
        // A fresh folder for each mode, because compare_replay works on the history in it and one
        // case's runs must not become the baseline of the next.
        testing::TempDir dir;
        const fs::path folder = plan_history_folder(dir.path(), "p1", "Orders");
        // Three runs with the same console error form the good history. The run under test has a
        // different error, so exactly one change is expected.
        for (int i = 0; i < 3; ++i) {
            ReplayResult good = passed_run();
            compare_replay(folder, "Orders", good, with_error("Order 17 is slow"), ChangesMode::report);
        }
        ReplayResult result = passed_run();
        // Taken before the comparison, since compare_replay changes the result in place and the
        // earlier text would be lost.
        const std::string untouched = to_line_text(run_submission(result));
        compare_replay(folder, "Orders", result, with_error("Uncaught Error: new in 4711"), c.mode);
        const int mode = static_cast<int>(c.mode);
        EXPECT_EQ(result.comparison.has_value(), c.compared) << mode;
        EXPECT_EQ(result.all_passed, c.passed) << mode;
        EXPECT_EQ(result.errors, c.errors) << mode;
        // The fail mode is left out because its outcome and errors do change, as checked above.
        if (c.mode != ChangesMode::fail) EXPECT_EQ(to_line_text(run_submission(result)), untouched) << mode;
        // With off there is no comparison, so reading through the optional is only allowed inside
        // this branch.
        if (c.compared) {
            ASSERT_EQ(result.comparison->changes.size(), 1u) << mode;
            EXPECT_EQ(changes_line("Plan 'Orders'", result.comparison),
                      "Plan 'Orders' changed since the last good runs: console_error: Uncaught Error: new in 4711");
        }
    }
}

TEST(RunChanges, HistoriesLieBesideTheReports) {
    EXPECT_EQ(plan_history_folder("/r", "7", "Checkout"), fs::path("/r/7/plans/Checkout/history"));
    EXPECT_EQ(smoke_history_folder("/r", "7"), fs::path("/r/7/smoke/history"));
    // No comparison at all and a comparison without changes both give an empty line.
    EXPECT_EQ(changes_line("Plan 'X'", std::nullopt), "");
    EXPECT_EQ(changes_line("Plan 'X'", RunComparison{}), "");
}

}  // namespace
}  // namespace smoke
