/*
 * Turns a step's frame value into a list of selectors, walks the session down through those
 * frames, and moves the session between tabs. The list from frames_of is what enter_frames takes,
 * and the session stays in the innermost frame afterwards, so the caller has to go back to the top
 * document. PlanTabs remembers window handles from call to call, so one object must serve a whole
 * run.
 */
#include "replayer/frames_and_tabs.hpp"

#include <algorithm>
#include <optional>

#include "core/errors.hpp"

namespace smoke {
namespace {

// How often a "switch_tab" to "new" looks for the tab.
constexpr std::chrono::milliseconds kTabPoll{100};

// "frame 'iframe#pay'", or for a frame inside others "frame 'iframe.chat' (in 'iframe#outer')".
std::string frame_named(const std::vector<std::string>& frames, std::size_t i) {
    std::string out = "frame '" + frames[i] + "'";
    if (i > 0) {
        out += " (in";
        // Walks outward from the parent: for frames a, b, c and i = 2 the result is "frame 'c' (in
        // 'b', 'a')".
        for (std::size_t j = i; j-- > 0;) out += " '" + frames[j] + "'" + (j > 0 ? "," : "");
        out += ")";
    }
    return out;
}

}  // namespace

std::vector<std::string> frames_of(const PlanStep& step) {
    const Json* frame = step.frame.json();
    if (frame == nullptr || frame->is_null()) return {};
    if (frame->is_string()) return {frame->get<std::string>()};
    if (!frame->is_array())
        throw Error(std::string("the step's frame is not a list of CSS selectors (") + frame->type_name() + ")");
    std::vector<std::string> frames;
    for (const Json& f : *frame) {
        if (!f.is_string())
            throw Error(std::string("the step's frame holds a ") + f.type_name() + ", not a CSS selector");
        frames.push_back(f.get<std::string>());
    }
    return frames;
}

void enter_frames(Browser& session, const std::vector<std::string>& frames, std::chrono::milliseconds limit) {
    // Selectors are looked up in the current document, so the walk needs a known start; an empty
    // list just ends here.
    session.switch_to_top();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // Only the first try at the outer frame gets the full limit. With 10 s and an outer frame
        // found after 4 s, the next one has 6 s; a spent deadline gives 0, not a negative wait.
        for (bool first = i == 0;; first = false) {
            // The outer frame's first wait has the whole limit, so that its time-out names the step's own.
            const auto left = first ? limit
                                    : std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   deadline - std::chrono::steady_clock::now()),
                                               std::chrono::milliseconds(0));
            std::optional<Element> found;
            try {
                found = session.wait_for_element(By::css_selector, frames[i], left, WaitFor::present);
            } catch (const BrowserGoneError&) {
                throw;
            } catch (const WebDriverError& e) {
                // A lost session is passed on unchanged, or it would read as a missing frame.
                if (e.name() == "invalid session id") throw;
                throw Error(frame_named(frames, i) + " not found: " + e.what());
            }
            try {
                session.switch_to_frame(*found);
                break;
            } catch (const WebDriverError& e) {
                // Replaced between the lookup and the switch: look again while there is time.
                if (e.name() == "stale element reference" && std::chrono::steady_clock::now() < deadline) continue;
                // A stale element past the deadline also leaves here, with the driver's own error.
                if (e.name() != "no such frame") throw;
                std::string tag;
                try {
                    // The tag only serves the message, so failing to read it must not hide the
                    // real error.
                    tag = found->tag_name();
                } catch (const WebDriverError&) {
                    tag = "an element";
                }
                throw Error(frame_named(frames, i) + " is not a frame: it finds <" + tag + ">");
            }
        }
    }
}

bool names_frames(const PlanStep& step) {
    const Json* frame = step.frame.json();
    return frame != nullptr && !frame->is_null() && !(frame->is_array() && frame->empty());
}

void PlanTabs::switch_to(Browser& session, const std::string& which, const StopToken& stop) {
    if (which != "new" && which != "main")
        throw Error("switch_tab takes the value \"new\" or \"main\", not '" + which + "'");
    // The first call records the current tab even for "new", before any switch could make another
    // tab current.
    if (main_.empty()) {
        main_ = session.window_handle();
        seen_.push_back(main_);
    }
    if (which == "main") {
        const std::vector<std::string> open = session.window_handles();
        if (std::find(open.begin(), open.end(), main_) == open.end())
            throw Error("the plan's first tab is closed");
        session.switch_to_window(main_);
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + NEW_TAB_WAIT;
    for (;;) {
        // Handles are asked for again on each pass, since tabs may open or close between polls.
        const std::vector<std::string> open = session.window_handles();
        for (const auto& h : open)
            if (std::find(seen_.begin(), seen_.end(), h) == seen_.end()) seen_.push_back(h);
        // The newest tab still open, the plan's first left aside.
        for (auto it = seen_.rbegin(); it != seen_.rend(); ++it) {
            // Closed tabs stay in seen_ and are passed over: with main, A, B seen and B closed, A
            // is chosen.
            if (*it == main_ || std::find(open.begin(), open.end(), *it) == open.end()) continue;
            session.switch_to_window(*it);
            return;
        }
        // Tested after the look, so a tab that opened during the last pause is still found.
        if (std::chrono::steady_clock::now() >= deadline)
            throw Error("no new tab opened within " + std::to_string(NEW_TAB_WAIT.count()) + " s");
        if (!wait_unless_stopped(stop, kTabPoll)) throw StoppedError("the replay was stopped");
    }
}

}  // namespace smoke
