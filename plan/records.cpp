/*
 * Reads the projects server's JSON into typed records. A listing that is not an array is refused
 * at once, but an element that is not an object only leaves its type name in odd_type, with the
 * other fields at their defaults. Code that uses a record goes through require() first, which
 * throws for such an element and otherwise returns the record itself, so the call can be chained
 * as approved_plans does.
 */
#include "plan/records.hpp"

#include "core/errors.hpp"

namespace smoke {
namespace {

[[noreturn]] void not_an_object(const char* what, const std::string& type) {
    throw Error(std::string("expected ") + what + " to be an object, got " + type);
}

// Null is refused as well, while an empty array passes and ends as an empty list.
const Json& require_list(const Json& value, const char* what) {
    if (!value.is_array()) throw Error(std::string("expected a list of ") + what + ", got " + value.type_name());
    return value;
}

template <class Record>
std::vector<Record> list_of(const Json& value, const char* what) {
    std::vector<Record> out;
    for (const Json& element : require_list(value, what)) out.push_back(Record::from_json(element));
    return out;
}

}  // namespace

ProjectRecord ProjectRecord::from_json(const Json& value) {
    ProjectRecord p;
    if (!value.is_object()) {
        p.odd_type = value.type_name();
        return p;
    }
    p.id = Member(value, "id");
    p.title = has_value(value, "title") ? Member(value, "title").plain() : std::string();
    p.name = Member(value, "name").plain();
    p.demo_url = Member(value, "demo_url");
    return p;
}

const ProjectRecord& ProjectRecord::require() const {
    if (odd_type) not_an_object("a project record", *odd_type);
    return *this;
}

DeploymentEntry DeploymentEntry::from_json(const Json& value) {
    DeploymentEntry d;
    if (!value.is_object()) {
        d.odd_type = value.type_name();
        return d;
    }
    d.project_id = Member(value, "project_id");
    d.plan_id = Member(value, "plan_id");
    d.test_url = Member(value, "test_url");
    return d;
}

const DeploymentEntry& DeploymentEntry::require() const {
    if (odd_type) not_an_object("a deployment entry", *odd_type);
    return *this;
}

ServerPlan ServerPlan::from_json(const Json& value) {
    ServerPlan s;
    if (!value.is_object()) {
        s.odd_type = value.type_name();
        return s;
    }
    s.id = Member(value, "id");
    s.approved = has_value(value, "approved");
    // Plan::from_json throws for a non-object, so the check above has to come first, or one odd
    // element would fail the whole listing.
    s.plan = Plan::from_json(value);
    return s;
}

const ServerPlan& ServerPlan::require() const {
    if (odd_type) not_an_object("a plan record", *odd_type);
    return *this;
}

std::string ServerPlan::name_text() const { return plan.name.present() ? plan.name.plain() : std::string("unknown"); }

CreatedPlan CreatedPlan::from_json(const Json& value) {
    CreatedPlan c;
    // There is no odd_type here: an array or a string just leaves is_record false, which the
    // caller has to look at.
    c.is_record = value.is_object() || value.is_null();
    c.id = Member(value, "id");
    return c;
}

std::vector<ProjectRecord> project_list_from_json(const Json& value) { return list_of<ProjectRecord>(value, "projects"); }

std::vector<DeploymentEntry> deployment_list_from_json(const Json& value) {
    return list_of<DeploymentEntry>(value, "deployment entries");
}

std::vector<ServerPlan> server_plan_list_from_json(const Json& value) {
    return list_of<ServerPlan>(value, "plan records");
}

// An odd record has approved false by default, so without require() it would be skipped silently.
// One odd element makes the whole call throw, even when approved plans were already collected.
std::vector<ServerPlan> approved_plans(const std::vector<ServerPlan>& plans) {
    std::vector<ServerPlan> approved;
    for (const ServerPlan& plan : plans)
        if (plan.require().approved) approved.push_back(plan);
    return approved;
}

}  // namespace smoke
