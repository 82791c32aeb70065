// smoke-run with a history, on a live dashboard of our own with releases: the good release, rerun,
// reports nothing however its live data changes (a clock, a rotating tip, a list of fresh orders: in its
// pictures too); each regression is reported by its kind while every step still passes, and does not
// join the good runs, so the good release after them reports nothing.
#include <algorithm>
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "testing/child_process.hpp"
#include "testing/temp_dir.hpp"
#include "tests/release_app/release_app.hpp"

namespace smoke {
namespace {

namespace fs = std::filesystem;
using testing::Release;

class RunHistoryProcessTest : public ::testing::Test {
protected:
    // The result smoke-run printed; the test fails when it printed none.
    Json run(const std::vector<std::string>& args) {
        testing::ChildOptions options;
        options.argv = {SMOKE_RUN_BINARY};
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        options.env["SMOKE_STEP_PAUSE"] = "auto";
        options.out = testing::ChildOutput::to_file(dir_ / "out");
        options.err = testing::ChildOutput::to_file(dir_ / "err");
        testing::ChildProcess child(std::move(options));
        auto status = child.wait(std::chrono::minutes(2));
        if (!status) {
            child.signal(SIGKILL);
            child.wait(std::chrono::minutes(1));
            ADD_FAILURE() << "smoke-run did not end";
            return Json();
        }
        err_ = child.err();
        try {
            return parse_json(child.out());
        } catch (const std::exception& e) {
            ADD_FAILURE() << "no result: " << e.what() << "\n" << err_;
            return Json();
        }
    }

    // The last run's times were not judged: the machine was much busier than during the good runs.
    bool times_unjudged() const { return err_.find("Times and Web Vitals not compared") != std::string::npos; }

    std::vector<std::string> kinds(const Json& result) {
        std::vector<std::string> out;
        if (const Json* changes = member(result, "changes"); changes != nullptr && changes->is_array())
            for (const Json& c : *changes) out.push_back(text_or(c, "kind", ""));
        return out;
    }

    testing::TempDir dir_{"run-history-test"};
    std::string err_;
};

TEST_F(RunHistoryProcessTest, EachRegressionIsReportedByItsKindAndTheGoodReleaseNeverIs) {
    testing::ReleaseApp app;
    const fs::path plan = dir_ / "plan.json";
    std::ofstream(plan) << testing::release_plan(app.base_url());
    const fs::path history = dir_ / "history";
    const std::vector<std::string> args = {plan.string(), "--history", history.string()};

    // Three good runs make the baseline; they are compared with what there is so far. A run on a machine
    // much busier than during the good runs has its times left unjudged and does not join them.
    int good_runs = 0;
    for (int i = 0; i < 8; ++i) {
        const Json r = run(args);
        ASSERT_EQ(r.value("all_passed", false), true) << err_;
        EXPECT_EQ(r.value("baseline_runs", -1), good_runs);
        EXPECT_EQ(kinds(r), std::vector<std::string>{}) << to_line_text(r);
        if (!times_unjudged() && kinds(r).empty()) ++good_runs;
    }
    struct Expected {
        std::string kind;
        std::string detail;
        std::optional<int> step;
    };
    struct Case {
        Release release;
        std::vector<Expected> changes;
    };
    // One run per release: a release with two kinds of change shows both in the same run.
    const std::vector<Case> cases = {
        {Release::console_error, {{"console_error", "Uncaught TypeError: Cannot read the order total of ", {}}}},
        {Release::failed_request, {{"failed_request", "GET /api/badge answered 404", {}}}},
        {Release::slower, {{"slower", "Step 4 (assert) took ", 4}}},
        {Release::lost_stylesheet,
         {{"failed_request", "/style.css answered 404", {}},
          {"visual", "The picture at the end of the run differs from the good runs' in ", {}}}},
        {Release::layout_shift,
         {{"web_vital", "CLS ", {}}, {"visual", "The picture at the end of the run differs from the good runs' in ", {}}}},
        {Release::unnamed_form,
         {{"accessibility", "Form elements must have labels (label, critical) on /: 1 element, first #q", {}},
          {"accessibility", "Buttons must have discernible text (button-name, critical) on /", {}}}},
    };
    for (const Case& c : cases) {
        app.release = c.release;
        Json r = run(args);
        // Times and vitals are judged only on a machine about as busy as during the good runs: a load
        // spike gets two more tries, and one that lasts is said, never taken for the page.
        bool timed = false;
        for (const Expected& e : c.changes) timed = timed || e.kind == "slower" || e.kind == "web_vital";
        for (int retry = 0; timed && retry < 2 && times_unjudged(); ++retry) r = run(args);
        EXPECT_EQ(r.value("all_passed", false), true) << release_name(c.release) << err_;
        EXPECT_EQ(r.value("baseline_runs", -1), good_runs) << release_name(c.release);
        const bool judged = !times_unjudged();
        for (const Expected& e : c.changes) {
            if ((e.kind == "slower" || e.kind == "web_vital") && !judged) continue;
            bool found = false;
            for (const Json& change : r.value("changes", Json::array())) {
                if (text_or(change, "kind", "") != e.kind ||
                    text_or(change, "detail", "").find(e.detail) == std::string::npos)
                    continue;
                found = true;
                if (e.step) EXPECT_EQ(change.value("step", 0), *e.step) << release_name(c.release);
            }
            EXPECT_TRUE(found) << release_name(c.release) << " " << e.kind << ": " << to_line_text(r) << "\n" << err_;
        }
    }
    app.release = Release::good;
    const Json r = run(args);
    EXPECT_EQ(kinds(r), std::vector<std::string>{}) << to_line_text(r);
    EXPECT_EQ(r.value("baseline_runs", -1), good_runs);
    if (!times_unjudged() && kinds(r).empty()) ++good_runs;
    // The same release at another address (a deployment's test site): the page's own origin is no change.
    testing::ReleaseApp elsewhere;
    std::vector<std::string> moved = args;
    moved.insert(moved.begin(), {"--base-url", elsewhere.base_url()});
    const Json there = run(moved);
    EXPECT_EQ(there.value("all_passed", false), true) << err_;
    EXPECT_EQ(kinds(there), std::vector<std::string>{}) << to_line_text(there);
    if (!times_unjudged() && kinds(there).empty()) ++good_runs;
    // The changes never joined the baseline: the good runs, each on file with the picture of the run's
    // end, the newest 10 at most.
    std::size_t kept = 0, pictures = 0;
    for (const auto& e : fs::directory_iterator(history)) {
        kept += e.path().extension() == ".json" ? 1 : 0;
        pictures += e.path().extension() == ".png" ? 1 : 0;
    }
    EXPECT_EQ(kept, static_cast<std::size_t>(std::min(good_runs, 10)));
    EXPECT_EQ(pictures, kept);
}

// A change that is meant is accepted by hand; the generic smoke test of an address keeps its own.
TEST_F(RunHistoryProcessTest, TheSmokeTestOfAnAddressComparesAndAnAcceptedChangeJoinsTheBaseline) {
    testing::ReleaseApp app;
    app.live_console_error = false;
    const fs::path history = dir_ / "smoke-history";
    const std::vector<std::string> args = {"--url", app.base_url() + "/", "--history", history.string()};
    for (int i = 0; i < 3; ++i) {
        const Json r = run(args);
        ASSERT_EQ(r.value("passed", false), true) << err_;
        EXPECT_EQ(kinds(r), std::vector<std::string>{});
    }
    app.release = Release::lost_stylesheet;
    std::vector<std::string> accepting = args;
    accepting.push_back("--accept");
    Json r = run(accepting);
    EXPECT_EQ(r.value("passed", false), true) << err_;
    EXPECT_EQ(kinds(r), (std::vector<std::string>{"failed_request", "visual"})) << to_line_text(r);
    r = run(args);
    EXPECT_EQ(kinds(r), std::vector<std::string>{}) << to_line_text(r);
    EXPECT_EQ(r.value("baseline_runs", -1), 4);
}

}  // namespace
}  // namespace smoke
