/*
 * Answers the agent's API calls from JSON held in memory and records what the agent sends.
 * Requests arrive through the server's fallback and go down a chain of method and path checks,
 * where the first match replies and the end of the chain is a 404. Two documents carry the state:
 * data_ is what gets served and changes as plans are created or work is finished, while reported_
 * only grows. One mutex guards both, held for the whole of each request.
 */
#include "tools/standin/standin_projects.hpp"

#include <vector>

namespace smoke::standin {
namespace {

// Empty segments are dropped, so "/api//v1/" gives "api" and "v1", and "/" gives an empty list.
// Routes matched on these parts therefore accept a trailing slash, while those compared with the
// full path do not.
std::vector<std::string> split_path(const std::string& path) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : path) {
        if (c == '/') {
            if (!cur.empty()) parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) parts.push_back(cur);
    return parts;
}

testing::Reply json(const Json& value, int status = 200) { return testing::json_reply(to_plain_text(value), status); }

// An empty body becomes null and text that is not JSON is kept as a plain string, so a malformed
// heartbeat or log line still shows up in the report.
Json parsed_body(const testing::RecordedRequest& r) {
    try {
        return r.body.empty() ? Json() : parse_json(r.body);
    } catch (const std::exception&) {
        return r.body;
    }
}

}  // namespace

// Walks objects and arrays recursively and changes string values only; object keys, numbers,
// booleans and null stay as they are.
Json with_base_url(Json seed, const std::string& base_url) {
    if (seed.is_string()) {
        std::string text = seed.get<std::string>();
        // 11 is the length of "{{STANDIN}}". Each pass searches from the start and removes one
        // marker, so the loop ends as long as base_url does not contain the marker itself.
        for (std::size_t at; (at = text.find("{{STANDIN}}")) != std::string::npos;) text.replace(at, 11, base_url);
        return text;
    }
    if (seed.is_object() || seed.is_array())
        for (auto& v : seed) v = with_base_url(std::move(v), base_url);
    return seed;
}

StandinProjects::StandinProjects(Json seed) : data_(std::move(seed)) {
    // Missing lists are filled in so that handle() can serve and loop over them without checking;
    // an empty seed object is enough. A key that is present keeps its value, whatever its type.
    for (const char* list : {"projects_needing_plans", "projects_awaiting_smoke_test", "projects_in_testing", "instructions"})
        if (!data_.contains(list)) data_[list] = Json::array();
    for (const char* map : {"project_details", "smoke_plans"})
        if (!data_.contains(map)) data_[map] = Json::object();
    // Each list starts as an empty array, so a report shows [] for something the agent never sent
    // rather than lacking the key.
    reported_ = Json{{"heartbeats", Json::array()},       {"created_plans", Json::array()},
                     {"runs", Json::array()},             {"logs", Json::array()},
                     {"testing_complete", Json::array()}, {"smoke_results", Json::array()},
                     {"instruction_answers", Json::array()}};
}

// Returns a copy made under the lock, so the caller can read it while further requests come in.
Json StandinProjects::reported() const {
    std::lock_guard lock(mutex_);
    return reported_;
}

void StandinProjects::attach(testing::FakeHttpServer& server) {
    // The handler keeps a bare pointer to this object, which must stay alive and in place for as
    // long as the server may call it.
    server.set_fallback([this](const testing::RecordedRequest& r) { return handle(r); });
}

testing::Reply StandinProjects::handle(const testing::RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    if (print_) {
        // The key's value is never printed, only its state: absent for no header, '' for an empty
        // one and '***' for one with content.
        std::string line = r.method + " " + r.target + " key=" + (r.has_header("X-Agent-Key") ? "'" + std::string(r.header("X-Agent-Key").empty() ? "" : "***") + "'" : "absent");
        if (!r.body.empty()) line += " " + r.body;
        // Runs with the mutex held, so the callback must not call reported(), which would lock it
        // again.
        print_(line);
    }
    auto p = split_path(r.path);
    Json body = parsed_body(r);
    // Matches the path segment by segment, with "*" standing for exactly one segment. The pattern
    // api, v1, projects, *, logs fits "/api/v1/projects/7/logs" and leaves "7" in p[3]. The size
    // check comes first, so p[i] stays in range.
    auto is = [&](std::initializer_list<const char*> want) {
        if (p.size() != want.size()) return false;
        std::size_t i = 0;
        for (const char* w : want) {
            if (std::string(w) != "*" && p[i] != w) return false;
            ++i;
        }
        return true;
    };

    // Reads reported_ directly because the lock is already held here.
    if (r.path == "/__standin/reported") return json(reported_);
    if (r.method == "POST" && r.path == "/api/v1/heartbeat") {
        reported_["heartbeats"].push_back(body);
        return json(Json{{"ok", true}});
    }
    if (r.method == "GET" && r.path == "/api/v1/smoke-test/projects-needing-plans") return json(data_["projects_needing_plans"]);
    if (r.method == "GET" && r.path == "/api/v1/smoke-test/projects-in-testing") return json(data_["projects_in_testing"]);
    if (r.method == "GET" && r.path == "/api/v1/projects") return json(data_["projects_awaiting_smoke_test"]);
    if (r.method == "GET" && is({"api", "v1", "devagent", "projects", "*"})) {
        auto& details = data_["project_details"];
        // Checked before indexing, because indexing a missing key would add a null entry to the
        // seed data.
        if (!details.contains(p[4])) return json(Json{{"detail", "Project not found"}}, 404);
        return json(details[p[4]]);
    }
    if (is({"api", "v1", "projects", "*", "smoke-test", "plans"})) {
        // Indexing creates an entry for a project not seen before, and the next line turns it into
        // an empty list, so asking for its plans gives [] rather than 404.
        auto& plans = data_["smoke_plans"][p[3]];
        if (plans.is_null()) plans = Json::array();
        if (r.method == "GET") return json(plans);
        if (r.method == "POST") {
            Json plan = Json::object();
            // One counter serves all projects: the first plan created is "plan-1000", the next
            // "plan-1001".
            plan["id"] = "plan-" + std::to_string(next_id_++);
            plan["name"] = body.value("name", Json());
            plan["steps"] = body.value("steps", Json::array());
            plan["base_url"] = body.value("base_url", Json());
            // Approval is a person's job on the real server; the stand-in approves at once when told to.
            plan["approved"] = data_.value("auto_approve_plans", false);
            plans.push_back(plan);
            reported_["created_plans"].push_back(Json{{"project_id", p[3]}, {"plan", plan}});
            // The project no longer needs plans once it has them.
            auto& needing = data_["projects_needing_plans"];
            for (auto it = needing.begin(); it != needing.end(); ++it)
                if (it->is_object() && text_of(it->value("id", Json())) == p[3]) {
                    // Erasing invalidates the iterator, so the loop has to stop here; at most one
                    // entry is removed.
                    needing.erase(it);
                    break;
                }
            return json(plan, 201);
        }
    }
    if (r.method == "POST" && is({"api", "v1", "smoke-test", "plans", "*", "run"})) {
        // The plan id is recorded as it came, without looking it up among the stored plans.
        reported_["runs"].push_back(Json{{"plan_id", p[4]}, {"submission", body}});
        return json(Json{{"ok", true}});
    }
    if (r.method == "POST" && is({"api", "v1", "projects", "*", "logs"})) {
        reported_["logs"].push_back(Json{{"project_id", p[3]}, {"line", body}});
        return json(Json{{"ok", true}});
    }
    if (r.method == "POST" && is({"api", "v1", "projects", "*", "smoke-test"})) {
        reported_["smoke_results"].push_back(Json{{"project_id", p[3]}, {"result", body}});
        return json(Json{{"ok", true}});
    }
    if (r.method == "PATCH" && is({"api", "v1", "devops", "plans", "*"})) {
        // The report is written whether or not the plan is listed as in testing; a listed one is
        // then removed, so the next poll no longer offers it.
        reported_["testing_complete"].push_back(Json{{"plan_id", p[4]}, {"body", body}});
        auto& testing = data_["projects_in_testing"];
        for (auto it = testing.begin(); it != testing.end(); ++it)
            if (it->is_object() && text_of(it->value("plan_id", Json())) == p[4]) {
                testing.erase(it);
                break;
            }
        return json(Json{{"ok", true}});
    }
    if (r.method == "GET" && r.path == "/api/v1/agent/instructions") return json(data_["instructions"]);
    // Acknowledging leaves the instruction in the list, so it is served again until a respond
    // request removes it.
    if (r.method == "PATCH" && is({"api", "v1", "devagent", "instructions", "*", "acknowledge"})) return json(Json{{"ok", true}});
    if (r.method == "PATCH" && is({"api", "v1", "devagent", "instructions", "*", "respond"})) {
        reported_["instruction_answers"].push_back(Json{{"instruction_id", p[4]}, {"body", body}});
        auto& list = data_["instructions"];
        for (auto it = list.begin(); it != list.end(); ++it)
            if (it->is_object() && text_of(it->value("id", Json())) == p[4]) {
                list.erase(it);
                break;
            }
        return json(Json{{"ok", true}});
    }
    // Also reached by a known path with a method it does not handle, such as DELETE on a project's
    // plans.
    return json(Json{{"detail", "Not Found"}}, 404);
}

}  // namespace smoke::standin
