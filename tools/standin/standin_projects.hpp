#pragma once
// A stand-in for the studio's projects server: serves the agent's endpoints from seeded JSON data,
// records every request, and keeps what the agent reported. For local runs and tests only.
#include <functional>
#include <mutex>
#include <string>

#include "core/json.hpp"
#include "testing/fake_http_server.hpp"

namespace smoke::standin {

// Every "{{STANDIN}}" inside the seed's texts becomes the stand-in's own base URL, so seeded demo
// and test URLs point at the sample application it serves.
Json with_base_url(Json seed, const std::string& base_url);

class StandinProjects {
public:
    // seed: {"projects_needing_plans": [...], "projects_awaiting_smoke_test": [...],
    //        "projects_in_testing": [...], "project_details": {id: {...}}, "smoke_plans": {id: [...]},
    //        "instructions": [...], "auto_approve_plans": bool}
    explicit StandinProjects(Json seed);

    // Installs the routes on a server.
    void attach(testing::FakeHttpServer& server);

    // Called with one line for every request received.
    void on_request(std::function<void(const std::string&)> print) { print_ = std::move(print); }

    // What the agent reported: created plans, run submissions, log lines, completed deployments,
    // heartbeats and instruction answers.
    Json reported() const;

private:
    testing::Reply handle(const testing::RecordedRequest& request);

    mutable std::mutex mutex_;
    Json data_;
    Json reported_;
    long next_id_ = 1000;
    std::function<void(const std::string&)> print_;
};

}  // namespace smoke::standin
