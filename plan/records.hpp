#pragma once
// The projects server's records, read once where they enter the cycle: named fields with the
// distinctions the cycle needs (absent, null, present), the raw record kept where it travels on.
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace smoke {

// A member written as text: "" when absent or null, texts as they are, other values as JSON text.
std::string member_text(const Json& record, std::string_view key);
// A member as received; null when absent.
Json member_or_null(const Json& record, std::string_view key);

// One entry of a project listing.
struct ProjectRecord {
    Json id;              // as received: request paths use it
    std::string id_text;  // log lines, status details and tags
    std::string title;    // "" when missing by the presence test
    std::string name;
    Json demo_url;        // as received, for status details
    std::string demo_url_text;
    bool has_demo_url = false;  // the presence test

    // Throws Error when the value is not an object.
    static ProjectRecord read(const Json& value);
};

// One entry of the deployments in testing.
struct DeploymentEntry {
    Json project_id;
    std::string project_id_text;
    Json plan_id;  // the deployment plan
    Json test_url;
    std::string test_url_text;
    bool has_test_url = false;

    static DeploymentEntry read(const Json& value);
};

// A server plan record the cycle replays: the whole record goes to the replay engine.
struct ServerPlan {
    Json record;
    Json id;
    std::string name;  // "unknown" when absent
};

// The approved plan records of a listing, in the server's order (an absent `approved` counts as
// false). An answer that is not a list reads as no plans, like a failed request; a record that is
// not an object throws Error.
std::vector<ServerPlan> approved_plans(const Json& plans);

// Throws Error unless the value is a list.
const Json& require_list(const Json& value, const char* what);

}  // namespace smoke
