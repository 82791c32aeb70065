#pragma once
// A stand-in for the LLM service's Messages endpoint, for local runs and tests: POST /v1/messages
// answered in the service's reply shape without any model behind it. A plan-generation request
// gets a smoke plan and a functional plan for the sample application, written the way the
// plan-generation prompt asks (addresses and expected texts in "value", pauses in milliseconds,
// screenshots), so they go through the agent's own conversion before they can be replayed.
#include <string>

#include "core/json.hpp"
#include "testing/fake_http_server.hpp"

namespace smoke::standin {

// The answer text to a plan-generation request: {"smoke_test": {...}, "functional_test": {...}}
// for the sample application whose home page is `sample_app_base` (for example
// "http://127.0.0.1:40123/app/").
Json standin_plans(const std::string& sample_app_base);

// Adds the POST /v1/messages route. A request without an "x-api-key" header is refused with 401
// and one whose body is not a message request with 400, as the service does. Plan-generation
// requests (told apart by their system text) get standin_plans() as text; any other request a
// short fixed text.
void attach_llm_standin(testing::FakeHttpServer& server, std::string sample_app_base);

}  // namespace smoke::standin
