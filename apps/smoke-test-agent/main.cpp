// smoke-test-agent: the start-up sequence, then training mode or the work cycle until interrupted.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "agent/agent_config.hpp"
#include "agent/agent_main.hpp"
#include "core/async.hpp"
#include "core/errors.hpp"
#include "core/http_client.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/memory.hpp"
#include "core/stop.hpp"
#include "services/browser/browser_session.hpp"
#include "link/agent_link.hpp"
#include "settings/settings.hpp"
#include "apps/smoke-test-agent/install_check.hpp"
#include "error_tracking/sentry.hpp"
#include "core/version.hpp"
#include "link/ws_log_handler.hpp"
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

// The training port. Only the test build lets a test choose it (0: the system picks one, named in
// the start line), so tests never need the fixed port; the program always serves 9876.
std::uint16_t training_port() {
#ifdef SMOKE_TRAINING_TEST_BUILD
    if (const char* value = std::getenv("SMOKE_TEST_TRAINING_PORT")) {
        char* end = nullptr;
        long port = std::strtol(value, &end, 10);
        if (*value == '\0' || *end != '\0' || port < 0 || port > 65535)
            throw std::invalid_argument(std::string("SMOKE_TEST_TRAINING_PORT: not a port: ") + value);
        return static_cast<std::uint16_t>(port);
    }
#endif
    return smoke::TRAINING_PORT;
}

void print_usage() {
    const std::string plans = (smoke::install_dir() / "plans").string();
    const auto defaults = smoke::default_settings();
    std::printf(
        "Usage: smoke-test-agent [--train]\n"
        "       smoke-test-agent --help | --version\n"
        "\n"
        "Runs unattended until SIGINT or SIGTERM: asks the projects server which projects need test\n"
        "plans and tests, has the LLM write plans, replays them in headless Chromium, falls back to a\n"
        "generic smoke test of the demo URL, and reports every run. Other arguments are ignored.\n"
        "\n"
        "  --train    training mode: opens Chromium with the recorder extension and serves its API on\n"
        "             127.0.0.1:9876; finished plans are saved to the plans directory\n"
        "  --help     this text\n"
        "  --version  the version\n"
        "\n"
        "Settings, from the environment (those marked * also from .env in the working directory):\n"
        "  PROJECTS_API_URL     projects server's API (default %s)\n"
        "  AGENT_API_KEY *      the agent's key for the projects server and the link\n"
        "  WS_URL *             agent link (default %s)\n"
        "  SMOKE_POLL_INTERVAL  seconds between passes of the work cycle (default 120)\n"
        "  SMOKE_STEP_PAUSE     pause after each replayed step: milliseconds (default 500), or auto:\n"
        "                       where a step set something going, until it has settled, at most 500 ms\n"
        "  SMOKE_PARALLEL       approved plans of a project replayed at once (default 1)\n"
        "  SMOKE_RETRIES        fresh replays of a plan that failed; flaky plans are named (default 0)\n"
        "  SMOKE_EARLY_SESSION  1: the next plan's browser starts while a plan runs (default 0)\n"
        "  SMOKE_PLAN_CHECK     1: plan generation looks at the demo site first and uploads only plans\n"
        "                       that replayed there twice, failed steps repaired by the LLM (default 0)\n"
        "  SMOKE_NO_SITE_ISOLATION  1: frames of other sites run in the page's process, so their console\n"
        "                       errors count like the page's own (default 0)\n"
        "  SMOKE_CHANGES        what a run shows that the last good runs did not: off, report (a WARNING,\n"
        "                       the default), post (also a project log line) or fail (the run fails)\n"
        "  SMOKE_SECRET_NAME    the value typed for {{secret:NAME}} in a plan; else secrets.env beside\n"
        "                       the plans folder (owner-only); shown as *** in every output\n"
        "  ANTHROPIC_API_KEY *  LLM key (plan generation reads the environment only)\n"
        "  ANTHROPIC_BASE_URL   LLM endpoint (default https://api.anthropic.com)\n"
        "  SENTRY_DSN *         error tracking, on when set\n"
        "  WEBDRIVER_URL *      remote WebDriver endpoint (a Selenium Grid hub) instead of a local\n"
        "                       ChromeDriver, e.g. http://grid:4444/wd/hub\n"
        "  SMOKE_TRAINING_EXTENSION_IDS  --train: comma-separated ids of extensions besides the\n"
        "                       recorder that may call the training server (a changed copy of it)\n"
        "\n"
        "Plans: %s/NAME.json (a project's local plan is the file named after the project)\n",
        defaults.projects_api_url.c_str(), defaults.ws_url.c_str(), plans.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    using namespace smoke;
    // Answered before anything starts: no start-up check, no settings, no link.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            print_usage();
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("smoke-test-agent %s\n", smoke::version().c_str());
            return 0;
        }
    }
    return_freed_memory_early();
    // The program's one settings value, handed down from here.
    Settings settings;
    try {
        settings = read_settings();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "smoke-test-agent: %s\n", e.what());
        return 1;
    }
    // The start-up check comes first, before anything else is used.
    try {
        ensure_install_checked(settings.sentry_dsn);
    } catch (const std::exception& e) {
        return 1;  // the check has written its message to standard error
    }

    // Error tracking before console logging, so its start-up line stays off the console.
    try {
        init_sentry(settings.shared.sentry_dsn, "smoke-test");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "smoke-test-agent: %s\n", e.what());
        return 1;
    }
    // Declared before the event loop, so it flushes after the loop's coroutines (and the transaction
    // an interrupt cut short) are gone, whichever way main ends.
    SentryExitFlush flush_error_tracking;

    log::set_root_level(log::Level::info);
    log::add_root_handler(log::make_console_handler());
    http_global_init();

    AgentConfig config = agent_config(settings);

    // Every exchange, LLM call and browser session of the agent observes this stop.
    StopSource stop;
    config.stop = stop.get_token();

    // One link for this instance, created but not connected; the agent logger's lines go over it.
    boost::asio::io_context io(1);
    log::set_loop_thread(std::this_thread::get_id());
    LinkOptions link_options;
    link_options.trust_file = settings.ssl_cert_file;
    link_options.trust_dir = settings.ssl_cert_dir;
    AgentWSClient link(io, "smoke-test", config.instance_id, settings.shared.ws_url,
                               settings.shared.agent_api_key, link_options);
    auto forwarder = std::make_shared<WebSocketLogHandler>(link);
    auto& agent_log = log::get("smoke-test-agent");
    agent_log.add_handler(forwarder);
    struct Detach {
        log::Logger& logger;
        std::shared_ptr<log::Handler> handler;
        ~Detach() { logger.remove_handler(handler); }
    } detach{agent_log, forwarder};

    bool train = false;
    for (int i = 1; i < argc; ++i) train |= std::strcmp(argv[i], "--train") == 0;
    if (train) {
        // The agent link is never started here, and no heartbeat, poller or cycle runs.
        int status = 0;
        try {
            TrainOptions options;
            options.browser_paths = training_browser_paths();
            options.port = training_port();
            options.settings = settings;
            smoke::train(io, options);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "smoke-test-agent: %s\n", e.what());
            status = 1;
        }
        stop.request_stop();
        drain_pools();
        return status;
    }

    // The signal is taken on the loop thread as ordinary code, never in a signal handler.
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    boost::asio::steady_timer stop_limit(io);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        // The stop reaches the cycle first: everything in flight fails at once, so worker threads let
        // go promptly and no browser outlives the agent, and the cycle ends without reporting the
        // shutdown as a failure. The main routine then closes the link (at most 5 s); a second
        // signal or the limit ends the loop regardless.
        stop.request_stop();
        stop_limit.expires_after(std::chrono::seconds(6));
        stop_limit.async_wait([&](const boost::system::error_code& e) {
            if (!e) io.stop();
        });
        signals.async_wait([&](const boost::system::error_code& e, int) {
            if (!e) io.stop();
        });
    });

    CycleOperations ops = default_operations(config);
    bool failed = false;
    boost::asio::co_spawn(io, agent_main(config, std::move(ops), link), [&](std::exception_ptr e) {
        io.stop();  // the heartbeat and the instruction poller end with the loop
        if (!e) return;
        failed = true;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            log::get("smoke-test-agent").error(std::string("Agent stopped: ") + ex.what(), ex);
        }
    });
    io.run();
    stop.request_stop();
    drain_pools();
    return failed ? 1 : 0;
}

