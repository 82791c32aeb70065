#pragma once
// Ending a run's browser once the run is over, the same for a plan replay and a generic smoke test.
#include <memory>
#include <string>

#include "core/log.hpp"
#include "services/browser/browser.hpp"

namespace smoke {

// Closes `session` (when one was opened) after a run. After a stop the browser has already been
// ended: what is left is tidied up and StoppedError(`stopped_message`) is thrown, since the stop is
// what the caller hears about. Otherwise a failure to close is logged at WARNING on `log` and the
// run's result stands: the run was over before the browser refused to end.
void close_session(std::unique_ptr<Browser>& session, bool stopped, const std::string& stopped_message,
                   log::Logger& log);

}  // namespace smoke
