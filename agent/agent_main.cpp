#include "agent/agent_main.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "agent/heartbeat.hpp"
#include "agent/plan_generation.hpp"
#include "agent/project_smoke_test.hpp"
#include "services/projects/smoke_test_api.hpp"
#include "core/async.hpp"
#include "core/log.hpp"
#include "plan/plans.hpp"
#include "replayer/replay_engine.hpp"
#include "reports/report_keeper.hpp"
#include "reports/run_evidence.hpp"
#include "services/browser/session_lookahead.hpp"
#include "agent/instructions.hpp"
#include "link/agent_link.hpp"
#include "core/version.hpp"

namespace smoke {
namespace {

// The wait between passes; a stop wakes it at once.
boost::asio::awaitable<void> sleep_unless_stopped(std::chrono::steady_clock::duration length, StopToken stop) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, length);
    // The stop may be requested on any thread; the timer is touched on the loop only, and the posted
    // cancel holds it, so a wait that ended first leaves nothing dangling.
    std::stop_callback wake(stop, [timer, executor] { boost::asio::post(executor, [timer] { timer->cancel(); }); });
    co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

boost::asio::awaitable<void> run_agent(const AgentConfig& config, CycleOperations ops) {
    auto& log = log::get("smoke-test-agent");
    log.info("Smoke Test Agent started");
    log.info("API: " + config.projects_api_url);
    log.info("Poll interval: " + std::to_string(config.poll_interval.count()) + "s");
    log.info("Plans directory: " + config.plans_dir.string());

    auto names = list_plan_names(config.plans_dir);
    if (!names.empty()) {
        std::string joined;
        for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
        log.info("Available test plans: " + joined);
    } else {
        log.info("No test plans saved yet. Use --train to create one.");
    }

    SmokeTestAPI api(config.projects_api_url, config.agent_api_key, config.stop);
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(executor, heartbeat_loop(config), boost::asio::detached);

    // Instructions go to the projects server named by the shared settings (.env included), not
    // to the cycle's own address and key.
    const SharedSettings& settings = config.shared;
    ContextFn context = [] { return std::string("Smoke Test Agent — generates and runs Selenium test plans"); };
    auto instructions = std::make_shared<InstructionHandler>(
        "smoke-test", settings, settings.projects_api_url, settings.agent_api_key, context, POLL_INTERVAL,
        config.llm.base_url);
    boost::asio::co_spawn(executor, run_poll_loop(instructions), boost::asio::detached);

    WorkCycle cycle(api, std::move(ops), config.stop);
    // A stop ends the cycle where it waits; the work it cut short reports nothing of its own.
    try {
        while (!config.stop.stop_requested()) {
            co_await cycle.run_pass();
            if (config.stop.stop_requested()) break;
            if (config.poll_interval.count() > 0) co_await sleep_unless_stopped(config.poll_interval, config.stop);
            else co_await boost::asio::post(executor, boost::asio::use_awaitable);  // let the loop breathe
        }
    } catch (const StoppedError&) {
        if (!config.stop.stop_requested()) throw;
    }
}

}  // namespace

boost::asio::awaitable<void> agent_main(const AgentConfig& config, CycleOperations ops, AgentWSClient& link) {
    // The link connects in the background; the start-up lines below go out before it is up.
    link.start();
    std::exception_ptr failure;
    CycleOperations linked = with_link_status(std::move(ops), link);
    try {
        co_await run_agent(config, std::move(linked));
    } catch (...) {
        failure = std::current_exception();
    }
    co_await link.stop();
    if (failure) std::rethrow_exception(failure);
}

CycleOperations with_link_status(CycleOperations ops, AgentWSClient& link) {
    ops.send_status = [&link](const std::string& status, const std::string& task, const Json& detail) {
        link.send_status(status, task, detail);
    };
    return ops;
}

CycleOperations default_operations(const AgentConfig& config) {
    CycleOperations ops;
    StopToken stop = config.stop;
    BrowserFactory browser = real_browser(config.browser);
    ReplayOptions replay_options;
    replay_options.stop = stop;
    replay_options.browser = browser;
    replay_options.llm = config.llm;
    replay_options.step_pause = config.step_pause;
    replay_options.secrets = config.secrets;
    // Files that "upload" steps name, for plan files and projects-server plans alike.
    replay_options.files_dir = config.plans_dir / "files";
    ops.policy.parallel = std::max(1, config.parallel_replays);
    ops.policy.retries = std::max(0, config.replay_retries);
    if (config.early_session) {
        ops.policy.lookahead = SessionLookahead::create(browser, stop);
        replay_options.browser = ops.policy.lookahead->factory();
    }
    // Replays of several plans at once each need a browser thread; asked for before the pool starts.
    reserve_browser_threads(static_cast<std::size_t>(ops.policy.parallel));
    if (!config.reports_dir.empty())
        ops.policy.reports = std::make_shared<ReportKeeper>(config.reports_dir, "smoke-test-agent " + version());
    ops.policy.changes = config.changes;
    ReplayFunction replay = [replay_options](const Plan& plan, bool headless, const RunEvidence* evidence) {
        if (!evidence) return replay_plan_with(plan, headless, replay_options);
        // A run that keeps evidence pictures its failed and "screenshot" steps and reads the console.
        ReplayOptions options = replay_options;
        options.browser = evidence->watch(options.browser ? options.browser : real_browser());
        options.on_failed_step = evidence->failed_step_hook();
        options.on_screenshot_step = evidence->screenshot_step_hook();
        return replay_plan_with(plan, headless, options);
    };
    ops.replay_plan = replay;
    PlanCheckOptions check;
    check.enabled = config.plan_check;
    check.browser = browser;
    check.secrets = config.secrets;
    ops.generate_test_plans = [stop, llm = config.llm, check](SmokeTestAPI& api, const ProjectRecord& project) {
        return generate_test_plans(api, project, llm, stop, check);
    };
    std::filesystem::path plans = config.plans_dir;
    // A plain function returning the coroutine, not a coroutine lambda: its captures must outlive it.
    ops.run_replay_for_project = [replay, plans, stop, browser, policy = ops.policy](const ProjectRecord& project,
                                                                                      SmokeTestAPI& api) {
        return run_replay_for_project(project, api, replay, plans, stop, browser, policy);
    };
    return ops;
}

}  // namespace smoke
