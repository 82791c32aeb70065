#pragma once
// The good runs of a plan (or of a generic smoke test) and what a new run shows that none of them did.
// A record keeps, of one run, the time of each step and of the whole run, the console errors and
// failed requests of the pages it showed (normalised, so live ids and numbers do not count as new) and
// each page's Web Vitals. Records live as one JSON file each in a history folder, the newest
// HISTORY_RUNS kept; each is written whole or not at all.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "plan/results.hpp"
#include "reports/picture.hpp"

namespace smoke {

struct SmokeResult;

inline constexpr std::size_t HISTORY_RUNS = 10;
// A run is compared once this many good runs are known.
inline constexpr std::size_t HISTORY_MIN_RUNS = 3;
// The agent takes a change into the good runs once this many passed runs in a row showed it.
inline constexpr std::size_t CHANGE_ACCEPT_RUNS = 3;
inline constexpr std::size_t HISTORY_RECORD_BYTES = 2u * 1024 * 1024;
inline constexpr std::string_view HISTORY_FORMAT = "smoke-history/1";

// "good" limits of the Web Vitals.
inline constexpr double LCP_GOOD_MS = 2500;
inline constexpr double CLS_GOOD = 0.1;
inline constexpr double TBT_GOOD_MS = 200;

// A console message with what changes from load to load taken out: UUID-like ids, hex ids, numbers and
// query strings.
std::string normalised_message(std::string_view message);
// An address as "origin/path" with ids and numbers in the path normalised and the query cut.
std::string normalised_address(std::string_view url);

// A failed request as compared: "GET http://host/api/# 4xx" ("... no answer" when none came).
std::string failed_request_key(std::string_view method, std::string_view url, int status);

// What the browser showed of one page, read when the run left it.
struct PageSeen {
    std::string path;  // the page's normalised path, "/orders/#"
    std::optional<double> lcp_ms, cls, tbt_ms;
};

struct ConsoleSeen {
    std::string key;      // normalised_message
    std::string message;  // as logged
    std::string page;
};

struct RequestSeen {
    std::string key;     // "GET http://host/api/# 4xx"
    std::string detail;  // "GET /api/orders answered 500"
    std::string page;
};

// An accessibility violation of impact critical or serious, found by axe-core.
struct ViolationSeen {
    std::string key;     // "label /orders/#": the rule on the page's path
    std::string detail;  // "Form elements must have labels (label, critical) on /: 1 element, #q"
    std::string page;
};

// A text-bearing element of a page where its picture was taken: elements whose text differs between
// good runs are live, and their boxes are not compared.
struct ElementSeen {
    std::string key;  // a short structural path, "body>main>p:2"
    PixelBox box;     // in the picture's pixels
    std::string text;
};

// A picture of the page at a `screenshot` step or at the end of the run, at most PICTURE_MAX_WIDTH wide.
struct PictureSeen {
    std::string label;  // "step 3", "end"
    std::optional<int> step;
    std::string png;   // the picture; kept in a file beside the record
    std::string file;  // that file's name, once written or read
    std::vector<ElementSeen> elements;
    // Boxes masked for every run: elements marked data-smoke-mask and the plan's `mask` selectors.
    std::vector<PixelBox> masked;
};

// Everything a run's pages showed, in the order seen.
struct PagesSeen {
    std::vector<PageSeen> pages;
    std::vector<ConsoleSeen> console;
    std::vector<RequestSeen> requests;
    std::vector<ViolationSeen> violations;
    std::vector<PictureSeen> pictures;
};


struct StepTime {
    int step = 0;
    std::string action;
    long long duration_ms = 0;
};

struct RunRecord {
    std::string kind;  // "plan" or "smoke"
    std::string name;  // the plan's name, or the smoke test's address
    std::string time;  // UTC, "2026-12-16T19-40-00.123Z"
    bool passed = false;
    // The steps' time in all (the browser's start and end left out); a smoke test's load time.
    long long duration_ms = 0;
    // The machine's load average over the last minute when the run ended; unset where it cannot be read.
    std::optional<double> load;
    std::vector<StepTime> steps;
    PagesSeen seen;
    // The keys of the changes the run showed (a run kept while a change waits to be accepted).
    std::vector<std::string> change_keys;

    Json to_json() const;
    // Throws Error on a record that is not of this format.
    static RunRecord from_json(const Json& value);
};

RunRecord plan_run_record(std::string_view plan_name, const ReplayResult& result, PagesSeen seen);
RunRecord smoke_run_record(const SmokeResult& result, PagesSeen seen);

// The changes of `now` against the good runs (none with fewer than HISTORY_MIN_RUNS); baseline_runs is
// the number of good runs. Times and Web Vitals are not judged when the machine was much busier than
// during the good runs (`times_not_compared` says so): a loaded machine slows every page alike.
RunComparison compare_with_good_runs(const RunRecord& now, const std::vector<RunRecord>& good);

// The machine's load average over the last minute; unset where it cannot be read.
std::optional<double> machine_load();

// A run that showed nothing new and whose times could be judged: the kind that joins the good runs
// (a run whose times went unjudged on a busy machine is not known to be good).
inline bool shows_no_change(const RunComparison& comparison) {
    return comparison.changes.empty() && comparison.times_not_compared.empty();
}

// Whether taking these changes into the good runs starts the baseline anew: a time or a vital that
// changed for good makes the older runs' figures no measure of the new ones.
bool changes_restart_baseline(const std::vector<RunChange>& changes);

// One history folder. Reading never throws: a file that cannot be read, is no record or is another
// plan's is a WARNING of `logger` naming it, and the rest is used. A record's pictures are files beside
// it, "<record>-picture-1.png" and on; the size bound covers the record and its pictures together.
class RunHistory {
public:
    RunHistory(std::filesystem::path folder, std::string logger);

    // The good runs kept, oldest first.
    std::vector<RunRecord> good_runs(std::string_view kind, std::string_view name) const;
    // Adds a good run and keeps the newest HISTORY_RUNS; with `restart`, the runs before it go. Throws
    // Error when it cannot be written (the folder is made when missing); nothing half-written is ever
    // left.
    void add(const RunRecord& record, bool restart = false) const;

    // The agent's rule, after `comparison` of `record`: a passed run without changes joins the good
    // runs; a passed run with changes waits in pending/, and once its changes were each seen in
    // CHANGE_ACCEPT_RUNS passed runs in a row, those runs join the good runs together. Returns the
    // changes so taken in. Throws Error when the history cannot be written.
    std::vector<RunChange> keep_run(const RunRecord& record, const RunComparison& comparison) const;

    const std::filesystem::path& folder() const noexcept { return folder_; }

private:
    std::filesystem::path folder_;
    std::string logger_;
};

// "console_error: Uncaught Error: x; slower: step 2 ..." for log lines.
std::string changes_listing(const std::vector<RunChange>& changes);

}  // namespace smoke
