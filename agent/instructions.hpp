#pragma once
// Operator instructions from the dashboard: fetched at an interval, acknowledged, answered by the LLM
// in the agent's name and the answer posted back. Runs as one background task on the event loop.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/http_client.hpp"
#include "core/json.hpp"
#include "settings/settings.hpp"

namespace smoke {

inline constexpr std::chrono::seconds POLL_INTERVAL{30};
inline constexpr int INSTRUCTION_MAX_TOKENS = 1024;
// How much of an instruction the processing line shows, in code points.
inline constexpr std::size_t INSTRUCTION_LOG_CUT = 80;

// The agent's current state, told to the LLM with every instruction: given at once or awaited.
using ContextFn = std::function<std::string()>;
using AsyncContextFn = std::function<boost::asio::awaitable<std::string>()>;
using ContextProvider = std::variant<std::monostate, ContextFn, AsyncContextFn>;

// The system text of a reply; an empty context adds no context section.
std::string instruction_system_prompt(std::string_view agent_name, std::string_view context);

class InstructionHandler {
public:
    // An empty api_url or api_key falls back to `settings`; trailing "/"s of the URL go. Replies are
    // written with the settings' LLM key at `llm_base_url` (empty: the public API).
    InstructionHandler(std::string agent_name, const SharedSettings& settings, std::string api_url = {},
                       std::string api_key = {}, ContextProvider context_fn = {},
                       std::chrono::seconds poll_interval = POLL_INTERVAL, std::string llm_base_url = {});

    // Polls at once, then `poll_interval` after each poll has ended, until the task is cancelled.
    // No failure ends it.
    boost::asio::awaitable<void> poll_loop();
    // One poll. Fails when the list cannot be fetched or read; failures of one instruction are
    // answered with an error reply and the next instruction follows.
    boost::asio::awaitable<void> check_instructions();
    // The LLM's reply to one instruction, unchanged.
    boost::asio::awaitable<std::string> generate_response(std::string instruction, std::string context);

    const std::string& agent_name() const noexcept { return agent_name_; }
    const std::string& api_url() const noexcept { return api_url_; }
    const std::string& api_key() const noexcept { return api_key_; }
    std::chrono::seconds poll_interval() const noexcept { return poll_interval_; }
    // X-Agent-Key and Content-Type, sent with every request.
    const HttpHeaders& headers() const noexcept { return headers_; }

private:
    boost::asio::awaitable<HttpResponse> send_request(HttpRequest request, std::chrono::seconds limit);
    boost::asio::awaitable<void> process_instruction(Json id, std::string instruction);
    boost::asio::awaitable<std::string> current_context();
    HttpRequest make_request(std::string method, std::string path) const;

    std::string agent_name_;
    std::string api_url_;
    std::string api_key_;
    LlmAccess llm_;
    ContextProvider context_fn_;
    std::chrono::seconds poll_interval_;
    HttpHeaders headers_;
    // Ids taken up by this process; an instruction is never taken up twice.
    std::set<Json> processed_;
};

// The handler's poll loop as a task that keeps the handler alive for as long as it runs.
boost::asio::awaitable<void> run_poll_loop(std::shared_ptr<InstructionHandler> handler);

}  // namespace smoke
