#pragma once
// What the link does with one incoming message: "task" and "instruction" go to the callbacks
// registered for them, "pong" is ignored, anything else is logged at DEBUG and ignored.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace smoke {

using LinkCallback = std::function<boost::asio::awaitable<void>(const Json& data)>;

struct LinkCallbacks {
    std::vector<LinkCallback> task;
    std::vector<LinkCallback> instruction;
};

// Handles the text of one frame: text that is not a JSON object is ignored without a line. The
// callbacks for its type run in registration order, each awaited before the next; the first that
// fails is logged as an ERROR and ends the handling of this message. Never throws. `callbacks` and
// `component` must outlive the handling.
boost::asio::awaitable<void> dispatch_link_message(std::string text, const LinkCallbacks& callbacks,
                                                   const std::string& component);

}  // namespace smoke
