#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

namespace smoke {

struct AgentConfig;

// Posts one heartbeat with a client of its own; every failure is ignored without a log line.
boost::asio::awaitable<void> send_heartbeat(const AgentConfig& config);

// For ever: one heartbeat, then the interval (60 s) after that post has finished.
boost::asio::awaitable<void> heartbeat_loop(const AgentConfig& config,
                                            std::chrono::milliseconds interval = std::chrono::seconds(60));

}  // namespace smoke
