// The plan model read and written back: members we do not read, odd values and steps that are not
// objects go out again exactly as they came, in their order.
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "plan/plan.hpp"
#include "plan/records.hpp"

namespace smoke {
namespace {

// The name becomes part of the generated test's name, so it must be unique in the table and use
// just ASCII letters, digits and underscores.
struct RoundTrip {
    const char* name;
    const char* json;
};

// Rows are parsed before they are compared, so spacing inside a text does not matter, but the
// order of its members does.
const RoundTrip kRoundTrips[] = {
    {"file_members_in_file_order", R"({"name":"Login","steps":[],"project_id":"p-1","created_at":"2026-03-14T15:09:26"})"},
    {"members_out_of_order_and_unknown",
     R"({"x-editor":{"v":2},"steps":[{"selector":"#a","alt_selectors":["a.b","[data-x]"],"action":"click"}],"name":"P"})"},
    {"server_record",
     R"({"id":7,"name":"Smoke","steps":[{"action":"navigate","url":"http://a.test/","timeout_ms":500}],"approved":true,"base_url":null})"},
    {"odd_member_values",
     R"({"name":null,"steps":[{"action":null,"url":5,"value":1500,"check":false,"prompt":["q"],"description":{"d":1}}]})"},
    {"steps_that_are_no_objects", R"({"steps":["click #submit",3,null,[],{"action":"note"}]})"},
    {"steps_null", R"({"name":"n","steps":null})"},
    {"steps_a_number", R"({"steps":3,"name":"n"})"},
    {"no_steps_at_all", R"({"name":"n"})"},
    {"non_ascii", R"({"name":"Caf\u00e9","steps":[{"action":"type","value":"\ud83d\ude00"}]})"},
    {"frames_tabs_and_files",
     R"({"steps":[{"selector":"a >>> #b","frame":["#f","#g"],"action":"click"},{"frame":null,"action":"upload","value":"a.csv"},)"
     R"({"action":"switch_tab","value":"new","frame":"#f"}]})"},
    {"mask_of_pictures", R"({"mask":["#clock",".tip"],"name":"n","steps":[]})"},
    {"mask_not_a_list", R"({"name":"n","steps":[],"mask":"#clock"})"},
};

class PlanRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(PlanRoundTrip, WrittenBackAsItCame) {
    const Json original = parse_json(GetParam().json);
    const Plan plan = Plan::from_json(original);
    // Compared as text: the order of members is part of what is written and uploaded.
    EXPECT_EQ(to_plain_text(plan.to_json()), to_plain_text(original));
    // The record's own members, such as id and approved, have to stay in the plan inside it too; a
    // ServerPlan that took them out would fail the server_record row.
    const ServerPlan record = ServerPlan::from_json(original);
    EXPECT_EQ(to_plain_text(record.plan.to_json()), to_plain_text(original));
}

INSTANTIATE_TEST_SUITE_P(Cases, PlanRoundTrip, ::testing::ValuesIn(kRoundTrips),
                         [](const ::testing::TestParamInfo<RoundTrip>& info) { return std::string(info.param.name); });

TEST(PlanModel, MembersSetAfterReadingKeepTheirPlaceOrGoLast) {
    struct Case {
        const char* before;
        const char* after;
    };
    // In the first row base_url sits between name and steps and is replaced there; in the second
    // it is absent, so it is added after id.
    const Case cases[] = {
        {R"({"name":"n","base_url":"http://old/","steps":[]})", R"({"name":"n","base_url":"http://t/","steps":[]})"},
        {R"({"name":"n","steps":[],"id":1})", R"({"name":"n","steps":[],"id":1,"base_url":"http://t/"})"},
    };
    for (const Case& c : cases) {
        Plan plan = Plan::from_json(parse_json(c.before));
        plan.set_base_url("http://t/");
        EXPECT_EQ(to_plain_text(plan.to_json()), to_plain_text(parse_json(c.after))) << c.before;
    }
    // The url keeps first place with its new value, the unknown k stays third, and check, which
    // was not there, goes last.
    PlanStep step = PlanStep::from_json(parse_json(R"({"url":"/a","action":"navigate","k":1})"));
    step.set("url", "http://t/a");
    step.set("check", "text");
    EXPECT_EQ(to_plain_text(step.to_json()), R"({"url":"http://t/a","action":"navigate","k":1,"check":"text"})");
}

TEST(PlanModel, MaskSelectorsAreTheTextsOfItsList) {
    struct Case {
        const char* json;
        std::vector<std::string> selectors;
    };
    // The second row holds six elements and yields two: the number, the null, the empty text and
    // the object are skipped without an error. A mask that is a text, or no mask at all, gives an
    // empty list.
    const Case cases[] = {
        {R"({"mask":["#clock",".tip"]})", {"#clock", ".tip"}},
        {R"({"mask":["#clock",3,null,"",{"s":"x"},"[data-live]"]})", {"#clock", "[data-live]"}},
        {R"({"mask":"#clock"})", {}},
        {R"({"steps":[]})", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Plan::from_json(parse_json(c.json)).mask_selectors(), c.selectors) << c.json;
}

TEST(PlanModel, WhatCannotBeRunIsRefusedWhereItIsReached) {
    const Plan plan = Plan::from_json(parse_json(R"({"steps":[{"action":"note"},"click #submit"]})"));
    ASSERT_EQ(plan.steps.size(), 2u);
    EXPECT_NO_THROW(plan.require_steps());
    EXPECT_NO_THROW(plan.steps[0].require_object(1));
    // The message is checked as well as the type, hence the try block. The caller passes the
    // number and counts from one, so steps[1] is reported as step 2.
    try {
        plan.steps[1].require_object(2);
        ADD_FAILURE() << "a text is no step";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "step 2 is not a JSON object (string)");
    }
    // Null steps survive reading and are refused by require_steps, while a document that is an
    // array is refused by from_json itself.
    EXPECT_THROW(Plan::from_json(parse_json(R"({"steps":null})")).require_steps(), Error);
    EXPECT_THROW(Plan::from_json(parse_json("[1]")), Error);
}

TEST(ServerRecords, ListingElementsThatAreNoObjectsFailWhereTheyAreReached) {
    // The text "oops" still takes a place in the list, so reading succeeds with two entries;
    // approved_plans throws when it comes to the second. An outer value that is no list fails at
    // once, as the project listing below shows.
    const auto plans = server_plan_list_from_json(parse_json(R"([{"id":"a","approved":true},"oops"])"));
    ASSERT_EQ(plans.size(), 2u);
    EXPECT_EQ(plans[0].id.value(), "a");
    EXPECT_EQ(plans[0].name_text(), "unknown");
    EXPECT_THROW(approved_plans(plans), Error);
    EXPECT_THROW(project_list_from_json(parse_json(R"({"id":1})")), Error);
    // A numeric id is given back as text, and an empty title and a null name both read as empty
    // text. The 7 is held until require() is called on it.
    const auto projects = project_list_from_json(parse_json(R"([{"id":3,"title":"","name":null,"demo_url":"http://d/"},7])"));
    EXPECT_EQ(projects[0].require().id_text(), "3");
    EXPECT_EQ(projects[0].title, "");
    EXPECT_EQ(projects[0].name, "");
    EXPECT_TRUE(projects[0].demo_url.has_value());
    EXPECT_THROW(projects[1].require(), Error);
}

}  // namespace
}  // namespace smoke
