#include "tools/standin/standin_summary.hpp"

#include "core/unicode.hpp"

namespace smoke::standin {

std::string short_text(std::string_view text) {
    std::string_view first = text.substr(0, text.find('\n'));
    std::string out = text::cut(first, 160);
    if (out.size() < text.size()) out += "...";
    return out;
}

namespace {

std::string counted(long long n, const std::string& one, const std::string& many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

long long size_of(const Json& reported, const char* key) {
    const Json* list = member(reported, key);
    return list && list->is_array() ? static_cast<long long>(list->size()) : 0;
}

// "log 80, status 5" in the counts' own order.
std::string counts_text(const Json& counts) {
    std::string out;
    if (!counts.is_object()) return out;
    for (const auto& [name, n] : counts.items()) out += (out.empty() ? "" : ", ") + name + " " + text_of(n);
    return out;
}

}  // namespace

std::string closing_summary(const std::vector<testing::RecordedRequest>& requests, const Json& reported,
                            const Json& link, const Json& error_tracking, std::string_view envelope_path) {
    long long projects = 0, llm = 0, app = 0;
    for (const auto& r : requests) {
        if (r.path == envelope_path) continue;  // counted by error tracking itself
        if (r.path == "/v1/messages") ++llm;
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
    out += "LLM endpoint: " + counted(llm, "request", "requests") + "\n";
    out += "sample application: " + counted(app, "request", "requests") + "\n";

    long long connections = int_or(link, "connections", 0);
    long long frames = 0;
    if (const Json* f = member(link, "frames"); f && f->is_object())
        for (const auto& [name, n] : f->items()) frames += n.is_number_integer() ? n.get<long long>() : 0;
    out += "agent link: " + counted(connections, "connection", "connections") + ", " +
           counted(frames, "frame", "frames");
    if (frames > 0) {
        out += ": " + counts_text(link["frames"]);
        if (const Json* s = member(link, "statuses"); s && !s->empty()) out += "; statuses " + counts_text(*s);
        if (const Json* l = member(link, "log_levels"); l && !l->empty()) out += "; log lines " + counts_text(*l);
    }
    out += "\n";

    long long envelopes = int_or(error_tracking, "envelopes", 0);
    out += "error tracking: " + counted(envelopes, "envelope", "envelopes");
    if (envelopes > 0) out += ": " + counts_text(error_tracking.value("items", Json::object()));
    if (long long refused = int_or(error_tracking, "refused", 0)) out += "; " + counted(refused, "refused", "refused");
    out += "\n";
    return out;
}

}  // namespace smoke::standin
