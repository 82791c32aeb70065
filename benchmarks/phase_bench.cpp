// Figures for the deployment-testing phase, printed, never asserted: one deployment whose approved
// plans run against the stand-in's sample shop, through the agent's own operations, the phase's wall
// time from its first request to its last.
//
//   phase_bench early [RUNS=3]
//       5 plans of 6 steps, one after another: today's way (each session starts when its plan does)
//       against SMOKE_EARLY_SESSION=1 (the next session starts while a plan runs), turn about; also
//       with SMOKE_STEP_PAUSE=auto beside it. While they run, the memory of the browser and driver
//       processes below this one is sampled (proportional set size, summed over the processes, and
//       the plain sum of their resident sizes): the peak with one session, and with a second one
//       started ahead.
//   phase_bench parallel WEBDRIVER_URL [RUNS=3]
//       4 plans of 10 steps on a remote WebDriver endpoint (a Selenium Grid with two slots, see
//       scripts/grid-bench.sh): SMOKE_PARALLEL=1 against SMOKE_PARALLEL=2, turn about.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "benchmarks/bench_stats.hpp"
#include "agent/agent_config.hpp"
#include "agent/agent_main.hpp"
#include "agent/work_cycle.hpp"
#include "benchmarks/bench_plan.hpp"
#include "core/async.hpp"
#include "core/http_client.hpp"
#include "core/log.hpp"
#include "services/projects/smoke_test_api.hpp"
#include "settings/settings.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/process_probe.hpp"
#include "testing/run_coro.hpp"
#include "tools/standin/sample_app.hpp"

namespace {

using smoke::bench::median;

using Clock = std::chrono::steady_clock;
using smoke::Json;

// The steps of one plan: `rounds` of the sample plan's first `steps` steps.
Json plan_record(const std::string& base, int index, int steps) {
    Json all = smoke::bench::sample_plan(base)["steps"];
    Json mine = Json::array();
    for (int i = 0; i < steps; ++i) mine.push_back(all[i]);
    return Json{{"id", "plan-" + std::to_string(index)},
                {"name", "Plan " + std::to_string(index)},
                {"approved", true},
                {"steps", mine}};
}

// The peak memory of the processes below this one while sampling runs.
class MemorySampler {
public:
    void start() {
        running_ = true;
        thread_ = std::thread([this] {
            while (running_) {
                long pss = 0, rss = 0;
                int browsers = 0;
                for (const auto& p : smoke::testing::live_descendants()) {
                    long kib = smoke::testing::rollup_kib(p.pid, "Pss");
                    long r = smoke::testing::status_kib(p.pid, "VmRSS");
                    if (kib > 0) pss += kib;
                    if (r > 0) rss += r;
                    if (p.cmdline.find("--remote-debugging-port") != std::string::npos &&
                        p.cmdline.find("--type=") == std::string::npos)
                        ++browsers;
                }
                if (browsers <= 1 && pss > peak_one_pss_) {
                    peak_one_pss_ = pss;
                    peak_one_rss_ = rss;
                }
                if (browsers >= 2 && pss > peak_two_pss_) {
                    peak_two_pss_ = pss;
                    peak_two_rss_ = rss;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    long peak_one_pss_ = 0, peak_one_rss_ = 0, peak_two_pss_ = 0, peak_two_rss_ = 0;

private:
    std::atomic<bool> running_{false};
    std::thread thread_;
};

struct Outcome {
    double seconds = 0;
    int passed_plans = 0;
};

Outcome run_phase(smoke::testing::FakeHttpServer& server, const smoke::Environment& env, int plans) {
    smoke::AgentConfig config = smoke::agent_config(smoke::load_settings(env, std::nullopt));
    config.plans_dir = "/nonexistent-plans";
    // The replays alone, as measured before the agent kept reports (report_bench measures those).
    config.reports_dir.clear();
    smoke::CycleOperations ops = smoke::default_operations(config);
    smoke::SmokeTestAPI api(server.base_url(), "bench");
    smoke::WorkCycle cycle(api, std::move(ops));
    const std::size_t before = server.requests_to("/api/v1/devops/plans/deploy-1").size();
    auto t0 = Clock::now();
    smoke::testing::run_coro(cycle.deployment_testing_phase());
    Outcome o;
    o.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    for (int i = 1; i <= plans; ++i) {
        auto runs = server.requests_to("/api/v1/smoke-test/plans/plan-" + std::to_string(i) + "/run");
        if (!runs.empty() && smoke::parse_json(runs.back().body).value("passed", false)) ++o.passed_plans;
    }
    if (server.requests_to("/api/v1/devops/plans/deploy-1").size() != before + 1)
        std::fprintf(stderr, "the deployment was not marked complete\n");
    return o;
}

void print_mode(const char* label, const std::vector<Outcome>& runs, int plans, double baseline) {
    std::vector<double> s;
    int not_passed = 0;
    for (const auto& o : runs) {
        s.push_back(o.seconds);
        not_passed += plans - o.passed_plans;
    }
    std::printf("  %-44s %7.0f ms", label, median(s) * 1000);
    if (baseline > 0) std::printf("  %5.2f x", median(s) / baseline);
    else std::printf("         ");
    std::printf("  (plans not passed: %d)\n", not_passed);
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "early";
    smoke::log::set_root_level(smoke::log::Level::error);
    smoke::log::add_root_handler(smoke::log::make_console_handler());
    smoke::http_global_init();

    smoke::testing::FakeHttpServer server;
    smoke::standin::attach_sample_app(server);
    const std::string base = server.base_url();
    server.route("GET", "/api/v1/smoke-test/projects-in-testing",
                 smoke::testing::json_reply(smoke::to_plain_text(
                     Json::array({Json{{"project_id", "p1"}, {"plan_id", "deploy-1"}, {"test_url", base + "/app/"}}}))));
    server.set_fallback([](const smoke::testing::RecordedRequest&) { return smoke::testing::json_reply("{}"); });
    auto serve_plans = [&](int count, int steps) {
        Json plans = Json::array();
        for (int i = 1; i <= count; ++i) plans.push_back(plan_record(base, i, steps));
        server.route("GET", "/api/v1/projects/p1/smoke-test/plans", smoke::testing::json_reply(smoke::to_plain_text(plans)));
    };

    if (mode == "early") {
        int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
        const int plans = 5;
        serve_plans(plans, 6);
        smoke::reserve_browser_threads(1);
        std::vector<Outcome> today, early, early_auto;
        MemorySampler memory;
        memory.start();
        for (int r = 0; r < runs; ++r) {
            today.push_back(run_phase(server, {}, plans));
            early.push_back(run_phase(server, {{"SMOKE_EARLY_SESSION", "1"}}, plans));
            early_auto.push_back(run_phase(server, {{"SMOKE_EARLY_SESSION", "1"}, {"SMOKE_STEP_PAUSE", "auto"}}, plans));
        }
        memory.stop();
        std::vector<double> base_s;
        for (const auto& o : today) base_s.push_back(o.seconds);
        std::printf("deployment of %d plans of 6 steps, one after another, medians of %d runs\n", plans, runs);
        print_mode("today (each session starts with its plan)", today, plans, 0);
        print_mode("SMOKE_EARLY_SESSION=1", early, plans, median(base_s));
        print_mode("SMOKE_EARLY_SESSION=1 SMOKE_STEP_PAUSE=auto", early_auto, plans, median(base_s));
        std::printf("  goal for SMOKE_EARLY_SESSION=1: 0.80 x or less\n");
        std::printf("memory of the browser and driver processes (peaks, sampled every 100 ms):\n");
        std::printf("  one session:             PSS %6.0f MiB   (sum of RSS %6.0f MiB)\n", memory.peak_one_pss_ / 1024.0,
                    memory.peak_one_rss_ / 1024.0);
        std::printf("  with one started ahead:  PSS %6.0f MiB   (sum of RSS %6.0f MiB)\n", memory.peak_two_pss_ / 1024.0,
                    memory.peak_two_rss_ / 1024.0);
        return 0;
    }
    if (mode == "parallel" && argc > 2) {
        const std::string endpoint = argv[2];
        int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
        const int plans = 4;
        serve_plans(plans, 10);
        smoke::reserve_browser_threads(2);
        std::vector<Outcome> one, two;
        for (int r = 0; r < runs; ++r) {
            one.push_back(run_phase(server, {{"WEBDRIVER_URL", endpoint}, {"SMOKE_PARALLEL", "1"}}, plans));
            two.push_back(run_phase(server, {{"WEBDRIVER_URL", endpoint}, {"SMOKE_PARALLEL", "2"}}, plans));
        }
        std::vector<double> base_s;
        for (const auto& o : one) base_s.push_back(o.seconds);
        std::printf("deployment of %d plans of 10 steps on %s, medians of %d runs\n", plans, endpoint.c_str(), runs);
        print_mode("SMOKE_PARALLEL=1", one, plans, 0);
        print_mode("SMOKE_PARALLEL=2", two, plans, median(base_s));
        std::printf("  goal for SMOKE_PARALLEL=2: 0.60 x or less\n");
        return 0;
    }
    std::fprintf(stderr, "usage: phase_bench early [RUNS] | phase_bench parallel WEBDRIVER_URL [RUNS]\n");
    return 2;
}
