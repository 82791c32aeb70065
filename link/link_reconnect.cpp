/*
 * Answers each event with the next step for the I/O side. running_ holds what was asked for and
 * state_ where the loop is: stop() clears only the flag, and the loop turns idle at its next
 * attempt_ended() or wait_over().
 */
#include "link/link_reconnect.hpp"

#include <algorithm>

namespace smoke {

using Action = ReconnectMachine::Action;
using Step = ReconnectMachine::Step;

Action ReconnectMachine::start() {
    if (running_) return {};
    running_ = true;
    // A loop that was told to stop but has not wound down yet simply carries on.
    if (state_ != State::idle) return {};
    state_ = State::connecting;
    return {Step::connect};
}

void ReconnectMachine::connected() {
    if (state_ == State::connecting) state_ = State::connected;
    backoff_index_ = 0;
}

Action ReconnectMachine::attempt_ended() {
    if (!running_) {
        state_ = State::idle;
        return {Step::finish};
    }
    state_ = State::waiting;
    auto last = static_cast<int>(BACKOFF_SCHEDULE.size()) - 1;
    // Index 0 gives 5 s as attempt 1 and index 3 gives 60 s as attempt 4; at index 4 the delay
    // stays at 60 s while the attempt number goes on to 5.
    return {Step::wait, BACKOFF_SCHEDULE[std::min(backoff_index_, last)], backoff_index_ + 1};
}

Action ReconnectMachine::wait_over() {
    if (!running_) {
        state_ = State::idle;
        return {Step::finish};
    }
    ++backoff_index_;
    state_ = State::connecting;
    return {Step::connect};
}

Action ReconnectMachine::stop() {
    running_ = false;
    switch (state_) {
        case State::idle: return {};
        case State::connected: return {Step::close};
        case State::connecting:
        case State::waiting: return {Step::cancel};
    }
    return {};
}

}  // namespace smoke
