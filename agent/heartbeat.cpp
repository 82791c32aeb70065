/*
 * Reports to the projects server that this instance is alive, one POST at a time in an endless
 * loop. Both coroutines keep only a reference to the configuration, so it must outlive the loop.
 */
#include "agent/heartbeat.hpp"

#include "agent/agent_config.hpp"
#include "core/async.hpp"
#include "core/process.hpp"
#include "core/json.hpp"

namespace smoke {

boost::asio::awaitable<void> send_heartbeat(const AgentConfig& config) {
    try {
        HttpClientOptions options;
        options.base_url = config.projects_api_url;
        options.join = UrlJoin::concatenate;
        options.timeout = std::chrono::seconds(10);
        // The agent is identified by this header; the body carries only the component, instance
        // and host.
        options.default_headers = {{"X-Agent-Key", config.agent_api_key}};
        options.stop = config.stop;
        HttpClient client(std::move(options));
        Json body = Json::object();
        body["component"] = "smoke-test";
        body["instance_id"] = config.instance_id;
        body["hostname"] = host_name();
        HttpRequest request{"POST", "/api/v1/heartbeat", {{"Content-Type", "application/json"}}, to_plain_text(body)};
        co_await async_send(client, std::move(request));
    } catch (const std::exception&) {
        // A side channel: a lost heartbeat is simply followed by the next one.
    }
}

boost::asio::awaitable<void> heartbeat_loop(const AgentConfig& config, std::chrono::milliseconds interval) {
    for (;;) {
        // Posts never overlap: with the 60 s default, one that takes 10 s puts the next start 70 s
        // after its own.
        co_await send_heartbeat(config);
        co_await sleep_for(interval);
    }
}

}  // namespace smoke
