/*
 * Answers POST /v1/messages with canned replies in the shape of a model's message. The handler set
 * up by attach_llm_standin() checks the API key, then the body through read_request(), and picks
 * the text by how the system text begins: test plans, a repaired step or a fixed sentence. Plans
 * come from standin_plans(), or from standin_outlined_plans() when the user text carries page
 * outlines. read_outline() serves both the outlined plans and standin_repair(), which look up
 * selectors in its result. The only state kept between requests is the counter for message ids.
 */
#include "tools/standin/llm_standin.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <tuple>
#include <utility>

#include "core/unicode.hpp"

namespace smoke::standin {
namespace {

// How a plan-generation request's system text begins; other requests get a plain answer.
constexpr std::string_view kPlanGenerationOpening = "You are a QA engineer creating automated test plans";
// Like the opening above, this is compared with the very start of the system text.
constexpr std::string_view kRepairOpening = "You repair one step";
// Searched for anywhere in the user text. The blank line before it is part of the marker, so the
// same words in the middle of a line do not count.
constexpr std::string_view kOutlineMarker = "\n\nPages seen on ";
constexpr std::string_view kOtherAnswer = "Stand-in answer: no model is behind this endpoint.";


// One step as the prompt asks for it: no selector on navigate, wait and screenshot steps.
Json step(const char* action, const char* selector, std::string value, const char* description) {
    // A null selector or an empty value leaves its key out altogether, so a click step made with
    // "" has no "value".
    Json s = Json::object();
    s["action"] = action;
    if (selector != nullptr) s["selector"] = selector;
    if (!value.empty()) s["value"] = std::move(value);
    s["description"] = description;
    return s;
}

// The error sits one level down, as {"type": "error", "error": {"type": ..., "message": ...}}.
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
    // request is filled in even when a later check fails; the caller may rely on it only if the
    // returned text is empty.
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
    // An integer is required: 1024 passes, while 1024.0 and "1024" do not. The range is not
    // checked.
    if (max_tokens == nullptr || !max_tokens->is_number_integer()) return "max_tokens: Field required";
    if (messages == nullptr || !messages->is_array() || messages->empty()) return "messages: at least one message is required";
    // An empty text means accepted: the handler can now read model, and the first entry of
    // messages, without further checks.
    return {};
}

}  // namespace

Json standin_plans(const std::string& sample_app_base) {
    // Trailing slashes are dropped so that paths can be joined with exactly one: both "shop" and
    // "shop//" give "shop/" for home and "shop/form" for form.
    std::string root = sample_app_base;
    while (!root.empty() && root.back() == '/') root.pop_back();
    const std::string home = root + "/", form = root + "/form", offer = root + "/delayed";

    // This plan only looks: it navigates, asserts, waits and takes screenshots, but never clicks
    // or types. Its expected texts and selectors are fixed here, so they have to change together
    // with the sample pages.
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
    // The steps build on each other: each click leads to the page that the following asserts
    // expect, and the confirmation repeats the name typed earlier. No step picks a size, so
    // "medium" in the confirmation must be what the form has selected by itself.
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
    // Each inner pair starts with a string, which is what makes the JSON library build an object
    // here rather than an array. The step lists are moved, so smoke and functional are not to be
    // used afterwards.
    plans["smoke_test"] = Json{{"name", "Sample Shop smoke test"}, {"steps", std::move(smoke)}};
    plans["functional_test"] = Json{{"name", "Sample Shop order flow"}, {"steps", std::move(functional)}};
    return plans;
}

// Maps page path, role and name to a selector. Below a heading for /form, a link line named "Back
// to the shop" with #back in backquotes is stored as {/form, link, Back to the shop} and gives
// #back.
OutlineLines read_outline(const std::string& text) {
    // Both patterns are static, so they are compiled once. They must match a line in full, so a
    // name may itself contain quotes.
    static const std::regex heading("^Page (\\S+) \u2014 \"(.*)\"$");
    static const std::regex line("^- (\\w+) \"(.*)\": `(.*)`$");
    OutlineLines out;
    std::istringstream in(text);
    std::string l, path;
    std::smatch m;
    // path carries over from a heading to the lines below it, and stays empty before the first
    // heading. Lines of neither form are skipped, and a repeated key takes the later selector.
    while (std::getline(in, l)) {
        if (std::regex_match(l, m, heading)) path = m[1];
        else if (std::regex_match(l, m, line)) out[{path, m[1], m[2]}] = m[3];
    }
    return out;
}

Json standin_outlined_plans(const std::string& sample_app_base, const std::string& prompt) {
    std::string root = sample_app_base;
    while (!root.empty() && root.back() == '/') root.pop_back();
    const std::string home = root + "/", form = root + "/form";
    // Only the text from the marker on is read. min turns npos into the prompt's size, so a prompt
    // without the marker gives an empty outline where substr would otherwise throw.
    const OutlineLines seen = read_outline(prompt.substr(std::min(prompt.size(), prompt.find(kOutlineMarker))));
    // Pages by their path: the home page's and the form's as the outlines name them.
    auto path_of = [](const std::string& address) {
        const std::size_t host = address.find("//");
        const std::size_t slash = address.find('/', host == std::string::npos ? 0 : host + 2);
        return slash == std::string::npos ? std::string("/") : address.substr(slash);
    };
    const std::string home_path = path_of(home), form_path = path_of(form);
    auto shown = [&seen](const std::string& path, const char* role, const char* name) {
        // Path, role and name must all match exactly, including case. A miss gives a placeholder
        // selector, so the plan keeps all its steps and the gap shows in the step concerned.
        auto it = seen.find({path, role, name});
        return it == seen.end() ? std::string("#not-shown") : it->second;
    };
    // step() copies the selector before it returns, so passing the c_str() of a temporary from
    // shown() is fine.
    auto at = [](const char* action, const std::string& selector, std::string value, const char* description) {
        return step(action, selector.c_str(), std::move(value), description);
    };

    // Selectors are looked up in the outline, except in the navigation click. The description of
    // that click contains "Order form", which gives standin_repair() a name to match when it is
    // asked to mend the step.
    Json smoke = Json::array({
        step("navigate", nullptr, home, "Open the shop's home page"),
        at("assert", shown(home_path, "heading", "Sample Shop"), "Sample Shop", "The shop's name is the page heading"),
        at("assert", shown(home_path, "list", ""), "Espresso beans", "The product list shows its first product"),
        at("assert", shown(home_path, "link", "Today's offer"), "visible", "The offer is linked"),
        step("screenshot", nullptr, "home page", "Capture the home page"),
        // Broken on purpose: a selector the outline never showed.
        at("click", "#nav-order", "", "Open the Order form from the navigation"),
        at("assert", shown(form_path, "heading", "Order form"), "Order form", "The order form page is open"),
        at("assert", shown(form_path, "button", "Place order"), "visible", "The submit button is shown"),
    });
    // This one starts on the form itself, so it does not depend on the broken navigation click.
    // The list and the status are looked up with an empty name, so the outline has to list them as
    // "".
    Json functional = Json::array({
        step("navigate", nullptr, form, "Open the order form"),
        at("assert", shown(form_path, "heading", "Order form"), "Order form", "The order form page is open"),
        at("assert", shown(form_path, "combobox", "Size"), "visible", "The size can be chosen"),
        at("assert", shown(form_path, "option", "Medium"), "Medium", "Medium is one of the sizes"),
        at("type", shown(form_path, "textbox", "Name"), "Ada Lovelace", "Enter the customer's name"),
        at("type", shown(form_path, "textbox", "Email"), "ada@example.com", "Enter the customer's email"),
        at("click", shown(form_path, "button", "Place order"), "", "Place the order"),
        step("wait", nullptr, "1000", "Wait for the confirmation"),
        at("assert", shown(form_path, "status", ""), "Thank you, Ada Lovelace! Your medium order is confirmed.",
           "The order is confirmed with the customer's name and the chosen size"),
        step("screenshot", nullptr, "order confirmation", "Capture the confirmation"),
        at("click", shown(form_path, "link", "Back to the shop"), "", "Go back to the shop"),
        at("assert", shown(home_path, "heading", "Sample Shop"), "Sample Shop", "The home page is shown again"),
        at("assert", shown(home_path, "list", ""), "Decaf", "The product list includes decaf"),
        at("click", shown(home_path, "link", "Today's offer"), "", "Open today's offer"),
        step("wait", nullptr, "500", "Let the offer page load"),
        at("assert", shown(path_of(root + "/delayed"), "heading", "Today's offer"), "Today's offer", "The offer page is open"),
        step("screenshot", nullptr, "today's offer", "Capture the offer"),
    });

    Json plans = Json::object();
    // Same keys and names as in standin_plans(), so a client reads either answer in the same way.
    plans["smoke_test"] = Json{{"name", "Sample Shop smoke test"}, {"steps", std::move(smoke)}};
    plans["functional_test"] = Json{{"name", "Sample Shop order flow"}, {"steps", std::move(functional)}};
    return plans;
}

Json standin_repair(const std::string& request) {
    // The failed step is the line after "Failed step {n}:".
    const std::size_t at = request.find("Failed step ");
    // The end of the line that announces the step; npos if there is no such line or nothing
    // follows it.
    const std::size_t start = at == std::string::npos ? std::string::npos : request.find('\n', at);
    // Hides the step() helper within this function. It stays null if no step is found or its line
    // does not parse.
    Json step = Json();
    if (start != std::string::npos) {
        try {
            // The step's JSON must fit on one line. In "Failed step 3:" the line break is at 14,
            // so reading starts at 15 and stops before the next break; without one, the length is
            // so large that substr takes the rest.
            step = parse_json(request.substr(start + 1, request.find('\n', start + 1) - start - 1));
        } catch (const std::exception&) {
        }
    }
    Json answer = Json::object();
    // A null step is the answer for "no repair", and each early return below gives it.
    answer["step"] = nullptr;
    if (!step.is_object()) return answer;
    // Both sides are lowercased, so "Order form" in the outline matches "order form" in a
    // description.
    const std::string description = text::to_lower(text_or(step, "description", ""));
    std::string best_name, best_selector;
    for (const auto& [key, selector] : read_outline(request)) {
        const std::string& name = std::get<2>(key);
        // The longest name found in the description wins: with "Order" and "Order form" both
        // present, the second is taken at 10 characters against 5. The strict comparison also
        // shuts out empty names and leaves ties with the first one met.
        if (name.size() > best_name.size() && description.find(text::to_lower(name)) != std::string::npos) {
            best_name = name;
            best_selector = selector;
        }
    }
    if (best_selector.empty()) return answer;
    // Only the selector is replaced; action, value and description go back as they came.
    step["selector"] = best_selector;
    answer["step"] = std::move(step);
    return answer;
}

void attach_llm_standin(testing::FakeHttpServer& server, std::string sample_app_base) {
    // An atomic cannot be copied, so it is held through a shared pointer. That keeps the handler
    // copyable, with all copies drawing on one sequence of ids.
    auto next_id = std::make_shared<std::atomic<long>>(1);
    server.route("POST", "/v1/messages", [base = std::move(sample_app_base), next_id](const testing::RecordedRequest& r) {
        // Checked before the body, so a request without a key gets 401 even if its body is
        // malformed too.
        if (r.header("x-api-key").empty())
            return reply(error_body("authentication_error", "x-api-key header is required"), 401);
        Json request;
        if (std::string problem = read_request(r.body, request); !problem.empty())
            return reply(error_body("invalid_request_error", problem), 400);

        const Json* system = member(request, "system");
        // A system text that is missing or not a string counts as empty, which leads to the plain
        // answer.
        const std::string system_text = system != nullptr && system->is_string() ? system->get<std::string>() : "";
        // read_request() has made sure that there is a first message. Later ones are not looked
        // at.
        const Json& first = request["messages"][0];
        const Json* content = member(first, "content");
        const std::string user = content != nullptr && content->is_string() ? content->get<std::string>() : std::string();
        // Written the way a model writes it: indented JSON text.
        std::string text(kOtherAnswer);
        // rfind with position 0 tests for a prefix without searching further. Plan requests then
        // split on whether the user text carries outlines.
        if (system_text.rfind(kPlanGenerationOpening, 0) == 0)
            text = user.find(kOutlineMarker) == std::string::npos ? standin_plans(base).dump(2)
                                                                  : standin_outlined_plans(base, user).dump(2);
        else if (system_text.rfind(kRepairOpening, 0) == 0)
            text = standin_repair(user).dump(2);

        Json block = Json::object();
        block["type"] = "text";
        block["text"] = text;
        Json usage = Json::object();
        // A rough figure, bytes divided by 4 and rounded down: a 10-byte body counts as 2.
        usage["input_tokens"] = r.body.size() / 4;
        usage["output_tokens"] = text.size() / 4;
        Json body = Json::object();
        // fetch_add returns the value before the increment, so the first id ends in 1. Refused
        // requests return earlier and use up no number.
        body["id"] = "msg_standin_" + std::to_string(next_id->fetch_add(1));
        body["type"] = "message";
        body["role"] = "assistant";
        body["model"] = request["model"];
        // The content is a list of blocks even when there is just one, hence the explicit array.
        body["content"] = Json::array({std::move(block)});
        body["stop_reason"] = "end_turn";
        body["stop_sequence"] = nullptr;
        body["usage"] = std::move(usage);
        return reply(body);
    });
}

}  // namespace smoke::standin
