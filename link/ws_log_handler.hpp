#pragma once
// Forwards the host's log records over the agent link as "log" messages. Attach it to the agent's
// own logger only. Records of the link's own logger, records logged off the event-loop thread and
// records that arrive while the link is down are dropped, never queued; emit never waits.
#include <array>
#include <string_view>

#include "core/log.hpp"
#include "link/agent_link.hpp"

namespace smoke {

class WebSocketLogHandler : public log::Handler {
public:
    // Loggers whose records never go over the link (the link's own; forwarding them could loop).
    static constexpr std::array<std::string_view, 1> SUPPRESSED_LOGGERS{"shared.ws_client"};

    // The link must outlive the handler's attachment: detach the handler before the link goes.
    explicit WebSocketLogHandler(AgentWSClient& ws_client, log::Level level = log::Level::debug);

    void emit(const log::Record& record) noexcept override;

private:
    AgentWSClient& ws_;
    log::Level level_;
};

}  // namespace smoke
