#include "agent/agent_main.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "agent/heartbeat.hpp"
#include "agent/plan_generation.hpp"
#include "agent/project_smoke_test.hpp"
#include "services/projects/smoke_test_api.hpp"
#include "core/async.hpp"
#include "core/log.hpp"
#include "plan/plans.hpp"
#include "replayer/replay_engine.hpp"
#include "settings/settings.hpp"
#include "agent/instructions.hpp"
#include "link/agent_link.hpp"

namespace smoke {
namespace {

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
    const auto& settings = shared::get_settings();
    shared::ContextFn context = [] { return std::string("Smoke Test Agent — generates and runs Selenium test plans"); };
    auto instructions = std::make_shared<shared::InstructionHandler>("smoke-test", settings.projects_api_url,
                                                                     settings.agent_api_key, context);
    boost::asio::co_spawn(executor, shared::run_poll_loop(instructions), boost::asio::detached);

    WorkCycle cycle(api, std::move(ops));
    for (;;) {
        co_await cycle.run_pass();
        if (config.poll_interval.count() > 0) co_await sleep_for(config.poll_interval);
        else co_await boost::asio::post(executor, boost::asio::use_awaitable);  // let the loop breathe
    }
}

}  // namespace

boost::asio::awaitable<void> agent_main(const AgentConfig& config, CycleOperations ops, shared::AgentWSClient& link) {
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

CycleOperations with_link_status(CycleOperations ops, shared::AgentWSClient& link) {
    ops.send_status = [&link](const std::string& status, const std::string& task, const Json& detail) {
        link.send_status(status, task, detail);
    };
    return ops;
}

CycleOperations default_operations(const AgentConfig& config) {
    CycleOperations ops;
    StopToken stop = config.stop;
    ReplayFunction replay = [stop](const Plan& plan, bool headless) {
        ReplayOptions options;
        options.stop = stop;
        return replay_plan_with(plan, headless, options);
    };
    ops.replay_plan = replay;
    ops.generate_test_plans = [stop](SmokeTestAPI& api, const ProjectRecord& project) {
        return generate_test_plans(api, project, stop);
    };
    std::filesystem::path plans = config.plans_dir;
    // A plain function returning the coroutine, not a coroutine lambda: its captures must outlive it.
    ops.run_replay_for_project = [replay, plans, stop](const ProjectRecord& project, SmokeTestAPI& api) {
        return run_replay_for_project(project, api, replay, plans, stop);
    };
    return ops;
}

}  // namespace smoke
