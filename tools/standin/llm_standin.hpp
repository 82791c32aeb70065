#pragma once
// A stand-in for the LLM service's Messages endpoint, for local runs and tests: POST /v1/messages
// answered in the service's reply shape without any model behind it. A plan-generation request
// gets a smoke plan and a functional plan for the sample application, written the way the
// plan-generation prompt asks (addresses and expected texts in "value", pauses in milliseconds,
// screenshots), so they go through the agent's own conversion before they can be replayed.
#include <map>
#include <string>
#include <tuple>

#include "core/json.hpp"
#include "testing/fake_http_server.hpp"

namespace smoke::standin {

// The answer text to a plan-generation request: {"smoke_test": {...}, "functional_test": {...}}
// for the sample application whose home page is `sample_app_base` (for example
// "http://127.0.0.1:40123/app/").
Json standin_plans(const std::string& sample_app_base);

// The element lines of page outlines as plan generation writes them (SMOKE_PLAN_CHECK), by page:
// (page path, role, name) -> selector, from "Page /app/form — "Order form"" and
// "- button "Place order": `#submit`". Other lines are passed over.
using OutlineLines = std::map<std::tuple<std::string, std::string, std::string>, std::string>;
OutlineLines read_outline(const std::string& text);

// The answer to a plan-generation request whose prompt ends with the outlines of the pages seen
// (SMOKE_PLAN_CHECK): the sample application's plans written with the selectors the outlines show
// only ("#not-shown" where the outline lacks an element), and one step broken on purpose: the smoke
// plan's click on the order form's link uses a selector that was never shown.
Json standin_outlined_plans(const std::string& sample_app_base, const std::string& prompt);

// The answer to a repair request: the failed step with the selector of the outline's element whose
// name its description holds (the longest such name); {"step": null} when none does.
Json standin_repair(const std::string& request);

// Adds the POST /v1/messages route. A request without an "x-api-key" header is refused with 401
// and one whose body is not a message request with 400, as the service does. Plan-generation
// requests (told apart by their system text) get standin_plans() as text, or
// standin_outlined_plans() when their prompt carries outlines; repair requests standin_repair();
// any other request a short fixed text.
void attach_llm_standin(testing::FakeHttpServer& server, std::string sample_app_base);

}  // namespace smoke::standin
