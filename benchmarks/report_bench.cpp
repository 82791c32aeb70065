// Figures for run reports, printed, never asserted: the 30-step sample plan
// (benchmarks/bench_plan.hpp) against the sample application with three of its steps made to fail,
// replayed in Chromium with the report's evidence kept; then the HTML report's size, its pictures'
// share of it, and the time taken to make the pictures and the page.
// Usage: report_bench [OUT.html]
#include <chrono>
#include <cstdio>
#include <string>

#include "benchmarks/bench_plan.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "replayer/replay_engine.hpp"
#include "reports/run_report.hpp"
#include "services/browser/browser_session.hpp"
#include "testing/fake_http_server.hpp"
#include "tools/standin/sample_app.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
    smoke::log::set_root_level(smoke::log::Level::critical);
    smoke::log::add_root_handler(smoke::log::make_console_handler());
    smoke::http_global_init();

    smoke::testing::FakeHttpServer server;
    smoke::standin::attach_sample_app(server);
    smoke::Json plan_json = smoke::bench::sample_plan(server.base_url());
    // One failure a round: the heading holds other text than this, so the step fails at once.
    for (int round = 0; round < 3; ++round) plan_json["steps"][round * 10 + 1]["value"] = "No such heading anywhere";
    const smoke::Plan plan = smoke::Plan::from_json(plan_json);

    smoke::RunEvidence evidence;
    double picture_ms = 0;
    smoke::ReplayOptions options;
    options.browser = evidence.watch(smoke::real_browser());
    options.pause = [](int, std::chrono::milliseconds) {};
    auto take = evidence.failed_step_hook();
    options.on_failed_step = [&](int step, smoke::Browser& session) {
        auto t0 = Clock::now();
        take(step, session);
        picture_ms += ms_since(t0);
    };
    const smoke::ReplayResult result = smoke::replay_plan_with(plan, true, options);

    auto t0 = Clock::now();
    const std::string html = smoke::plan_report_html(plan, result, evidence, {"report_bench"});
    const double page_ms = ms_since(t0);
    std::size_t picture_bytes = 0;
    const auto pictures = evidence.pictures();
    for (const auto& p : pictures) picture_bytes += p.data_url.size();

    std::printf("replay: %d steps, %d passed, %d failed, %zu pictures\n", result.total_steps, result.passed,
                result.failed, pictures.size());
    std::printf("report: %zu bytes (%.2f MB; limit 2 MB), pictures %zu bytes, the rest %zu bytes\n", html.size(),
                html.size() / 1048576.0, picture_bytes, html.size() - picture_bytes);
    for (const auto& p : pictures)
        std::printf("  step %d picture: %zu bytes, %s\n", p.step, p.data_url.size(),
                    p.data_url.substr(5, p.data_url.find(';') - 5).c_str());
    std::printf("time: pictures %.0f ms in all (%.0f ms each), page %.1f ms\n", picture_ms,
                pictures.empty() ? 0.0 : picture_ms / pictures.size(), page_ms);
    if (argc > 1) smoke::write_report(argv[1], html);
    return 0;
}
