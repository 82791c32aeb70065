#include "services/llm/llm_async.hpp"

#include <type_traits>

#include "core/async.hpp"

namespace smoke {

asio::awaitable<std::string> async_complete(LlmClient client, LlmRequest request) {
    // The pool works on this frame's copies through pointers; the frame outlives the call because
    // it stays suspended until the call is over.
    const LlmClient* c = &client;
    const LlmRequest* r = &request;
    auto call = [c, r] { return c->complete(*r); };
    static_assert(std::is_trivially_destructible_v<decltype(call)>);
    co_return co_await run_blocking(llm_pool(), call);
}

}  // namespace smoke
