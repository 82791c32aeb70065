#pragma once
// Where a step acts: in the frames its `frame` names, entered from the top document for the step, and
// in the tab the plan has switched to.
#include <chrono>
#include <string>
#include <vector>

#include "core/stop.hpp"
#include "plan/plan_step.hpp"
#include "services/browser/browser.hpp"

namespace smoke {

// How long a "switch_tab" to "new" waits for a tab to open.
inline constexpr std::chrono::seconds NEW_TAB_WAIT{10};

// The frames a step acts in, outer first; none for the top document (absent, null or an empty list). A
// single selector written as text is one frame. Throws Error for anything else.
std::vector<std::string> frames_of(const PlanStep& step);

// Whether the step names frames at all (well formed or not), so that the run goes back to the top
// document after it.
bool names_frames(const PlanStep& step);

// Enters `frames` from the top document, the outer frame waited for (present) with the whole `limit`
// and the ones inside it within what is left of it. A frame that is not found, or an element that shows
// no frame, throws Error naming it ("frame '#pay' not found: ...", "frame '#terms' (in '#card') is not a
// frame: it finds <p>").
void enter_frames(Browser& session, const std::vector<std::string>& frames, std::chrono::milliseconds limit);

// The tabs of a run: the plan's first, known from its first "switch_tab" on (nothing has switched before
// it, so the current tab is still the first), and every tab seen since, in the order first seen.
class PlanTabs {
public:
    // Makes `which` the current tab: "main", the plan's first; "new", the most recently opened one still
    // open (the first left aside), waiting up to NEW_TAB_WAIT for one. Throws Error saying why not; a stop
    // during the wait throws StoppedError.
    void switch_to(Browser& session, const std::string& which, const StopToken& stop);

private:
    std::string main_;
    std::vector<std::string> seen_;
};

}  // namespace smoke
