#include "agent/work_cycle.hpp"

#include "services/projects/smoke_test_api.hpp"
#include "core/async.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "shared/sentry.hpp"

namespace smoke {
namespace {

log::Logger& agent_log() { return log::get("smoke-test-agent"); }

const Json& require_list(const Json& value, const char* what) {
    if (!value.is_array()) throw Error(std::string("expected a list of ") + what + ", got " + value.type_name());
    return value;
}

const Json& require_object(const Json& value, const char* what) {
    if (!value.is_object()) throw Error(std::string("expected ") + what + " to be an object, got " + value.type_name());
    return value;
}

}  // namespace

std::string member_text(const Json& record, std::string_view key) {
    const Json* m = member(record, key);
    return m ? text_of(*m) : std::string();
}

void WorkCycle::status(const std::string& status, const std::string& task, const Json& detail) {
    if (ops_.send_status) ops_.send_status(status, task, detail);
}

boost::asio::awaitable<void> WorkCycle::run_pass() {
    co_await plan_generation_phase();
    co_await smoke_test_phase();
    co_await deployment_testing_phase();
}

boost::asio::awaitable<void> WorkCycle::plan_generation_phase() {
    auto& log = agent_log();
    try {
        Json projects = co_await api_.get_projects_needing_plans();
        require_list(projects, "projects");
        if (!projects.empty())
            log.info("Found " + std::to_string(projects.size()) + " project(s) needing test plans");
        for (const Json& project : projects) {
            require_object(project, "a project record");
            const Json* title = member(project, "title");
            std::string title_text = title && is_truthy(*title) ? text_of(*title) : "";
            Json detail = Json::object();
            detail["title"] = text::cut(title_text, 80);
            status("busy", "plan_generation", detail);
            if (ops_.generate_test_plans) {
                std::string name = "plan_gen:" + text::cut(title_text, 50);
                std::string op = "agent.plan_generation";
                shared::SentryTags tags{{"project_id", member_text(project, "id")}};
                auto work = ops_.generate_test_plans(api_, project);
                co_await shared::sentry_transaction(name, op, tags, std::move(work));
            }
            status("idle");
        }
    } catch (const std::exception& e) {
        log.error(std::string("Plan generation error: ") + e.what(), e);
    }
}

boost::asio::awaitable<void> WorkCycle::smoke_test_phase() {
    auto& log = agent_log();
    Json projects;
    // Only the listing is reported by kind: a failure that leaves a project's smoke test (a browser
    // driver that refused its connection, say) is an unexpected error, never "cannot reach".
    try {
        projects = co_await api_.get_projects_awaiting_smoke_test();
    } catch (const HttpStatusError& e) {
        log.error("API error: " + std::to_string(e.status()));
        co_return;
    } catch (const ConnectError&) {
        log.warning("Cannot reach projects API — will retry");
        co_return;
    } catch (const std::exception& e) {
        log.error(std::string("Unexpected error: ") + e.what(), e);
        co_return;
    }
    try {
        require_list(projects, "projects");
        std::vector<const Json*> selected;
        for (const Json& project : projects) {
            require_object(project, "a project record");
            if (has_value(project, "demo_url")) selected.push_back(&project);
        }
        if (!selected.empty())
            log.info("Found " + std::to_string(selected.size()) + " project(s) with demo URLs for smoke testing");
        for (std::size_t i = 0; i < selected.size() && i < kMaxSmokeTestsPerPass; ++i) {
            const Json& project = *selected[i];
            std::string project_id = member_text(project, "id");
            log.info("Smoke testing project " + project_id);
            Json detail = Json::object();
            detail["project_id"] = project_id;
            detail["demo_url"] = project["demo_url"];
            status("busy", "smoke_test", detail);
            if (ops_.run_replay_for_project) {
                std::string name = "smoke_test:" + text::cut(member_text(project, "demo_url"), 40);
                std::string op = "agent.smoke_test";
                shared::SentryTags tags{{"project_id", project_id}};
                auto work = ops_.run_replay_for_project(project, api_);
                co_await shared::sentry_transaction(name, op, tags, std::move(work));
            }
            status("idle");
        }
    } catch (const std::exception& e) {
        log.error(std::string("Unexpected error: ") + e.what(), e);
    }
}

boost::asio::awaitable<void> WorkCycle::deployment_testing_phase() {
    auto& log = agent_log();
    try {
        Json entries = co_await api_.get_projects_in_testing();
        if (!entries.is_array()) entries = Json::array();
        for (const Json& entry : entries) {
            require_object(entry, "a deployment entry");
            if (!has_value(entry, "test_url")) continue;
            const Json& test_url_value = entry["test_url"];
            std::string test_url = text_of(test_url_value);
            std::string project_id = member_text(entry, "project_id");
            const Json plan_id = entry.contains("plan_id") ? entry["plan_id"] : Json();
            log.info("Running smoke tests against " + test_url + " (project " + project_id + ")");
            Json detail = Json::object();
            detail["test_url"] = test_url_value;
            status("busy", "smoke_test", detail);

            Json project_key = entry.contains("project_id") ? entry["project_id"] : Json();
            Json plans = co_await api_.get_smoke_plans(project_key);
            if (!plans.is_array()) plans = Json::array();
            std::vector<Json> approved;
            for (const Json& plan : plans) {
                require_object(plan, "a plan record");
                if (has_value(plan, "approved")) approved.push_back(plan);
            }
            bool all_passed = true;
            for (Json& plan : approved) {
                plan["base_url"] = test_url_value;
                std::string plan_name = plan.contains("name") ? text_of(plan["name"]) : "unknown";
                const Json plan_record_id = plan.contains("id") ? plan["id"] : Json();
                log.info("Running plan '" + plan_name + "' against " + test_url);
                try {
                    if (!ops_.replay_plan) throw Error("no replay engine available");
                    // A named job: g++ 12 destroys lambda temporaries in co_await expressions twice.
                    auto job = [replay = ops_.replay_plan, plan] { return replay(plan, true); };
                    ReplayResult result = co_await run_blocking(browser_pool(), std::move(job));
                    std::string plan_status = result.all_passed ? "PASSED" : "FAILED";
                    if (!result.all_passed) all_passed = false;
                    log.info("Plan '" + plan_name + "' " + plan_status + ": " + std::to_string(result.passed) + "/" +
                             std::to_string(result.total_steps));
                    co_await api_.submit_smoke_result(plan_record_id, result);
                } catch (const std::exception& e) {
                    log.error("Plan '" + plan_name + "' failed: " + e.what());
                    all_passed = false;
                }
            }
            co_await api_.mark_testing_complete(plan_id);
            log.info("Testing complete for project " + project_id + " — " + (all_passed ? "ALL PASSED" : "SOME FAILED"));
            status("idle");
        }
    } catch (const std::exception& e) {
        log.error(std::string("Testing error: ") + e.what(), e);
    }
}

}  // namespace smoke
