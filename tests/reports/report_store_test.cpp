// Kept reports on disk: their safe names and which of them retention keeps.
#include "reports/report_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

namespace smoke {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Creates real files at the paths the store hands out, runs the retention over them and checks
// which names are left. The path functions also create the folders, so they have to be called
// before write can put a file there. Age is set through the time given to the path function and
// not by waiting. Size is set by the number of bytes written.
const std::chrono::system_clock::time_point kStart = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + 19h;

// Only the size counts, not the content. The stream is a temporary, so the file is closed, with
// its full size on disk, when the statement ends.
void write(const fs::path& file, std::size_t bytes) {
    std::ofstream(file, std::ios::binary) << std::string(bytes, 'x');
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ReportStore, NamePartsAreSafe) {
    struct Case {
        std::string name;
        std::string starts;  // the kept part; a hash follows when anything changed
        bool hashed;
    };
    const std::vector<Case> cases = {
        {"checkout-v2_1.0", "checkout-v2_1.0", false},
        {"Shop smoke", "Shop_smoke-", true},
        {"../../etc/passwd", ".._.._etc_passwd-", true},
        {"..", "_-", true},
        {".", "_-", true},
        {"", "_-", true},
        {"caf\u00e9", "caf__-", true},
        {std::string(80, 'a'), std::string(60, 'a') + "-", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string part = report_name_part(c.name);
        EXPECT_THAT(part, ::testing::StartsWith(c.starts));
        // The expected start already holds the dash, so a changed name adds just the 8 characters
        // of the hash: "Shop smoke" gives 11 + 8 = 19. The 80 letters are cut to 60 and give 61 +
        // 8 = 69. The accented letter is two bytes in UTF-8 and becomes two underscores.
        EXPECT_EQ(part.size(), c.starts.size() + (c.hashed ? 8 : 0));
        EXPECT_EQ(part.find('/'), std::string::npos);
    }
    // Names that reduce alike stay apart.
    EXPECT_NE(report_name_part("a/b"), report_name_part("a b"));
}

TEST(ReportStore, PathsByProjectPlanAndTime) {
    testing::TempDir dir{"report-store"};
    const fs::path reports = dir.path() / "reports";
    EXPECT_EQ(plan_report_path(reports, "21", "Shop smoke", kStart + 1234ms),
              reports / "21" / "plans" / report_name_part("Shop smoke") / "2026-12-16T19-00-01.234Z.html");
    // Asking for the path has already made the folder, although no report was written.
    EXPECT_TRUE(fs::is_directory(reports / "21" / "plans" / report_name_part("Shop smoke")));
    EXPECT_EQ(deployment_report_path(reports, "21", kStart), reports / "21" / "deployments" / "2026-12-16T19-00-00.000Z.html");
}

// 25 runs of one plan leave its newest 20; another plan's and the deployments' reports are counted apart.
TEST(ReportStore, KeepsTheNewestTwentyOfEachPlan) {
    testing::TempDir dir{"report-store"};
    const fs::path reports = dir.path() / "reports";
    std::vector<std::string> expected;
    for (int i = 0; i < 25; ++i) {
        const fs::path file = plan_report_path(reports, "21", "checkout", kStart + i * 1min);
        write(file, 1000);
        // Runs 0 to 4 are the oldest five of 25; those from 5 on are the newest 20.
        if (i >= 5) expected.push_back(file.filename().string());
    }
    for (int i = 0; i < 3; ++i) write(plan_report_path(reports, "21", "login", kStart - i * 1h), 1000);
    for (int i = 0; i < 22; ++i) write(deployment_report_path(reports, "21", kStart + i * 1s), 1000);
    // Not a report: never removed.
    write(reports / "21" / "plans" / "checkout" / "notes.txt", 10);

    // Five go from checkout and two of the 22 deployments; the three login reports are under the
    // limit, though they are among the oldest.
    EXPECT_EQ(keep_newest_reports(reports), 5u + 2u);
    expected.push_back("notes.txt");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(reports / "21" / "plans" / "checkout"), expected);
    EXPECT_EQ(names_in(reports / "21" / "plans" / "login").size(), 3u);
    EXPECT_EQ(names_in(reports / "21" / "deployments").size(), 20u);
    EXPECT_EQ(keep_newest_reports(reports), 0u) << "a second pass finds nothing more to remove";
}

TEST(ReportStore, TheOldestGoFirstOnceAllTakeTooMuch) {
    testing::TempDir dir{"report-store"};
    const fs::path reports = dir.path() / "reports";
    // Two plans, alternating in time, 10 reports of 100 bytes each.
    std::vector<fs::path> files;
    for (int i = 0; i < 10; ++i) {
        // Odd runs go to one project and even ones to another, five each. That is below the limit
        // of 20 for a plan, so only the total size can remove anything, across both projects.
        files.push_back(plan_report_path(reports, i % 2 ? "7" : "8", i % 2 ? "a" : "b", kStart + i * 1min));
        write(files.back(), 100);
    }
    struct Case {
        std::uintmax_t limit;
        std::size_t removed;
    };
    // The limits shrink over the same files, so removals add up. 1000 bytes fit exactly; 999 costs
    // one file; 650 leaves six files of 100, so four are gone; 0 leaves none.
    for (const Case c : {Case{1000, 0}, Case{999, 1}, Case{650, 4}, Case{0, 10}}) {
        SCOPED_TRACE(c.limit);
        keep_newest_reports(reports, Retention{20, c.limit});
        for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(fs::exists(files[i]), i >= c.removed) << i;
    }
    // A folder that does not exist counts as nothing to remove and is no error.
    EXPECT_EQ(keep_newest_reports(dir.path() / "missing"), 0u);
}

}  // namespace
}  // namespace smoke
