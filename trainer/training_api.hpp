#pragma once
// The training HTTP API as a function from one request to its answer: the route table, the checks
// that keep web pages out, and the five handlers. No sockets here: the server (training_server)
// reads requests, hands them to handle_request and writes what it answers.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "settings/settings.hpp"

namespace smoke {

class LlmClient;
struct NewPlan;

struct TrainingRequest {
    std::string method;  // as sent: "GET", "POST", "OPTIONS", ...
    std::string target;  // path and query
    std::string host;    // the Host header; empty when absent
    std::optional<std::string> origin;
    std::string body;
};

struct TrainingAnswer {
    unsigned status = 200;
    // In the order they are written; a content type, when there is one, comes first.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// An answer of the HTTP server itself (refusals, failures): plain text, without the CORS headers.
TrainingAnswer plain_training_answer(unsigned status, std::string text);

class TrainingApi {
public:
    // The LLM client exists only when `settings` carry ANTHROPIC_API_KEY; recorded steps may take
    // `steps_limit` bytes together. Requests from browser pages are served only for the recorder's
    // origin and those of SMOKE_TRAINING_EXTENSION_IDS.
    TrainingApi(std::filesystem::path plans_dir, std::size_t steps_limit, Settings settings);
    ~TrainingApi();
    TrainingApi(const TrainingApi&) = delete;
    TrainingApi& operator=(const TrainingApi&) = delete;

    // The answer to one request made to 127.0.0.1:`served_port`. A handler's failure becomes a 500
    // without the CORS headers, logged; nothing of that request is kept.
    boost::asio::awaitable<TrainingAnswer> handle_request(TrainingRequest request, std::uint16_t served_port);

private:
    struct Route;
    static const Route ROUTES[];

    boost::asio::awaitable<TrainingAnswer> handle_record(std::string body);
    boost::asio::awaitable<TrainingAnswer> handle_save(std::string body);
    boost::asio::awaitable<TrainingAnswer> handle_screenshot(std::string body);
    boost::asio::awaitable<TrainingAnswer> handle_status(std::string body);
    boost::asio::awaitable<TrainingAnswer> handle_list_plans(std::string body);
    boost::asio::awaitable<Json> upload(const Json& project, const NewPlan& plan);

    std::filesystem::path plans_dir_;
    std::size_t steps_limit_;
    Settings settings_;
    std::vector<std::string> allowed_origins_;
    // Each recorded step as its body arrived: the text is far smaller than the parsed value (eight
    // times for a list of numbers), and it is all a save without steps needs.
    std::vector<std::string> steps_;
    std::size_t steps_bytes_ = 0;
    // Decided once: the API has an LLM client for its whole life, or none.
    std::unique_ptr<LlmClient> claude_;
};

}  // namespace smoke
