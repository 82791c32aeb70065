/*
 * Runs a list of plans through a replay function and turns what happened into log lines,
 * submissions and posts. replay_series picks a path: one_at_a_time surrounds each replay with its
 * lines, while several_at_once lets workers share a Parallel state, submits as each replay ends
 * and tells the lines afterwards in plan order. Both paths get a PlanRun from run_one, which holds
 * either a result or a captured error, so the retry loop beneath it never throws past it. The
 * blocking replay, its comparison and its report run on the browser pool; everything else stays on
 * the event loop. tell_finished_plan then fixes the order of a plan's lines.
 */
#include "agent/plan_series.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/agent_log.hpp"
#include "agent/run_changes.hpp"
#include "core/async.hpp"
#include "core/log.hpp"
#include "reports/run_evidence.hpp"
#include "services/browser/session_lookahead.hpp"

namespace smoke {
namespace {

namespace asio = boost::asio;

// Replays one plan, again in a fresh session after each failure while retries are left. A replay
// that fails with an error passes that on.
struct Replayed {
    ReplayResult result;
    std::optional<KeptReport> report;
};

// One replay on the browser pool and, when the plan keeps reports, its report from the evidence the
// replay kept, written there too, so the event loop never waits on the disk.
asio::awaitable<Replayed> replay_once(const SeriesPlan& entry, const Plan& plan, const ReplayFunction& replay) {
    // Without keep_report the comparison is skipped too: `compare` works on the evidence, and
    // evidence is gathered only for a report.
    if (!entry.keep_report) {
        Replayed done;
        done.result = co_await replay_on_pool(replay, plan);
        co_return done;
    }
    // The job runs on a pool thread, so it owns copies of the plan and the functions instead of
    // pointing into this coroutine's frame.
    auto job = [replay, plan, keep = entry.keep_report, compare = entry.compare] {
        RunEvidence evidence;
        if (compare) evidence.watch_pages(plan.mask_selectors());
        Replayed done;
        done.result = replay(plan, true, &evidence);
        // Must come before keep: compare may turn a passing result into a failed one and add
        // errors, and the report has to show that outcome. The retry loop also sees the changed
        // verdict.
        if (compare) compare(done.result, evidence);
        done.report = keep(plan, done.result, evidence);
        return done;
    };
    Replayed done = co_await run_blocking(browser_pool(), std::move(job));
    co_return done;
}

// Replays until a pass or until most_attempts is reached, keeping only the last result but the
// errors and reports of earlier replays. Needs entry.plan to be set, which run_one checks. With
// retries = 2, a fail followed by a pass gives attempts = 2, flaky = true, one entry in
// failed_attempts and two in reports.
asio::awaitable<PlanRun> replay_with_retries(const SeriesPlan& entry, ReplayFunction replay, ReplayPolicy policy) {
    const Plan& plan = *entry.plan;
    PlanRun run;
    // A negative retries counts as 0, so a plan is replayed at least once.
    run.most_attempts = 1 + std::max(0, policy.retries);
    run.changes = policy.changes;
    for (int attempt = 1;; ++attempt) {
        Replayed replayed = co_await replay_once(entry, plan, replay);
        ReplayResult result = std::move(replayed.result);
        if (replayed.report) run.reports.push_back(std::move(*replayed.report));
        const bool passed = result.all_passed;
        if (!passed) run.failed_attempts.push_back(result.errors);
        // With no retries `attempts` stays unset, and retries_on reads that as a sign to leave out
        // the lines about attempts.
        if (policy.retries > 0) {
            result.attempts = attempt;
            result.flaky = passed && !run.failed_attempts.empty();
        }
        run.result = std::move(result);
        if (passed || attempt >= run.most_attempts) break;
        // replay_series announced one replay per plan; a retry needs one more than that.
        if (policy.lookahead) policy.lookahead->expect(1);
    }
    co_return run;
}

// One plan's replays, failures kept in the run.
asio::awaitable<PlanRun> run_one(const SeriesPlan& entry, const ReplayFunction& replay, const ReplayPolicy& policy) {
    // The errors path keeps this first value: an exception leaves the assignment below undone, so
    // the run has most_attempts and failure but no result and no earlier attempts.
    PlanRun run;
    run.most_attempts = 1 + std::max(0, policy.retries);
    if (!entry.plan) {
        run.failure = entry.problem;
        co_return run;
    }
    try {
        run = co_await replay_with_retries(entry, replay, policy);
    } catch (...) {
        run.failure = std::current_exception();
    }
    co_return run;
}

// Takes everything by reference, so the caller must keep the arguments alive until this has been
// awaited; replay_series does so in its own frame.
asio::awaitable<void> one_at_a_time(const std::vector<SeriesPlan>& plans, const ReplayFunction& replay,
                                    const ReplayPolicy& policy, const SeriesCalls& calls, const StopToken& stop,
                                    bool failure_ends_series) {
    for (std::size_t i = 0; i < plans.size(); ++i) {
        co_await calls.announce(i);
        PlanRun run = co_await run_one(plans[i], replay, policy);
        if (run.failure) {
            // Checked before the failure is used: a replay cut short by a stop also ends in an
            // error, and it must pass on as the stop and not be reported as the plan's failure.
            throw_if_stopped(stop);
            if (failure_ends_series) std::rethrow_exception(run.failure);
        }
        co_await calls.report(i, run, true);
    }
}

// What the plans replayed at once share; owned by every worker, so it outlives them all.
struct Parallel {
    Parallel(asio::any_io_executor executor, std::vector<SeriesPlan> plans_, ReplayFunction replay_, ReplayPolicy policy_,
             SeriesCalls calls_, bool failure_ends_series_)
        : plans(std::move(plans_)),
          replay(std::move(replay_)),
          policy(std::move(policy_)),
          calls(std::move(calls_)),
          failure_ends_series(failure_ends_series_),
          runs(plans.size()),
          all_ended(executor, asio::steady_timer::time_point::max()) {}

    // Must stay declared before `runs`, whose size is taken from this member during construction.
    std::vector<SeriesPlan> plans;
    ReplayFunction replay;
    ReplayPolicy policy;
    SeriesCalls calls;
    bool failure_ends_series;
    // Indexed like `plans`. A slot stays empty when no worker took its plan, because of a stop or
    // an earlier failure.
    std::vector<std::optional<PlanRun>> runs;
    std::size_t next = 0;
    std::size_t workers = 0;
    // Set by one worker to keep all of them from taking further plans; replays already under way
    // still finish.
    bool halt = false;
    // Used as a signal, not a clock: its expiry is the latest time there is, and the last worker
    // to end cancels it.
    asio::steady_timer all_ended;
};

// Takes the next plan while there is one: replays it and submits its result at once.
asio::awaitable<void> parallel_worker(std::shared_ptr<Parallel> state, StopToken stop) {
    while (!state->halt && state->next < state->plans.size() && !stop.stop_requested()) {
        // Nothing is awaited between the loop's test and this increment, so workers taking turns
        // on the event loop cannot pick the same plan.
        const std::size_t i = state->next++;
        PlanRun run = co_await run_one(state->plans[i], state->replay, state->policy);
        if (run.failure && (state->failure_ends_series || stop.stop_requested())) state->halt = true;
        // Submits here because the plan's lines wait for all workers. The result is set whenever
        // failure is not, so the callee may read it.
        if (!run.failure && !stop.stop_requested()) co_await state->calls.submit(i, run);
        state->runs[i] = std::move(run);
    }
}

// Owns its arguments and moves them into the shared state. The caller takes this path only with
// parallel and the number of plans both above 1.
asio::awaitable<void> several_at_once(std::vector<SeriesPlan> plans, ReplayFunction replay, ReplayPolicy policy,
                                      SeriesCalls calls, StopToken stop, bool failure_ends_series) {
    auto executor = co_await asio::this_coro::executor;
    // No more workers than plans: parallel = 4 with 3 plans starts 3.
    const std::size_t width = std::min<std::size_t>(static_cast<std::size_t>(policy.parallel), plans.size());
    if (!reserve_browser_threads(width))
        agent_log().debug("The browser pool started with fewer threads than SMOKE_PARALLEL asks for");
    auto state = std::make_shared<Parallel>(executor, std::move(plans), std::move(replay), std::move(policy),
                                            std::move(calls), failure_ends_series);
    // Set in full before the first spawn, so the count reaches zero only when the last worker has
    // ended.
    state->workers = width;
    for (std::size_t w = 0; w < width; ++w) {
        asio::co_spawn(executor, parallel_worker(state, stop), [state](std::exception_ptr) {
            // Workers keep their failures in the runs; a failure here is one of a submission, which
            // never fails its caller.
            if (--state->workers == 0) state->all_ended.cancel();
        });
    }
    // The cancel ends this wait with an error code; as_tuple hands it back as a value, where plain
    // use_awaitable would throw it.
    co_await state->all_ended.async_wait(asio::as_tuple(asio::use_awaitable));
    // Comes before the lines below, so a stopped series tells nothing more, not even of plans that
    // finished.
    throw_if_stopped(stop);

    std::exception_ptr first_failure;
    for (std::size_t i = 0; i < state->runs.size(); ++i) {
        if (!state->runs[i]) continue;
        const PlanRun& run = *state->runs[i];
        co_await state->calls.announce(i);
        if (run.failure && state->failure_ends_series) {
            // First in plan order, not in time. The loop goes on, so plans that did finish still
            // get their lines before the error is passed on.
            if (!first_failure) first_failure = run.failure;
            continue;
        }
        // False because the worker has already submitted this run; true would send it twice.
        co_await state->calls.report(i, run, false);
    }
    if (first_failure) std::rethrow_exception(first_failure);
}

}  // namespace

asio::awaitable<void> replay_series(std::vector<SeriesPlan> plans, ReplayFunction replay, ReplayPolicy policy,
                                    SeriesCalls calls, StopToken stop, bool failure_ends_series) {
    // Copied first, since `policy` may be moved away below and finish() is still needed
    // afterwards.
    std::shared_ptr<SessionLookahead> lookahead = policy.lookahead;
    if (lookahead) {
        std::size_t replayable = 0;
        // Only plans that will really be replayed count: of three plans with one that could not be
        // made ready, 2 are expected.
        for (const auto& p : plans) replayable += p.plan ? 1 : 0;
        lookahead->expect(replayable);
    }
    // Held instead of handled in the catch block, because C++ allows no co_await inside a handler
    // and the lookahead must be finished after an error as well.
    std::exception_ptr failure;
    try {
        if (policy.parallel <= 1 || plans.size() <= 1)
            co_await one_at_a_time(plans, replay, policy, calls, stop, failure_ends_series);
        else
            co_await several_at_once(std::move(plans), std::move(replay), std::move(policy), std::move(calls), stop,
                                     failure_ends_series);
    } catch (...) {
        failure = std::current_exception();
    }
    // A session started ahead for a plan that never asked for it is quit, off the event loop.
    if (lookahead) co_await run_blocking(browser_pool(), [lookahead] { lookahead->finish(); });
    if (failure) std::rethrow_exception(failure);
}

namespace {

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
    return out;
}

bool retries_on(const PlanRun& run) { return run.result && run.result->attempts.has_value(); }

}  // namespace

void log_failed_attempts(const std::string& plan_name, const PlanRun& run) {
    if (!retries_on(run)) return;
    // Failed attempts come before any pass, so index k is also the attempt's position in
    // `reports`, and k + 1 is its number.
    for (std::size_t k = 0; k < run.failed_attempts.size(); ++k) {
        const auto& errors = run.failed_attempts[k];
        agent_log().warning("Plan '" + plan_name + "' attempt " + std::to_string(k + 1) + " of " +
                            std::to_string(run.most_attempts) + " failed: " +
                            (errors.empty() ? std::string("no step failed, the run did not pass") : joined(errors)) +
                            (k < run.reports.size() ? report_note(run.reports[k]) : std::string()));
    }
}

namespace {

// A WARNING for each replay of the plan whose report could not be written.
void log_report_problems(const std::string& plan_name, const PlanRun& run) {
    for (std::size_t k = 0; k < run.reports.size(); ++k) {
        if (run.reports[k].problem.empty()) continue;
        // The attempt is named only when there were several replays to tell apart.
        std::string which = run.reports.size() > 1 ? " (attempt " + std::to_string(k + 1) + ")" : "";
        agent_log().warning("No report kept for plan '" + plan_name + "'" + which + ": " + run.reports[k].problem);
    }
}

}  // namespace

std::optional<std::string> report_flaky(const std::string& plan_name, const PlanRun& run) {
    if (!run.result || !run.result->flaky) return std::nullopt;
    const int attempt = run.result->attempts.value_or(1);
    // attempts = 2 gives "1 failed attempt", attempts = 3 gives "2 failed attempts".
    const std::string failed = std::to_string(attempt - 1) + " failed attempt" + (attempt - 1 == 1 ? "" : "s");
    agent_log().warning("Flaky plan '" + plan_name + "': passed on attempt " + std::to_string(attempt) + " after " +
                        failed);
    return "Flaky plan '" + plan_name + "': passed on attempt " + std::to_string(attempt) + " after " + failed;
}

// Call it once entry.name is set: the name is copied into both functions, which later run on the
// pool. Without a report keeper both stay empty, so there is no history either.
void keep_reports_of(SeriesPlan& entry, const ReplayPolicy& policy, const std::string& project) {
    if (!policy.reports) return;
    entry.keep_report = [reports = policy.reports, project, name = entry.name](
                            const Plan& plan, const ReplayResult& result, const RunEvidence& evidence) {
        return reports->keep_replay(project, name, plan, result, evidence);
    };
    if (policy.changes == ChangesMode::off) return;
    entry.compare = [folder = plan_history_folder(policy.reports->folder(), project, entry.name), name = entry.name,
                     mode = policy.changes](ReplayResult& result, const RunEvidence& evidence) {
        compare_replay(folder, name, result, evidence.pages_seen(), mode);
    };
}

// Needs run.result to be set; a run that ended in an error must not come here. `run` is held by
// reference across the awaits.
boost::asio::awaitable<void> tell_finished_plan(const PlanRun& run, FinishedPlan plan) {
    auto& log = agent_log();
    log_failed_attempts(plan.name, run);
    log_report_problems(plan.name, run);
    log.info(plan.verdict_line);
    if (!run.reports.empty()) log_report_line(log, run.reports.back());
    if (plan.submit) co_await plan.submit();
    if (plan.post && !plan.after.empty()) co_await plan.post(plan.after);
    co_await tell_changes("Plan '" + plan.name + "'", run.result->comparison, run.changes, plan.post);
    // Called before the test for post because it logs the WARNING itself; only the returned text
    // depends on having somewhere to post.
    std::optional<std::string> flaky = report_flaky(plan.name, run);
    std::string heals = heals_line(plan.name, *run.result);
    if (!plan.post) {
        if (!heals.empty()) log.warning(heals);
        co_return;
    }
    if (flaky) co_await plan.post(*flaky);
    if (!heals.empty()) co_await plan.post(heals);
}

}  // namespace smoke
