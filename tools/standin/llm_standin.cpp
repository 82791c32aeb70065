#include "tools/standin/llm_standin.hpp"

#include <atomic>
#include <memory>
#include <utility>

namespace smoke::standin {
namespace {

// How a plan-generation request's system text begins; other requests get a plain answer.
constexpr std::string_view kPlanGenerationOpening = "You are a QA engineer creating automated test plans";
constexpr std::string_view kOtherAnswer = "Stand-in answer: no model is behind this endpoint.";

// One step as the prompt asks for it: no selector on navigate, wait and screenshot steps.
Json step(const char* action, const char* selector, std::string value, const char* description) {
    Json s = Json::object();
    s["action"] = action;
    if (selector != nullptr) s["selector"] = selector;
    if (!value.empty()) s["value"] = std::move(value);
    s["description"] = description;
    return s;
}

Json error_body(const char* type, const std::string& message) {
    Json error = Json::object();
    error["type"] = type;
    error["message"] = message;
    Json body = Json::object();
    body["type"] = "error";
    body["error"] = std::move(error);
    return body;
}

testing::Reply reply(const Json& body, int status = 200) { return testing::json_reply(to_plain_text(body), status); }

// The request's system text, or an error message for a body the service would refuse.
std::string read_request(const std::string& raw, Json& request) {
    try {
        request = parse_json(raw);
    } catch (const std::exception& e) {
        return std::string("The request body is not valid JSON: ") + e.what();
    }
    if (!request.is_object()) return "The request body must be an object";
    const Json* model = member(request, "model");
    const Json* max_tokens = member(request, "max_tokens");
    const Json* messages = member(request, "messages");
    if (model == nullptr || !model->is_string()) return "model: Field required";
    if (max_tokens == nullptr || !max_tokens->is_number_integer()) return "max_tokens: Field required";
    if (messages == nullptr || !messages->is_array() || messages->empty()) return "messages: at least one message is required";
    return {};
}

}  // namespace

Json standin_plans(const std::string& sample_app_base) {
    std::string root = sample_app_base;
    while (!root.empty() && root.back() == '/') root.pop_back();
    const std::string home = root + "/", form = root + "/form", offer = root + "/delayed";

    Json smoke = Json::array({
        step("navigate", nullptr, home, "Open the shop's home page"),
        step("assert", "h1", "Sample Shop", "The shop's name is the page heading"),
        step("assert", "#tagline", "Fresh coffee, delivered.", "The tagline is shown"),
        step("assert", "#products .product", "Espresso beans", "The product list shows its first product"),
        step("assert", "nav", "visible", "The navigation is visible"),
        step("screenshot", nullptr, "home page", "Capture the home page"),
        step("navigate", nullptr, form, "Open the order form"),
        step("assert", "#order", "visible", "The order form is shown"),
        step("assert", "input#email", "type=email", "The email field is an email input"),
        step("wait", nullptr, "500", "Let the form settle"),
        step("assert", "#submit", "Place order", "The submit button is labelled"),
        step("screenshot", nullptr, "order form", "Capture the order form"),
    });
    Json functional = Json::array({
        step("navigate", nullptr, home, "Open the shop's home page"),
        step("wait", nullptr, "1000", "Wait for the page to load"),
        step("assert", "h1", "Sample Shop", "The home page heading is shown"),
        step("click", "#nav-form", "", "Open the order form from the navigation"),
        step("assert", "h1", "Order form", "The order form page is open"),
        step("type", "#name", "Ada Lovelace", "Enter the customer's name"),
        step("type", "#email", "ada@example.com", "Enter the customer's email"),
        step("click", "#submit", "", "Place the order"),
        step("wait", nullptr, "1000", "Wait for the confirmation"),
        step("assert", "#confirmation", "Thank you, Ada Lovelace! Your medium order is confirmed.",
             "The order is confirmed with the customer's name and the chosen size"),
        step("screenshot", nullptr, "order confirmation", "Capture the confirmation"),
        step("click", "#back", "", "Go back to the shop"),
        step("assert", ".product", "Espresso beans", "The product list is shown again"),
        step("assert", "#products", "Decaf", "The product list includes decaf"),
        step("click", "#nav-delayed", "", "Open today's offer"),
        step("wait", nullptr, "2000", "Wait for the offer to load"),
        step("assert", "#late", "Two bags of filter blend for the price of one.", "The offer appears"),
        step("screenshot", nullptr, "today's offer", "Capture the offer"),
        step("navigate", nullptr, home, "Return to the home page"),
        step("assert", "#nav-delayed", "Today's offer", "The offer link is still in the navigation"),
    });

    Json plans = Json::object();
    plans["smoke_test"] = Json{{"name", "Sample Shop smoke test"}, {"steps", std::move(smoke)}};
    plans["functional_test"] = Json{{"name", "Sample Shop order flow"}, {"steps", std::move(functional)}};
    return plans;
}

void attach_llm_standin(testing::FakeHttpServer& server, std::string sample_app_base) {
    auto next_id = std::make_shared<std::atomic<long>>(1);
    server.route("POST", "/v1/messages", [base = std::move(sample_app_base), next_id](const testing::RecordedRequest& r) {
        if (r.header("x-api-key").empty())
            return reply(error_body("authentication_error", "x-api-key header is required"), 401);
        Json request;
        if (std::string problem = read_request(r.body, request); !problem.empty())
            return reply(error_body("invalid_request_error", problem), 400);

        const Json* system = member(request, "system");
        bool plans = system != nullptr && system->is_string() &&
                     system->get_ref<const std::string&>().rfind(kPlanGenerationOpening, 0) == 0;
        // Written the way a model writes it: indented JSON text.
        std::string text = plans ? standin_plans(base).dump(2) : std::string(kOtherAnswer);

        Json block = Json::object();
        block["type"] = "text";
        block["text"] = text;
        Json usage = Json::object();
        usage["input_tokens"] = r.body.size() / 4;
        usage["output_tokens"] = text.size() / 4;
        Json body = Json::object();
        body["id"] = "msg_standin_" + std::to_string(next_id->fetch_add(1));
        body["type"] = "message";
        body["role"] = "assistant";
        body["model"] = request["model"];
        body["content"] = Json::array({std::move(block)});
        body["stop_reason"] = "end_turn";
        body["stop_sequence"] = nullptr;
        body["usage"] = std::move(usage);
        return reply(body);
    });
}

}  // namespace smoke::standin
