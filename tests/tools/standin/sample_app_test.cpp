// The stand-in's sample application with the plans seeded for it: fetched from the stand-in the way
// the agent fetches them, and replayed in a real headless Chromium.
#include "tools/standin/sample_app.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "core/http_client.hpp"
#include "core/json.hpp"
#include "replayer/replay_engine.hpp"
#include "testing/fake_http_server.hpp"
#include "tools/standin/standin_projects.hpp"

namespace smoke {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// SEED_FILE is a macro that must be defined as the path of the seed when this is compiled. The
// whole file is read into memory first because parse_json takes text, not a stream.
Json read_seed() {
    std::ifstream in(SEED_FILE);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return parse_json(buffer.str());
}

// Gives the distinct pages asked for, as "METHOD path". A set drops repeats, so a page loaded
// twice by two plans counts once, and the "/app" prefix leaves out the API calls made to the same
// server.
std::set<std::string> page_paths(const testing::FakeHttpServer& server) {
    std::set<std::string> paths;
    for (const auto& r : server.requests())
        if (r.path.rfind("/app", 0) == 0) paths.insert(r.method + " " + r.path);
    return paths;
}

TEST(SampleApp, SeededPlansOfTheSampleProjectPassAgainstIt) {
    testing::FakeHttpServer server;
    // The server has to exist before the seed is prepared, because its address, port included, is
    // written into the plans.
    standin::StandinProjects projects(standin::with_base_url(read_seed(), server.base_url()));
    projects.attach(server);
    standin::attach_sample_app(server);

    HttpClientOptions options;
    options.base_url = server.base_url();
    HttpClient client(options);
    HttpResponse answer = client.send(HttpRequest{"GET", "/api/v1/projects/p-1/smoke-test/plans", {}, {}});
    ASSERT_EQ(answer.status, 200);
    Json plans = parse_json(answer.body);
    ASSERT_TRUE(plans.is_array());

    std::vector<std::string> replayed;
    for (const Json& plan : plans) {
        // Plans with no value under "approved" are drafts and are not replayed. The page check at
        // the end relies on this, since a draft's visit would add a path.
        if (!has_value(plan, "approved")) continue;
        SCOPED_TRACE(text_of(plan["name"]));
        // The seed's placeholder became the stand-in's own address.
        EXPECT_EQ(to_plain_text(plan).find("{{STANDIN}}"), std::string::npos);
        ReplayResult result = replay_plan(Plan::from_json(plan), true);
        EXPECT_TRUE(result.all_passed) << to_line_text(result.to_json());
        // Checked besides all_passed, so that a step which neither passed nor failed would still
        // be noticed.
        EXPECT_EQ(result.passed, result.total_steps);
        EXPECT_THAT(result.errors, IsEmpty());
        replayed.push_back(text_of(plan["name"]));
    }
    // Fixes the names, their number and their order. It also catches a seed with no approved plan,
    // for which the loop above would check nothing and still succeed.
    EXPECT_THAT(replayed, ElementsAre("Home page", "Order form"));

    // Every page the approved plans visit was served; the draft's page never was.
    EXPECT_EQ(page_paths(server),
              (std::set<std::string>{"GET /app/", "GET /app/delayed", "GET /app/form"}));
}

TEST(SampleApp, OrderFormConfirmsWhatWasEnteredAndOfferArrivesLate) {
    testing::FakeHttpServer server;
    standin::attach_sample_app(server);
    const std::string base = server.base_url();
    // Written in the replay engine's own form, with "url", "check" and "select". The results below
    // are read by position counted from 0, so adding or moving a step shifts the indices: 3 and 7
    // read #confirmation, and 9 to 11 deal with #late.
    Json plan = {{"name", "sample app pages"},
                 {"steps", Json::array({
                               Json{{"action", "navigate"}, {"url", base + "/app"}},
                               Json{{"action", "assert"}, {"selector", "#heading"}, {"check", "text"}},
                               Json{{"action", "navigate"}, {"url", base + "/app/form"}},
                               Json{{"action", "assert"}, {"selector", "#confirmation"}, {"check", "text"}},
                               Json{{"action", "type"}, {"selector", "#name"}, {"value", "Grace"}},
                               Json{{"action", "select"}, {"selector", "#size"}, {"value", "small"}},
                               Json{{"action", "click"}, {"selector", "#submit"}},
                               Json{{"action", "assert"}, {"selector", "#confirmation"}, {"check", "text"}},
                               Json{{"action", "navigate"}, {"url", base + "/app/delayed"}},
                               Json{{"action", "assert"}, {"selector", "#late"}, {"check", "text"}},
                               Json{{"action", "wait"}, {"selector", "#late"}},
                               Json{{"action", "assert"}, {"selector", "#late"}, {"check", "text"}},
                           })}};
    ReplayResult result = replay_plan(Plan::from_json(plan), true);
    // The run must go on after the failure expected at index 3, or the later results would not
    // exist to be indexed.
    ASSERT_EQ(result.step_results.size(), 12u);
    const auto& s = result.step_results;
    EXPECT_EQ(s[1].actual, "Sample Shop");
    // Hidden until the order is placed.
    EXPECT_EQ(s[3].actual, "");
    // This is the one step meant to fail: an assertion on text finds none while the confirmation
    // is hidden.
    EXPECT_FALSE(s[3].ok);
    // Both inputs show up in the message: "Grace" typed at index 4 and "small" chosen at index 5.
    EXPECT_EQ(s[7].actual, "Thank you, Grace! Your small order is confirmed.");
    // The offer is not there at once, only after its delay: the text assertion waits for it.
    EXPECT_TRUE(s[9].ok) << s[9].error.value_or("");
    EXPECT_EQ(s[9].actual, "Two bags of filter blend for the price of one.");
    EXPECT_TRUE(s[10].ok);
    EXPECT_EQ(s[11].actual, "Two bags of filter blend for the price of one.");
    // Twelve steps less the failed assertion at index 3.
    EXPECT_EQ(result.passed, 11);
    // The first step opens "/app" without the closing slash, and the heading read at index 1 shows
    // that this form is served too. The form and offer pages do not add to the count, since the
    // path is matched whole.
    EXPECT_EQ(server.requests_to("/app").size(), 1u);
}

}  // namespace
}  // namespace smoke
