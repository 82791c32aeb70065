// Plan generation with SMOKE_PLAN_CHECK, in real Chromium against a small shop of our own (three pages,
// a link to another origin, a form, a status line) and an LLM stand-in that writes its plans only from the
// selectors it was shown and breaks one step: what the prompt holds, which pages each site served, the
// repair request, the uploads and the log lines; and each way a check ends without an upload.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "agent/plan_generation.hpp"
#include "agent/step_repair.hpp"
#include "replayer/replay_engine.hpp"
#include "services/projects/smoke_test_api.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_coro.hpp"
#include "tools/standin/llm_standin.hpp"

using namespace smoke;
using smoke::testing::FakeHttpServer;
using smoke::testing::html_reply;
using smoke::testing::json_reply;
using smoke::testing::LogCapture;
using smoke::testing::RecordedRequest;
using smoke::testing::Reply;
using smoke::testing::run_coro;

namespace {

// The id in these three paths must be the one that generate() passes in its ProjectRecord, or the
// requests miss the routes set up in the fixture.
const char* const kDetailsPath = "/api/v1/devagent/projects/p-1";
const char* const kPlansPath = "/api/v1/projects/p-1/smoke-test/plans";
const char* const kLogsPath = "/api/v1/projects/p-1/logs";
const std::string kEmDash = "\xE2\x80\x94";

// The empty data: icon keeps the browser from asking for /favicon.ico, which would turn up among
// the shop's requests and break the exact set of paths a test expects. The charset is declared
// because titles hold a two-byte middle dot.
std::string page(const std::string& title, const std::string& body) {
    return "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + title +
           "</title><link rel=\"icon\" href=\"data:,\"></head><body>" + body + "</body></html>";
}

// Three pages, one of them a form whose status line says what happened; the home page also links to a
// partner shop on another origin.
void attach_shop(FakeHttpServer& shop, const std::string& partner) {
    // The checkout link carries a fragment, yet the page must be listed as plain /checkout.html.
    // The picture is inline, so it causes no request to the shop either.
    shop.route("GET", "/", html_reply(page("Tide Outfitters", R"(
<h1>Tide Outfitters</h1>
<nav><a href="/catalog.html">Catalog</a> <a href="/checkout.html#top">Checkout</a>
<a href=")" + partner + R"(/partner.html">Partner shop</a></nav>
<img src="data:image/gif;base64,R0lGODlhAQABAAAAACw=" alt="A wave" width="20" height="20">)")));
    // The link back to the home page, here and on the checkout, makes the site a cycle, so a look
    // that did not remember its pages would go round in it.
    shop.route("GET", "/catalog.html", html_reply(page("Catalog \xC2\xB7 Tide Outfitters", R"(
<h1>Catalog</h1>
<ul id="products"><li>Wetsuit</li><li>Surfboard</li></ul>
<a href="/">Home</a>)")));
    // The button has no id, so "#place-order" matches nothing and a working selector has to come
    // from the form around it. Without preventDefault the form would reload the page and the
    // status line would be empty again.
    shop.route("GET", "/checkout.html", html_reply(page("Checkout \xC2\xB7 Tide Outfitters", R"(
<h1>Checkout</h1>
<form id="f"><label>Full name <input name="fullname"></label> <button>Place order</button></form>
<p id="outcome" role="status"></p>
<a href="/">Home</a>
<script>
document.getElementById('f').addEventListener('submit', function (e) {
  e.preventDefault();
  document.getElementById('outcome').textContent = 'Order placed for ' + document.querySelector('[name=fullname]').value;
});
</script>)")));
}

// Wraps a text in the reply form of the Messages API. Plans, repairs and the unusable answers go
// through it alike, so a bad answer is still a well-formed reply and only its text is wrong.
std::string message_reply(const std::string& text) {
    Json block{{"type", "text"}, {"text", text}};
    Json reply{{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"content", Json::array({block})},
               {"stop_reason", "end_turn"}};
    return to_plain_text(reply);
}

using Outline = standin::OutlineLines;
using standin::read_outline;

// Adds the members in the order they are listed. The repair test compares the failed step as text,
// so this order is part of what it expects.
Json step(std::initializer_list<std::pair<const char*, std::string>> members) {
    Json s = Json::object();
    for (const auto& [k, v] : members) s[k] = v;
    return s;
}

// The LLM: plans written with the selectors of the prompt's outline only, in the vocabulary the prompt
// asks for, with one broken step (a selector it was never shown); a repair takes the button the page's
// outline shows. Without an outline it writes no selector it could not know.
class StandinLlm {
public:
    // from_outline replaces the selector by the one on the page, garbage answers in prose without
    // JSON, and same_again sends the failed step back unchanged.
    enum class Repair { from_outline, garbage, same_again };

    // The route's handler keeps a pointer to this object, so the server must get no request once
    // the object is gone.
    explicit StandinLlm(FakeHttpServer& server) {
        server.route("POST", "/v1/messages", [this](const RecordedRequest& r) { return answer(r); });
    }
    // To be called before the plans are generated: answer() reads the setting at each repair
    // request, under the same lock.
    void repair_with(Repair how) {
        std::lock_guard lock(mutex_);
        repair_ = how;
    }
    // Broken by an address no browser can open, which fails at once.
    void break_with_navigation() {
        std::lock_guard lock(mutex_);
        broken_navigation_ = true;
    }
    // Answers plan requests with no plans at all, for tests of what the prompt holds.
    void write_no_plans() {
        std::lock_guard lock(mutex_);
        write_plans_ = false;
    }
    std::vector<std::string> repair_requests() const {
        std::lock_guard lock(mutex_);
        return repairs_;
    }
    // The user text of the latest plan request, or an empty string if none came. Repair requests
    // do not overwrite it.
    std::string plan_prompt() const {
        std::lock_guard lock(mutex_);
        return prompt_;
    }

private:
    // One route serves both kinds of request, and the system prompt tells them apart: an exact
    // match with PLAN_REPAIR_SYSTEM_PROMPT is a repair, anything else a request for plans.
    Reply answer(const RecordedRequest& r) {
        const Json body = parse_json(r.body);
        const std::string system = body["system"];
        const std::string user = body["messages"][0]["content"];
        std::lock_guard lock(mutex_);
        if (system == PLAN_REPAIR_SYSTEM_PROMPT) {
            // Recorded before the kind of answer is chosen, so requests that get an unusable
            // answer are counted too.
            repairs_.push_back(user);
            if (repair_ == Repair::garbage) return json_reply(message_reply("I am not sure which button you mean."));
            // Takes the line after "Failed step 3:", which holds the whole step as JSON. The first
            // substr drops everything up to that line's start, the second everything from its end,
            // so the error and the page do not reach the parser.
            const std::size_t at = user.find("Failed step ");
            std::string failed = user.substr(user.find('\n', at) + 1);
            failed = failed.substr(0, failed.find('\n'));
            Json step = parse_json(failed);
            // Only the selector changes; action and description stay as they were. With same_again
            // this block is skipped and the step goes back as it came.
            if (repair_ == Repair::from_outline) {
                const Outline seen = read_outline(user);
                for (const auto& [key, selector] : seen)
                    if (std::get<1>(key) == "button" && std::get<2>(key) == "Place order") step["selector"] = selector;
            }
            return json_reply(message_reply(to_plain_text(Json{{"step", step}})));
        }
        // Kept before the early return below, so the prompt can be read even when no plans are
        // written.
        prompt_ = user;
        if (!write_plans_) return json_reply(message_reply("No plans today."));
        // The label "**Base URL:** " is 14 characters long, so this is the rest of its line. The
        // address ends with a slash, which is why "checkout.html" can be appended to it directly
        // further down.
        const std::string base = user.substr(user.find("**Base URL:** ") + 14, user.find('\n', user.find("**Base URL:** ")) -
                                                                                   user.find("**Base URL:** ") - 14);
        const Outline seen = read_outline(user);
        // Finds a selector by page path, role and name. An element missing from the outline gives
        // "not-shown", which matches nothing in the shop, so the plans keep their number of steps
        // even when the prompt has no outline.
        auto shown = [&seen](const char* path, const char* role, const char* name) {
            auto it = seen.find({path, role, name});
            return it == seen.end() ? std::string("not-shown") : it->second;
        };
        // The address is written as "value" here, while the uploaded plan is expected to have it
        // as "url"; the tests thereby cover the conversion between the two vocabularies.
        Json smoke = Json::array({
            step({{"action", "navigate"}, {"value", base}, {"description", "Open the shop"}}),
            step({{"action", "assert"}, {"selector", shown("/", "heading", "Tide Outfitters")}, {"value", "Tide Outfitters"},
                  {"description", "The shop's name is the heading"}}),
            step({{"action", "assert"}, {"selector", shown("/", "img", "A wave")}, {"description", "The logo shows"}}),
            step({{"action", "click"}, {"selector", shown("/", "link", "Catalog")}, {"description", "Open the catalog"}}),
            step({{"action", "assert"}, {"selector", shown("/catalog.html", "list", "")}, {"value", "Wetsuit"},
                  {"description", "The catalog lists the wetsuit"}}),
            step({{"action", "screenshot"}, {"value", "catalog"}, {"description", "Picture of the catalog"}}),
        });
        // The third step is the broken one in both variants, which is why the expected messages
        // say "step 3". In the second variant the bracket that opens the host is never closed, so
        // the address is not a valid URL.
        Json functional = Json::array({
            step({{"action", "navigate"}, {"value", base + "checkout.html"}, {"description", "Open the checkout"}}),
            step({{"action", "type"}, {"selector", shown("/checkout.html", "textbox", "Full name")}, {"value", "Ada"},
                  {"description", "Enter the buyer's name"}}),
            broken_navigation_
                ? step({{"action", "navigate"}, {"value", "http://[broken/checkout"}, {"description", "Reload the checkout"}})
                : step({{"action", "click"}, {"selector", "#place-order"}, {"description", "Send the order"}}),
        });
        // Here the broken navigation took the place of the click, so the click follows as step 4
        // and the order can still be sent. This plan has six steps instead of five.
        if (broken_navigation_)
            functional.push_back(step({{"action", "click"}, {"selector", shown("/checkout.html", "button", "Place order")},
                                       {"description", "Send the order"}}));
        // Added last in both variants. The expected status text joins the "Ada" typed in step 2 to
        // the words of the page's script, so it appears only if the typing and the click both
        // worked.
        for (Json s : {
            step({{"action", "wait"}, {"value", "500"}, {"description", "Let the order go through"}}),
            step({{"action", "assert"}, {"selector", shown("/checkout.html", "status", "")}, {"value", "Order placed for Ada"},
                  {"description", "The status line confirms the order"}})})
            functional.push_back(s);
        Json plans{{"smoke_test", Json{{"name", "Shop smoke test"}, {"steps", smoke}}},
                   {"functional_test", Json{{"name", "Checkout flow"}, {"steps", functional}}}};
        return json_reply(message_reply(plans.dump(2)));
    }

    // Guards all the members below. It is mutable because the const getters lock it as well.
    mutable std::mutex mutex_;
    Repair repair_ = Repair::from_outline;
    bool broken_navigation_ = false;
    bool write_plans_ = true;
    std::vector<std::string> repairs_;
    std::string prompt_;
};

// The user prompt as plan generation writes it without the setting, for these details.
std::string part_prompt(const std::string& demo_url) {
    // Compared character by character, so a change to the wording of the prompt has to be made
    // here too. The "Not available." and "No features listed." parts are there because the
    // fixture's project details hold no specification, delivery plan or features.
    return "Generate test plans for this web application:\n\n**Project:** Tide Outfitters\n**Base URL:** " + demo_url +
           "\n**Description:** Surf gear\n\n**Project Specification (markdown):**\nNot available.\n\n**Delivery Plan:**\n"
           "Not available.\n\n**Features:**\nNo features listed.\n\nGenerate a smoke test plan and a functional test plan. "
           "The base URL for all navigate actions should start with " +
           demo_url + ".";
}

class PlanCheck : public ::testing::Test {
protected:
    // llm_ adds its route to llm_server_ in its constructor, so the server has to be declared
    // before it in the member list.
    PlanCheck() : llm_(llm_server_) {
        attach_shop(shop_, partner_.base_url());
        // The partner page exists and would answer, so an empty request list there shows that the
        // link was not followed and not merely that nothing was to be found.
        partner_.route("GET", "/partner.html", html_reply(page("Partner", "<h1>Partner</h1>")));
        // generate() passes only the project's id; the name, description and demo address that
        // appear in the prompt come from this reply.
        projects_.route("GET", kDetailsPath, json_reply(to_plain_text(
                                                 Json{{"id", "p-1"}, {"name", "Tide Outfitters"}, {"description", "Surf gear"},
                                                      {"demo_url", demo_url()}})));
        projects_.route("POST", kPlansPath, json_reply(R"({"id": "plan-1"})", 201));
        projects_.route("POST", kLogsPath, json_reply(R"({"ok": true})"));
    }

    std::string demo_url() const { return shop_.base_url() + "/"; }

    void generate(PlanCheckOptions check) {
        SmokeTestAPI api(projects_.base_url(), "agent-key");
        run_coro(generate_test_plans(api, ProjectRecord::from_json(Json{{"id", "p-1"}}),
                                     LlmAccess{"sk-test", llm_server_.base_url()}, {}, check));
    }
    static PlanCheckOptions on() {
        PlanCheckOptions check;
        check.enabled = true;
        return check;
    }

    // In the order they arrived, which the tests rely on: the smoke test plan first, then the
    // functional one.
    std::vector<Json> uploads() const {
        std::vector<Json> out;
        for (const auto& r : projects_.requests_to(kPlansPath)) out.push_back(parse_json(r.body));
        return out;
    }
    std::vector<std::string> project_lines() const {
        std::vector<std::string> out;
        for (const auto& r : projects_.requests_to(kLogsPath)) out.push_back(parse_json(r.body)["message"]);
        return out;
    }
    // A set, because checking the plans loads the same pages again: it tells which pages were
    // asked for, not how often.
    std::set<std::string> shop_paths() const {
        std::set<std::string> out;
        for (const auto& r : shop_.requests()) out.insert(r.path);
        return out;
    }
    std::vector<std::string> agent_lines() const { return capture_.lines_of("smoke-test-agent"); }
    // Compares the whole line, level included. Tests whose line ends in a browser or network
    // message look for its beginning instead.
    bool logged(const std::string& line) const {
        for (const auto& l : agent_lines())
            if (l == line) return true;
        return false;
    }

    FakeHttpServer shop_, partner_, projects_, llm_server_;
    StandinLlm llm_;
    LogCapture capture_;
};

TEST_F(PlanCheck, OffByDefaultThePromptIsThePartsAndTheShopIsNotVisited) {
    generate(PlanCheckOptions{});
    // Full equality, so not even an empty outline heading may be added while the setting is off.
    EXPECT_EQ(llm_.plan_prompt(), part_prompt(demo_url()));
    EXPECT_TRUE(shop_.requests().empty());
    EXPECT_TRUE(partner_.requests().empty());
    EXPECT_TRUE(llm_.repair_requests().empty());
    // Uploaded unchecked, as the LLM wrote them (converted), with no record of any element.
    ASSERT_EQ(uploads().size(), 2u);
    for (const Json& plan : uploads())
        for (const Json& s : plan["steps"]) {
            EXPECT_FALSE(s.contains("alternatives")) << s;
            EXPECT_FALSE(s.contains("fingerprint")) << s;
        }
    // Without a check the lines carry no "checked against" part. The broken click is still in the
    // plan and counts among the five steps.
    EXPECT_EQ(project_lines(), (std::vector<std::string>{"Auto-generated Smoke Test plan: Shop smoke test (6 steps)",
                                                         "Auto-generated Functional Test plan: Checkout flow (5 steps)"}));
}

TEST_F(PlanCheck, LooksAtTheShopRepairsTheBrokenStepAndUploadsPlansThatPassed) {
    generate(on());

    // The Part's prompt, then the outline of the three pages.
    const std::string prompt = llm_.plan_prompt();
    const std::string head = part_prompt(demo_url()) + "\n\nPages seen on " + demo_url() + ":\n";
    // Fatal on failure, since the next line cuts the prompt at this length and would throw on a
    // shorter one.
    ASSERT_EQ(prompt.substr(0, head.size()), head);
    const std::string outline = prompt.substr(head.size());
    // The plain literals are wrapped in std::string so that every element of the list has the same
    // type. The newlines put around both texts below make each match a whole line, the first and
    // last lines of the outline included.
    for (const std::string line : {
             "Page / " + kEmDash + " \"Tide Outfitters\"",
             std::string("- heading \"Tide Outfitters\": `h1`"),
             std::string("- link \"Catalog\": `a[href=\"/catalog.html\"]`"),
             "- link \"Partner shop\": `a[href=\"" + partner_.base_url() + "/partner.html\"]`",
             "Page /catalog.html " + kEmDash + " \"Catalog \xC2\xB7 Tide Outfitters\"",
             std::string("- list \"\": `#products`"),
             "Page /checkout.html " + kEmDash + " \"Checkout \xC2\xB7 Tide Outfitters\"",
             std::string("- textbox \"Full name\": `input[name=\"fullname\"]`"),
             std::string("- status \"\": `#outcome`"),
         })
        EXPECT_NE(("\n" + outline + "\n").find("\n" + line + "\n"), std::string::npos) << line << "\n" << outline;
    // The picture and the button by the selector the recorder's code gave them.
    const Outline seen = read_outline(outline);
    // The selectors of the picture and the button are not spelled out here. The button's is read
    // from the outline and then expected in the repair request and in the uploaded plan, so all
    // three must agree.
    EXPECT_EQ(seen.count({"/", "img", "A wave"}), 1u) << outline;
    const auto button = seen.find({"/checkout.html", "button", "Place order"});
    ASSERT_NE(button, seen.end()) << outline;
    const std::string button_line = "- button \"Place order\": `" + button->second + "`";
    // Followed by GET only, each page once; the other origin was never asked.
    EXPECT_EQ(shop_paths(), (std::set<std::string>{"/", "/catalog.html", "/checkout.html"}));
    // The shop's form is handled by its script, so even the checked order sends nothing but GET
    // requests.
    for (const auto& r : shop_.requests()) EXPECT_EQ(r.method, "GET") << r.path;
    EXPECT_TRUE(partner_.requests().empty());

    // The broken click went out for repair once, with the checkout page as the browser had it.
    const auto repairs = llm_.repair_requests();
    // The assertion on the status line cannot pass without the click, but a step that fails after
    // a failed action is not asked about, and after the repair it passes. So there is one request,
    // not two.
    ASSERT_EQ(repairs.size(), 1u);
    const std::string& repair = repairs[0];
    // A search that may match only at position 0 tests the beginning of the text. It stops after
    // "Error: " because the message itself comes from the browser and is not fixed.
    EXPECT_EQ(repair.rfind("Plan: Checkout flow\nFailed step 3:\n"
                           "{\"action\": \"click\", \"selector\": \"#place-order\", \"description\": \"Send the order\"}\n"
                           "Error: ",
                           0),
              0u)
        << repair;
    EXPECT_NE(repair.find("#place-order"), std::string::npos);
    EXPECT_NE(repair.find("\nPage when it failed:\nPage /checkout.html " + kEmDash +
                          " \"Checkout \xC2\xB7 Tide Outfitters\"\n"),
              std::string::npos)
        << repair;
    EXPECT_NE(repair.find("\n" + button_line + "\n"), std::string::npos) << repair;
    EXPECT_NE(repair.find("\n- status \"\": `#outcome`"), std::string::npos) << repair;

    // Both plans went up after passing twice, in the replay engine's terms, each element step with its record.
    const auto plans = uploads();
    ASSERT_EQ(plans.size(), 2u);
    EXPECT_EQ(plans[0]["name"], "Shop smoke test");
    EXPECT_EQ(plans[1]["name"], "Checkout flow");
    // Index 2 is step 3, the repaired click, now with the selector the outline showed.
    EXPECT_EQ(plans[1]["steps"][2]["selector"], button->second);
    EXPECT_EQ(plans[0]["steps"][0]["url"], demo_url());
    for (const Json& plan : plans) {
        SCOPED_TRACE(plan["name"].get<std::string>());
        EXPECT_EQ(plan["base_url"], demo_url());
        for (const Json& s : plan["steps"]) {
            const std::string action = s["action"];
            // Of the actions in these plans, only navigate and screenshot are expected without an
            // element record. Each of the others must have both a fingerprint and alternatives,
            // and these two must have neither.
            const bool element = action != "navigate" && action != "screenshot";
            EXPECT_EQ(s.contains("fingerprint"), element) << s;
            EXPECT_EQ(s.contains("alternatives"), element) << s;
            if (!element) continue;
            EXPECT_TRUE(s["alternatives"].is_array()) << s;
            EXPECT_FALSE(s["fingerprint"].value("tag", "").empty()) << s;
        }
        // Replayed as they went up, every step passes.
        ReplayResult replayed = replay_plan(Plan::from_json(plan), true);
        // Listed step by step before the overall result, so a failure names its step. A step can
        // fail without an error text, hence the fallback.
        for (const StepResult& r : replayed.step_results)
            EXPECT_TRUE(r.ok) << "step " << r.step << ": " << r.error.value_or("assertion failed");
        EXPECT_TRUE(replayed.all_passed) << ::testing::PrintToString(replayed.errors);
    }
    // The repaired click has to carry the record of the button it now points at, and the last step
    // that of the status line. This shows that the records sit on the right steps and not only
    // that they exist.
    EXPECT_EQ(plans[1]["steps"][2]["fingerprint"]["name"], "Place order");
    EXPECT_EQ(plans[1]["steps"][4]["fingerprint"]["role"], "status");

    EXPECT_TRUE(logged("INFO Checked Smoke Test plan for project p-1: 'Shop smoke test' passed twice (0 step(s) repaired, 0 removed)"));
    EXPECT_TRUE(logged("INFO Checked Functional Test plan for project p-1: 'Checkout flow' passed twice (1 step(s) repaired, 0 removed)"));
    EXPECT_EQ(project_lines(),
              (std::vector<std::string>{"Auto-generated Smoke Test plan: Shop smoke test (6 steps, checked against " + demo_url() + ")",
                                        "Auto-generated Functional Test plan: Checkout flow (5 steps, checked against " + demo_url() + ")"}));
}

// A plan that cannot be made to pass is not uploaded; the other plan still is. The broken step here is a
// navigation to an address no browser opens, which fails at once.
struct FailCase {
    // Also the suffix of the test's name, so it may hold only letters, digits and underscores.
    const char* label;
    StandinLlm::Repair repair;
    std::size_t repair_requests;
    std::string error;  // after "failed its check: "
};

// Adds the parameter to the same fixture, so these tests use the servers and helpers of PlanCheck
// unchanged.
class PlanCheckFails : public PlanCheck, public ::testing::WithParamInterface<FailCase> {};

TEST_P(PlanCheckFails, NothingIsUploadedForThePlanThatFailed) {
    const FailCase& c = GetParam();
    llm_.break_with_navigation();
    llm_.repair_with(c.repair);
    generate(on());
    EXPECT_EQ(llm_.repair_requests().size(), c.repair_requests);
    const auto plans = uploads();
    // Fatal, because plans[0] is read next. The plan that passed must be the only upload.
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_EQ(plans[0]["name"], "Shop smoke test");
    const std::string error = "ERROR Generated Functional Test plan for project p-1 failed its check: " + c.error;
    bool found = false;
    // Matches the beginning of a line only, so c.error may stop where the browser's own words
    // start.
    for (const auto& l : agent_lines()) found = found || l.rfind(error, 0) == 0;
    EXPECT_TRUE(found) << error;
    const auto lines = project_lines();
    ASSERT_EQ(lines.size(), 2u);
    // The project's log gives the same reason as the agent's log, in brackets after the address.
    // It is the second line because the smoke test plan was reported first.
    EXPECT_EQ(lines[1].rfind("Auto-generated Functional Test plan not uploaded: Checkout flow failed its check against " +
                                 demo_url() + " (" + c.error,
                             0),
              0u)
        << lines[1];
}

// An answer without JSON ends the check after one request. An unchanged step is a usable answer,
// so it is tried and asked about once more before the check gives up, which makes two requests.
INSTANTIATE_TEST_SUITE_P(
    Ends, PlanCheckFails,
    ::testing::Values(FailCase{"garbage_repair", StandinLlm::Repair::garbage, 1,
                               "step 3: the repair answer cannot be used: the answer holds no JSON"},
                      // Two rounds of repairs that change nothing: the step's own error ends it.
                      FailCase{"repairs_that_do_not_help", StandinLlm::Repair::same_again, 2, "step 3: "}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(PlanCheck, ADemoSiteThatDoesNotAnswerGetsNoPlansAskedFor) {
    // A port nothing listens on any more.
    std::string gone;
    {
        // The address is copied while the server lives. Leaving the block destroys the server and
        // frees its port, so a connection to it should be refused at once instead of waiting.
        FakeHttpServer closed;
        gone = closed.base_url() + "/";
    }
    // Takes the place of the details reply set up by the fixture, so that the project now points
    // at the dead address.
    projects_.route("GET", kDetailsPath,
                    json_reply(to_plain_text(Json{{"id", "p-1"}, {"name", "Tide Outfitters"}, {"demo_url", gone}})));
    generate(on());
    EXPECT_TRUE(llm_server_.requests().empty());
    EXPECT_TRUE(uploads().empty());
    bool found = false;
    // The reason between the address and the closing words depends on the browser, so the two ends
    // of the line are checked separately.
    for (const auto& l : agent_lines())
        found = found || (l.rfind("ERROR Could not look at " + gone + " for project p-1: ", 0) == 0 &&
                          l.find("; no plans are asked for") != std::string::npos);
    EXPECT_TRUE(found);
}

TEST_F(PlanCheck, APageThatNeverAnswersEndsTheLookWhenItsTimeIsUp) {
    Reply slow = html_reply(page("Slow", "<h1>Slow</h1>"));
    // Three times have to stay in this order: the limit of 8 s, the bound of 50 s checked below,
    // and this delay of 60 s. Ending under 50 s proves that the limit ended the look, and the 42 s
    // between leave room for a slow start of the browser.
    slow.delay = std::chrono::seconds(60);
    shop_.route("GET", "/", slow);
    PlanCheckOptions check = on();
    check.explore.time = std::chrono::seconds(8);
    const auto started = std::chrono::steady_clock::now();
    generate(check);
    // Ended by its own limit, not by the page.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(50));
    // A look that failed must not lead to plans written without an outline.
    EXPECT_TRUE(llm_server_.requests().empty());
    EXPECT_TRUE(uploads().empty());
    bool found = false;
    for (const auto& l : agent_lines()) found = found || l.rfind("ERROR Could not look at " + demo_url(), 0) == 0;
    EXPECT_TRUE(found);
}

// A site bigger than the limits: at most 8 pages are visited and 60 elements shown per page, controls and
// live regions kept before links.
TEST_F(PlanCheck, TheLookStaysWithinItsLimits) {
    // All 70 linked pages exist, so when only eight are visited it is the limit that stops the
    // look and not a lack of pages.
    std::string links;
    for (int i = 1; i <= 70; ++i) {
        const std::string p = "/p" + std::to_string(i) + ".html";
        links += "<a href=\"" + p + "\">Page " + std::to_string(i) + "</a> ";
        shop_.route("GET", p, html_reply(page("Page " + std::to_string(i), "<h1>Page " + std::to_string(i) + "</h1>")));
    }
    // The button and the live region come after the links. Keeping the first 60 elements in page
    // order would drop both, so finding them below shows that they were preferred.
    shop_.route("GET", "/", html_reply(page("Big shop", "<h1>Big shop</h1>" + links +
                                                            "<form id=\"f\"><button>Subscribe</button></form><p id=\"says\" aria-live=\"polite\"></p>")));
    // With no plans there is nothing to replay, so the shop's requests come from the look alone
    // and can be counted as visited pages.
    llm_.write_no_plans();
    PlanCheckOptions check = on();
    // The page limit is under test, not the time limit: a loaded machine must not end the look first.
    check.explore.time = std::chrono::seconds(300);
    generate(check);
    std::set<std::string> pages = shop_paths();
    // The home page counts too: it and seven of the linked pages.
    EXPECT_EQ(pages.size(), 8u);
    EXPECT_TRUE(pages.count("/"));
    const std::string prompt = llm_.plan_prompt();
    const std::string outline = prompt.substr(prompt.find("Pages seen on "));
    // The home page's part ends at the blank line before the next page, which is expected to be
    // the first one linked.
    const std::string home = outline.substr(0, outline.find("\n\nPage /p1.html"));
    std::size_t lines = 0;
    for (std::size_t at = home.find("\n- "); at != std::string::npos; at = home.find("\n- ", at + 1)) ++lines;
    // The home page offers 73 elements: 70 links, the heading, the button and the status line.
    // With the last three kept, 57 links fit, so the last link, "Page 70", must be missing.
    EXPECT_EQ(lines, 60u);
    EXPECT_NE(home.find("\n- button \"Subscribe\": `#f button`"), std::string::npos) << home;
    EXPECT_NE(home.find("\n- status \"\": `#says`"), std::string::npos) << home;
    EXPECT_NE(home.find("\n- heading \"Big shop\": `h1`"), std::string::npos) << home;
    EXPECT_EQ(home.find("Page 70"), std::string::npos);
}

}  // namespace
