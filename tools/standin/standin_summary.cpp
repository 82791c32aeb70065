/*
 * Turns the records of a local run into printable text. closing_summary sorts the HTTP requests by
 * path into projects server, LLM and sample application, then adds counts from the link and error
 * tracking summaries, while reported_summary goes into what the agent reported and names the
 * plans, runs, logs and deployments. Both read loosely shaped JSON through small helpers that take
 * a missing or mistyped list as empty, so a run that reported nothing still gets its lines, with
 * zeros. Nothing is kept between calls: each builds one string from its arguments.
 */
#include "tools/standin/standin_summary.hpp"

#include <algorithm>
#include <vector>

#include "core/unicode.hpp"

namespace smoke::standin {

// The dots mean that anything at all was left out, be it the tail of a long first line or further
// lines. The comparison is with the whole text, so "ok\n" becomes "ok..." while "ok" stays as it
// is.
std::string short_text(std::string_view text) {
    std::string_view first = text.substr(0, text.find('\n'));
    std::string out = text::cut(first, 160);
    if (out.size() < text.size()) out += "...";
    return out;
}

namespace {

// Only exactly 1 takes the singular: 0 gives "0 requests". Both forms are passed in whole, since
// some callers' plurals change a word in the middle, as in "plans created".
std::string counted(long long n, const std::string& one, const std::string& many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A missing key and a value that is not an array both count as 0.
long long size_of(const Json& reported, const char* key) {
    const Json* list = member(reported, key);
    return list && list->is_array() ? static_cast<long long>(list->size()) : 0;
}

// "log 80, status 5" in the counts' own order.
std::string counts_text(const Json& counts) {
    // A value that is not an object gives an empty text, so callers can append the result without
    // checking first.
    std::string out;
    if (!counts.is_object()) return out;
    for (const auto& [name, n] : counts.items()) out += (out.empty() ? "" : ", ") + name + " " + text_of(n);
    return out;
}

// A request whose system text asks for one failed step's repair (plan checking).
bool asks_for_repair(const std::string& body) {
    // Bodies come from the recorded requests as they were sent, so one that is not valid JSON just
    // counts as no repair instead of ending the summary.
    try {
        const Json request = parse_json(body);
        const Json* system = member(request, "system");
        // rfind with position 0 can match only at the start, which makes this a prefix test. The
        // opening words must stay equal to those of the repair prompt, or repairs are counted as
        // ordinary requests only.
        return system != nullptr && system->is_string() && system->get_ref<const std::string&>().rfind("You repair one step", 0) == 0;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

// The order of the path tests matters: envelopes are dropped first, and whatever no other test
// claims falls to the projects server. A repair is counted in both llm and repairs, so "5 requests
// (2 step repairs)" means five in all, not seven.
std::string closing_summary(const std::vector<testing::RecordedRequest>& requests, const Json& reported,
                            const Json& link, const Json& error_tracking, std::string_view envelope_path) {
    long long projects = 0, llm = 0, repairs = 0, app = 0;
    for (const auto& r : requests) {
        if (r.path == envelope_path) continue;  // counted by error tracking itself
        if (r.path == "/v1/messages") {
            ++llm;
            // The body is parsed only for LLM requests, the one kind where the answer matters.
            if (asks_for_repair(r.body)) ++repairs;
        }
        else if (r.path == "/app" || r.path.rfind("/app/", 0) == 0) ++app;
        else ++projects;
    }
    std::string out = "projects server: " + counted(projects, "request", "requests") + "; " +
                      counted(size_of(reported, "created_plans"), "plan created", "plans created") + ", " +
                      counted(size_of(reported, "runs"), "run submitted", "runs submitted") + ", " +
                      counted(size_of(reported, "logs"), "project log line", "project log lines") + ", " +
                      counted(size_of(reported, "testing_complete"), "deployment marked complete",
                              "deployments marked complete") +
                      ", " + counted(size_of(reported, "heartbeats"), "heartbeat", "heartbeats") + ", " +
                      counted(size_of(reported, "smoke_results"), "smoke result", "smoke results") + ", " +
                      counted(size_of(reported, "instruction_answers"), "instruction answer", "instruction answers") +
                      "\n";
    out += "LLM endpoint: " + counted(llm, "request", "requests") +
           (repairs > 0 ? " (" + counted(repairs, "step repair", "step repairs") + ")" : std::string()) + "\n";
    out += "sample application: " + counted(app, "request", "requests") + "\n";

    long long connections = int_or(link, "connections", 0);
    long long frames = 0;
    // Sums the integer counts over the names: log 80 and status 5 make 85 frames. Values of other
    // types add nothing.
    if (const Json* f = member(link, "frames"); f && f->is_object())
        for (const auto& [name, n] : f->items()) frames += n.is_number_integer() ? n.get<long long>() : 0;
    out += "agent link: " + counted(connections, "connection", "connections") + ", " +
           counted(frames, "frame", "frames");
    // A total above 0 proves that link holds a "frames" object, which the lookup by [] on a const
    // value relies on. The status and log level details appear only when there were frames.
    if (frames > 0) {
        out += ": " + counts_text(link["frames"]);
        if (const Json* s = member(link, "statuses"); s && !s->empty()) out += "; statuses " + counts_text(*s);
        if (const Json* l = member(link, "log_levels"); l && !l->empty()) out += "; log lines " + counts_text(*l);
    }
    out += "\n";

    long long envelopes = int_or(error_tracking, "envelopes", 0);
    out += "error tracking: " + counted(envelopes, "envelope", "envelopes");
    // Without "items" the default empty object makes counts_text return an empty text.
    if (envelopes > 0) out += ": " + counts_text(error_tracking.value("items", Json::object()));
    // Shown only when not 0. The word is the same in both forms because it describes the
    // envelopes.
    if (long long refused = int_or(error_tracking, "refused", 0)) out += "; " + counted(refused, "refused", "refused");
    out += "\n";
    return out;
}

namespace {

// Returns a reference so that long lists are not copied. It points into reported, which must
// outlive it, or to the static empty array, which is what makes returning a reference possible
// when there is no list.
const Json& list_of(const Json& reported, const char* key) {
    static const Json empty = Json::array();
    const Json* list = member(reported, key);
    return list && list->is_array() ? *list : empty;
}

// "a, b, c and 2 more": a long run keeps its lines short.
std::string listed(const std::vector<std::string>& items, std::size_t shown = 4) {
    std::string out;
    for (std::size_t i = 0; i < items.size() && i < shown; ++i) out += (i ? ", " : "") + items[i];
    if (items.size() > shown) out += " and " + std::to_string(items.size() - shown) + " more";
    return out;
}

// Counts by key (a plan, a project) in the order the keys first came.
struct TallyRow {
    std::string key;
    long long all = 0;
    long long passed = 0;
};

// Searches the rows one by one, which keeps them in order of first appearance. insert returns an
// iterator to the new row, so row is valid again even if the vector had to move its storage.
void tally(std::vector<TallyRow>& rows, const std::string& key, bool passed) {
    auto row = std::find_if(rows.begin(), rows.end(), [&](const TallyRow& r) { return r.key == key; });
    if (row == rows.end()) row = rows.insert(rows.end(), TallyRow{key});
    ++row->all;
    row->passed += passed ? 1 : 0;
}

}  // namespace

// Each total is the size of the reported list, while the details after it cover only the entries
// that have the needed field. The total can therefore be larger than what the details add up to.
std::string reported_summary(const Json& reported) {
    std::string out;

    const Json& created = list_of(reported, "created_plans");
    std::vector<std::string> plans;
    for (const auto& c : created) {
        // Entries that are not objects are skipped here because value() works on objects only;
        // they still count in the total below.
        if (!c.is_object()) continue;
        const Json& plan = c.value("plan", Json::object());
        plans.push_back(text_of(c.value("project_id", Json())) + " '" + text::cut(text_or(plan, "name", ""), 60) + "'");
    }
    out += counted(static_cast<long long>(created.size()), "plan created", "plans created");
    out += plans.empty() ? "\n" : ": " + listed(plans) + "\n";

    const Json& runs = list_of(reported, "runs");
    std::vector<TallyRow> by_plan;
    long long passed = 0;
    for (const auto& r : runs) {
        const Json* submission = member(r, "submission");
        const Json* verdict = submission ? member(*submission, "passed") : nullptr;
        // Only a JSON true is a pass. A run with no submission, no verdict or a verdict of another
        // type counts as failed.
        bool ok = verdict && *verdict == Json(true);
        passed += ok ? 1 : 0;
        const Json* plan = member(r, "plan_id");
        // Runs without a plan id share the row "?", so the rows together still cover every run.
        tally(by_plan, plan ? text_of(*plan) : "?", ok);
    }
    out += counted(static_cast<long long>(runs.size()), "run submitted", "runs submitted");
    if (!runs.empty()) {
        std::vector<std::string> rows;
        for (const auto& row : by_plan)
            rows.push_back(row.key + " " + std::to_string(row.passed) + "/" + std::to_string(row.all));
        // For plan p1 run twice with one pass and p2 run once with a pass, this gives "3 runs
        // submitted, 2 passed, 1 failed; by plan, passed/runs: p1 1/2, p2 1/1".
        out += ", " + std::to_string(passed) + " passed, " + std::to_string(static_cast<long long>(runs.size()) - passed) +
               " failed; by plan, passed/runs: " + listed(rows);
    }
    out += "\n";

    const Json& logs = list_of(reported, "logs");
    std::vector<TallyRow> by_project;
    for (const auto& l : logs)
        if (const Json* project = member(l, "project_id")) tally(by_project, text_of(*project), false);
    out += counted(static_cast<long long>(logs.size()), "project log line", "project log lines");
    if (!logs.empty()) {
        std::vector<std::string> rows;
        for (const auto& row : by_project) rows.push_back(row.key + " " + std::to_string(row.all));
        out += ": " + listed(rows);
        const Json* line = member(logs.back(), "line");
        // The last entry of the list is quoted through short_text, so a message of many lines
        // cannot break the one-line layout. An absent or empty message leaves the part out.
        if (std::string last = line ? text_or(*line, "message", "") : ""; !last.empty()) out += "; the last: " + short_text(last);
    }
    out += "\n";

    const Json& complete = list_of(reported, "testing_complete");
    std::vector<std::string> deployments;
    for (const auto& c : complete)
        if (const Json* plan = member(c, "plan_id")) deployments.push_back(text_of(*plan));
    out += counted(static_cast<long long>(complete.size()), "deployment marked complete", "deployments marked complete");
    out += deployments.empty() ? "\n" : ": " + listed(deployments) + "\n";

    // For these three only the number is shown, so size_of is enough.
    out += counted(size_of(reported, "heartbeats"), "heartbeat", "heartbeats") + ", " +
           counted(size_of(reported, "smoke_results"), "smoke result", "smoke results") + ", " +
           counted(size_of(reported, "instruction_answers"), "instruction answer", "instruction answers") + "\n";
    return out;
}

}  // namespace smoke::standin
