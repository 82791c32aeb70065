#pragma once
// The loopback HTTP service of training mode: the recorder extension records steps here, asks about
// screenshots and saves finished plans. Served on the program's one event loop: this server accepts
// connections and reads and writes them; what each request is answered is training_api's. The socket
// work lives in the .cpp so this header stays cheap to include.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "plan/plans.hpp"
#include "settings/settings.hpp"

namespace boost::asio {
class io_context;
}

namespace smoke {

inline constexpr std::uint16_t TRAINING_PORT = 9876;
// The model screenshot questions go to.
inline constexpr std::string_view TRAINING_MODEL = "claude-sonnet-4-20250514";
// The recorder extension's id, which Chrome derives from the public key in extension/manifest.json;
// a test derives it again from that file.
inline constexpr std::string_view RECORDER_EXTENSION_ID = "kdfcfhifocghadnpekabodmdbccemiai";

// What one caller may cost the server. A web page in the recording browser can reach the port,
// so every request is bounded in size and time and connections are capped.
struct TrainingServerLimits {
    // A full-HD RGBA screenshot as PNG is at most about 8.3 MB, 11.1 MB in Base64; the rest is room
    // for the JSON around it and for long recordings sent to "/save".
    std::size_t body_limit = 16 * 1024 * 1024;
    // All recorded steps kept together, counted as the bodies arrived. Steps are kept until a save
    // takes them, and the recorder sends its own steps with each save, so without a bound a long
    // session (or a page posting to the port) grows the process without end.
    std::size_t steps_limit = 32 * 1024 * 1024;
    // Reading one request (header and body) or waiting for the next one on a kept-alive connection.
    std::chrono::milliseconds read_limit{std::chrono::seconds(30)};
    // Writing one answer.
    std::chrono::milliseconds write_limit{std::chrono::seconds(30)};
    // Connections beyond this are closed as soon as they are accepted.
    std::size_t max_connections = 32;
    // How long answers in progress may take to finish once serving ends.
    std::chrono::milliseconds close_deadline{std::chrono::seconds(2)};
};


class TrainingServer {
public:
    // Listens nowhere yet. The LLM client exists only when `settings` carry ANTHROPIC_API_KEY; plans
    // are uploaded to PROJECTS_API_URL with AGENT_API_KEY, for SMOKE_TEST_PROJECT_ID when a save
    // names none. Requests from browser pages are served only for the recorder's origin and those of
    // SMOKE_TRAINING_EXTENSION_IDS. Port 0 lets the operating system choose (tests and tools).
    explicit TrainingServer(boost::asio::io_context& io, std::uint16_t port = TRAINING_PORT,
                            std::filesystem::path plans_dir = smoke::plans_dir(), TrainingServerLimits limits = {},
                            Settings settings = default_program_settings());
    ~TrainingServer();
    TrainingServer(const TrainingServer&) = delete;
    TrainingServer& operator=(const TrainingServer&) = delete;

    // Binds 127.0.0.1 at the port and starts accepting on the event loop. Throws std::system_error
    // ("bind 127.0.0.1:{port}: ...") when the port cannot be had.
    void listen();
    // The port actually listened on (the OS's choice for port 0); the configured one before listen().
    std::uint16_t port() const noexcept;

    // Logs the start line (with the port listened on, when already known), listens unless already
    // listening, then runs the event loop on the calling thread until SIGINT or SIGTERM; returns once
    // serving has ended. A bind failure is thrown. Port 0 is bound before the line, which then names
    // the port the system chose.
    void run();

    // Stops accepting and closes connections: idle ones at once, busy ones after their answer, and
    // whatever is left when the close deadline passes. Safe to call from the loop's thread only.
    void stop();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace smoke
