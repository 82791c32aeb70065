#include "services/projects/smoke_test_api.hpp"

#include "core/async.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"

namespace smoke {
namespace {

HttpClientOptions api_options(const std::string& base_url, const std::string& key, StopToken stop) {
    HttpClientOptions o;
    o.stop = std::move(stop);
    o.base_url = base_url;
    o.join = UrlJoin::single_slash;
    o.timeout = std::chrono::seconds(30);
    o.default_headers = {{"X-Agent-Key", key}};
    return o;
}

log::Logger& agent_log() { return log::get("smoke-test-agent"); }

// The answers each call expects, with room to spare: lists of projects or plans (steps and all),
// one project's details.
constexpr std::size_t kListingLimit = 16 * kMiB;
constexpr std::size_t kRecordLimit = 4 * kMiB;

}  // namespace

SmokeTestAPI::SmokeTestAPI(std::string base_url, std::string api_key, StopToken stop)
    : base_url_(std::move(base_url)), client_(api_options(base_url_, api_key, std::move(stop))) {}

// Every coroutine here builds its request as a named value first (co_await temporaries: core/async.hpp).
HttpRequest SmokeTestAPI::request(const char* method, std::string path, const Json* body, std::size_t max_body) {
    HttpRequest r;
    r.method = method;
    r.url = std::move(path);
    r.max_body = max_body;
    if (body) {
        r.body = to_plain_text(*body);
        r.headers.emplace_back("Content-Type", "application/json");
    }
    return r;
}

boost::asio::awaitable<Json> SmokeTestAPI::send_for_json(HttpRequest r) {
    HttpResponse response = co_await async_send(client_, std::move(r));
    response.raise_for_status();
    // A success without a JSON body fails all the same.
    co_return parse_json(response.body);
}

boost::asio::awaitable<Json> SmokeTestAPI::get_json(std::string path, std::size_t max_body) {
    HttpRequest r = request("GET", std::move(path), nullptr, max_body);
    co_return co_await send_for_json(std::move(r));
}

boost::asio::awaitable<Json> SmokeTestAPI::get_projects_needing_plans() {
    std::string path = "/api/v1/smoke-test/projects-needing-plans";
    co_return co_await get_json(std::move(path), kListingLimit);
}

boost::asio::awaitable<Json> SmokeTestAPI::get_project_details(const Json& project_id) {
    std::string path = "/api/v1/devagent/projects/" + id_segment(project_id);
    co_return co_await get_json(std::move(path), kRecordLimit);
}

boost::asio::awaitable<Json> SmokeTestAPI::create_plan(const Json& project_id, const Json& name, const Json& steps,
                                                       const std::string& base_url) {
    Json body = Json::object();
    body["name"] = name;
    body["steps"] = steps;
    body["base_url"] = base_url;
    HttpRequest r = request("POST", "/api/v1/projects/" + id_segment(project_id) + "/smoke-test/plans", &body,
                            kRecordLimit);
    co_return co_await send_for_json(std::move(r));
}

boost::asio::awaitable<Json> SmokeTestAPI::get_projects_awaiting_smoke_test() {
    std::string path = "/api/v1/projects?milestone=smoke_test_started";
    co_return co_await get_json(std::move(path), kListingLimit);
}

boost::asio::awaitable<Json> SmokeTestAPI::get_list_or_empty(std::string path) {
    Json list = Json::array();
    try {
        list = co_await get_json(std::move(path), kListingLimit);
    } catch (const std::exception&) {
        // These listings read a failed request as "nothing to do this pass".
    }
    co_return list;
}

boost::asio::awaitable<Json> SmokeTestAPI::get_smoke_plans(const Json& project_id) {
    std::string path = "/api/v1/projects/" + id_segment(project_id) + "/smoke-test/plans";
    co_return co_await get_list_or_empty(std::move(path));
}

boost::asio::awaitable<void> SmokeTestAPI::submit_smoke_result(const Json& plan_id, const ReplayResult& result) {
    Json body = run_submission(result);
    HttpRequest r = request("POST", "/api/v1/smoke-test/plans/" + id_segment(plan_id) + "/run", &body);
    try {
        co_await async_send(client_, std::move(r));
    } catch (const std::exception& e) {
        agent_log().error(std::string("Failed to submit smoke result: ") + e.what());
    }
}

boost::asio::awaitable<void> SmokeTestAPI::post_log(const Json& project_id, const std::string& message,
                                                    const std::string& log_type) {
    Json body = Json::object();
    body["message"] = message;
    body["log_type"] = log_type;
    HttpRequest r = request("POST", "/api/v1/projects/" + id_segment(project_id) + "/logs", &body);
    try {
        co_await async_send(client_, std::move(r));
    } catch (const std::exception&) {
        // Project log lines are a side channel: what cannot be delivered is dropped.
    }
}

boost::asio::awaitable<void> SmokeTestAPI::post_log(const Json& project_id, const std::string& message) {
    const std::string log_type = "smoke_test";
    co_await post_log(project_id, message, log_type);
}

boost::asio::awaitable<Json> SmokeTestAPI::get_projects_in_testing() {
    std::string path = "/api/v1/smoke-test/projects-in-testing";
    co_return co_await get_list_or_empty(std::move(path));
}

boost::asio::awaitable<void> SmokeTestAPI::mark_testing_complete(const Json& plan_id) {
    Json body = Json::object();
    body["status"] = "test_complete";
    HttpRequest r = request("PATCH", "/api/v1/devops/plans/" + id_segment(plan_id), &body);
    try {
        co_await async_send(client_, std::move(r));
    } catch (const std::exception& e) {
        agent_log().error(std::string("Failed to mark testing complete: ") + e.what());
    }
}

boost::asio::awaitable<void> SmokeTestAPI::post_smoke_result(const Json& project_id, const Json& result) {
    HttpRequest r = request("POST", "/api/v1/projects/" + id_segment(project_id) + "/smoke-test", &result);
    co_await async_send(client_, std::move(r));
}

void SmokeTestAPI::close() { client_.close(); }

}  // namespace smoke
