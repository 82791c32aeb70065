/*
 * Sends one prompt to the Messages API and returns the text of the reply, trying again after
 * passing failures. complete() checks key and address, builds the request once and then loops: a
 * good answer goes through reply_text, a bad one is worded by status_message or an exception
 * handler, and the functions of llm_retry decide on another attempt and its delay. Prompt texts
 * pass the secret mask on their way out, and failure texts pass `redact` on their way to the
 * caller. complete() only reads the client's key and options, so calls do not disturb each other.
 */
#include "services/llm/llm_client.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <utility>

#include "core/errors.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/secret_mask.hpp"
#include "core/unicode.hpp"

namespace smoke {
namespace {

// A Messages reply of the few thousand tokens asked for is tens of KiB.
constexpr std::size_t kReplyBodyLimit = 4 * kMiB;

log::Logger& logger() { return log::get("smoke-test.llm"); }

std::string resolve_base_url(std::string configured) {
    if (configured.empty()) configured = ANTHROPIC_DEFAULT_BASE_URL;
    return configured;
}

bool is_http_url(std::string_view url) {
    auto lower_starts = [&](std::string_view prefix) {
        return url.size() > prefix.size() && text::ascii_lower(url.substr(0, prefix.size())) == prefix;
    };
    return lower_starts("http://") || lower_starts("https://");
}

// A text prompt becomes a plain JSON string, a screenshot question an array with the image block
// before the text block; the API accepts both forms as `content`.
Json content_json(const LlmRequest& request) {
    if (const auto* text = std::get_if<std::string>(&request.content)) return secret_mask().apply(*text);
    const auto& image = std::get<ImageQuestion>(request.content);
    Json source = Json::object();
    source["type"] = "base64";
    source["media_type"] = "image/png";
    source["data"] = image.png_base64;
    Json image_block = Json::object();
    image_block["type"] = "image";
    image_block["source"] = std::move(source);
    Json text_block = Json::object();
    text_block["type"] = "text";
    text_block["text"] = secret_mask().apply(image.question);
    return Json::array({std::move(image_block), std::move(text_block)});
}

std::string request_body(const LlmRequest& request) {
    Json message = Json::object();
    message["role"] = "user";
    message["content"] = content_json(request);
    Json body = Json::object();
    body["model"] = LLM_MODEL;
    body["max_tokens"] = request.max_tokens;
    // Every prompt leaves here: resolved secrets in the texts (a screenshot question's context, a
    // page's text quoted in a prompt) are masked. The picture itself cannot be.
    body["system"] = secret_mask().apply(request.system);
    body["messages"] = Json::array({std::move(message)});
    return to_plain_text(body);
}

// "Error code: 529 - overloaded_error: Overloaded", from the API's error record when it has one. Any
// other body is left out: an answer may echo what was sent.
std::string status_message(const HttpResponse& response) {
    std::string detail;
    try {
        Json body = parse_json(response.body);
        if (const Json* error = member(body, "error"); error && error->is_object()) {
            std::string type = text_or(*error, "type", "");
            std::string message = text_or(*error, "message", "");
            // With both parts the detail is "type: message", with one it is that part alone. With
            // neither it stays empty and only the status code is reported, as for a body that is
            // not JSON.
            detail = type.empty() ? message : message.empty() ? type : type + ": " + message;
        }
    } catch (const JsonError&) {
    }
    if (detail.empty()) return fmt::format("Error code: {}", response.status);
    return fmt::format("Error code: {} - {}", response.status, detail);
}

std::string reply_text(const std::string& body) {
    Json reply;
    try {
        reply = parse_json(body);
    } catch (const JsonError& e) {
        // A blank body gets its own message, since a parser error about it would tell the reader
        // less.
        if (text::strip(body).empty()) throw LlmError("LLM reply is empty, not JSON");
        throw LlmError(std::string("LLM reply is not JSON: ") + e.what());
    }
    const Json* content = member(reply, "content");
    // front() below is undefined on an empty array, so emptiness is ruled out here.
    if (!content || !content->is_array() || content->empty()) throw LlmError("LLM reply has no content");
    const Json& first = content->front();
    const Json* text = member(first, "text");
    if (!text || !text->is_string()) {
        // Naming the block's type shows what the model sent instead of text.
        const Json* type = member(first, "type");
        throw LlmError(type && type->is_string()
                           ? "LLM reply's first content block has no text (type '" + type->get<std::string>() + "')"
                           : std::string("LLM reply's first content block has no text"));
    }
    return text->get<std::string>();
}

// Each thread has its own engine, because complete() may run on several threads and the engine has
// no lock. The draw lies in [0, 1), the range retry_delay expects.
double jitter_draw() {
    thread_local std::mt19937 engine{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

}  // namespace

LlmClient::LlmClient(std::string api_key) : LlmClient(std::move(api_key), LlmClientOptions{}) {}

LlmClient::LlmClient(const LlmAccess& access, LlmClientOptions options)
    : LlmClient(access.api_key, [&] {
          // Runs before the options are handed to the other constructor. It replaces any base_url
          // the caller put there, even with an empty one, which then resolves to the public API.
          options.base_url = access.base_url;
          return std::move(options);
      }()) {}

LlmClient::LlmClient(std::string api_key, LlmClientOptions options)
    : api_key_(std::move(api_key)), options_(std::move(options)) {
    // Works on the member, because the parameter has already been moved from.
    options_.base_url = resolve_base_url(std::move(options_.base_url));
}

std::string LlmClient::complete(const LlmRequest& request) const {
    // Outside services may echo what they received; the key stays out of every message we pass on.
    auto redact = [this](std::string text) {
        constexpr std::string_view mask = "[redacted]";
        // An empty key would be found at every position.
        if (api_key_.empty()) return text;
        // The search goes on behind the inserted mask. Starting over at the same place would never
        // end for a key such as "red", which occurs in the mask itself.
        for (auto at = text.find(api_key_); at != std::string::npos; at = text.find(api_key_, at + mask.size()))
            text.replace(at, api_key_.size(), mask);
        return text;
    };

    auto stopped = [this] { return options_.stop.stop_requested(); };

    if (api_key_.empty()) throw LlmError("No API key for the LLM service; request not sent");
    // Caught here because the HTTP layer reports a missing scheme like a failed request, which
    // would otherwise be retried.
    if (!is_http_url(options_.base_url))
        throw LlmError(redact("LLM service address is not an http:// or https:// URL: '" + options_.base_url + "'"));

    HttpClientOptions http_options;
    http_options.base_url = options_.base_url;
    http_options.join = UrlJoin::single_slash;
    http_options.timeout = options_.timeout;
    http_options.connect_timeout = options_.connect_timeout;
    http_options.stop = options_.stop;
    HttpClient http(std::move(http_options));

    HttpRequest http_request;
    http_request.method = "POST";
    http_request.url = std::string(MESSAGES_PATH);
    http_request.headers = {{"x-api-key", api_key_},
                            {"anthropic-version", std::string(ANTHROPIC_VERSION)},
                            {"content-type", "application/json"}};
    // Built once, ahead of the loop, so every attempt sends the same bytes.
    http_request.body = request_body(request);
    http_request.max_body = kReplyBodyLimit;

    const RetryPolicy& policy = options_.retry;
    // Counts retries, not attempts: with max_retries at 2, up to three requests are sent.
    for (int retries_done = 0;; ++retries_done) {
        std::string failure;
        bool retryable = false;
        std::optional<std::chrono::milliseconds> retry_after;
        try {
            HttpResponse response = http.send(http_request);
            if (response.ok()) {
                try {
                    return reply_text(response.body);
                } catch (const LlmError& e) {
                    // This leaves the loop, since no handler below takes an LlmError: a successful
                    // status with an unusable reply is not retried. The text is redacted because
                    // it may carry parser output about the body.
                    throw LlmError(redact(e.what()));
                }
            }
            failure = status_message(response);
            // The server's own x-should-retry header goes before the status code.
            retryable = is_retryable_status(response.status, response.header("x-should-retry"));
            retry_after = parse_retry_after(response.header("retry-after-ms"), response.header("retry-after"),
                                            std::chrono::system_clock::now());
        } catch (const TimeoutError& e) {
            failure = std::string("Request timed out: ") + e.what();
            retryable = true;
        } catch (const RequestError& e) {
            // A transfer cut short by a stop says so itself.
            failure = stopped() ? e.what() : std::string("Connection error: ") + e.what();
            retryable = true;
        } catch (const InvalidUrlError& e) {
            // `retryable` stays false, as a malformed address would fail the same way again.
            failure = e.what();
        }

        // A stop makes even a retryable failure final. The caller gets the text of the latest
        // failure, not of the first.
        if (!retryable || retries_done >= policy.max_retries || stopped()) throw LlmError(redact(failure));

        // After an exception there are no headers, so `retry_after` is empty and the delay comes
        // from the policy's back-off.
        auto wait = retry_delay(policy, retries_done, retry_after, jitter_draw());
        logger().info(fmt::format("Retrying request to {} in {:.2f} seconds", MESSAGES_PATH,
                                  std::chrono::duration<double>(wait).count()));
        // A stop during the wait ends the call with the failure that led to it.
        if (!wait_unless_stopped(options_.stop, wait)) throw LlmError(redact(failure));
    }
}

}  // namespace smoke
