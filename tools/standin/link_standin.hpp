#pragma once
// A stand-in for the projects server's agent link endpoint, for local runs and tests: accepts the
// agent's WebSocket connection under /ws/agent/{instance_id}?key=..., answers its keepalive pings,
// and prints and records every frame the agent sends (one line each, type and a short summary).
// The server sends nothing of its own: the agent announces itself with its "online" status.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/json.hpp"
#include "testing/fake_ws_server.hpp"

namespace smoke::standin {

// One frame the agent sent, as the stand-in prints it: `status busy smoke_test {"project_id": "p-1"}`,
// `log info: Smoke testing project p-1`, `log error: ... (with traceback)`; a frame that is not a
// JSON object is named by its kind and size.
std::string describe_link_frame(std::string_view payload, bool text = true);

// A handshake's request target with the key hidden: "/ws/agent/smoke-test-box (key given)",
// "(no key)" or "(empty key)"; a path outside /ws/agent/ is marked as such.
std::string describe_link_handshake(std::string_view target);

class StandinLink {
public:
    using Print = std::function<void(const std::string&)>;

    // Listens on 127.0.0.1 (an OS-chosen port). Each handshake, frame and connection end is passed
    // to `print`; each frame is also appended to `record_file` as one JSON line
    // {"connection": n, "frame": {...}} (or "text" for a frame that is not JSON) when a file is named.
    explicit StandinLink(Print print = {}, std::string record_file = {});
    ~StandinLink();

    StandinLink(const StandinLink&) = delete;
    StandinLink& operator=(const StandinLink&) = delete;

    // The base the agent is given as WS_URL: "ws://127.0.0.1:<port>/ws/agent".
    std::string ws_url() const;

    // What arrived so far: {"connections": n, "frames": {type: count}, "statuses": {status: count},
    // "log_levels": {level: count}}, types in order of first arrival.
    Json summary() const;
    // True once at least `frames` frames have been printed and recorded; false after `limit`.
    bool wait_for_recorded(std::size_t frames, std::chrono::milliseconds limit) const;

private:
    void watch();
    void take_news();

    testing::FakeWsServer server_;
    Print print_;
    std::ofstream record_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::size_t seen_targets_ = 0, seen_frames_ = 0, seen_ends_ = 0;
    std::size_t done_frames_ = 0;  // printed and recorded
    Json frame_counts_ = Json::object();
    Json status_counts_ = Json::object();
    Json level_counts_ = Json::object();

    std::thread watcher_;  // last: starts once everything above is in place
};

}  // namespace smoke::standin
