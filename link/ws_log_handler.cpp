#include "link/ws_log_handler.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "core/unicode.hpp"

namespace smoke {

WebSocketLogHandler::WebSocketLogHandler(AgentWSClient& ws_client, log::Level level) : ws_(ws_client), level_(level) {}

void WebSocketLogHandler::emit(const log::Record& record) noexcept {
    try {
        if (static_cast<int>(record.level) < static_cast<int>(level_)) return;
        if (std::find(SUPPRESSED_LOGGERS.begin(), SUPPRESSED_LOGGERS.end(), record.logger) != SUPPRESSED_LOGGERS.end())
            return;
        // Only the loop thread forwards: worker threads' records stay on the console (a send from
        // another thread would be moved onto the loop and go out).
        if (!ws_.on_loop_thread() || !ws_.connected()) return;
        const std::string level = text::ascii_lower(log::level_name(record.level));
        Json extra = Json::object();
        if (!record.report.empty()) extra["traceback"] = std::string(record.report);
        ws_.send_log(level, std::string(record.message), extra);
    } catch (...) {
    }
}

}  // namespace smoke
