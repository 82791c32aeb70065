/*
 * Records what a replay's browser sees by standing between the replay and its session. watch wraps
 * a browser factory, and sessions opened through the wrapper report their CSS lookups to the one
 * StepObserver, while failed_step stores an outline of the page under the step's number. A mutex
 * guards both collections, and readers get copies, so a session on another thread may add while
 * someone reads. After the run, records_by_step matches the flat list of sightings back to the
 * plan's steps, with looked_up_selector telling which steps looked anything up.
 */
#include "agent/step_observer.hpp"

#include <utility>

#include "core/log.hpp"
#include "services/browser/browser_session.hpp"
#include "services/browser/forwarding_browser.hpp"

namespace smoke {
namespace {

// Forwards every command to the real session and describes each element a lookup returns.
class ObservedBrowser final : public ForwardingBrowser {
public:
    ObservedBrowser(std::unique_ptr<Browser> inner, StepObserver& observer)
        : ForwardingBrowser(std::move(inner)), observer_(observer) {}

    Element wait_for_element(By by, std::string_view value, std::chrono::milliseconds limit, WaitFor condition,
                             const FallbackLookup& fallback) override {
        Element found = inner().wait_for_element(by, value, limit, condition, fallback);
        // Only CSS lookups are recorded, since records_by_step matches sightings by selector text.
        // The record is read before the element is handed back, because the step's own action may
        // change the element or leave the page. A lookup that throws never gets here and leaves no
        // sighting.
        if (by == By::css_selector) {
            // A page that cannot be described leaves this step without its record; the step goes on.
            try {
                observer_.add({std::string(value), read_element_record(inner(), found, value)});
            } catch (const std::exception& e) {
                log::get("smoke-test-agent").debug("No record of the element at " + std::string(value) + ": " + e.what());
            }
        }
        return found;
    }

private:
    StepObserver& observer_;
};

}  // namespace

BrowserFactory StepObserver::watch(BrowserFactory inner) {
    if (!inner) inner = real_browser();
    return [inner = std::move(inner), this](bool headless, const StopToken& stop) -> std::unique_ptr<Browser> {
        return std::make_unique<ObservedBrowser>(inner(headless, stop), *this);
    };
}

void StepObserver::failed_step(int step, Browser& session) {
    std::string text;
    try {
        PageOutline page = read_page_outline(session, origin_of_);
        text = outline_text({page});
    } catch (const std::exception& e) {
        text = std::string("(the page could not be read: ") + e.what() + ")";
    }
    // The page is read before the lock is taken, so slow browser calls do not hold up add or the
    // readers. A second failure under the same step number replaces the first text.
    std::lock_guard lock(mutex_);
    failed_pages_[step] = std::move(text);
}

std::vector<ElementSighting> StepObserver::sightings() const {
    std::lock_guard lock(mutex_);
    return sightings_;
}

std::string StepObserver::failed_page(int step) const {
    std::lock_guard lock(mutex_);
    auto it = failed_pages_.find(step);
    return it == failed_pages_.end() ? std::string("(the page was not read)") : it->second;
}

void StepObserver::add(ElementSighting sighting) {
    std::lock_guard lock(mutex_);
    sightings_.push_back(std::move(sighting));
}

std::optional<std::string> looked_up_selector(const PlanStep& step) {
    if (!step.is_object()) return std::nullopt;
    switch (step.action) {
        case StepAction::click:
        case StepAction::type:
        case StepAction::select:
        case StepAction::wait:
        case StepAction::screenshot_llm:
            break;
        case StepAction::assert_element:
            if (assert_check(step) == AssertCheck::unknown) return std::nullopt;
            break;
        default:
            return std::nullopt;
    }
    const auto& selector = step.selector.text_value();
    if (!selector || selector->empty()) return std::nullopt;
    return *selector;
}

std::vector<std::optional<ElementRecord>> records_by_step(const std::vector<PlanStep>& steps,
                                                          const std::vector<ElementSighting>& sightings) {
    std::vector<std::optional<ElementRecord>> out(steps.size());
    // Moves forward only on a match, so a selector that was never seen uses up no sightings of
    // later steps. With sightings #a, #a, #b and steps on #a and #b, the first step takes index 0
    // and sets this to 1; the second passes over the repeated #a and takes index 2.
    std::size_t next = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto selector = looked_up_selector(steps[i]);
        if (!selector) continue;
        for (std::size_t k = next; k < sightings.size(); ++k) {
            if (sightings[k].selector != *selector) continue;
            out[i] = sightings[k].record;
            next = k + 1;
            break;
        }
    }
    return out;
}

}  // namespace smoke
