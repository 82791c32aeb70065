#pragma once
#include <boost/asio/awaitable.hpp>
#include <string>

namespace smoke {

struct AgentConfig;

// Posts one heartbeat with a client of its own; every failure is ignored without a log line.
boost::asio::awaitable<void> send_heartbeat(const AgentConfig& config);

// For ever: one heartbeat, then 60 s.
boost::asio::awaitable<void> heartbeat_loop(const AgentConfig& config);

}  // namespace smoke
