#include "services/llm/llm_async.hpp"

#include "core/async.hpp"

namespace smoke {

asio::awaitable<std::string> async_complete(LlmClient client, LlmRequest request) {
    // The job owns the client and the request, so it refers to nothing in this frame.
    auto call = [c = std::move(client), r = std::move(request)] { return c.complete(r); };
    co_return co_await run_blocking(llm_pool(), std::move(call));
}

}  // namespace smoke
