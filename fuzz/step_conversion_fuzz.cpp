// Conversion of LLM-written steps: any JSON list keeps its length and order, and every key the
// LLM wrote keeps its value.
#include "core/errors.hpp"
#include "core/json.hpp"
#include "fuzz/fuzz_support.hpp"
#include "plan/plan.hpp"
#include "plan/step_conversion.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace smoke;
    Json steps;
    try {
        // Text that is not JSON is an expected outcome; only JsonError is caught, so another
        // exception ends the run.
        steps = parse_json(fuzz::as_text(data, size));
    } catch (const JsonError&) {
        return 0;
    }
    if (!steps.is_array()) return 0;
    // No exception is expected from here on, so none is caught.
    Json converted = steps_to_json(convert_generated_steps(steps_from_json(steps)));
    fuzz::check(converted.is_array() && converted.size() == steps.size(), "steps added or dropped");
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Json& before = steps[i];
        const Json& after = converted[i];
        if (!before.is_object()) {
            fuzz::check(after == before, "a step that is not an object changed");
            continue;
        }
        // Only the original keys are walked, so the conversion may add keys: {"a": 1} may become
        // {"a": 1, "b": 2}, but losing or changing "a" fails.
        for (auto it = before.begin(); it != before.end(); ++it) {
            const Json* kept = member(after, it.key());
            fuzz::check(kept != nullptr && *kept == it.value(), "a key the LLM wrote changed");
        }
    }
    return 0;
}
