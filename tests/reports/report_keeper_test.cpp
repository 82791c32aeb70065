// The agent's kept reports on disk: where each run's report goes, that two reports never take one
// name, that the limits hold after each one, that a folder it cannot write gives a problem instead of
// a failure, and the deployment's summary page with its links.
#include "reports/report_keeper.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "plan/plan.hpp"
#include "plan/results.hpp"
#include "reports/deployment_report.hpp"
#include "reports/run_evidence.hpp"
#include "replayer/smoke_test_web.hpp"
#include "testing/temp_dir.hpp"
#include "testing/tiny_filesystem.hpp"

namespace smoke {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs a ReportKeeper on temporary folders with a clock the test controls, then reads back the
// files it left and the KeptReport it returned. checkout_plan and outcome supply the smallest plan
// and result that make a page, and StillClock fixes the time from which file names are built. A
// kept report shows as a path with an empty problem, a lost one as an empty path with a problem.
// The last test calls deployment_report_html directly and works on paths and text alone, without a
// keeper or a disk.
const std::chrono::system_clock::time_point kStart = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + 19h;

// The angle brackets in the name are there for the escaping: the page must show them as
// &lt;v2&gt;.
Plan checkout_plan() {
    return Plan::from_json(parse_json(R"({"name": "Checkout <v2>", "steps": [{"action": "navigate", "url": "/shop"}]})"));
}

// Keeps the counters, all_passed and the single step in agreement, so a page built from it shows
// one clear verdict. Passed and failed add up to the one step in total.
ReplayResult outcome(bool passed) {
    ReplayResult r;
    r.plan = "Checkout <v2>";
    r.total_steps = 1;
    r.passed = passed ? 1 : 0;
    r.failed = passed ? 0 : 1;
    r.all_passed = passed;
    StepResult step;
    step.step = 1;
    step.action = "navigate";
    step.ok = passed;
    r.step_results = {step};
    return r;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before they are compared
    // with a list.
    std::sort(names.begin(), names.end());
    return names;
}

// A clock that stands still unless moved, so names are known in advance.
struct StillClock {
    std::chrono::system_clock::time_point at = kStart;
    // The function holds a pointer to this object and reads the time at each call. Moving the
    // clock therefore affects a keeper already using it, and the clock must outlive that use.
    std::function<std::chrono::system_clock::time_point()> fn() {
        return [this] { return at; };
    }
};

TEST(ReportKeeper, EachKindOfRunGoesToItsFolder) {
    testing::TempDir dir("keeper");
    ReportKeeper keeper(dir.path() / "reports", "smoke-test-agent 9.9.9");
    StillClock clock;
    keeper.now = clock.fn();
    RunEvidence evidence;
    SmokeResult smoke;
    smoke.url = "http://127.0.0.1:1/";

    struct Case {
        std::string kind;
        // Called only inside the loop, so each report is made under its own trace. The closures
        // capture by reference; keeper, evidence and smoke must still exist then.
        std::function<KeptReport()> keep;
        fs::path expected;
        std::string shows;
    };
    const std::vector<Case> cases = {
        {"replay", [&] { return keeper.keep_replay("7", "Checkout", checkout_plan(), outcome(true), evidence); },
         dir.path() / "reports/7/plans/Checkout/2026-12-16T19-00-00.000Z.html", "Checkout &lt;v2&gt;"},
        {"smoke test", [&] { return keeper.keep_smoke_test("7", smoke, evidence); },
         dir.path() / "reports/7/smoke/2026-12-16T19-00-00.000Z.html", "Smoke test of http://127.0.0.1:1/"},
        {"deployment", [&] { return keeper.keep_deployment(DeploymentSummary{"7", "http://test/", {}}); },
         dir.path() / "reports/7/deployments/2026-12-16T19-00-00.000Z.html", "No approved plan to replay."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const KeptReport kept = c.keep();
        EXPECT_EQ(kept.problem, "");
        // The replay's folder takes its name from the keeper's second argument, Checkout, while
        // the page shows the plan's own name with its <v2>.
        EXPECT_EQ(kept.path, c.expected);
        const std::string html = testing::file_text(c.expected);
        EXPECT_THAT(html, HasSubstr(c.shows));
        EXPECT_THAT(html, HasSubstr("by smoke-test-agent 9.9.9."));
        // The note starts with a space because it is meant to follow other text directly.
        EXPECT_EQ(report_note(kept), " (report: " + c.expected.string() + ")");
    }
}

TEST(ReportKeeper, RunsWithinOneMillisecondTakeTheNextName) {
    testing::TempDir dir("keeper");
    ReportKeeper keeper(dir.path(), "agent");
    StillClock clock;
    keeper.now = clock.fn();
    RunEvidence evidence;
    std::vector<fs::path> paths;
    for (int i = 0; i < 3; ++i)
        paths.push_back(keeper.keep_replay("p", "Checkout", checkout_plan(), outcome(i != 1), evidence).path);
    // The clock stands still, so the three reports want the same name. A taken name moves on by
    // one millisecond: .000, .001, .002.
    EXPECT_EQ(names_in(dir.path() / "p/plans/Checkout"),
              (std::vector<std::string>{"2026-12-16T19-00-00.000Z.html", "2026-12-16T19-00-00.001Z.html",
                                        "2026-12-16T19-00-00.002Z.html"}));
    // Each run kept its own page: the second one failed.
    EXPECT_THAT(testing::file_text(paths[1]), HasSubstr("FAILED"));
    EXPECT_THAT(testing::file_text(paths[2]), HasSubstr("PASSED"));
}

TEST(ReportKeeper, LimitsHoldAfterEachReport) {
    testing::TempDir dir("keeper");
    // Three reports for each plan; the total size stays at its usual limit, so here the count
    // decides what is removed.
    ReportKeeper keeper(dir.path(), "agent", Retention{3, REPORTS_TOTAL_BYTES});
    StillClock clock;
    keeper.now = clock.fn();
    RunEvidence evidence;
    // A file that is no report is never touched.
    dir.write("p/plans/Checkout/notes.txt", "keep me");
    for (int i = 0; i < 5; ++i) {
        // Runs at minutes 0 to 4; the limit of three leaves minutes 2, 3 and 4.
        clock.at = kStart + std::chrono::minutes(i);
        keeper.keep_replay("p", "Checkout", checkout_plan(), outcome(true), evidence);
    }
    // Another plan's report is counted in its own folder, so it pushes none of the three Checkout
    // reports out.
    keeper.keep_replay("p", "Search", checkout_plan(), outcome(true), evidence);
    EXPECT_EQ(names_in(dir.path() / "p/plans/Checkout"),
              (std::vector<std::string>{"2026-12-16T19-02-00.000Z.html", "2026-12-16T19-03-00.000Z.html",
                                        "2026-12-16T19-04-00.000Z.html", "notes.txt"}));
    EXPECT_EQ(names_in(dir.path() / "p/plans/Search").size(), 1u);
}

TEST(ReportKeeper, AFolderItCannotWriteIsAProblemNotAFailure) {
    testing::TempDir dir("keeper");
    RunEvidence evidence;
    struct Case {
        std::string what;
        fs::path folder;
    };
    // A file where the folder would be, and a file where the project's folder would be.
    dir.write("reports-file", "x");
    // Here the reports folder itself is fine and the obstacle sits one level down, so the failure
    // comes at a later step than in the first case.
    dir.write("reports/p", "x");
    const std::vector<Case> cases = {{"reports is a file", dir.path() / "reports-file"},
                                     {"the project's folder is a file", dir.path() / "reports"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReportKeeper keeper(c.folder, "agent");
        KeptReport kept;
        // The assignment stands inside the macro so that the returned value can still be checked
        // after the call has been shown not to throw.
        EXPECT_NO_THROW(kept = keeper.keep_replay("p", "Checkout", checkout_plan(), outcome(true), evidence));
        EXPECT_TRUE(kept.path.empty());
        EXPECT_NE(kept.problem, "");
        // Without a path there is nothing to point to, so the note is empty and can be appended
        // without a check.
        EXPECT_EQ(report_note(kept), "");
    }
}

// A full disk costs the report, never the run, and leaves no half-written page behind; once space is
// back, reports are kept again.
TEST(ReportKeeper, AFullDiskGivesAProblemAndLeavesNoPartOfAPage) {
    // Needs a small file system of its own, so that filling it leaves the machine's disk alone.
    // Where it cannot be mounted, the test is skipped and not failed.
    testing::TinyFilesystem disk(256 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here: " << disk.why();
    const fs::path folder = disk.path() / "reports";
    ReportKeeper keeper(folder, "agent");
    RunEvidence evidence;
    // The folders exist already; only the page itself no longer fits.
    ASSERT_FALSE(keeper.keep_replay("p", "Checkout", checkout_plan(), outcome(true), evidence).path.empty());
    disk.fill();
    KeptReport kept;
    EXPECT_NO_THROW(kept = keeper.keep_replay("p", "Checkout", checkout_plan(), outcome(false), evidence));
    EXPECT_TRUE(kept.path.empty());
    // This is the system's own message for a full disk, so the cause must reach the problem text
    // and not be replaced by a general one.
    EXPECT_THAT(kept.problem, HasSubstr("No space left on device"));
    // The search goes through the whole tree, since a page lies several folders below the root. A
    // leftover with the ending .part would be a page whose writing was broken off.
    for (const auto& e : fs::recursive_directory_iterator(folder))
        EXPECT_NE(e.path().extension(), ".part") << e.path();
    // The same keeper goes on after the failure: with the filler gone, the next report is kept
    // without a new object or a restart.
    fs::remove(disk.path() / "filler");
    EXPECT_FALSE(keeper.keep_replay("p", "Checkout", checkout_plan(), outcome(true), evidence).path.empty());
}

TEST(DeploymentReport, ListsEachPlanWithItsVerdictAndARelativeLink) {
    const fs::path root = "/var/lib/agent/reports";
    // The page's own path matters because links are worked out from its folder: from
    // p1/deployments a plan's report is reached through ../plans.
    const fs::path page = root / "p1/deployments/2026-12-16T19-00-00.000Z.html";
    DeploymentSummary summary;
    summary.project = "p1";
    summary.test_url = "http://staging.test/?a=1&b=<2>";
    using V = DeploymentPlanOutcome::Verdict;
    // The two numbers are the steps passed and the steps in total, shown as 1/3. Login has a
    // problem text and no steps, so its step cell stays empty. Login's error counts as not passed,
    // which gives 2 of 4 plans and the overall verdict SOME FAILED.
    summary.plans = {
        {"Checkout", V::passed, 3, 3, "", root / "p1/plans/Checkout/2026-12-16T18-59-00.000Z.html", {}},
        {"<b>Search</b>", V::failed, 1, 3, "", root / "p1/plans/_b_Search__b_-1234abcd/2026-12-16T18-59-30.000Z.html", {}},
        {"Login", V::error, 0, 0, "Plan record is not an object", {}, {}},
        {"Profile", V::passed, 2, 2, "", {}, {}},
    };
    const std::string html = deployment_report_html(summary, page, ReportMaker{"agent 1", kStart});

    struct Case {
        std::string what;
        std::string piece;
    };
    const std::vector<Case> cases = {
        {"overall verdict", "<p class=\"verdict fail\" id=\"verdict\">SOME FAILED</p>"},
        {"counts", "2 of 4 plans passed"},
        {"test URL escaped", "http://staging.test/?a=1&amp;b=&lt;2&gt;"},
        {"passed plan and link",
         "<td>Checkout</td><td class=\"nw\"><span class=\"ok\">PASSED</span></td><td class=\"nw\">3/3</td><td><a "
         "href=\"../plans/Checkout/2026-12-16T18-59-00.000Z.html\">"},
        {"failed plan, name escaped",
         "<td>&lt;b&gt;Search&lt;/b&gt;</td><td class=\"nw\"><span class=\"notok\">FAILED</span></td><td "
         "class=\"nw\">1/3</td><td><a href=\"../plans/_b_Search__b_-1234abcd/2026-12-16T18-59-30.000Z.html\">"},
        {"plan without result",
         "<td>Login</td><td class=\"nw\"><span class=\"notok\">ERROR</span></td><td class=\"nw\"></td><td><div "
         "class=\"error\">Plan record is not an object</div></td>"},
        {"plan whose report was not kept", "<td>Profile</td><td class=\"nw\"><span class=\"ok\">PASSED</span></td><td "
                                           "class=\"nw\">2/2</td><td>none kept</td>"},
        {"no request leaves the page", "content=\"default-src 'none'; img-src data:; style-src 'unsafe-inline'\""},
    };
    // The row pieces span neighbouring cells, so a verdict or link that slipped into another
    // plan's row would not match.
    for (const auto& c : cases) EXPECT_THAT(html, HasSubstr(c.piece)) << c.what;
    EXPECT_THAT(html, Not(HasSubstr("<script")));
    EXPECT_THAT(html, Not(HasSubstr(root.string())));  // links only relative: the folder may move

    // The braces copy the first plan before the old list is replaced, so the list may be assigned
    // from its own element. One passed plan alone must turn the verdict round.
    summary.plans = {summary.plans[0]};
    EXPECT_THAT(deployment_report_html(summary, page, ReportMaker{"agent 1", kStart}),
                HasSubstr("<p class=\"verdict pass\" id=\"verdict\">ALL PASSED</p>"));
}

}  // namespace
}  // namespace smoke
