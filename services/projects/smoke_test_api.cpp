/*
 * Turns operations on the projects server into HTTP exchanges. A public coroutine builds a path
 * and, for a write, a JSON body; json_request makes these a request with a size limit on its
 * answer, which goes out on the shared client_. Reads come back through send_for_json and a list
 * or record parser, writes through send_write, which drops the answer. Plan creation runs through
 * two free functions that also work with another client. Failures pass as exceptions through
 * co_await to the caller; nothing here catches or retries.
 */
#include "services/projects/smoke_test_api.hpp"

#include "core/async.hpp"
#include "core/errors.hpp"
#include "core/secret_mask_json.hpp"

namespace smoke {
namespace {

// The stop token goes into the client's options, so it need not be passed to each call. The key
// travels as a default header, which is why the request builders below never mention it.
HttpClientOptions api_options(const std::string& base_url, const std::string& key, StopToken stop) {
    HttpClientOptions o;
    o.stop = std::move(stop);
    o.base_url = base_url;
    o.join = UrlJoin::single_slash;
    o.timeout = std::chrono::seconds(30);
    o.default_headers = {{"X-Agent-Key", key}};
    return o;
}

// The answers each call expects, with room to spare: lists of projects or plans (steps and all),
// one project's details or one created plan.
constexpr std::size_t kListingLimit = 16 * kMiB;
constexpr std::size_t kRecordLimit = 4 * kMiB;

// A null `body` gives a request with neither body nor Content-Type, as get_json needs. A given
// body is turned into text before the return, so the pointer is not kept and may refer to a
// caller's local.
HttpRequest json_request(const char* method, std::string url, const Json* body, std::size_t max_body) {
    HttpRequest r;
    r.method = method;
    r.url = std::move(url);
    r.max_body = max_body;
    if (body) {
        // Run submissions, log lines and uploads leave here: resolved secrets are masked first.
        r.body = to_plain_text(masked_json(*body));
        r.headers.emplace_back("Content-Type", "application/json");
    }
    return r;
}

}  // namespace

Json NewPlan::to_json() const {
    Json body = Json::object();
    body["name"] = name;
    body["steps"] = steps_to_json(steps);
    body["base_url"] = base_url;
    return body;
}

// With an empty `projects_api` the URL is just the path, which create_plan relies on: its client
// already holds the base address.
HttpRequest plan_creation_request(const std::string& projects_api, const Json& project_id, const NewPlan& plan) {
    const Json body = plan.to_json();
    // The identifier is escaped, so it stays one path segment.
    return json_request("POST", projects_api + "/api/v1/projects/" + id_segment(project_id) + "/smoke-test/plans",
                        &body, kRecordLimit);
}

// `client` is held by reference across the suspension and must outlive the awaitable; the request
// is taken by value and lives in the coroutine itself.
boost::asio::awaitable<CreatedPlan> send_plan_creation(HttpClient& client, HttpRequest request) {
    HttpResponse response = co_await async_send(client, std::move(request));
    response.raise_for_status();
    co_return CreatedPlan::from_json(parse_json(response.body));
}

// api_options reads the member base_url_, not the parameter, which has been moved from by then.
// This works because base_url_ is declared before client_ in the class; with the two swapped, the
// client would be built from a string not yet constructed.
SmokeTestAPI::SmokeTestAPI(std::string base_url, std::string api_key, StopToken stop)
    : base_url_(std::move(base_url)), client_(api_options(base_url_, api_key, std::move(stop))) {}

HttpRequest SmokeTestAPI::request(const char* method, std::string path, const Json* body, std::size_t max_body) {
    return json_request(method, std::move(path), body, max_body);
}

// The status is checked before parsing, so an error page that is not JSON is reported as an HTTP
// status failure and not as a parse failure.
boost::asio::awaitable<Json> SmokeTestAPI::send_for_json(HttpRequest r) {
    HttpResponse response = co_await async_send(client_, std::move(r));
    response.raise_for_status();
    co_return parse_json(response.body);
}

boost::asio::awaitable<void> SmokeTestAPI::send_write(HttpRequest r) {
    HttpResponse response = co_await async_send(client_, std::move(r));
    response.raise_for_status();
}

boost::asio::awaitable<Json> SmokeTestAPI::get_json(std::string path, std::size_t max_body) {
    HttpRequest r = request("GET", std::move(path), nullptr, max_body);
    co_return co_await send_for_json(std::move(r));
}

boost::asio::awaitable<std::vector<ProjectRecord>> SmokeTestAPI::get_projects_needing_plans() {
    std::string path = "/api/v1/smoke-test/projects-needing-plans";
    Json answer = co_await get_json(std::move(path), kListingLimit);
    co_return project_list_from_json(answer);
}

boost::asio::awaitable<Json> SmokeTestAPI::get_project_details(const Json& project_id) {
    std::string path = "/api/v1/devagent/projects/" + id_segment(project_id);
    co_return co_await get_json(std::move(path), kRecordLimit);
}

boost::asio::awaitable<CreatedPlan> SmokeTestAPI::create_plan(const Json& project_id, const NewPlan& plan) {
    HttpRequest r = plan_creation_request("", project_id, plan);
    co_return co_await send_plan_creation(client_, std::move(r));
}

boost::asio::awaitable<std::vector<ProjectRecord>> SmokeTestAPI::get_projects_awaiting_smoke_test() {
    std::string path = "/api/v1/projects?milestone=smoke_test_started";
    Json answer = co_await get_json(std::move(path), kListingLimit);
    co_return project_list_from_json(answer);
}

boost::asio::awaitable<std::vector<ServerPlan>> SmokeTestAPI::get_smoke_plans(const Json& project_id) {
    std::string path = "/api/v1/projects/" + id_segment(project_id) + "/smoke-test/plans";
    Json answer = co_await get_json(std::move(path), kListingLimit);
    co_return server_plan_list_from_json(answer);
}

boost::asio::awaitable<void> SmokeTestAPI::submit_smoke_result(const Json& plan_id, const ReplayResult& result) {
    Json body = run_submission(result);
    HttpRequest r = request("POST", "/api/v1/smoke-test/plans/" + id_segment(plan_id) + "/run", &body);
    co_await send_write(std::move(r));
}

// An asio awaitable does not start until it is awaited or spawned, and what its reference and view
// parameters point to is not copied into it. `project_id`, `message` and the characters behind
// `log_type` must therefore stay alive until it has run.
boost::asio::awaitable<void> SmokeTestAPI::post_log(const Json& project_id, const std::string& message,
                                                    std::string_view log_type) {
    Json body = Json::object();
    body["message"] = message;
    body["log_type"] = log_type;
    HttpRequest r = request("POST", "/api/v1/projects/" + id_segment(project_id) + "/logs", &body);
    co_await send_write(std::move(r));
}

boost::asio::awaitable<std::vector<DeploymentEntry>> SmokeTestAPI::get_projects_in_testing() {
    std::string path = "/api/v1/smoke-test/projects-in-testing";
    Json answer = co_await get_json(std::move(path), kListingLimit);
    co_return deployment_list_from_json(answer);
}

boost::asio::awaitable<void> SmokeTestAPI::mark_testing_complete(const Json& plan_id) {
    Json body = Json::object();
    body["status"] = "test_complete";
    HttpRequest r = request("PATCH", "/api/v1/devops/plans/" + id_segment(plan_id), &body);
    co_await send_write(std::move(r));
}

boost::asio::awaitable<void> SmokeTestAPI::post_smoke_result(const Json& project_id, const Json& result) {
    HttpRequest r = request("POST", "/api/v1/projects/" + id_segment(project_id) + "/smoke-test", &result);
    co_await send_write(std::move(r));
}

void SmokeTestAPI::close() { client_.close(); }

}  // namespace smoke
