// A run's history without a browser: what normalising leaves of live ids, what counts as a change
// against the good runs and what stays noise, and the history folder's bounds and faults.
#include "reports/run_history.hpp"

#include <algorithm>
#include <cstdint>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/errors.hpp"
#include "core/secret_mask.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"
#include "testing/tiny_filesystem.hpp"

namespace smoke {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Checks a run's way through its history: messages and addresses are normalised into keys, a run
// is compared with earlier good ones by those keys, and RunHistory stores runs and reads them
// back. good_run builds the record that nearly all tests start from; at gives it another time and
// with_picture adds a picture. Comparison tests hold their baseline in memory, while folder tests
// work on real files and read the warnings from the log. At least three good runs are needed
// before a comparison reports anything, so most baselines here have exactly three.
TEST(RunHistoryNormalise, LiveIdsNumbersAndQueriesAreTakenOut) {
    struct Case {
        const char* message;
        const char* expected;
    };
    // What is replaced depends on the shape of a word: deadbeef42 mixes digits with hex letters
    // and becomes <hex>, while facade, made of hex letters alone, stays a word. A query is dropped
    // whole, so its changing values cannot make a new key.
    const Case cases[] = {
        {"http://127.0.0.1:4711/app.js 12:9 Uncaught Error: order 3021 failed",
         "http://#.#.#.#:#/app.js #:# Uncaught Error: order # failed"},
        {"session 3f2a9c1e-0b4d-4e5f-a123-0123456789ab expired", "session <id> expired"},
        {"at 0x7ffd1234 and token deadbeef42 and word facade", "at <hex> and token <hex> and word facade"},
        {"GET http://h/api?ts=1700000000&x=y 500", "GET http://h/api #"},
        {"  spaces\n  collapse ", "spaces collapse"},
    };
    for (const Case& c : cases) EXPECT_EQ(normalised_message(c.message), c.expected) << c.message;
}

TEST(RunHistoryNormalise, AddressesKeepTheirOriginAndLoseIdsInThePath) {
    struct Case {
        const char* url;
        const char* expected;
    };
    // Unlike in messages, the host and port stay, since they tell which server was asked. Numbers
    // and ids in the path are replaced, query and fragment go, and a bare origin gets a slash so
    // that both spellings share one key.
    const Case cases[] = {
        {"https://shop.test/orders/4711/items?page=2#top", "https://shop.test/orders/#/items"},
        {"http://127.0.0.1:8080/u/3f2a9c1e-0b4d-4e5f-a123-0123456789ab", "http://127.0.0.1:8080/u/<id>"},
        {"https://cdn.test", "https://cdn.test/"},
    };
    for (const Case& c : cases) EXPECT_EQ(normalised_address(c.url), c.expected) << c.url;
    // The status is reduced to its class, so 404 and 410 would share a key while 500 would not.
    // Status 0 stands for a request without an answer, and an empty method counts as GET.
    EXPECT_EQ(failed_request_key("POST", "https://a.test/api/7?x", 404), "POST https://a.test/api/# 4xx");
    EXPECT_EQ(failed_request_key("", "https://a.test/x.css", 0), "GET https://a.test/x.css no answer");
}

// The parameters are the values that the tests vary; the rest stays equal, so a reported change
// can come only from what a test altered.
RunRecord good_run(long long step2_ms, double cls = 0.01, std::string console = "Order 1 is slow") {
    RunRecord r;
    r.kind = "plan";
    r.name = "Orders";
    r.time = "2026-12-16T19-40-00.000Z";
    r.passed = true;
    r.steps = {{1, "navigate", 900}, {2, "click", step2_ms}};
    // The whole run takes 2000 ms more than its two steps together: with a second step of 360 ms
    // it is 3260 ms.
    r.duration_ms = 900 + step2_ms + 2000;
    r.seen.pages = {{"/", 800.0, cls, 20.0}};
    // The first field is the key used for comparing, the second the text shown to a reader. "Order
    // 17 is slow" and "Order 9 is slow" thus share one key.
    r.seen.console = {{normalised_message(console), console, "/"}};
    r.seen.requests = {{failed_request_key("GET", "https://cdn.test/ads.js", 404), "GET https://cdn.test/ads.js answered 404", "/"}};
    r.seen.violations = {{"color-contrast /", "Elements must meet minimum color contrast ratio thresholds", "/"}};
    return r;
}

// Keeps order and duplicates, so a slow step and a slow run appear as two separate entries.
std::vector<std::string> kinds(const RunComparison& c) {
    std::vector<std::string> out;
    for (const RunChange& change : c.changes) out.push_back(change.kind);
    return out;
}

TEST(RunHistoryCompare, EachKindOfChangeAndWhatStaysNoise) {
    // The second step's median is 360 ms and its slowest 420 ms; the whole run's median is 3260
    // ms. The median CLS is 0.01.
    const std::vector<RunRecord> good = {good_run(300, 0.01, "Order 17 is slow"), good_run(360, 0.0, "Order 9 is slow"),
                                         good_run(420, 0.02, "Order 5521 is slow")};
    struct Case {
        const char* name;
        RunRecord now;
        std::vector<std::string> expected;
    };
    // The record is taken by value, so each case changes its own copy.
    auto with = [](RunRecord r, auto change) {
        change(r);
        return r;
    };
    // A time must pass three bars at once. At 1000 ms the step is 640 ms over the median but only
    // 580 ms over the slowest good run, so it stays noise. At 2360 ms it is 2000 ms over the
    // median and 1940 ms over the slowest. The whole run then takes 5260 ms against 3260 ms, about
    // 1.6 times, which gives the second "slower".
    const Case cases[] = {
        {"the same run with other live numbers", good_run(390, 0.015, "Order 80412 is slow"), {}},
        {"a new console error",
         with(good_run(350), [](RunRecord& r) { r.seen.console.push_back({"Uncaught TypeError: x", "Uncaught TypeError: x", "/"}); }),
         {"console_error"}},
        {"a new failed request",
         with(good_run(350),
              [](RunRecord& r) { r.seen.requests.push_back({failed_request_key("GET", "https://cdn.test/style.css", 404), "GET https://cdn.test/style.css answered 404", "/"}); }),
         {"failed_request"}},
        {"the same request answering 500 instead of 404",
         with(good_run(350),
              [](RunRecord& r) { r.seen.requests[0].key = failed_request_key("GET", "https://cdn.test/ads.js", 500); }),
         {"failed_request"}},
        // 1.5x the median but only 300 ms above it: noise.
        {"a step a little slower", good_run(660), {}},
        // Past 1.5x and 500 ms over the median, but within 1 s of the slowest good run: load, not a change.
        {"a step slower under load", good_run(1000), {}},
        {"a step 2 s slower", good_run(2360), {"slower", "slower"}},
        {"a late banner", good_run(350, 0.28), {"web_vital"}},
        {"a vital within its limit", good_run(350, 0.05), {}},
        // Twice the good runs' paint and blocking time, yet within the limits: a loaded machine.
        {"paint and blocking time up but good",
         with(good_run(350), [](RunRecord& r) { r.seen.pages[0].lcp_ms = 1900.0; r.seen.pages[0].tbt_ms = 150.0; }), {}},
        {"paint time past its limit", with(good_run(350), [](RunRecord& r) { r.seen.pages[0].lcp_ms = 3100.0; }),
         {"web_vital"}},
        {"a field without a label",
         with(good_run(350), [](RunRecord& r) { r.seen.violations.push_back({"label /", "Form elements must have labels", "/"}); }),
         {"accessibility"}},
        {"a violation the good runs had",
         with(good_run(350), [](RunRecord& r) { r.seen.violations.push_back({"color-contrast /", "contrast", "/"}); }),
         {}},
    };
    for (const Case& c : cases) {
        const RunComparison got = compare_with_good_runs(c.now, good);
        EXPECT_EQ(kinds(got), c.expected) << c.name;
        EXPECT_EQ(got.baseline_runs, 3) << c.name;
    }
}

TEST(RunHistoryCompare, DetailsSayWhatThisRunSawAndNameTheStep) {
    const std::vector<RunRecord> good = {good_run(300), good_run(360), good_run(420)};
    RunRecord now = good_run(2360, 0.28);
    // The key and the text differ on purpose: the detail checked below must come from the text,
    // with its live number intact.
    now.seen.console.push_back({"x", "Uncaught TypeError: total of 4711", "/"});
    const RunComparison got = compare_with_good_runs(now, good);
    // Changes come in a fixed order: messages first, then the step, the whole run and the vitals.
    // The size is asserted because the lines below index into the list.
    ASSERT_EQ(got.changes.size(), 4u);
    EXPECT_EQ(got.changes[0].detail, "Uncaught TypeError: total of 4711");
    EXPECT_EQ(got.changes[1].step, 2);
    EXPECT_EQ(got.changes[1].detail, "Step 2 (click) took 2360 ms; the good runs' median is 360 ms");
    EXPECT_FALSE(got.changes[2].step.has_value());
    // 900 + 2360 + 2000 = 5260 ms. This entry concerns the whole run and so carries no step.
    EXPECT_THAT(got.changes[2].detail, HasSubstr("The steps took 5260 ms in all"));
    EXPECT_EQ(got.changes[3].detail, "CLS 0.280 on /; the good runs' median is 0.010 (good up to 0.1)");
    const Json j = got.changes[1].to_json();
    // The change's key is left out of the JSON, which holds just the kind, the step and the
    // detail.
    EXPECT_EQ(to_line_text(j), R"({"kind": "slower", "step": 2, "detail": "Step 2 (click) took 2360 ms; the good runs' median is 360 ms"})");
}

// A machine much busier than during the good runs slows every page alike: times and vitals are not
// judged then, and the rest is.
TEST(RunHistoryCompare, AMuchBusierMachineIsNoSlowerPage) {
    // The load is optional because a run may not have been able to read it; good_run leaves it
    // unset.
    auto loaded = [](RunRecord r, std::optional<double> load) {
        r.load = load;
        return r;
    };
    const std::vector<RunRecord> good = {loaded(good_run(300), 2.0), loaded(good_run(360), 3.0), loaded(good_run(420), 2.5)};
    RunRecord slow = loaded(good_run(2360, 0.28), 40.0);
    slow.seen.console.push_back({"new", "Uncaught Error: new", "/"});
    RunComparison got = compare_with_good_runs(slow, good);
    // The slow step, the slow run and the CLS of 0.28 are all held back; the console error does
    // not depend on speed and is still reported.
    EXPECT_EQ(kinds(got), std::vector<std::string>{"console_error"});
    // 2.5 is the median of 2.0, 3.0 and 2.5. The text tells the reader why no times were judged.
    EXPECT_THAT(got.times_not_compared, HasSubstr("load average 40.0 against 2.5"));
    // Busier, but not half again as busy: judged as usual.
    got = compare_with_good_runs(loaded(good_run(2360), 3.5), good);
    EXPECT_EQ(kinds(got), (std::vector<std::string>{"slower", "slower"}));
    EXPECT_EQ(got.times_not_compared, "");
    // Good runs that could not tell their load: judged as usual.
    got = compare_with_good_runs(loaded(good_run(2360), 40.0), {good_run(300), good_run(360), good_run(420)});
    EXPECT_EQ(kinds(got), (std::vector<std::string>{"slower", "slower"}));
}

TEST(RunHistoryCompare, FewerThanThreeGoodRunsCompareNothing) {
    RunRecord now = good_run(5000, 0.5, "Something new");
    // Time, CLS and message all differ, and still nothing is reported, as two runs cannot show
    // what is normal. The count of good runs is returned all the same.
    const RunComparison got = compare_with_good_runs(now, {good_run(300), good_run(300)});
    EXPECT_THAT(got.changes, IsEmpty());
    EXPECT_EQ(got.baseline_runs, 2);
}

TEST(RunHistoryCompare, SecretsAreMaskedInDetails) {
    // The mask is reached through a function and not passed to the comparison, so the entry is not
    // tied to this test's own objects.
    secret_mask().add("hunter2-history");
    RunRecord now = good_run(300);
    now.seen.console.push_back({"k", "login failed for password hunter2-history", "/"});
    const RunComparison got = compare_with_good_runs(now, {good_run(300), good_run(300), good_run(300)});
    ASSERT_EQ(got.changes.size(), 1u);
    EXPECT_EQ(got.changes[0].detail, "login failed for password ***");

    // Nor does a record on disk hold one, in what is shown or in what is compared.
    PagesSeen seen;
    // The secret is put into the page, key and text fields alike, since a key written to disk
    // would give it away as much as a shown message.
    seen.pages = {{"/reset/hunter2-history", 100.0, 0.0, 0.0}};
    seen.console = {{"token hunter2-history", "token hunter2-history", "/reset/hunter2-history"}};
    seen.requests = {{"GET /reset/hunter2-history 4xx", "GET /reset/hunter2-history answered 404", "/"}};
    seen.violations = {{"label /reset/hunter2-history", "label on /reset/hunter2-history", "/reset/hunter2-history"}};
    ReplayResult result;
    result.all_passed = true;
    const std::string text = to_line_text(plan_run_record("Orders", result, seen).to_json());
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    // Finding the masked path proves that the fields were written with the secret replaced, and
    // not simply left out.
    EXPECT_NE(text.find("/reset/***"), std::string::npos) << text;
}

// The time does double duty: it names the record's file and sets its place among the runs.
RunRecord at(std::string time) {
    RunRecord r = good_run(300);
    r.time = std::move(time);
    return r;
}

TEST(RunHistoryFolder, KeepsTheNewestTenAndReadsThemBack) {
    testing::TempDir dir;
    // Neither of the two folder levels exists yet; adding the first record has to create them.
    RunHistory history(dir / "made" / "history", "test");
    for (int i = 0; i < 12; ++i) {
        char time[32];
        // The two-digit padding keeps the order of the names equal to the order in time.
        std::snprintf(time, sizeof time, "2026-12-16T19-40-%02d.000Z", i);
        history.add(at(time));
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(history.folder())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names.size(), HISTORY_RUNS);
    const auto runs = history.good_runs("plan", "Orders");
    ASSERT_EQ(runs.size(), HISTORY_RUNS);
    // Runs come back oldest first. Of seconds 0 to 11 the first two were dropped, so the list
    // starts at second 2.
    EXPECT_EQ(runs.front().time, "2026-12-16T19-40-02.000Z");
    EXPECT_EQ(runs.back().steps.size(), 2u);
    EXPECT_EQ(runs.back().seen.pages.at(0).cls, 0.01);
    EXPECT_EQ(runs.back().seen.violations.at(0).key, "color-contrast /");
}

TEST(RunHistoryFolder, CorruptForeignAndOtherPlansFilesAreWarningsAndTheRestIsUsed) {
    testing::TempDir dir;
    RunHistory history(dir.path(), "history-test");
    history.add(at("2026-12-16T19-40-00.000Z"));
    history.add(at("2026-12-16T19-40-01.000Z"));
    // Writes straight into the folder, past RunHistory, to put there what add would not produce.
    auto write = [&](const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; };
    // JSON that breaks off in the middle, unlike the next file, which parses but is no run record.
    write("2026-12-16T19-40-02.000Z.json", R"({"format": "smoke-history/1", "kind": "plan", "na)");
    write("2026-12-16T19-40-03.000Z.json", R"({"hello": "world"})");
    RunRecord other = at("2026-12-16T19-40-04.000Z");
    other.name = "Checkout";
    write("2026-12-16T19-40-04.000Z.json", to_line_text(other.to_json()));
    // Has the right format, kind and name, so only the type of its steps gives it away.
    write("2026-12-16T19-40-05.000Z.json", R"({"format": "smoke-history/1", "kind": "plan", "name": "Orders", "passed": true, "steps": 3})");
    write("notes.txt", "not a record, not looked at");
    // Starts after the two adds, so the lines counted below come from reading alone.
    testing::LogCapture log("history-test");
    const auto runs = history.good_runs("plan", "Orders");
    EXPECT_EQ(runs.size(), 2u);
    const auto lines = log.lines();
    // Five odd files but four warnings: notes.txt is passed over silently because it does not end
    // in .json. The warnings follow the order of the file names.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_THAT(lines[0], HasSubstr("WARNING Run history file " + (dir / "2026-12-16T19-40-02.000Z.json").string() + " left out: "));
    EXPECT_THAT(lines[1], HasSubstr("03.000Z.json left out: it is not a run record of this agent"));
    EXPECT_THAT(lines[2], HasSubstr("04.000Z.json left out: it is a record of plan 'Checkout', not of this one"));
    EXPECT_THAT(lines[3], HasSubstr("05.000Z.json left out: \"steps\" is not a list"));
}

// The agent's rule: a change waits until 3 passed runs in a row showed it; a run without it breaks
// the row; a time taken in so starts the baseline anew, a message joins the good runs beside the rest.
TEST(RunHistoryFolder, AChangeSeenInThreeRunsInARowJoinsTheBaseline) {
    struct Case {
        const char* name;
        RunChange change;
        // For the console error: three first runs, the one that broke the row, and the three that
        // showed the change, 3 + 1 + 3 = 7. For the slower step only those last three remain,
        // because a median mixed from old and new times would fit neither.
        std::size_t kept_after;
    };
    const Case cases[] = {
        {"a console error", {"console_error", std::nullopt, "Uncaught Error: x", "console_error x"}, 7},
        {"a slower step", {"slower", 2, "Step 2 took 2400 ms", "slower step 2"}, 3},
    };
    for (const Case& c : cases) {
        testing::TempDir dir;
        RunHistory history(dir.path(), "history-test");
        int second = 0;
        // Hands out the same good run each time, one second later, so that no two records share a
        // file name.
        auto next = [&] {
            char time[32];
            std::snprintf(time, sizeof time, "2026-12-16T19-40-%02d.000Z", second++);
            return at(time);
        };
        for (int i = 0; i < 3; ++i) history.keep_run(next(), RunComparison{});
        // The change exists only in this comparison, not in the record beside it: keep_run goes by
        // what the comparison says and does not look for changes itself.
        const RunComparison changed{{c.change}, 3, {}, "", {}};
        // The result lists the changes taken into the baseline by this call; empty means that the
        // change is still waiting.
        EXPECT_THAT(history.keep_run(next(), changed), IsEmpty()) << c.name;
        // A run without the change breaks the row.
        history.keep_run(next(), RunComparison{});
        EXPECT_THAT(history.keep_run(next(), changed), IsEmpty()) << c.name;
        EXPECT_THAT(history.keep_run(next(), changed), IsEmpty()) << c.name;
        // The third sighting since the break. Had the one before the break still counted, the
        // change would have been taken in one call earlier.
        const std::vector<RunChange> taken = history.keep_run(next(), changed);
        ASSERT_EQ(taken.size(), 1u) << c.name;
        EXPECT_EQ(taken[0].key, c.change.key);
        EXPECT_EQ(history.good_runs("plan", "Orders").size(), c.kept_after) << c.name;
        // Once the change is taken in, nothing of the waiting runs may be left behind.
        EXPECT_FALSE(fs::exists(dir / "pending")) << c.name;
    }
}

// A page's picture, 200 px wide: a header, a clock whose digits move with `clock`, a block of content at
// `block_x`, and a panel whose colour is `panel` (a canvas drawn anew on each load).
std::string page_png(int clock, int block_x = 20, int height = 200, int panel = 0, bool header = true) {
    Picture p;
    p.width = 200;
    p.height = height;
    // Filling with 255 gives opaque white; fill below touches only the three colour bytes and
    // leaves alpha alone.
    p.rgba.assign(static_cast<std::size_t>(p.width) * height * 4, 255);
    // Rows below the picture's end are cut off, but columns are not, so a rectangle must fit the
    // width of 200.
    auto fill = [&](int x0, int y0, int w, int h, std::uint8_t grey) {
        for (int y = y0; y < y0 + h && y < height; ++y)
            for (int x = x0; x < x0 + w; ++x)
                for (int c = 0; c < 3; ++c) p.rgba[(static_cast<std::size_t>(y) * p.width + x) * 4 + c] = grey;
    };
    if (header) fill(0, 0, 200, 20, 30);
    // Each clock value moves the bar by its own width: 1 draws at 155, 7 at 185. Values up to 9
    // stay within the picture.
    fill(150 + clock * 5, 30, 5, 10, 0);
    fill(block_x, 60, 60, 60, 60);
    fill(10, 150, 40, 40, static_cast<std::uint8_t>(panel));
    return encode_png(p);
}

PictureSeen picture_of(int clock, std::string png) {
    PictureSeen p;
    p.label = "step 2";
    p.step = 2;
    p.png = std::move(png);
    // The clock's box runs from 150 to 189 and so covers the bars for values 0 to 7. Its text
    // changes with the value, while the header's stays the same.
    p.elements = {{"body>header", {0, 0, 200, 20}, "Shop"}, {"body>p:1", {150, 30, 40, 10}, "12:0" + std::to_string(clock)}};
    return p;
}

RunRecord with_picture(PictureSeen picture) {
    RunRecord r = good_run(300);
    r.seen.pictures.push_back(std::move(picture));
    return r;
}

TEST(RunHistoryCompare, APictureDiffersWhereThePageChangedNotWhereItIsLive) {
    // Clock and panel differ between the three good runs, and this is how the comparison learns
    // which areas are live. The block and header are equal in them, so a change there counts.
    const std::vector<RunRecord> good = {with_picture(picture_of(1, page_png(1, 20, 200, 0))),
                                         with_picture(picture_of(2, page_png(2, 20, 200, 90))),
                                         with_picture(picture_of(3, page_png(3, 20, 200, 180)))};
    struct Case {
        const char* name;
        PictureSeen now;
        std::vector<std::string> expected;
    };
    PictureSeen masked = picture_of(4, page_png(4, 60));
    // Rows 50 to 129 cover the block at 60 to 119 in its old and its new place. Only the new
    // picture carries the mask; the good ones have none.
    masked.masked = {{0, 50, 200, 80}};  // the block's whole row, marked data-smoke-mask
    PictureSeen other_label = picture_of(4, page_png(4, 60));
    // Pictures are matched by label. No good run has one called "end", so the shifted block in it
    // goes unreported.
    other_label.label = "end";
    other_label.step.reset();
    PictureSeen same_text_other_clock = picture_of(4, page_png(7));
    // The bar is drawn for 7 while the text is the third good run's, so text and picture disagree.
    same_text_other_clock.elements[1].text = "12:03";
    const Case cases[] = {
        {"the same page at another time and panel", picture_of(7, page_png(7, 20, 200, 250)), {}},
        {"the content block shifted", picture_of(4, page_png(4, 60)), {"visual"}},
        {"a banner making the page taller", picture_of(4, page_png(4, 20, 240)), {"visual"}},
        {"the header lost its style", picture_of(4, page_png(4, 20, 200, 0, false)), {"visual"}},
        {"a change inside a masked box", masked, {}},
        {"a picture the good runs have none of", other_label, {}},
        // Its text differed between the good runs: live, whatever it says now.
        {"the clock's element with a text seen before", same_text_other_clock, {}},
    };
    for (const Case& c : cases) {
        const RunComparison got = compare_with_good_runs(with_picture(c.now), good);
        EXPECT_EQ(kinds(got), c.expected) << c.name;
        // Each visual change comes with one picture entry, and a run without changes brings none.
        // Asserted, as the first entry is read below.
        ASSERT_EQ(got.pictures.size(), c.expected.size()) << c.name;
        if (c.expected.empty()) continue;
        EXPECT_EQ(got.changes[0].step, 2) << c.name;
        EXPECT_EQ(got.changes[0].key, "visual step 2") << c.name;
        EXPECT_EQ(got.pictures[0].key, "visual step 2") << c.name;
        // Of the good runs, the newest one's picture is shown beside the new one.
        EXPECT_EQ(got.pictures[0].good_png, good.back().seen.pictures[0].png) << c.name;
        EXPECT_EQ(got.pictures[0].png, c.now.png) << c.name;
        // The difference picture takes the greater height, so the rows added by the banner are
        // visible in it.
        EXPECT_EQ(decode_png(got.pictures[0].difference_png).height, std::max(200, decode_png(c.now.png).height)) << c.name;
    }
    // 40 new rows of 200 px, over the pixels outside the live clock and panel.
    const RunComparison taller = compare_with_good_runs(with_picture(picture_of(4, page_png(4, 20, 240))), good);
    ASSERT_EQ(taller.changes.size(), 1u);
    EXPECT_THAT(taller.changes[0].detail,
                HasSubstr("The picture at step 2 differs from the good runs' in 17.5% of its pixels (200x240 against 200x200)"));
}

TEST(RunHistoryFolder, PicturesAreFilesBesideTheirRecordWithinItsBound) {
    testing::TempDir dir;
    RunHistory history(dir.path(), "history-test");
    for (int i = 0; i < 12; ++i) {
        char time[32];
        std::snprintf(time, sizeof time, "2026-12-16T19-40-%02d.000Z", i);
        RunRecord r = with_picture(picture_of(i % 4, page_png(i % 4)));
        r.time = time;
        // Past what the record's bound leaves: not kept, the record is.
        PictureSeen huge = picture_of(0, std::string(HISTORY_RECORD_BYTES, 'x'));
        huge.label = "end";
        r.seen.pictures.push_back(huge);
        history.add(r);
    }
    std::vector<std::string> pictures;
    for (const auto& e : fs::directory_iterator(history.folder()))
        if (e.path().extension() == ".png") pictures.push_back(e.path().filename().string());
    std::sort(pictures.begin(), pictures.end());
    // One picture for each kept record: the pictures of the two dropped records are gone with
    // them, and the oversized ones were not written.
    ASSERT_EQ(pictures.size(), HISTORY_RUNS);
    EXPECT_EQ(pictures.front(), "2026-12-16T19-40-02.000Z-picture-1.png");
    const auto runs = history.good_runs("plan", "Orders");
    ASSERT_EQ(runs.size(), HISTORY_RUNS);
    ASSERT_EQ(runs.back().seen.pictures.size(), 1u);
    const PictureSeen& back = runs.back().seen.pictures[0];
    // The last run is i = 11, so its clock is 11 % 4 = 3, which also gives the text 12:03 below.
    EXPECT_EQ(back.png, page_png(11 % 4));
    EXPECT_EQ(back.file, "2026-12-16T19-40-11.000Z-picture-1.png");
    EXPECT_EQ(back.step, 2);
    ASSERT_EQ(back.elements.size(), 2u);
    EXPECT_EQ(back.elements[1].key, "body>p:1");
    EXPECT_EQ(back.elements[1].box.x, 150);
    EXPECT_EQ(back.elements[1].text, "12:03");

    // A picture gone, or named outside its record, is left out with a warning; the record stays.
    fs::remove(dir / "2026-12-16T19-40-11.000Z-picture-1.png");
    RunRecord odd = with_picture(picture_of(0, ""));
    odd.time = "2026-12-16T19-40-12.000Z";
    // The name leads out of the folder, although a file with that last part does exist inside it.
    // Such a path must be refused and not followed.
    odd.seen.pictures[0].file = "../2026-12-16T19-40-10.000Z-picture-1.png";
    std::ofstream(dir / "2026-12-16T19-40-12.000Z.json") << to_line_text(odd.to_json());
    testing::LogCapture log("history-test");
    const auto again = history.good_runs("plan", "Orders");
    // Writing the record by hand skipped the clean-up, so eleven records lie in the folder;
    // reading still returns only the newest ones up to the limit.
    ASSERT_EQ(again.size(), HISTORY_RUNS);
    EXPECT_THAT(again.back().seen.pictures, IsEmpty());
    // The last but one is the record whose picture file was removed; it is returned with its other
    // data.
    EXPECT_THAT(again[again.size() - 2].seen.pictures, IsEmpty());
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], HasSubstr("WARNING Run history picture 2026-12-16T19-40-11.000Z-picture-1.png of "));
    EXPECT_THAT(lines[1], HasSubstr("left out: it is no picture of this record"));
}

TEST(RunHistoryFolder, AMissingFolderIsAnEmptyHistoryAndAFolderThatIsAFileCannotBeWritten) {
    testing::TempDir dir;
    testing::LogCapture log("history-test");
    EXPECT_THAT(RunHistory(dir / "none", "history-test").good_runs("plan", "Orders"), IsEmpty());
    // A history that has not begun is normal, so it gives no warning either.
    EXPECT_THAT(log.lines(), IsEmpty());
    std::ofstream(dir / "file") << "x";
    // No folder can be made below a regular file, and add reports this by throwing, so a caller
    // that must go on has to catch it.
    EXPECT_THROW(RunHistory(dir / "file" / "history", "history-test").add(at("2026-12-16T19-40-00.000Z")), Error);
}

TEST(RunHistoryFolder, AFullDiskLeavesNoPartOfARecord) {
    testing::TinyFilesystem disk(64 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here: " << disk.why();
    RunHistory history(disk.path() / "history", "history-test");
    // Added while there is room, so the folder exists and the later failure concerns only the new
    // record.
    history.add(at("2026-12-16T19-40-00.000Z"));
    disk.fill();
    RunRecord big = at("2026-12-16T19-40-01.000Z");
    // 100 messages of 200 + 300 characters make about 50000 bytes, far more than the small first
    // record.
    for (int i = 0; i < 100; ++i) big.seen.console.push_back({std::string(200, 'k'), std::string(300, 'm'), "/"});
    EXPECT_THROW(history.add(big), Error);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(history.folder())) names.push_back(e.path().filename().string());
    // The exact list matters: a half-written or temporary file from the failed add would show up
    // as a second name.
    EXPECT_THAT(names, ElementsAre("2026-12-16T19-40-00.000Z.json"));
    // The earlier record can still be read after the failure.
    EXPECT_EQ(history.good_runs("plan", "Orders").size(), 1u);
}

}  // namespace
}  // namespace smoke
