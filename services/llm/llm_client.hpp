#pragma once
// Client of the Anthropic Messages API: one system text, one user message, the text of the first
// content block back. Blocking; the event loop awaits it through services/llm/llm_async.hpp.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/stop.hpp"
#include "services/llm/llm_access.hpp"
#include "services/llm/llm_retry.hpp"

namespace smoke {

// The LLM service refused, failed or answered something unusable.
class LlmError : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "LlmError"; }
};

// The model every request asks for.
inline constexpr std::string_view LLM_MODEL = "claude-sonnet-4-20250514";
inline constexpr std::string_view ANTHROPIC_DEFAULT_BASE_URL = "https://api.anthropic.com";
inline constexpr std::string_view ANTHROPIC_VERSION = "2023-06-01";
inline constexpr std::string_view MESSAGES_PATH = "/v1/messages";

// A question about a screenshot: the PNG as bare Base64 text, and what to ask about it.
struct ImageQuestion {
    ImageQuestion(std::string png_base64, std::string question)
        : png_base64(std::move(png_base64)), question(std::move(question)) {}

    std::string png_base64;
    std::string question;
};

struct LlmRequest {
    LlmRequest(std::string system, int max_tokens, std::string text)
        : system(std::move(system)), max_tokens(max_tokens), content(std::move(text)) {}
    LlmRequest(std::string system, int max_tokens, ImageQuestion image)
        : system(std::move(system)), max_tokens(max_tokens), content(std::move(image)) {}

    // A question about a screenshot: `system`, then "\n\n{context_label}: {context}" when there is
    // a context.
    static LlmRequest screenshot(std::string system, std::string_view context_label, std::string_view context,
                                 int max_tokens, ImageQuestion question) {
        if (!context.empty()) {
            system += "\n\n";
            system += context_label;
            system += ": ";
            system += context;
        }
        return LlmRequest(std::move(system), max_tokens, std::move(question));
    }

    std::string system;
    int max_tokens;
    // Plain text, or an image block followed by a text block.
    std::variant<std::string, ImageQuestion> content;
};

struct LlmClientOptions {
    // Empty: the public API.
    std::string base_url;
    // Limit of one attempt; answers to long prompts can take minutes.
    std::chrono::milliseconds timeout{std::chrono::minutes(10)};
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(5)};
    RetryPolicy retry;
    // A stop ends the attempt in flight and any back-off at once; no further attempt is made.
    StopToken stop;
};

// Holds only its key and settings: cheap to copy, and `complete` may run on several threads at
// once (each call has its own connection).
class LlmClient {
public:
    explicit LlmClient(std::string api_key);
    LlmClient(std::string api_key, LlmClientOptions options);
    // The key and endpoint the settings give; `options.base_url` is taken from `access`.
    explicit LlmClient(const LlmAccess& access, LlmClientOptions options = {});

    // Sends the request, retrying transient failures, and returns the first content block's text
    // unchanged. Throws LlmError for a failed request, an error status, or a reply without text.
    // An empty key fails without a request. The key never appears in a message or a log line.
    std::string complete(const LlmRequest& request) const;

    // The service address requests go to, as resolved at construction.
    const std::string& base_url() const noexcept { return options_.base_url; }
    const LlmClientOptions& options() const noexcept { return options_; }

private:
    std::string api_key_;
    LlmClientOptions options_;
};

}  // namespace smoke
