// The link's connect-and-reconnect loop, step by step, without sockets.
#include "link/link_reconnect.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using smoke::ReconnectMachine;
using Step = ReconnectMachine::Step;
using State = ReconnectMachine::State;
using Action = ReconnectMachine::Action;
using std::chrono::seconds;

// Replays scripted events against a ReconnectMachine and checks its answer and state after each
// one, so neither network nor clock takes part. Each table entry is a script for a fresh machine.
// Within a script the state carries over from step to step, so the order of the events is part of
// what is tested. The back-off index is compared once, after the last event.
enum class Event { start, connected, attempt_ended, wait_over, stop };

struct Expect {
    Event event;
    Action action;  // what the machine answers (connected answers nothing)
    State state;    // the state after the event
};

struct Case {
    const char* label;
    std::vector<Expect> steps;
    // The index rises when a wait runs to its end, not when an attempt ends. The first case has
    // six ended attempts but five finished waits, so it expects 5. It keeps counting after the
    // delay has levelled off at 60 s, which the delays alone would not show.
    int final_backoff_index;
};
// GoogleTest finds this through the argument's namespace, so it has to stay beside Case. Failures
// then print the label instead of the object's raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

// A default Action. Because delay and attempt are compared for every step, an answer without a
// wait has to leave both at their defaults; connect() and finish() rely on this too.
Action none() { return {}; }
Action connect() { return {Step::connect}; }
Action finish() { return {Step::finish}; }
// The attempt number is the back-off index plus one: after one finished wait the index is 1, and
// the next ended attempt expects wait(10, 2).
Action wait(int s, int attempt) { return {Step::wait, seconds(s), attempt}; }

class Reconnect : public ::testing::TestWithParam<Case> {};

TEST_P(Reconnect, Steps) {
    ReconnectMachine m;
    int i = 0;
    for (const auto& step : GetParam().steps) {
        // Declared inside the loop so that it starts at the defaults each time. The connected
        // event assigns nothing to it, and an answer left over from the step before would not
        // match none().
        Action got;
        switch (step.event) {
            case Event::start: got = m.start(); break;
            case Event::connected: m.connected(); break;
            case Event::attempt_ended: got = m.attempt_ended(); break;
            case Event::wait_over: got = m.wait_over(); break;
            case Event::stop: got = m.stop(); break;
        }
        // These checks do not end the test, so one run shows each step that differs, numbered from
        // 0.
        EXPECT_EQ(got.step, step.action.step) << "step " << i;
        EXPECT_EQ(got.delay, step.action.delay) << "step " << i;
        EXPECT_EQ(got.attempt, step.action.attempt) << "step " << i;
        EXPECT_EQ(m.state(), step.state) << "step " << i;
        ++i;
    }
    EXPECT_EQ(m.backoff_index(), GetParam().final_backoff_index);
}

using E = Event;

// In these scripts stop leaves the state as it is and only answers cancel or close. The
// attempt_ended or wait_over that follows brings the machine to idle, unless a start came in
// between, as in the last case.
INSTANTIATE_TEST_SUITE_P(
    Link, Reconnect,
    ::testing::Values(
        Case{"server down from the start: 5, 10, 30, 60, 60 s, attempts 1 to 5",
             {{E::start, connect(), State::connecting},
              {E::attempt_ended, wait(5, 1), State::waiting},
              {E::wait_over, connect(), State::connecting},
              {E::attempt_ended, wait(10, 2), State::waiting},
              {E::wait_over, connect(), State::connecting},
              {E::attempt_ended, wait(30, 3), State::waiting},
              {E::wait_over, connect(), State::connecting},
              {E::attempt_ended, wait(60, 4), State::waiting},
              {E::wait_over, connect(), State::connecting},
              {E::attempt_ended, wait(60, 5), State::waiting},
              {E::wait_over, connect(), State::connecting},
              {E::attempt_ended, wait(60, 6), State::waiting}},
             5},
        Case{"a connection that later drops: back to 5 s, attempt 1",
             {{E::start, connect(), State::connecting},
              {E::attempt_ended, wait(5, 1), State::waiting},
              {E::wait_over, connect(), State::connecting},
              {E::attempt_ended, wait(10, 2), State::waiting},
              {E::wait_over, connect(), State::connecting},
              {E::connected, none(), State::connected},
              {E::attempt_ended, wait(5, 1), State::waiting}},
             0},
        Case{"start twice: one loop",
             {{E::start, connect(), State::connecting}, {E::start, none(), State::connecting}},
             0},
        Case{"stop while waiting: the wait is cut short and the loop ends without counting it",
             {{E::start, connect(), State::connecting},
              {E::attempt_ended, wait(5, 1), State::waiting},
              {E::stop, {Step::cancel}, State::waiting},
              {E::wait_over, finish(), State::idle}},
             0},
        Case{"stop while connected: normal close, then the loop ends without a wait",
             {{E::start, connect(), State::connecting},
              {E::connected, none(), State::connected},
              {E::stop, {Step::close}, State::connected},
              {E::attempt_ended, finish(), State::idle}},
             0},
        Case{"stop while opening: cut short, no wait",
             {{E::start, connect(), State::connecting},
              {E::stop, {Step::cancel}, State::connecting},
              {E::attempt_ended, finish(), State::idle}},
             0},
        Case{"stop on an idle machine does nothing",
             {{E::stop, none(), State::idle}},
             0},
        Case{"start after stop: a new loop; the back-off index is kept until the next connection",
             {{E::start, connect(), State::connecting},
              {E::attempt_ended, wait(5, 1), State::waiting},
              {E::wait_over, connect(), State::connecting},
              {E::attempt_ended, wait(10, 2), State::waiting},
              {E::stop, {Step::cancel}, State::waiting},
              {E::wait_over, finish(), State::idle},
              {E::start, connect(), State::connecting},
              {E::attempt_ended, wait(10, 2), State::waiting}},
             1},
        Case{"start again before the stopped loop wound down: that loop carries on",
             {{E::start, connect(), State::connecting},
              {E::stop, {Step::cancel}, State::connecting},
              {E::start, none(), State::connecting},
              {E::attempt_ended, wait(5, 1), State::waiting}},
             0}));

}  // namespace
