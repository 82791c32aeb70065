/*
 * Replays a generated plan until it passes twice in a row without a heal, or until rounds, time or
 * usable repairs run out. A run that falls short changes the steps for the next one: heals hand
 * over their selectors, failures go to the LLM. The steps and their origins are parallel lists and
 * must change together. One bounded stop joins the caller's stop and the time limit, and its token
 * reaches both the replays and the LLM client.
 */
#include "agent/plan_check.hpp"

#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <utility>

#include "agent/agent_log.hpp"
#include "agent/bounded_stop.hpp"
#include "agent/step_observer.hpp"
#include "agent/step_repair.hpp"
#include "core/async.hpp"
#include "core/log.hpp"
#include "core/secret_mask.hpp"
#include "plan/plan.hpp"
#include "plan/results.hpp"
#include "plan/step_conversion.hpp"
#include "replayer/replay_engine.hpp"
#include "services/llm/llm_async.hpp"
#include "services/llm/llm_client.hpp"

namespace smoke {
namespace {

using Clock = std::chrono::steady_clock;

// The observer is returned with the result because its sightings and failed pages are read after
// the replay has ended.
struct CheckRun {
    ReplayResult result;
    std::shared_ptr<StepObserver> observer;
};

// Goes through a JSON record so the plan is built by the same parser that reads the LLM's plans.
Plan plan_of(const Json& name, const std::vector<PlanStep>& steps, const std::string& demo_url) {
    Json record = Json::object();
    record["name"] = name;
    record["steps"] = steps_to_json(steps);
    record["base_url"] = demo_url;
    return Plan::from_json(record);
}

// One replay on the browser pool, watched.
boost::asio::awaitable<CheckRun> check_replay(Plan plan, const std::string& demo_url, const PlanCheckOptions& options,
                                             StopToken stop) {
    auto observer = std::make_shared<StepObserver>(demo_url);
    ReplayOptions replay;
    replay.browser = observer->watch(options.browser);
    replay.stop = std::move(stop);
    replay.step_pause = options.step_pause;
    replay.base_url = demo_url;
    replay.secrets = options.secrets;
    // The callback holds its own share of the observer, as it runs on the pool while the replay is
    // going on.
    replay.on_failed_step = [observer](int step, Browser& session) { observer->failed_step(step, session); };
    // The closure owns the plan and the options, so the blocking replay depends on nothing the
    // caller may change meanwhile.
    ReplayResult result = co_await run_blocking(browser_pool(), [plan = std::move(plan), replay = std::move(replay)] {
        return replay_plan_with(plan, true, replay);
    });
    co_return CheckRun{std::move(result), std::move(observer)};
}

// A step that failed without an error text is reported as a failed assertion.
std::string step_error(const StepResult& r) { return r.error.value_or("assertion failed"); }

// Why a run did not pass as it stands: its first failed step, else its first healed step, else how it ended.
std::string failure_of(const ReplayResult& run) {
    // Failures are searched through the whole run before heals: with step 2 healed and step 5
    // failed, the text speaks of step 5.
    for (const StepResult& r : run.step_results)
        if (!r.ok) return "step " + std::to_string(r.step) + ": " + step_error(r);
    for (const StepResult& r : run.step_results)
        if (r.healed)
            return "step " + std::to_string(r.step) + ": '" + r.healed->from + "' finds nothing (it was healed to '" +
                   r.healed->to + "')";
    return run.errors.empty() ? std::string("the replay did not pass") : run.errors.back();
}

bool healed_any(const ReplayResult& run) {
    for (const StepResult& r : run.step_results)
        if (r.healed) return true;
    return false;
}

}  // namespace

// The arguments are taken by value so that they live in the coroutine across its awaits. Each turn
// of the loop builds a plan from the current steps, replays it and either ends the check or leaves
// new steps for the next turn.
boost::asio::awaitable<PlanCheckResult> check_plan(CheckSubject subject, Json plan_name, std::vector<PlanStep> steps,
                                                   std::string demo_url, PlanCheckOptions options, LlmAccess llm,
                                                   StopToken stop) {
    auto& log = agent_log();
    const std::string name_text = text_of(plan_name);
    const std::string about = subject.label + " plan '" + name_text + "' for project " + subject.project;
    PlanCheckResult out;
    BoundedStop bound(stop, Clock::now() + options.check_limit);
    LlmClientOptions llm_options;
    llm_options.stop = bound.token();
    const LlmClient client(llm, llm_options);

    // Where each step came from (its place in the plan as written), so a step repaired twice counts once.
    std::vector<int> origin(steps.size());
    // With four steps this gives 0, 1, 2, 3. Once the second is removed it is 0, 2, 3, so a repair
    // of the new step 2 is still booked under 2, its place in the plan as written.
    std::iota(origin.begin(), origin.end(), 0);
    std::set<int> repaired;
    int rounds = 0;
    int passes = 0;
    try {
        for (;;) {
            if (steps.empty()) {
                out.failure = "no step is left after the repairs";
                break;
            }
            const Plan plan = plan_of(plan_name, steps, demo_url);
            CheckRun run = co_await check_replay(plan, demo_url, options, bound.token());
            const ReplayResult& result = run.result;
            // A run can pass only because selectors were healed on the way; that does not count as
            // a pass of the plan itself.
            if (result.all_passed && !healed_any(result)) {
                // The first clean pass replays the same steps again. It uses up no repair round.
                if (++passes < 2) continue;
                // The records come from the second pass, the run just finished. A step without a
                // record keeps what it has.
                const auto records = records_by_step(steps, run.observer->sightings());
                for (std::size_t i = 0; i < steps.size(); ++i) {
                    if (!records[i]) continue;
                    steps[i].set("alternatives", records[i]->alternatives);
                    steps[i].set("fingerprint", records[i]->fingerprint);
                }
                out.passed = true;
                break;
            }
            // Two passes must be consecutive, so a run that falls short starts the count again.
            passes = 0;
            // Tested before the count goes up: with two rounds allowed, the first and second runs
            // that fall short lead to changes, and the third ends the check.
            if (rounds == options.repair_rounds) {
                out.failure = failure_of(result);
                break;
            }
            ++rounds;

            if (result.all_passed) {
                // Passed only by healing: the selectors that found the elements stand in for the plan's.
                for (const StepResult& r : result.step_results) {
                    if (!r.healed) continue;
                    // Step numbers start at 1, the origin list at 0.
                    repaired.insert(origin[static_cast<std::size_t>(r.step - 1)]);
                    log.info("Step " + std::to_string(r.step) + " of " + about + " takes the selector its heal found: '" +
                             r.healed->to + "'");
                }
                // This counts as a round but needs no LLM request. The healed steps still have to
                // pass twice by themselves.
                steps = healed_copy(plan, result).steps;
                continue;
            }

            const std::vector<int> asked = steps_to_repair(result, steps);
            if (asked.empty()) {
                out.failure = failure_of(result);
                break;
            }
            // One slot per step; a slot left empty means the step stays as it is.
            std::vector<std::optional<StepRepair>> repairs(steps.size());
            for (int n : asked) {
                const std::size_t i = static_cast<std::size_t>(n - 1);
                // Relies on the results being in plan order, with entry 0 for step 1.
                const std::string error = step_error(result.step_results[i]);
                log.info("Step " + std::to_string(n) + " of " + about + " failed its check: " + error +
                         "; asking for a repair");
                // Resolved secrets never leave in clear, even where a page shows one.
                LlmRequest request(std::string(PLAN_REPAIR_SYSTEM_PROMPT), PLAN_REPAIR_MAX_TOKENS,
                                   secret_mask().apply(repair_prompt(name_text, n, steps[i], error,
                                                                     run.observer->failed_page(n))));
                std::string answer;
                try {
                    answer = co_await async_complete(client, std::move(request));
                } catch (const std::exception& e) {
                    // A stop or the time limit also makes the request fail. Rethrowing lets the
                    // outer handler name that cause instead of blaming the repair.
                    if (bound.token().stop_requested()) throw;
                    out.failure = "step " + std::to_string(n) + ": the repair request failed: " + e.what();
                    break;
                }
                try {
                    repairs[i] = read_repair_answer(answer);
                } catch (const std::exception& e) {
                    out.failure = "step " + std::to_string(n) + ": the repair answer cannot be used: " + e.what();
                    break;
                }
            }
            // The breaks above leave only the request loop. Ending here means a round with one
            // unusable answer applies none of its repairs.
            if (!out.failure.empty()) break;

            // The repaired plan, in the replay engine's terms like the rest.
            std::vector<PlanStep> next;
            std::vector<int> next_origin;
            std::vector<bool> fresh;
            for (std::size_t i = 0; i < steps.size(); ++i) {
                const auto& repair = repairs[i];
                if (repair && repair->remove) {
                    ++out.removed;
                    // A step repaired in an earlier round and removed now counts as removed only.
                    repaired.erase(origin[i]);
                    log.info("Step " + std::to_string(i + 1) + " of " + about + " is removed");
                    continue;
                }
                next.push_back(repair ? PlanStep::from_json(repair->step) : steps[i]);
                next_origin.push_back(origin[i]);
                // Marks the steps that come from the LLM and still need converting; the others are
                // in the engine's terms already.
                fresh.push_back(repair.has_value());
                if (repair) repaired.insert(origin[i]);
            }
            // A second pass, because converting a step looks at the one after it, and that
            // neighbour is known only once removals are done. The last step gets null.
            for (std::size_t i = 0; i < next.size(); ++i)
                if (fresh[i]) next[i] = convert_generated_step(next[i], i + 1 < next.size() ? &next[i + 1] : nullptr);
            steps = std::move(next);
            origin = std::move(next_origin);
        }
    } catch (const std::exception& e) {
        // The caller's stop is tested first, so a shutdown is thrown on and not reported as a plan
        // that failed. An expired limit then replaces the exception's own text.
        if (stop.stop_requested()) throw StoppedError("the agent is shutting down");
        out.failure = bound.expired() ? "the check took longer than " + limit_text(options.check_limit) : e.what();
    }
    // The counts are filled in for a failed check too; the steps are handed over only after a
    // pass.
    out.repaired = static_cast<int>(repaired.size());
    if (out.passed) out.steps = std::move(steps);
    co_return out;
}

}  // namespace smoke
