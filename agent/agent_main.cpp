#include "agent/agent_main.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "agent/heartbeat.hpp"
#include "agent/plan_generation.hpp"
#include "agent/project_smoke_test.hpp"
#include "agent/smoke_test_api.hpp"
#include "core/async.hpp"
#include "core/log.hpp"
#include "replayer/plans.hpp"
#include "replayer/replay_engine.hpp"
#include "shared/config.hpp"
#include "shared/install_check.hpp"
#include "services/browser/browser_session.hpp"

namespace smoke {

boost::asio::awaitable<void> agent_main(const AgentConfig& config, CycleOperations ops) {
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

    SmokeTestAPI api(config.projects_api_url, config.agent_api_key);
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(executor, heartbeat_loop(config), boost::asio::detached);

    WorkCycle cycle(api, std::move(ops));
    for (;;) {
        co_await cycle.run_pass();
        if (config.poll_interval.count() > 0) co_await sleep_for(config.poll_interval);
        else co_await boost::asio::post(executor, boost::asio::use_awaitable);  // let the loop breathe
    }
}

CycleOperations default_operations(const AgentConfig& config) {
    CycleOperations ops;
    ReplayFunction replay = [](const Json& plan, bool headless) { return replay_plan(plan, headless); };
    ops.replay_plan = replay;
    ops.generate_test_plans = [](SmokeTestAPI& api, const Json& project) { return generate_test_plans(api, project); };
    std::filesystem::path plans = config.plans_dir;
    // A plain function returning the coroutine, not a coroutine lambda: its captures must outlive it.
    ops.run_replay_for_project = [replay, plans](const Json& project, SmokeTestAPI& api) {
        return run_replay_for_project(project, api, replay, plans);
    };
    return ops;
}

int run_agent(int argc, char** argv) {
    // The shared library's start-up check and settings come first, before anything else is used.
    try {
        shared::ensure_install_checked();
        shared::get_settings();
    } catch (const std::exception& e) {
        return 1;  // the check has written its message to standard error
    }

    log::set_root_level(log::Level::info);
    log::add_root_handler(log::make_console_handler());
    http_global_init();

    AgentConfig config;
    try {
        config = read_agent_config();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "smoke-test-agent: %s\n", e.what());
        return 1;
    }

    bool train = false;
    for (int i = 1; i < argc; ++i) train |= std::strcmp(argv[i], "--train") == 0;
    if (train) {
        std::fprintf(stderr, "smoke-test-agent: training mode is not available in this build\n");
        return 1;
    }

    boost::asio::io_context io(1);
    log::set_loop_thread(std::this_thread::get_id());
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        // Every exchange and browser session in flight fails at once, so worker threads let go
        // promptly and no browser outlives the agent.
        abort_all_http();
        abort_all_browser_sessions();
        io.stop();
    });

    CycleOperations ops = default_operations(config);
    bool failed = false;
    boost::asio::co_spawn(io, agent_main(config, std::move(ops)), [&](std::exception_ptr e) {
        if (!e) return;
        failed = true;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            log::get("smoke-test-agent").error(std::string("Agent stopped: ") + ex.what(), ex);
        }
        io.stop();
    });
    io.run();
    abort_all_http();
    drain_pools();
    return failed ? 1 : 0;
}

}  // namespace smoke
