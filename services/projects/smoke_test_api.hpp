#pragma once
// The work cycle's client of the projects server: one HTTP client with kept connections, the agent
// key on every request. Used from the event-loop thread, one request at a time.
#include <boost/asio/awaitable.hpp>
#include <string>

#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/url_path.hpp"
#include "plan/results.hpp"

namespace smoke {

class SmokeTestAPI {
public:
    // The answer a write takes: the server acknowledges it, or sends the record it made.
    static constexpr std::size_t kAnswerLimit = kMiB;

    // A stop ends the exchange in flight at once and fails every later one.
    SmokeTestAPI(std::string base_url, std::string api_key, StopToken stop = {});

    boost::asio::awaitable<Json> get_projects_needing_plans();
    boost::asio::awaitable<Json> get_project_details(const Json& project_id);
    boost::asio::awaitable<Json> create_plan(const Json& project_id, const Json& name, const Json& steps,
                                             const std::string& base_url);
    boost::asio::awaitable<Json> get_projects_awaiting_smoke_test();
    // Any failure reads as a project without plans: an empty array.
    boost::asio::awaitable<Json> get_smoke_plans(const Json& project_id);
    // Never fails: an error status is ignored, a failed request is logged.
    boost::asio::awaitable<void> submit_smoke_result(const Json& plan_id, const ReplayResult& result);
    // Never fails, logs nothing.
    boost::asio::awaitable<void> post_log(const Json& project_id, const std::string& message,
                                          const std::string& log_type);
    // log_type "smoke_test". An overload, not a default argument: a defaulted literal would be a
    // temporary inside the caller's co_await, which g++ 12 mishandles.
    boost::asio::awaitable<void> post_log(const Json& project_id, const std::string& message);
    // Any failure reads as no deployments in testing.
    boost::asio::awaitable<Json> get_projects_in_testing();
    // Never fails: an error status is ignored, a failed request is logged.
    boost::asio::awaitable<void> mark_testing_complete(const Json& plan_id);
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
    // For the listings where any failure reads as nothing to do.
    boost::asio::awaitable<Json> get_list_or_empty(std::string path);

    std::string base_url_;
    HttpClient client_;
};

}  // namespace smoke
