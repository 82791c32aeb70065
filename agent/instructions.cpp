#include "agent/instructions.hpp"

#include <boost/asio/this_coro.hpp>
#include <exception>
#include <optional>

#include "core/async.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/url_path.hpp"
#include "services/llm/llm_async.hpp"
#include "services/llm/llm_client.hpp"
#include "settings/settings.hpp"

namespace smoke {
namespace {

namespace asio = boost::asio;
using std::chrono::seconds;

constexpr seconds kListLimit{15};
constexpr seconds kAcknowledgeLimit{10};
constexpr seconds kRespondLimit{15};
constexpr seconds kErrorReplyLimit{10};
// Pending instructions are a few lines of text each; an acknowledgement is smaller still.
constexpr std::size_t kInstructionListBody = 4 * kMiB;
constexpr std::size_t kAcknowledgementBody = 256 * kKiB;

constexpr std::string_view kSystemPromptHead = " at Velmora, an AI-augmented software studio.\n"
                                               "The operator has sent you an instruction via the dashboard.\n"
                                               "Respond concisely and helpfully. If the instruction asks you to do "
                                               "something, explain what you will do or have done. If it's a question, "
                                               "answer it directly.\n"
                                               "Keep responses under 500 words.";

// Console only: the agent link forwards the agent's own logger, not this one.
log::Logger& logger() { return log::get("shared.instructions"); }

std::string without_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

std::string instruction_path(const Json& id, std::string_view action) {
    return "/api/v1/devagent/instructions/" + id_segment(id) + "/" + std::string(action);
}

std::string response_body(const std::string& text) {
    Json body = Json::object();
    body["response"] = text;
    return to_plain_text(body);
}

}  // namespace

std::string instruction_system_prompt(std::string_view agent_name, std::string_view context) {
    std::string prompt = "You are the " + std::string(agent_name) + std::string(kSystemPromptHead);
    if (!context.empty()) {
        prompt += "\n\nYour current state/context:\n";
        prompt += context;
    }
    return prompt;
}

InstructionHandler::InstructionHandler(std::string agent_name, const SharedSettings& settings, std::string api_url,
                                       std::string api_key, ContextProvider context_fn,
                                       std::chrono::seconds poll_interval, std::string llm_base_url)
    : agent_name_(std::move(agent_name)),
      api_url_(without_trailing_slashes(api_url.empty() ? settings.projects_api_url : std::move(api_url))),
      api_key_(api_key.empty() ? settings.agent_api_key : std::move(api_key)),
      llm_{settings.anthropic_api_key, std::move(llm_base_url)},
      context_fn_(std::move(context_fn)),
      poll_interval_(poll_interval),
      headers_{{"X-Agent-Key", api_key_}, {"Content-Type", "application/json"}} {}

HttpRequest InstructionHandler::make_request(std::string method, std::string path) const {
    HttpRequest r;
    r.method = std::move(method);
    r.url = std::move(path);
    r.headers = headers_;
    r.max_body = kAcknowledgementBody;
    return r;
}

// A client of its own for each call, closed when the call ends; the limit covers connecting and
// each stall of the transfer.
asio::awaitable<HttpResponse> InstructionHandler::send_request(HttpRequest request, std::chrono::seconds limit) {
    HttpClientOptions options;
    options.base_url = api_url_;
    options.join = UrlJoin::concatenate;
    options.timeout = limit;
    options.per_operation_timeout = true;
    HttpClient client(std::move(options));
    HttpResponse response = co_await async_send(client, std::move(request));
    co_return response;
}

asio::awaitable<void> InstructionHandler::poll_loop() {
    logger().info("Instruction handler started for " + agent_name_ + " (poll every " +
                  std::to_string(poll_interval_.count()) + "s)");
    for (;;) {
        std::optional<std::string> failure;
        try {
            co_await check_instructions();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        // A cancelled task ends here rather than logging its cancellation as a failed poll.
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return;
        if (failure) logger().error("Instruction poll error: " + *failure);
        co_await sleep_for(poll_interval_);
    }
}

asio::awaitable<void> InstructionHandler::check_instructions() {
    // The agent name goes into the query percent-encoded like any outside text.
    HttpRequest list = make_request("GET", "/api/v1/agent/instructions?target_agent=" + id_segment(Json(agent_name_)) +
                                           "&pending_only=true");
    list.max_body = kInstructionListBody;
    HttpResponse response = co_await send_request(std::move(list), kListLimit);
    // 404 and every other answer but 200 mean no instructions this time.
    if (response.status != 200) co_return;

    Json instructions = parse_json(response.body);
    if (!instructions.is_array()) throw Error("Instruction list is not a JSON array");
    for (const Json& entry : instructions) {
        if (!entry.is_object()) throw Error(std::string("Instruction entry is not a JSON object but ") + entry.type_name());
        const Json* id = member(entry, "id");
        if (id == nullptr || id->is_null()) throw Error("Instruction entry has no id");
        if (!id->is_string() && !id->is_number())
            throw Error(std::string("Instruction id is neither a number nor a text but ") + id->type_name());
        if (processed_.contains(*id)) continue;
        // Taken up from here on, whatever becomes of it: it is never answered twice.
        processed_.insert(*id);
        const Json* text = member(entry, "instruction");
        if (text == nullptr || !text->is_string())
            throw Error("Instruction " + text_of(*id) + " has no instruction text");

        std::string instruction = text->get<std::string>();
        logger().info("Processing instruction " + text_of(*id) + ": " + text::cut(instruction, INSTRUCTION_LOG_CUT));
        Json id_value = *id;
        co_await process_instruction(std::move(id_value), std::move(instruction));
    }
}

asio::awaitable<void> InstructionHandler::process_instruction(Json id, std::string instruction) {
    std::optional<std::string> failure;
    std::exception_ptr thrown;
    try {
        // Neither answer is examined: the dashboard shows what it got, and an error status changes nothing.
        HttpRequest acknowledge = make_request("PATCH", instruction_path(id, "acknowledge"));
        co_await send_request(std::move(acknowledge), kAcknowledgeLimit);
        std::string context = co_await current_context();
        std::string reply = co_await generate_response(instruction, std::move(context));
        HttpRequest respond = make_request("PATCH", instruction_path(id, "respond"));
        respond.body = response_body(reply);
        co_await send_request(std::move(respond), kRespondLimit);
        logger().info("Responded to instruction " + text_of(id));
    } catch (const std::exception& e) {
        failure = e.what();
        thrown = std::current_exception();
    }
    if (!failure) co_return;
    // A cancelled task is not a failed instruction: the poll ends there.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) std::rethrow_exception(thrown);

    logger().error("Failed to process instruction " + text_of(id) + ": " + *failure);
    try {
        HttpRequest error_reply = make_request("PATCH", instruction_path(id, "respond"));
        error_reply.body = response_body("Error processing instruction: " + *failure);
        co_await send_request(std::move(error_reply), kErrorReplyLimit);
    } catch (const std::exception&) {
        // The instruction stays unanswered; the next one follows all the same.
    }
}

asio::awaitable<std::string> InstructionHandler::current_context() {
    if (const auto* fn = std::get_if<ContextFn>(&context_fn_); fn && *fn) co_return (*fn)();
    if (const auto* fn = std::get_if<AsyncContextFn>(&context_fn_); fn && *fn) {
        std::string context = co_await (*fn)();
        co_return context;
    }
    co_return std::string();
}

asio::awaitable<std::string> InstructionHandler::generate_response(std::string instruction, std::string context) {
    // The key is not tested here: the LLM client refuses an empty one.
    LlmClient client(llm_);
    LlmRequest request(instruction_system_prompt(agent_name_, context), INSTRUCTION_MAX_TOKENS, std::move(instruction));
    // On the LLM lane: a reply that takes minutes holds up neither the loop nor other HTTP work.
    std::string reply = co_await async_complete(client, request);
    co_return reply;
}

asio::awaitable<void> run_poll_loop(std::shared_ptr<InstructionHandler> handler) { co_await handler->poll_loop(); }

}  // namespace smoke
