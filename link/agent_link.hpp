#pragma once
// The agent link: one WebSocket connection to the projects server for presence, busy/idle status and
// live log lines, kept up by reconnecting on a fixed back-off for as long as it runs. Its operations
// never fail to the host; while the link is down, outgoing messages are dropped, never queued.
// Socket and TLS details live in the .cpp, so this header stays cheap to include.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "link/link_dispatch.hpp"
#include "link/link_options.hpp"
#include "link/ws_url.hpp"

namespace boost::asio {
class io_context;
}

namespace smoke {

// The timestamp of every link message: "YYYY-MM-DDTHH:MM:SS.ffffff+00:00", no fraction at a whole second.
std::string now_iso();

class AgentWSClient {
public:
    using Callback = LinkCallback;

    // Builds the fields only; connects nothing. An empty instance id falls back to
    // "{component}-{host name}"; the URL and the key come from the settings the caller holds.
    AgentWSClient(boost::asio::io_context& io, std::string component, std::string instance_id = {},
                  std::string ws_url = {}, std::string api_key = {}, LinkOptions options = {});
    ~AgentWSClient();
    AgentWSClient(const AgentWSClient&) = delete;
    AgentWSClient& operator=(const AgentWSClient&) = delete;

    const std::string& component() const noexcept;
    const std::string& instance_id() const noexcept;
    // The full connection URL, key included: never log it (see url_for_log).
    const std::string& ws_url() const noexcept;

    // Begins the connect-and-reconnect loop in the background; a second call while running does
    // nothing. Call on the loop thread.
    void start();
    // Closes the connection normally (at most 5 s), ends the loop and returns once it has ended.
    boost::asio::awaitable<void> stop();

    // True exactly while a connection is open.
    bool connected() const noexcept;
    // True when called on the thread that runs the link's event loop.
    bool on_loop_thread() const noexcept;

    // Each builds one message and hands it to the connection's writer without waiting for the
    // network; frames go out whole and in the order given. Dropped silently while disconnected.
    // Safe from any thread (other threads' sends are moved onto the loop first).
    void send_log(const std::string& level, const std::string& message, const Json& extra = Json::object());
    void send_status(const std::string& status, const std::string& task = {}, const Json& detail = Json::object());
    void send_heartbeat();

    // Called for incoming "task" / "instruction" messages with their `data`, in registration order.
    Callback on_task(Callback callback);
    Callback on_instruction(Callback callback);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace smoke
