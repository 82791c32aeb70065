#pragma once
// What a replay's browser found for the steps of a plan: every element a step looked up, described the
// moment it was found (before the step acted on it) the way the recorder describes the element of a
// recorded step, and the outline of the page where a step failed. Plan checking keeps the first for the
// steps it uploads (so they heal later like recorded steps) and sends the second with a repair request.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/page_outline.hpp"
#include "plan/plan_step.hpp"
#include "services/browser/browser.hpp"

namespace smoke {

struct ElementSighting {
    std::string selector;  // what the lookup asked for
    ElementRecord record;
};

class StepObserver {
public:
    // `origin_of`: the demo site, whose links the outlines of failed steps' pages count as its own.
    explicit StepObserver(std::string origin_of) : origin_of_(std::move(origin_of)) {}

    // Sessions opened through it forward every command to `inner` (empty: a local browser) and report
    // each element found here. Keep the observer alive while they run.
    BrowserFactory watch(BrowserFactory inner);
    // For ReplayOptions::on_failed_step: keeps the outline of the page the step failed on.
    void failed_step(int step, Browser& session);

    std::vector<ElementSighting> sightings() const;
    // The outline of the page step n failed on; why it could not be read when it could not.
    std::string failed_page(int step) const;

    void add(ElementSighting sighting);

private:
    std::string origin_of_;
    mutable std::mutex mutex_;
    std::vector<ElementSighting> sightings_;
    std::map<int, std::string> failed_pages_;
};

// The selector by which the replay engine looks up the step's element; nullopt for a step that looks
// up none (navigate, note, an unknown action, an assertion of an unknown check, a step without a selector).
std::optional<std::string> looked_up_selector(const PlanStep& step);

// Which sighting is whose, for a run in which every step passed: steps look their elements up in plan
// order, so each step that looks one up takes the first sighting of its selector after the previous
// step's; a step's second lookup of the same element (a re-rendered page) is passed over. One entry per
// step; nullopt where a step looks up nothing or nothing was seen.
std::vector<std::optional<ElementRecord>> records_by_step(const std::vector<PlanStep>& steps,
                                                          const std::vector<ElementSighting>& sightings);

}  // namespace smoke
