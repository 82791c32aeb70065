#include "replayer/session_close.hpp"

#include "core/stop.hpp"

namespace smoke {

void close_session(std::unique_ptr<Browser>& session, bool stopped, const std::string& stopped_message,
                   log::Logger& log) {
    if (session) {
        try {
            session->quit();
        } catch (const std::exception& e) {
            // After a stop the browser is gone already and nobody waits for this run's outcome.
            if (!stopped) log.warning(std::string("Could not close the browser session: ") + e.what());
        }
    }
    if (stopped) throw StoppedError(stopped_message);
}

}  // namespace smoke
