#pragma once
// The projects server's records, read once where they enter: typed fields with the distinctions the
// callers need (absent, null, present). A listing's element that is not an object is kept as such and
// refused where a caller reaches it, so the elements before it are still worked on.
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "plan/members.hpp"
#include "plan/plan.hpp"

namespace smoke {

// One entry of a project listing.
struct ProjectRecord {
    Member id;          // opaque: request paths, log lines, status details, tags
    std::string title;  // "" when missing by the presence test
    std::string name;   // "" when absent or null
    Member demo_url;    // as received: status details show it as it came

    static ProjectRecord from_json(const Json& value);
    // Throws Error when the listing's element was not an object.
    const ProjectRecord& require() const;

    std::string id_text() const { return id.plain(); }
    std::string demo_url_text() const { return demo_url.plain(); }

    std::optional<std::string> odd_type;  // the element's type when it was no object
};

// One entry of the deployments in testing.
struct DeploymentEntry {
    Member project_id;
    Member plan_id;  // the deployment plan
    Member test_url;

    static DeploymentEntry from_json(const Json& value);
    const DeploymentEntry& require() const;

    std::optional<std::string> odd_type;
};

// A server plan record: a plan as the server keeps it, with its id and approval. The whole record is
// what a replay gets (id and approved stay among the plan's members).
struct ServerPlan {
    Member id;
    bool approved = false;  // `approved` is true (an absent one counts as false)
    Plan plan;

    static ServerPlan from_json(const Json& value);
    const ServerPlan& require() const;
    // For log lines: the plan's name, "unknown" when absent.
    std::string name_text() const;

    std::optional<std::string> odd_type;
};

// The answer to a plan creation.
struct CreatedPlan {
    Member id;
    bool is_record = false;  // an object (or null, which has no id)

    static CreatedPlan from_json(const Json& value);
};

// A listing of records; throws Error "expected a list of {what}, got {type}" for any other value.
std::vector<ProjectRecord> project_list_from_json(const Json& value);
std::vector<DeploymentEntry> deployment_list_from_json(const Json& value);
std::vector<ServerPlan> server_plan_list_from_json(const Json& value);

// The approved plans, in the server's order. Throws Error at a record that is not an object.
std::vector<ServerPlan> approved_plans(const std::vector<ServerPlan>& plans);

}  // namespace smoke
