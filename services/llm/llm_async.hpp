#pragma once
// The LLM request awaited from the event loop: it runs on the LLM lane, and the loop goes on
// with its other work meanwhile.
#include <boost/asio/awaitable.hpp>
#include <string>

#include "services/llm/llm_client.hpp"

namespace smoke {

// Takes its own copy of the client (a key and settings), so nothing dangles if the await is abandoned.
boost::asio::awaitable<std::string> async_complete(LlmClient client, LlmRequest request);

}  // namespace smoke
