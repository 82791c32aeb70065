#pragma once
// The work cycle's client of the projects server: one HTTP client with kept connections, the agent
// key on every request. Used from the event-loop thread, one request at a time. Every operation
// reports its failures (an error status as HttpStatusError, a failed request as RequestError, an
// answer that is not JSON as JsonError); what a failure means is the caller's business.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/url_path.hpp"
#include "plan/records.hpp"
#include "plan/results.hpp"

namespace smoke {

// A plan to create on the projects server.
struct NewPlan {
    Json name;
    std::vector<PlanStep> steps;  // sent exactly as they came
    Json base_url;

    // name, steps, base_url, in that order.
    Json to_json() const;
};

// The plan-creation request, the same from plan generation and from a training save: POST to
// `projects_api` + "/api/v1/projects/{project_id}/smoke-test/plans" (joined as the client joins).
HttpRequest plan_creation_request(const std::string& projects_api, const Json& project_id, const NewPlan& plan);
// Sends it on `client` and reads the created plan; a success without a JSON body fails as well.
boost::asio::awaitable<CreatedPlan> send_plan_creation(HttpClient& client, HttpRequest request);

class SmokeTestAPI {
public:
    // The answer a write takes: the server acknowledges it, or sends the record it made.
    static constexpr std::size_t kAnswerLimit = kMiB;

    // A stop ends the exchange in flight at once and fails every later one.
    SmokeTestAPI(std::string base_url, std::string api_key, StopToken stop = {});

    boost::asio::awaitable<std::vector<ProjectRecord>> get_projects_needing_plans();
    boost::asio::awaitable<Json> get_project_details(const Json& project_id);
    boost::asio::awaitable<CreatedPlan> create_plan(const Json& project_id, const NewPlan& plan);
    boost::asio::awaitable<std::vector<ProjectRecord>> get_projects_awaiting_smoke_test();
    boost::asio::awaitable<std::vector<ServerPlan>> get_smoke_plans(const Json& project_id);
    // The answers of the writes are not read.
    boost::asio::awaitable<void> submit_smoke_result(const Json& plan_id, const ReplayResult& result);
    boost::asio::awaitable<void> post_log(const Json& project_id, const std::string& message,
                                          std::string_view log_type = "smoke_test");
    boost::asio::awaitable<std::vector<DeploymentEntry>> get_projects_in_testing();
    boost::asio::awaitable<void> mark_testing_complete(const Json& plan_id);
    // The record as given; part of the client's protocol, which the cycle itself does not use.
    boost::asio::awaitable<void> post_smoke_result(const Json& project_id, const Json& result);
    void close();

    const std::string& base_url() const noexcept { return base_url_; }

private:
    // `max_body`: the largest answer the call expects (a listing, one record, an acknowledgement).
    static HttpRequest request(const char* method, std::string path, const Json* body = nullptr,
                               std::size_t max_body = kAnswerLimit);
    // Sends, fails on an error status, parses the answer.
    boost::asio::awaitable<Json> send_for_json(HttpRequest r);
    boost::asio::awaitable<Json> get_json(std::string path, std::size_t max_body);
    // Sends, fails on an error status; the answer is not read.
    boost::asio::awaitable<void> send_write(HttpRequest r);

    std::string base_url_;
    HttpClient client_;
};

}  // namespace smoke
