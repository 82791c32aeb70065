// smoke-test-agent: the start-up sequence, then training mode or the work cycle until interrupted.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "agent/agent_config.hpp"
#include "agent/agent_main.hpp"
#include "core/async.hpp"
#include "core/http_client.hpp"
#include "core/log.hpp"
#include "services/browser/browser_session.hpp"
#include "shared/config.hpp"
#include "shared/install_check.hpp"
#include "trainer/training_launcher.hpp"

namespace {

// Where training mode looks for a browser. Only the test build of the program (never installed)
// lets a test put a stand-in browser there, so nothing outside can steer what gets started.
std::vector<std::filesystem::path> training_browser_paths() {
#ifdef SMOKE_TRAINING_TEST_BUILD
    if (const char* list = std::getenv("SMOKE_TEST_BROWSER_PATHS")) {
        std::vector<std::filesystem::path> paths;
        std::string all = list;
        for (std::size_t start = 0; start <= all.size();) {
            std::size_t end = all.find(':', start);
            if (end == std::string::npos) end = all.size();
            if (end > start) paths.emplace_back(all.substr(start, end - start));
            start = end + 1;
        }
        return paths;
    }
#endif
    return smoke::default_browser_paths();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace smoke;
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

    boost::asio::io_context io(1);
    log::set_loop_thread(std::this_thread::get_id());

    bool train = false;
    for (int i = 1; i < argc; ++i) train |= std::strcmp(argv[i], "--train") == 0;
    if (train) {
        // The agent link is never started here, and no heartbeat, poller or cycle runs.
        int status = 0;
        try {
            TrainOptions options;
            options.browser_paths = training_browser_paths();
            smoke::train(io, options);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "smoke-test-agent: %s\n", e.what());
            status = 1;
        }
        // An LLM question or an upload still in flight lets go at once.
        abort_all_http();
        drain_pools();
        return status;
    }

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

