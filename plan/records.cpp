#include "plan/records.hpp"

#include "core/errors.hpp"

namespace smoke {
namespace {

const Json& require_object(const Json& value, const char* what) {
    if (!value.is_object()) throw Error(std::string("expected ") + what + " to be an object, got " + value.type_name());
    return value;
}

}  // namespace

std::string member_text(const Json& record, std::string_view key) {
    const Json* m = member(record, key);
    return m ? text_of(*m) : std::string();
}

Json member_or_null(const Json& record, std::string_view key) {
    const Json* m = member(record, key);
    return m ? *m : Json();
}

const Json& require_list(const Json& value, const char* what) {
    if (!value.is_array()) throw Error(std::string("expected a list of ") + what + ", got " + value.type_name());
    return value;
}

ProjectRecord ProjectRecord::read(const Json& value) {
    require_object(value, "a project record");
    ProjectRecord p;
    p.id = member_or_null(value, "id");
    p.id_text = text_of(p.id);
    p.title = has_value(value, "title") ? member_text(value, "title") : std::string();
    p.name = member_text(value, "name");
    p.demo_url = member_or_null(value, "demo_url");
    p.demo_url_text = text_of(p.demo_url);
    p.has_demo_url = is_truthy(p.demo_url);
    return p;
}

DeploymentEntry DeploymentEntry::read(const Json& value) {
    require_object(value, "a deployment entry");
    DeploymentEntry d;
    d.project_id = member_or_null(value, "project_id");
    d.project_id_text = text_of(d.project_id);
    d.plan_id = member_or_null(value, "plan_id");
    d.test_url = member_or_null(value, "test_url");
    d.test_url_text = text_of(d.test_url);
    d.has_test_url = is_truthy(d.test_url);
    return d;
}

std::vector<ServerPlan> approved_plans(const Json& plans) {
    std::vector<ServerPlan> approved;
    if (!plans.is_array()) return approved;
    for (const Json& plan : plans) {
        require_object(plan, "a plan record");
        if (!has_value(plan, "approved")) continue;
        const Json* name = member(plan, "name");
        approved.push_back({plan, member_or_null(plan, "id"), name ? text_of(*name) : std::string("unknown")});
    }
    return approved;
}

}  // namespace smoke
