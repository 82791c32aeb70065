#pragma once
// The agent link's connect-and-reconnect loop as a small state machine, kept apart from the socket
// so every step can be checked without a network. The I/O side feeds it what happened and does
// what it answers.
#include <array>
#include <chrono>

namespace smoke {

// Waits between attempts; every wait from the fourth on lasts the last entry.
inline constexpr std::array<std::chrono::seconds, 4> BACKOFF_SCHEDULE{
    std::chrono::seconds(5), std::chrono::seconds(10), std::chrono::seconds(30), std::chrono::seconds(60)};

class ReconnectMachine {
public:
    enum class State { idle, connecting, connected, waiting };

    enum class Step {
        none,     // nothing to do
        connect,  // begin one connection attempt
        wait,     // log the reconnect line, then wait `delay`
        finish,   // the loop ends
        close,    // stop while connected: close the connection normally, then end the loop
        cancel,   // stop while opening or waiting: cut it short, then end the loop
    };

    struct Action {
        Step step = Step::none;
        std::chrono::seconds delay{0};
        int attempt = 0;  // the attempt number a wait is logged with
        bool operator==(const Action&) const = default;
    };

    // Asked to run. Only an idle machine starts a loop; a second start while running does nothing.
    Action start();
    // A connection is open: the schedule begins again at its first wait.
    void connected();
    // One attempt is over, whether it failed, was refused or the connection ended.
    Action attempt_ended();
    // A wait is over (or was cut short by stop).
    Action wait_over();
    // Asked to stop.
    Action stop();

    State state() const noexcept { return state_; }
    bool running() const noexcept { return running_; }
    int backoff_index() const noexcept { return backoff_index_; }

private:
    State state_ = State::idle;
    bool running_ = false;
    int backoff_index_ = 0;
};

}  // namespace smoke
