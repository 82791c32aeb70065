/*
 * Takes one frame's text through parsing, a choice of callback list by its type, and the awaited
 * calls. Bad input and failing callbacks are absorbed here, so one message cannot end the caller's
 * reading.
 */
#include "link/link_dispatch.hpp"

#include <exception>

#include "link/link_log.hpp"

namespace smoke {

boost::asio::awaitable<void> dispatch_link_message(std::string text, const LinkCallbacks& callbacks,
                                                   const std::string& component) {
    Json message;
    try {
        message = parse_json(text);
    } catch (...) {
        co_return;
    }
    // Only objects carry a type; anything else is ignored like text that is not JSON.
    if (!message.is_object()) co_return;
    const Json* type = member(message, "type");
    std::string type_text = text_or(message, "type", "None");
    // This copy lives in the coroutine, so the reference the callbacks receive stays valid while
    // they are suspended. A message without data gives them an empty object.
    const Json* data_member = member(message, "data");
    const Json data = data_member ? *data_member : Json::object();
    // A copy: a callback may register more while it runs.
    std::vector<LinkCallback> called;
    // The type must be a JSON string to match; a number or null falls through to the unknown-type
    // line.
    if (type && type->is_string() && *type == "task") {
        called = callbacks.task;
    } else if (type && type->is_string() && *type == "instruction") {
        called = callbacks.instruction;
    } else if (type && type->is_string() && *type == "pong") {
        co_return;
    } else {
        link_log().debug("Unknown WS message type: " + type_text);
        co_return;
    }
    for (const auto& callback : called) {
        bool failed = false;
        std::string failure;
        try {
            co_await callback(data);
        } catch (const std::exception& e) {
            failed = true;
            failure = e.what();
        } catch (...) {
            failed = true;
            failure = "unknown error";
        }
        if (failed) {
            link_log().error("Error in WS message handler (" + component + ", type=" + type_text + "): " + failure);
            break;
        }
    }
}

}  // namespace smoke
