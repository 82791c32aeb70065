/*
 * Keeps records of a test's runs on disk and judges a new run against the good ones.
 * plan_run_record or smoke_run_record turns a finished run into a bounded, masked record,
 * good_runs loads the stored ones, compare_with_good_runs lists what is new or worse, and keep_run
 * decides what the run does to the history. A run without changes joins the baseline at once; one
 * with changes waits in a "pending" subfolder until enough runs in a row show them. Records are
 * JSON files named by time with their PNGs beside them, so sorting names sorts runs; trimming and
 * the choice of the newest picture rely on that.
 */
#include "reports/run_history.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/secret_mask.hpp"
#include "core/unicode.hpp"
#include "replayer/smoke_test_web.hpp"
#include "reports/report_store.hpp"
#include "reports/run_report.hpp"

namespace smoke {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kTextCut = 300;
// Bounds a record: no run needs more to say what it saw.
constexpr std::size_t kMostEntries = 100;
// Also bounds the work of a comparison, since add_visual may decode a PNG per good run for each
// picture.
constexpr std::size_t kMostPictures = 20;
constexpr std::size_t kMostElements = 400;

// Declared early because good_runs calls it, while its definition needs the picture naming helpers
// further down.
RunRecord read_record(const fs::path& path, const std::string& logger);

// Masks before cutting: cut first, a secret lying across the limit would leave its beginning in
// the text, too short for the mask to recognise.
std::string masked_cut(std::string_view text) { return text::cut(secret_mask().apply(text), kTextCut); }

// Ids and numbers in a text, in the order they are looked for: UUIDs, 0x-hex, long hex runs, numbers.
std::string without_ids(std::string text) {
    // The order of the three passes matters. Numbers first would turn "a1b2c3d4" into "a#b#c#d#",
    // which neither of the other patterns matches. The placeholders hold no digits, so the last
    // pass leaves them alone.
    static const std::regex uuid(R"([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})");
    // A bare run counts as hex from eight characters and only with both a digit and a letter:
    // "a1b2c3d4" becomes "<hex>", while "12345678" is left to the number pass and a word such as
    // "deadbeef" stays as it is.
    static const std::regex hex(R"(\b0[xX][0-9a-fA-F]+\b|\b(?=[0-9a-fA-F]*[0-9])(?=[0-9a-fA-F]*[a-fA-F])[0-9a-fA-F]{8,}\b)");
    static const std::regex number(R"([0-9]+)");
    text = std::regex_replace(text, uuid, "<id>");
    text = std::regex_replace(text, hex, "<hex>");
    return std::regex_replace(text, number, "#");
}

// Groups statuses by their hundreds so that a key survives small variations: 500 and 503 both give
// "5xx". Zero and negative values mean that no status came back.
std::string status_class(int status) {
    if (status <= 0) return "no answer";
    return std::to_string(status / 100) + "xx";
}

// Needs at least one value, as the even branch reads the element before the middle. Sorts its own
// copy, so the caller's order stays. An even count averages the two middle values: 100, 200, 400,
// 900 gives 300.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string ms_text(double ms) { return std::to_string(std::llround(ms)) + " ms"; }

std::string fixed(double value, int digits) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.*f", digits, value);
    return buffer;
}

// Whether `value` is well past the good runs: `factor` times their median, `margin` above it and beyond
// their spread: above their highest by more than their range and by more than `beyond_highest`.
bool clearly_above(double value, const std::vector<double>& good, double factor, double margin, double beyond_highest = 0) {
    // All three limits must be passed, and `good` must not be empty. With good runs of 1000, 1100
    // and 1300, factor 1.5, margin 500 and beyond_highest 1000, the limits are 1650, 1600 and 1300
    // + max(300, 1000) = 2300, so 2200 is still accepted and 2301 is not.
    const double mid = median(good);
    const auto [low, high] = std::minmax_element(good.begin(), good.end());
    return value > factor * mid && value > mid + margin && value > *high + std::max(*high - *low, beyond_highest);
}

// An absent value becomes JSON null, which number_or_none reads back as absent; a 0 in its place
// would pass for a measurement.
Json optional_number(const std::optional<double>& v) { return v ? Json(*v) : Json(); }

std::optional<double> number_or_none(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

// A missing or null list reads as empty, so callers can loop without a check, but a value of
// another type throws and makes the record unreadable. The reference points into `object` or at
// the static empty list, so `object` must outlive its use.
const Json& array_member(const Json& object, std::string_view key) {
    static const Json empty = Json::array();
    const Json* v = member(object, key);
    if (v == nullptr || v->is_null()) return empty;
    if (!v->is_array()) throw Error(std::string("\"") + std::string(key) + "\" is not a list");
    return *v;
}

// Binary mode matters because PNG bytes pass through here as well as JSON. An empty file gives an
// empty string, not an error.
std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error(std::strerror(errno));
    std::stringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) throw Error("the read failed");
    return buffer.str();
}

// Written beside the file and renamed, as a report is, so a reader sees the whole record or none.
void write_whole(const fs::path& path, const std::string& text) { write_report(path, text); }

// The order x, y, width, height is part of the stored format; box_from reads the numbers back by
// position.
Json box_json(const PixelBox& b) { return Json::array({b.x, b.y, b.width, b.height}); }

PixelBox box_from(const Json& value) {
    if (!value.is_array() || value.size() != 4) throw Error("a box is not four numbers");
    int v[4];
    for (std::size_t i = 0; i < 4; ++i) {
        if (!value[i].is_number()) throw Error("a box is not four numbers");
        // Clamped before the cast, because converting a double outside int's range is undefined.
        // The bound of a million also leaves room for adding a position and a size without
        // overflow.
        v[i] = static_cast<int>(std::clamp(value[i].get<double>(), -1e6, 1e6));
    }
    return {v[0], v[1], v[2], v[3]};
}

PixelBox box_of(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    if (v == nullptr) throw Error(std::string("\"") + std::string(key) + "\" is missing");
    return box_from(*v);
}

// Reports the errors whose key appears in none of the good runs. One good run that showed an error
// is enough to make it known, so an error that comes and goes stops being news once it is in the
// baseline.
void add_console(RunComparison& out, const RunRecord& now, const std::vector<RunRecord>& good) {
    std::set<std::string> known;
    for (const RunRecord& r : good)
        for (const ConsoleSeen& c : r.seen.console) known.insert(c.key);
    std::set<std::string> told;
    for (const ConsoleSeen& c : now.seen.console) {
        // The insert into `told` comes second, so it runs just for unknown keys and lets each
        // through once, however often the page logged it.
        if (known.contains(c.key) || !told.insert(c.key).second) continue;
        // The last field is the change's key, which keep_run compares between runs. It is built
        // from the normalised key, not the message, so differing ids in the text do not break a
        // row.
        out.changes.push_back({"console_error", std::nullopt, c.message, "console_error " + c.key});
    }
}

// Works as add_console does, on the keys of failed requests: a failure that even one good run had
// is not reported.
void add_requests(RunComparison& out, const RunRecord& now, const std::vector<RunRecord>& good) {
    std::set<std::string> known;
    for (const RunRecord& r : good)
        for (const RequestSeen& q : r.seen.requests) known.insert(q.key);
    std::set<std::string> told;
    for (const RequestSeen& q : now.seen.requests) {
        if (known.contains(q.key) || !told.insert(q.key).second) continue;
        out.changes.push_back({"failed_request", std::nullopt, q.detail, "failed_request " + q.key});
    }
}

// The same rule for accessibility: violations the good runs already had are accepted, and each new
// key is told once with the detail of its first occurrence.
void add_violations(RunComparison& out, const RunRecord& now, const std::vector<RunRecord>& good) {
    std::set<std::string> known;
    for (const RunRecord& r : good)
        for (const ViolationSeen& v : r.seen.violations) known.insert(v.key);
    std::set<std::string> told;
    for (const ViolationSeen& v : now.seen.violations) {
        if (known.contains(v.key) || !told.insert(v.key).second) continue;
        out.changes.push_back({"accessibility", std::nullopt, v.detail, "accessibility " + v.key});
    }
}

// Shared by step times, whole runs and web vitals. The factor guards long times and the margin
// short ones: a step going from 20 to 60 ms has tripled but is nowhere near 500 ms slower.
constexpr double kSlowFactor = 1.5;
constexpr double kSlowMarginMs = 500;
// A loaded machine makes a step of a live page a few hundred milliseconds slower now and then; three
// good runs rarely show that, so a time must also be this far above the slowest of them.
constexpr double kSlowBeyondSlowestMs = 1000;

// Compares each step with the same step of the good runs, then the run as a whole. Callers skip it
// when the machine was too busy for times to mean anything.
void add_slower(RunComparison& out, const RunRecord& now, const std::vector<RunRecord>& good) {
    for (const StepTime& s : now.steps) {
        std::vector<double> times;
        // Number and action must both match. After a plan is edited, step 4 may be another action,
        // whose times would say nothing about this one.
        for (const RunRecord& r : good)
            for (const StepTime& g : r.steps)
                if (g.step == s.step && g.action == s.action) times.push_back(static_cast<double>(g.duration_ms));
        // Too few matching times, as after a step was added or changed, means no verdict on this
        // step. The check also keeps an empty list away from median.
        if (times.size() < HISTORY_MIN_RUNS) continue;
        const double took = static_cast<double>(s.duration_ms);
        if (!clearly_above(took, times, kSlowFactor, kSlowMarginMs, kSlowBeyondSlowestMs)) continue;
        // The key names the step but not its time, so two runs that are slow by different amounts
        // still count as showing the same change.
        out.changes.push_back({"slower", s.step,
                               "Step " + std::to_string(s.step) + " (" + s.action + ") took " + ms_text(took) +
                                   "; the good runs' median is " + ms_text(median(times)),
                               "slower step " + std::to_string(s.step)});
    }
    // The total catches slowness spread thinly. Ten steps going from 400 to 700 ms each stay
    // within the 500 ms margin, yet the run goes from 4000 to 7000 ms and is reported. A smoke
    // record has no steps, so its load time is judged here alone.
    std::vector<double> runs;
    for (const RunRecord& r : good) runs.push_back(static_cast<double>(r.duration_ms));
    const double took = static_cast<double>(now.duration_ms);
    if (clearly_above(took, runs, kSlowFactor, kSlowMarginMs, kSlowBeyondSlowestMs))
        out.changes.push_back({"slower", std::nullopt,
                               "The steps took " + ms_text(took) + " in all; the good runs' median is " + ms_text(median(runs)),
                               "slower run"});
}

// One row per measurement. The pointer to member lets a single loop read three different fields of
// PageSeen.
struct Vital {
    const char* name;
    std::optional<double> PageSeen::*value;
    double good_limit;
    double margin;  // how far above the median a value must be to count as a change at all
    // Decimals for the measured value. A zero here also makes the printed limit a whole number;
    // otherwise the limit gets one decimal.
    int digits;
    const char* unit;
};

// Judges each page's vitals against those of the same path in the good runs. Like add_slower, it
// runs just when the machine's load allows times to be compared.
void add_vitals(RunComparison& out, const RunRecord& now, const std::vector<RunRecord>& good) {
    static const Vital vitals[] = {
        {"LCP", &PageSeen::lcp_ms, LCP_GOOD_MS, 500, 0, " ms"},
        {"CLS", &PageSeen::cls, CLS_GOOD, 0.05, 3, ""},
        {"TBT", &PageSeen::tbt_ms, TBT_GOOD_MS, 100, 0, " ms"},
    };
    std::set<std::string> told;
    for (const PageSeen& page : now.seen.pages) {
        for (const Vital& v : vitals) {
            const std::optional<double>& value = page.*(v.value);
            // A vital within its "good" limit is no regression, however it moved: a loaded machine
            // doubles a quick page's paint time now and then.
            if (!value || *value <= v.good_limit) continue;
            // Holds at most one value per good run, so a page visited often in one run does not
            // outweigh the others. LCP readings of 1800 and 2600 on the same path count as 2600.
            std::vector<double> theirs;
            for (const RunRecord& r : good) {
                // A page seen more than once in a run counts with its worst value.
                std::optional<double> worst;
                for (const PageSeen& p : r.seen.pages)
                    if (p.path == page.path && (p.*(v.value)) && (!worst || *(p.*(v.value)) > *worst)) worst = *(p.*(v.value));
                if (worst) theirs.push_back(*worst);
            }
            if (theirs.size() < HISTORY_MIN_RUNS) continue;
            // Leaving the "good" range is news with a smaller rise than clearly_above asks for. If
            // good LCP values of 1600, 1700 and 1800 all lie within the limit, a value past the
            // limit needs to exceed 1700 + 500 = 2200, while clearly_above would want more than
            // 1.5 * 1700 = 2550.
            const bool were_good = std::all_of(theirs.begin(), theirs.end(), [&](double g) { return g <= v.good_limit; });
            const bool crossed = *value > v.good_limit && were_good && *value > median(theirs) + v.margin;
            if (!crossed && !clearly_above(*value, theirs, kSlowFactor, v.margin)) continue;
            // Recorded once the value has proved to be a change, so a harmless first visit to a
            // page does not hide a bad second one.
            if (!told.insert(std::string(v.name) + " " + page.path).second) continue;
            out.changes.push_back({"web_vital", std::nullopt,
                                   std::string(v.name) + " " + fixed(*value, v.digits) + v.unit + " on " + page.path +
                                       "; the good runs' median is " + fixed(median(theirs), v.digits) + v.unit +
                                       " (good up to " + fixed(v.good_limit, v.digits == 0 ? 0 : 1) + v.unit + ")",
                                   std::string("web_vital ") + v.name + " " + page.path});
        }
    }
}

// Small shares get a second decimal so they do not shrink to nothing: 0.0004 reads "0.04%", while
// 0.25 reads "25.0%".
std::string share_text(double share) { return fixed(share * 100, share < 0.01 ? 2 : 1) + "%"; }

// Pixels within this distance of one that differed between good runs count as live too: a clock's next
// digits do not cover the same pixels as its last ones.
constexpr int kLiveMargin = 2;

// Compares each labelled picture with the newest good one, leaving out areas known to change by
// themselves. Those "live" areas are gathered from three sources: elements whose text or presence
// varied between good runs, boxes masked when a picture was taken, and pixels that differed among
// the good pictures. `good` must be ordered oldest first, as good_runs returns it.
void add_visual(RunComparison& out, const RunRecord& now, const std::vector<RunRecord>& good) {
    std::set<std::string> told;
    for (const PictureSeen& p : now.seen.pictures) {
        // The empty check comes first, so a picture without bytes does not use up its label for a
        // later one that has them.
        if (p.png.empty() || !told.insert(p.label).second) continue;
        std::vector<const PictureSeen*> theirs;
        for (const RunRecord& r : good)
            for (const PictureSeen& q : r.seen.pictures)
                if (q.label == p.label && !q.png.empty()) {
                    theirs.push_back(&q);
                    // One picture per run and label. That makes theirs.size() a count of runs,
                    // which is what runs_with is measured against below.
                    break;
                }
        if (theirs.empty()) continue;
        // The very bytes of the newest good picture are its very pixels: nothing can differ. The same holds
        // for the good pictures among themselves, so only those that differ from the newest are read.
        const std::string& newest_png = theirs.back()->png;
        if (p.png == newest_png) continue;
        Picture picture, newest;
        std::vector<Picture> others;
        try {
            picture = decode_png(p.png);
            newest = decode_png(newest_png);
            for (std::size_t i = 0; i + 1 < theirs.size(); ++i)
                if (theirs[i]->png != newest_png) others.push_back(decode_png(theirs[i]->png));
        } catch (const std::exception&) {
            // One unreadable picture, be it this run's or a good run's, drops the comparison for
            // this label alone; the other labels are still judged.
            continue;  // a picture that cannot be read says nothing about the page
        }
        // The mask must cover the largest picture on each side, since a page can be taller in one
        // run than in another and a live box may lie in the part the others lack.
        int width = std::max(picture.width, newest.width), height = std::max(picture.height, newest.height);
        for (const Picture& g : others) width = std::max(width, g.width), height = std::max(height, g.height);
        PixelMask live(width, height);
        // Elements whose text differed between the good runs, or that not every good run had.
        std::map<std::string, std::set<std::string>> texts;
        std::map<std::string, std::size_t> runs_with;
        for (const PictureSeen* q : theirs) {
            std::set<std::string> keys;
            for (const ElementSeen& e : q->elements) {
                texts[e.key].insert(e.text);
                // Counts runs, not elements: two elements with one key in the same picture add
                // one, otherwise a key missing from some run could still reach the full count.
                if (keys.insert(e.key).second) ++runs_with[e.key];
            }
        }
        // With three good runs, a clock that read "12:01" and "12:02" is live, and so is a banner
        // that two of them showed. A key none of them had is not live, so an element new to the
        // page is still compared and can be reported.
        const auto is_live = [&](const std::string& key) {
            const auto it = texts.find(key);
            return it != texts.end() && (it->second.size() > 1 || runs_with[key] < theirs.size());
        };
        // A live element may sit elsewhere in each run, so its box is masked wherever any good
        // picture had it, and below also where this run has it.
        for (const PictureSeen* q : theirs) {
            for (const ElementSeen& e : q->elements)
                if (is_live(e.key)) live.mask(e.box);
            for (const PixelBox& b : q->masked) live.mask(b);
        }
        for (const ElementSeen& e : p.elements)
            if (is_live(e.key)) live.mask(e.box);
        for (const PixelBox& b : p.masked) live.mask(b);
        // Pixels that differed between the good runs themselves.
        for (const Picture& other : others) {
            // Catches changes that no element's text shows, such as an animation or a rotating
            // image. Comparing against the newest alone is enough, as every other differing
            // picture is set against it.
            const PixelDifference between = compare_pictures(other, newest);
            if (between.differing == 0) continue;
            for (int y = 0; y < between.where.height(); ++y)
                for (int x = 0; x < between.where.width(); ++x)
                    if (between.where.masked(x, y))
                        live.mask(PixelBox{x - kLiveMargin, y - kLiveMargin, 2 * kLiveMargin + 1, 2 * kLiveMargin + 1});
        }
        const PixelDifference d = compare_pictures(newest, picture, live);
        if (!d.beyond_noise()) continue;
        std::string where = p.step ? "at step " + std::to_string(*p.step) : std::string("at the end of the run");
        std::string detail = "The picture " + where + " differs from the good runs' in " + share_text(d.share()) +
                             " of its pixels";
        // A changed size is named because it can account for much of the share and points to a
        // layout that grew or shrank rather than to new colours or text.
        if (newest.width != picture.width || newest.height != picture.height)
            detail += " (" + std::to_string(picture.width) + "x" + std::to_string(picture.height) + " against " +
                      std::to_string(newest.width) + "x" + std::to_string(newest.height) + ")";
        out.changes.push_back({"visual", p.step, detail, "visual " + p.label});
        // The change is already recorded, so when the difference cannot be encoded it is still
        // reported, with an empty difference picture.
        std::string difference;
        try {
            difference = encode_png(d.picture);
        } catch (const std::exception&) {
        }
        out.pictures.push_back({"visual " + p.label, theirs.back()->png, p.png, std::move(difference)});
    }
}

// Why this run's times say nothing about the page: the machine was much busier than during the good
// runs (half again their median load and more than one waiting task per processor); "" otherwise. A
// page's paint time follows the machine's load closely enough that a mere doubling raised false alarms.
std::string busier_than(const RunRecord& now, const std::vector<RunRecord>& good) {
    // An unknown load, now or in all the good runs, counts as not busier, so times are then
    // compared as usual.
    if (!now.load) return "";
    std::vector<double> loads;
    for (const RunRecord& r : good)
        if (r.load) loads.push_back(*r.load);
    if (loads.empty()) return "";
    const double usual = median(loads);
    // hardware_concurrency may return 0 when it cannot tell, and 1 is then assumed.
    const double processors = std::max(1u, std::thread::hardware_concurrency());
    // Both limits must be exceeded. With a usual load of 2.0 on 4 processors, 3.5 is past 1.5 *
    // 2.0 = 3.0 but leaves processors free, so times still count; 4.5 withholds them.
    if (*now.load <= 1.5 * usual || *now.load <= processors) return "";
    return "the machine was busier than during the good runs (load average " + fixed(*now.load, 1) + " against " +
           fixed(usual, 1) + ")";
}

}  // namespace

// Takes the first number of /proc/loadavg, the one-minute average Linux keeps. Where that file
// does not exist the load is absent, and busier_than then never withholds the times.
std::optional<double> machine_load() {
    std::ifstream in("/proc/loadavg");
    double one = 0;
    if (!(in >> one)) return std::nullopt;
    return one;
}

// Makes messages comparable between runs: "GET /cart?id=7 failed: 503" becomes "GET /cart failed:
// #". A query ends at white space, a quote, a backtick or a closing bracket, so the text after a
// quoted address survives.
std::string normalised_message(std::string_view message) {
    static const std::regex query(R"(\?[^\s"'`)]*)");
    std::string text = std::regex_replace(std::string(message), query, "");
    return text::collapse_space(without_ids(std::move(text)));
}

// An empty method counts as GET. A request for "/orders/42?page=2" answered with 404 gives "GET
// /orders/# 4xx", the same key as for order 43.
std::string failed_request_key(std::string_view method, std::string_view url, int status) {
    return std::string(method.empty() ? "GET" : method) + " " + normalised_address(url) + " " + status_class(status);
}

// Drops the query and fragment, then replaces ids in the path alone. The origin keeps its digits,
// so servers that differ by port or by a number in the host name stay apart.
std::string normalised_address(std::string_view url) {
    std::string_view rest = url;
    // Cut before looking for "://", since a query can itself hold a whole address that would be
    // taken for this one's origin.
    const std::size_t cut = rest.find_first_of("?#");
    if (cut != std::string_view::npos) rest = rest.substr(0, cut);
    std::string origin;
    const std::size_t scheme = rest.find("://");
    if (scheme != std::string_view::npos) {
        const std::size_t path = rest.find('/', scheme + 3);
        origin = std::string(rest.substr(0, path));
        // An address without a path gets "/", so it has the same key with and without the trailing
        // slash.
        rest = path == std::string_view::npos ? std::string_view("/") : rest.substr(path);
    }
    return origin + without_ids(std::string(rest));
}

// Writes what from_json reads; the two must change together, and a change that old records cannot
// satisfy needs another HISTORY_FORMAT. Picture bytes are not included: the record holds their
// file names, and write_record and read_record handle the PNGs.
Json RunRecord::to_json() const {
    Json j = Json::object();
    j["format"] = HISTORY_FORMAT;
    j["kind"] = kind;
    j["name"] = name;
    j["time"] = time;
    j["passed"] = passed;
    j["duration_ms"] = duration_ms;
    j["load"] = optional_number(load);
    Json steps_json = Json::array();
    for (const StepTime& s : steps)
        steps_json.push_back(Json{{"step", s.step}, {"action", s.action}, {"duration_ms", s.duration_ms}});
    j["steps"] = std::move(steps_json);
    Json pages = Json::array();
    for (const PageSeen& p : seen.pages)
        pages.push_back(Json{{"path", p.path},
                             {"lcp_ms", optional_number(p.lcp_ms)},
                             {"cls", optional_number(p.cls)},
                             {"tbt_ms", optional_number(p.tbt_ms)}});
    j["pages"] = std::move(pages);
    Json console = Json::array();
    for (const ConsoleSeen& c : seen.console)
        console.push_back(Json{{"key", c.key}, {"message", c.message}, {"page", c.page}});
    j["console_errors"] = std::move(console);
    Json requests = Json::array();
    for (const RequestSeen& q : seen.requests)
        requests.push_back(Json{{"key", q.key}, {"detail", q.detail}, {"page", q.page}});
    j["failed_requests"] = std::move(requests);
    Json violations = Json::array();
    for (const ViolationSeen& v : seen.violations)
        violations.push_back(Json{{"key", v.key}, {"detail", v.detail}, {"page", v.page}});
    j["accessibility"] = std::move(violations);
    Json pictures = Json::array();
    for (const PictureSeen& p : seen.pictures) {
        Json elements = Json::array();
        for (const ElementSeen& e : p.elements)
            elements.push_back(Json{{"key", e.key}, {"box", box_json(e.box)}, {"text", e.text}});
        Json masked = Json::array();
        for (const PixelBox& b : p.masked) masked.push_back(box_json(b));
        pictures.push_back(Json{{"label", p.label},
                                {"step", p.step ? Json(*p.step) : Json()},
                                {"file", p.file},
                                {"elements", std::move(elements)},
                                {"masked", std::move(masked)}});
    }
    j["pictures"] = std::move(pictures);
    // Present just on runs that showed changes. keep_run needs the keys to tell whether the next
    // run shows the same ones.
    if (!change_keys.empty()) j["changes"] = change_keys;
    return j;
}

// Strict about structure and lenient about details: a foreign format, an entry that is not an
// object or a bad box throws, while a missing text or number takes a default. Callers catch the
// error and leave the file out.
RunRecord RunRecord::from_json(const Json& value) {
    if (!value.is_object() || text_or(value, "format", "") != HISTORY_FORMAT)
        throw Error("it is not a run record of this agent");
    RunRecord r;
    r.kind = text_or(value, "kind", "");
    r.name = text_or(value, "name", "");
    r.time = text_or(value, "time", "");
    const Json* passed = member(value, "passed");
    // Anything but a real true counts as failed, so a damaged record cannot enter the baseline as
    // a good run.
    r.passed = passed != nullptr && passed->is_boolean() && passed->get<bool>();
    r.duration_ms = int_or(value, "duration_ms", 0);
    r.load = number_or_none(value, "load");
    for (const Json& s : array_member(value, "steps")) {
        if (!s.is_object()) throw Error("a step is not an object");
        r.steps.push_back({static_cast<int>(int_or(s, "step", 0)), text_or(s, "action", ""), int_or(s, "duration_ms", 0)});
    }
    for (const Json& p : array_member(value, "pages")) {
        if (!p.is_object()) throw Error("a page is not an object");
        r.seen.pages.push_back(
            {text_or(p, "path", ""), number_or_none(p, "lcp_ms"), number_or_none(p, "cls"), number_or_none(p, "tbt_ms")});
    }
    for (const Json& c : array_member(value, "console_errors")) {
        if (!c.is_object()) throw Error("a console error is not an object");
        r.seen.console.push_back({text_or(c, "key", ""), text_or(c, "message", ""), text_or(c, "page", "")});
    }
    for (const Json& q : array_member(value, "failed_requests")) {
        if (!q.is_object()) throw Error("a failed request is not an object");
        r.seen.requests.push_back({text_or(q, "key", ""), text_or(q, "detail", ""), text_or(q, "page", "")});
    }
    for (const Json& v : array_member(value, "accessibility")) {
        if (!v.is_object()) throw Error("an accessibility violation is not an object");
        r.seen.violations.push_back({text_or(v, "key", ""), text_or(v, "detail", ""), text_or(v, "page", "")});
    }
    for (const Json& p : array_member(value, "pictures")) {
        if (!p.is_object()) throw Error("a picture is not an object");
        PictureSeen picture;
        picture.label = text_or(p, "label", "");
        if (const std::optional<double> step = number_or_none(p, "step")) picture.step = static_cast<int>(*step);
        picture.file = text_or(p, "file", "");
        for (const Json& e : array_member(p, "elements")) {
            if (!e.is_object()) throw Error("an element of a picture is not an object");
            picture.elements.push_back({text_or(e, "key", ""), box_of(e, "box"), text_or(e, "text", "")});
        }
        for (const Json& b : array_member(p, "masked")) picture.masked.push_back(box_from(b));
        r.seen.pictures.push_back(std::move(picture));
    }
    for (const Json& k : array_member(value, "changes"))
        if (k.is_string()) r.change_keys.push_back(k.get<std::string>());
    return r;
}

namespace {

// Borrows the report's file name so that records sort by time too. The 5 is the length of ".html"
// and must follow any change of that ending.
std::string now_text() {
    std::string name = report_file_name(std::chrono::system_clock::now());
    return name.substr(0, name.size() - 5);  // without ".html"
}

// Trims and masks a run's observations before they go into a record. Lists are cut first, keeping
// their earliest entries, so no masking is spent on what is dropped. Keys are masked but not
// shortened, because two long keys with a common beginning would otherwise become one.
PagesSeen bounded(PagesSeen seen) {
    if (seen.pages.size() > kMostEntries) seen.pages.resize(kMostEntries);
    if (seen.console.size() > kMostEntries) seen.console.resize(kMostEntries);
    if (seen.requests.size() > kMostEntries) seen.requests.resize(kMostEntries);
    if (seen.violations.size() > kMostEntries) seen.violations.resize(kMostEntries);
    // Resolved secrets never reach the disk: not in what is shown, nor in what is compared.
    const SecretMask& mask = secret_mask();
    for (PageSeen& p : seen.pages) p.path = mask.apply(p.path);
    for (ConsoleSeen& c : seen.console) {
        c.key = mask.apply(c.key);
        c.message = masked_cut(c.message);
        c.page = mask.apply(c.page);
    }
    for (RequestSeen& q : seen.requests) {
        q.key = mask.apply(q.key);
        q.detail = masked_cut(q.detail);
        q.page = mask.apply(q.page);
    }
    for (ViolationSeen& v : seen.violations) {
        v.key = mask.apply(v.key);
        v.detail = masked_cut(v.detail);
        v.page = mask.apply(v.page);
    }
    if (seen.pictures.size() > kMostPictures) seen.pictures.resize(kMostPictures);
    for (PictureSeen& p : seen.pictures) {
        if (p.elements.size() > kMostElements) p.elements.resize(kMostElements);
        for (ElementSeen& e : p.elements) e.text = masked_cut(e.text);
    }
    return seen;
}

}  // namespace

// Builds the record of a plan's run. The duration is the sum of the step times, so time spent
// between steps is not part of what add_slower compares.
RunRecord plan_run_record(std::string_view plan_name, const ReplayResult& result, PagesSeen seen) {
    RunRecord r;
    r.kind = "plan";
    r.name = std::string(plan_name);
    r.time = now_text();
    r.passed = result.all_passed;
    for (const StepResult& s : result.step_results) {
        r.steps.push_back({s.step, s.action.is_string() ? s.action.get<std::string>() : text_of(s.action), s.duration.count()});
        r.duration_ms += s.duration.count();
    }
    // Read when the run is over, so the one-minute average reflects the run's last stretch.
    r.load = machine_load();
    r.seen = bounded(std::move(seen));
    return r;
}

// A smoke check has no steps: its load time stands as the duration, or 0 when none was measured,
// and its address serves as the name that good_runs matches.
RunRecord smoke_run_record(const SmokeResult& result, PagesSeen seen) {
    RunRecord r;
    r.kind = "smoke";
    r.name = result.url;
    r.time = now_text();
    r.passed = result.passed;
    r.duration_ms = result.load_time_ms.value_or(0);
    r.load = machine_load();
    r.seen = bounded(std::move(seen));
    return r;
}

// Expects `good` oldest first. With fewer than HISTORY_MIN_RUNS it returns no changes, and
// baseline_runs tells the caller how many there were. A busy machine withholds just the timing
// checks; errors, requests, accessibility and pictures are compared regardless.
RunComparison compare_with_good_runs(const RunRecord& now, const std::vector<RunRecord>& good) {
    RunComparison out;
    out.baseline_runs = static_cast<int>(good.size());
    if (good.size() < HISTORY_MIN_RUNS) return out;
    add_console(out, now, good);
    add_requests(out, now, good);
    out.times_not_compared = busier_than(now, good);
    if (out.times_not_compared.empty()) {
        add_slower(out, now, good);
        add_vitals(out, now, good);
    }
    add_violations(out, now, good);
    add_visual(out, now, good);
    // Only the detail is shortened. Keys stay whole, as keep_run compares them for equality.
    for (RunChange& c : out.changes) c.detail = masked_cut(c.detail);
    return out;
}

// Does not touch the disk; the folder is made when the first record is written.
RunHistory::RunHistory(std::filesystem::path folder, std::string logger)
    : folder_(std::move(folder)), logger_(std::move(logger)) {}

// Returns up to HISTORY_RUNS passing records of this kind and name, oldest first. A file that
// cannot be used costs a warning and not the whole history.
std::vector<RunRecord> RunHistory::good_runs(std::string_view kind, std::string_view name) const {
    std::vector<fs::path> files;
    std::error_code ec;
    fs::directory_iterator it(folder_, ec);
    if (ec) {
        // A folder that does not exist is the normal state before the first kept run, so it gives
        // an empty history without a warning.
        if (ec != std::errc::no_such_file_or_directory)
            log::get(logger_).warning("Run history " + folder_.string() + " cannot be read: " + ec.message());
        return {};
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        if (p.extension() == ".json") files.push_back(p);
    }
    std::sort(files.begin(), files.end());
    // The newest names are picked before any file is read, so a record left out below is not
    // replaced by an older one and fewer than HISTORY_RUNS may come back.
    if (files.size() > HISTORY_RUNS) files.erase(files.begin(), files.end() - static_cast<std::ptrdiff_t>(HISTORY_RUNS));
    std::vector<RunRecord> out;
    for (const fs::path& p : files) {
        try {
            RunRecord r = read_record(p, logger_);
            // The folder alone does not prove whose record a file is. One of another test would
            // distort the medians and the sets of known keys.
            if (r.kind != kind || r.name != name)
                throw Error("it is a record of " + r.kind + " '" + r.name + "', not of this one");
            if (!r.passed) throw Error("it is not a good run");
            out.push_back(std::move(r));
        } catch (const std::exception& e) {
            log::get(logger_).warning("Run history file " + p.string() + " left out: " + e.what());
        }
    }
    return out;
}

namespace {

// Lists the records oldest first; a folder that is missing gives an empty list. The "pending"
// subfolder has no .json ending, so its runs are not mixed in.
std::vector<fs::path> record_files(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (it->path().extension() == ".json") files.push_back(it->path());
    std::sort(files.begin(), files.end());
    return files;
}

constexpr std::string_view kPictureMark = "-picture-";

// The record a picture file belongs to: "<record>-picture-N.png" -> "<record>".
std::string owner_of_picture(const std::string& name) {
    // Searches from the end, so the last mark counts: "T-1-picture-3.png" belongs to "T-1". A name
    // without the mark gives "", which matches no record, so keep_newest removes such a PNG from
    // the folder.
    const std::size_t mark = name.rfind(kPictureMark);
    return mark == std::string::npos ? std::string() : name.substr(0, mark);
}

// Keeps the newest `most` records of the folder and their pictures; names are times, so they sort oldest
// first. Pictures of no kept record (a write cut short) go too.
void keep_newest(const fs::path& folder, std::size_t most) {
    std::vector<fs::path> files = record_files(folder);
    std::set<std::string> kept;
    for (std::size_t i = 0; i < files.size(); ++i) {
        // Written as a sum because files.size() - most would wrap around when there are fewer
        // files than `most`. With 7 files and most = 5, indexes 0 and 1 are removed.
        if (i + most < files.size()) {
            std::error_code ignored;
            fs::remove(files[i], ignored);
        } else {
            kept.insert(files[i].stem().string());
        }
    }
    // Collected first and removed afterwards, since whether a directory iterator notices files
    // removed during the walk is unspecified.
    std::vector<fs::path> orphans;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (it->path().extension() == ".png" && !kept.contains(owner_of_picture(it->path().filename().string())))
            orphans.push_back(it->path());
    for (const fs::path& p : orphans) fs::remove(p, ec);
}

// Reads a record and its pictures. A picture that cannot be read, or would take the record past its
// bound, is left out with a WARNING; the record stays.
RunRecord read_record(const fs::path& path, const std::string& logger) {
    std::error_code size_ec;
    // The size is checked before reading, so an oversized file is refused without being loaded.
    const auto size = fs::file_size(path, size_ec);
    if (size_ec) throw Error(size_ec.message());
    if (size > HISTORY_RECORD_BYTES) throw Error("it is larger than a run record may be");
    RunRecord r = RunRecord::from_json(parse_json(read_whole(path)));
    // Counts the record's text and its pictures against one bound, just as write_record does, so
    // whatever that wrote fits when read back.
    std::size_t total = size;
    const std::string owner = path.stem().string();
    std::vector<PictureSeen> pictures;
    for (PictureSeen& p : r.seen.pictures) {
        try {
            // The name comes from the file's contents, so it must carry this record's name, have
            // no slash and end in .png. That keeps the read inside the record's own folder and off
            // other records' pictures.
            if (owner_of_picture(p.file) != owner || p.file.find('/') != std::string::npos || !p.file.ends_with(".png"))
                throw Error("it is no picture of this record");
            const fs::path file = path.parent_path() / p.file;
            const auto bytes = fs::file_size(file, size_ec);
            if (size_ec) throw Error(size_ec.message());
            if (total + bytes > HISTORY_RECORD_BYTES) throw Error("it would take the record past 2 MB");
            p.png = read_whole(file);
            total += p.png.size();
            pictures.push_back(std::move(p));
        } catch (const std::exception& e) {
            log::get(logger).warning("Run history picture " + p.file + " of " + path.string() + " left out: " + e.what());
        }
    }
    // Only pictures whose bytes were loaded remain, so one left out here is missing from the
    // comparison rather than present and empty.
    r.seen.pictures = std::move(pictures);
    return r;
}

// Stores a record and as many of its pictures as fit the bound, making the folder if needed.
// Throws when the folder or a file cannot be written, or when the text alone is too large.
void write_record(const fs::path& folder, const RunRecord& record) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw Error("cannot make " + folder.string() + ": " + ec.message());
    // Two runs within one millisecond keep a record each.
    fs::path path = folder / (record.time + ".json");
    for (int n = 1; fs::exists(path, ec); ++n) path = folder / (record.time + "-" + std::to_string(n) + ".json");
    // Works on a copy, because file names are assigned and pictures dropped below while the
    // caller's record must stay as it was.
    RunRecord kept = record;
    const std::string owner = path.stem().string();
    // Names are set before the JSON is made, since it lists them, and follow the record's final
    // name. Numbers come from the original positions, so a dropped picture leaves a gap: 1 and 3
    // without 2.
    for (std::size_t i = 0; i < kept.seen.pictures.size(); ++i)
        kept.seen.pictures[i].file = owner + std::string(kPictureMark) + std::to_string(i + 1) + ".png";
    std::string text = to_line_text(kept.to_json());
    if (text.size() > HISTORY_RECORD_BYTES) throw Error("the run record would be larger than 2 MB");
    // The pictures share what the record leaves of the bound, in the order taken; those past it are not kept.
    std::size_t total = text.size();
    std::vector<PictureSeen> fitting;
    for (PictureSeen& p : kept.seen.pictures) {
        // Skips instead of stopping, so a smaller picture after one that is too large can still
        // fit. With 0.2 MB of text and pictures of 1.5, 0.6 and 0.2 MB under a 2 MB bound, the
        // first and third are kept.
        if (p.png.empty() || total + p.png.size() > HISTORY_RECORD_BYTES) continue;
        total += p.png.size();
        fitting.push_back(std::move(p));
    }
    if (fitting.size() != kept.seen.pictures.size()) {
        kept.seen.pictures = std::move(fitting);
        // Made again without the dropped pictures; otherwise read_record would look for files that
        // were never written and warn at each reading.
        text = to_line_text(kept.to_json());
    } else {
        kept.seen.pictures = std::move(fitting);
    }
    // The pictures first: a record is never seen without them; none is left of a record not written.
    try {
        for (const PictureSeen& p : kept.seen.pictures) write_whole(folder / p.file, p.png);
        write_whole(path, text);
    } catch (const Error&) {
        // Uses the form that reports through `ec`, so a picture that was not yet written raises
        // nothing new and the first error reaches the caller.
        for (const PictureSeen& p : kept.seen.pictures) fs::remove(folder / p.file, ec);
        throw;
    }
}

}  // namespace

// Times are judged against a median and a highest value, which old, faster runs would hold down,
// so an accepted slowdown could be reported again. Errors, requests and accessibility need no
// fresh start: a key is known once a single good record has it.
bool changes_restart_baseline(const std::vector<RunChange>& changes) {
    return std::any_of(changes.begin(), changes.end(),
                       [](const RunChange& c) { return c.kind == "slower" || c.kind == "web_vital"; });
}

// Writes first and trims afterwards, so a failed write costs no old record. With `restart`, just
// the newest record stays as the new baseline.
void RunHistory::add(const RunRecord& record, bool restart) const {
    write_record(folder_, record);
    keep_newest(folder_, restart ? 1 : HISTORY_RUNS);
}

// Returns the changes this run made part of the baseline, or nothing when it made none. A failed
// run is ignored altogether: it is not stored and the waiting runs stay as they are.
std::vector<RunChange> RunHistory::keep_run(const RunRecord& record, const RunComparison& comparison) const {
    const fs::path pending = folder_ / "pending";
    if (!record.passed) return {};
    if (shows_no_change(comparison)) {
        add(record);
        // The run in a row is broken: what waited is no longer seen.
        std::error_code ignored;
        fs::remove_all(pending, ignored);
        return {};
    }
    // A run whose times could not be judged neither joins nor breaks a row.
    if (comparison.changes.empty()) return {};
    RunRecord waiting = record;
    // Stored with the waiting record, as later runs compare keys and not details, whose numbers
    // vary.
    for (const RunChange& c : comparison.changes) waiting.change_keys.push_back(c.key);
    // The runs before it that showed every one of its changes, newest first, while they last.
    std::vector<RunRecord> in_a_row;
    std::vector<fs::path> files = record_files(pending);
    // Stops one short of CHANGE_ACCEPT_RUNS because the present run is the last of the row.
    for (auto it = files.rbegin(); it != files.rend() && in_a_row.size() + 1 < CHANGE_ACCEPT_RUNS; ++it) {
        RunRecord before;
        try {
            before = read_record(*it, logger_);
        } catch (const std::exception& e) {
            log::get(logger_).warning("Run history file " + it->string() + " left out: " + e.what());
            // An unreadable record ends the row, since what that run showed cannot be confirmed.
            break;
        }
        // An earlier run may show more than this one, but not less: after a run with A and B, one
        // with just A continues the row, while after a run with A alone, one with A and B starts
        // afresh.
        const bool all_seen = std::all_of(waiting.change_keys.begin(), waiting.change_keys.end(), [&](const std::string& k) {
            return std::find(before.change_keys.begin(), before.change_keys.end(), k) != before.change_keys.end();
        });
        if (!all_seen) break;
        in_a_row.push_back(std::move(before));
    }
    if (in_a_row.size() + 1 < CHANGE_ACCEPT_RUNS) {
        write_record(pending, waiting);
        // The loop above never uses more than this many waiting runs, so older ones can go.
        keep_newest(pending, CHANGE_ACCEPT_RUNS - 1);
        return {};
    }
    // From here the changes are accepted: the waiting runs and this one become good runs, after
    // the old baseline is cleared if times were involved.
    const bool restart = changes_restart_baseline(comparison.changes);
    if (restart) {
        for (const fs::path& old : record_files(folder_)) {
            std::error_code ignored;
            // Removes just the JSON files. Their pictures now belong to no record, and keep_newest
            // deletes them as orphans below.
            fs::remove(old, ignored);
        }
    }
    // in_a_row was filled newest first, so going backwards writes the oldest first. Each record is
    // written anew, with pictures named for its place in this folder.
    for (auto it = in_a_row.rbegin(); it != in_a_row.rend(); ++it) write_record(folder_, *it);
    write_record(folder_, waiting);
    keep_newest(folder_, HISTORY_RUNS);
    std::error_code ignored;
    // Cleared last, so a write that throws leaves the waiting runs in place for a later run to
    // count.
    fs::remove_all(pending, ignored);
    return comparison.changes;
}

// Joins the changes into one line, as in "slower: ...; visual: ...". No changes give an empty
// string.
std::string changes_listing(const std::vector<RunChange>& changes) {
    std::string out;
    for (const RunChange& c : changes) {
        if (!out.empty()) out += "; ";
        out += c.kind + ": " + c.detail;
    }
    return out;
}

}  // namespace smoke
