#pragma once
// What a replay does after each step that completed: a fixed pause, or a wait until the page has
// settled (SMOKE_STEP_PAUSE).
#include <chrono>

namespace smoke {

struct StepPause {
    // Wait for the page instead of the clock, where the step set something going: the document
    // complete, no fetch/XHR that the step started still pending, no DOM change for `settle_quiet`;
    // never longer than `settle_cap`.
    bool settle = false;
    // The pause; with `settle`, what a step gets where the page runs no script.
    std::chrono::milliseconds fixed{500};

    static constexpr std::chrono::milliseconds settle_quiet{100};
    static constexpr std::chrono::milliseconds settle_cap{500};
};

}  // namespace smoke
