// Figures for the replay engine, printed, never asserted. The 30-step sample plan
// (benchmarks/bench_plan.hpp):
//  - session start-up: create_driver and quit on their own, before the replays,
//  - per replay: the total time, the fixed pauses actually slept, and the time beyond them
//    (session start-up, steps and the closing of the session), and the WebDriver commands sent,
//  - the replay's own time above the floor: beyond the pauses and ChromeDriver's own command time,
//    read from its verbose log (the driver runs through the logging wrapper of bench_driver_log.hpp),
//    before its first command (the driver's start), between commands and after the last answer.
// Usage: replay_bench [replays=3] [starts=3]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "benchmarks/bench_driver_log.hpp"
#include "benchmarks/bench_plan.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "replayer/replay_engine.hpp"
#include "services/browser/browser_session.hpp"
#include "services/browser/chromedriver.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/temp_dir.hpp"
#include "tools/standin/sample_app.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double wall_s() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int replays = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    int starts = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    // Step lines would drown the figures; only failures are shown.
    smoke::log::set_root_level(smoke::log::Level::error);
    smoke::log::add_root_handler(smoke::log::make_console_handler());
    smoke::http_global_init();

    smoke::testing::FakeHttpServer server;
    smoke::standin::attach_sample_app(server);

    std::vector<double> start_ms, quit_ms;
    for (int i = 0; i < starts; ++i) {
        auto t0 = Clock::now();
        smoke::BrowserSession session = smoke::create_driver(true);
        start_ms.push_back(ms_since(t0));
        auto t1 = Clock::now();
        session.quit();
        quit_ms.push_back(ms_since(t1));
    }
    std::printf("session start-up: median %.0f ms, min %.0f ms (%d starts); quit: median %.0f ms\n",
                median(start_ms), *std::min_element(start_ms.begin(), start_ms.end()), starts, median(quit_ms));

    // Each replay's driver logs its commands.
    smoke::testing::TempDir dir{"replay-bench"};
    const auto wrap = dir.path() / "bin";
    smoke::bench::make_wrapper_dir(wrap, smoke::find_browser_install(smoke::DEFAULT_SEARCH_PATH));
    const auto driver_log = dir.path() / "driver.log";
    ::setenv("SMOKE_BENCH_DRIVER_LOG", driver_log.c_str(), 1);

    const smoke::Json plan = smoke::bench::sample_plan(server.base_url());
    const int steps = static_cast<int>(plan["steps"].size());
    std::vector<double> ours_ms, floor_ms;
    for (int r = 1; r <= replays; ++r) {
        std::filesystem::remove(driver_log);
        double paused_ms = 0;
        int pauses = 0;
        smoke::ReplayOptions options;
        options.pause = [&](int, std::chrono::milliseconds length) {
            auto t0 = Clock::now();
            std::this_thread::sleep_for(length);
            paused_ms += ms_since(t0);
            ++pauses;
        };
        options.browser = smoke::real_browser(smoke::BrowserPlace{"", wrap.string()});
        const std::uint64_t commands_before = smoke::webdriver_commands_sent();
        const double started = wall_s();
        auto t0 = Clock::now();
        smoke::ReplayResult result = smoke::replay_plan_with(smoke::Plan::from_json(plan), true, options);
        double total = ms_since(t0);
        const double ended = wall_s();
        double beyond = total - paused_ms;
        const std::uint64_t commands = smoke::webdriver_commands_sent() - commands_before;
        std::printf(
            "replay %d: %d steps, %d passed; total %.0f ms; pauses %d = %.0f ms; beyond the pauses %.0f ms "
            "(about %.0f ms a step once a median start-up and quit are taken off); WebDriver commands %llu\n",
            r, steps, result.passed, total, pauses, paused_ms, beyond,
            (beyond - median(start_ms) - median(quit_ms)) / steps, static_cast<unsigned long long>(commands));
        if (!result.all_passed) std::printf("  errors: %s\n", smoke::to_line_text(smoke::Json(result.errors)).c_str());
        const auto logged = smoke::bench::read_driver_commands(driver_log);
        if (logged.empty() || logged.back().answered == 0) {
            std::printf("  the driver's log tells no command times\n");
            continue;
        }
        double driver_ms = 0, between_ms = -paused_ms;
        for (std::size_t i = 0; i < logged.size(); ++i) {
            driver_ms += logged[i].seconds() * 1000;
            if (i > 0) between_ms += (logged[i].arrived - logged[i - 1].answered) * 1000;
        }
        const double before_ms = (logged.front().arrived - started) * 1000;
        const double after_ms = (ended - logged.back().answered) * 1000;
        std::printf("  floor (ChromeDriver's command time) %.0f ms; ours above it and the pauses %.0f ms: before the "
                    "first command %.0f (the driver's start), between commands %.0f, after the last answer %.0f\n",
                    driver_ms, total - paused_ms - driver_ms, before_ms, between_ms, after_ms);
        ours_ms.push_back(total - paused_ms - driver_ms);
        floor_ms.push_back(driver_ms);
    }
    if (!ours_ms.empty())
        std::printf("median over %zu replays: floor %.0f ms, ours above it %.0f ms (target within 300 ms)\n",
                    ours_ms.size(), median(floor_ms), median(ours_ms));
    return 0;
}
