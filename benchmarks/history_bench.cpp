// Figures for keeping a run's history (smoke-run --history), printed, never asserted:
//  - the cost per run on the 30-step sample plan (benchmarks/bench_plan.hpp): whole smoke-run processes
//    with SMOKE_STEP_PAUSE=auto, turn about without and with --history (the history filled with three
//    good runs first, so every measured run is compared), medians of the processes' wall time and of
//    the runs' own duration_ms, and the size of a record with its pictures;
//  - false alarms: the plan of the live dashboard (tests/release_app/release_app.hpp: fresh orders, ids,
//    a clock and a tip on every load) run again and again on its good release after three good runs,
//    counting the runs that named any change.
// The load average is printed beside, since every time is inflated by what else runs.
//
// Usage: history_bench [SMOKE_RUN] [RUNS=5] [RERUNS=20]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "benchmarks/bench_stats.hpp"
#include "benchmarks/bench_plan.hpp"
#include "core/json.hpp"
#include "testing/child_process.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/temp_dir.hpp"
#include "tests/release_app/release_app.hpp"
#include "tools/standin/sample_app.hpp"

namespace {

using smoke::bench::median;
using smoke::bench::load_average;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Run {
    double seconds = 0;
    smoke::Json result;
};

std::optional<Run> smoke_run(const std::string& binary, std::vector<std::string> args) {
    smoke::testing::ChildOptions options;
    options.argv = {binary};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env["SMOKE_STEP_PAUSE"] = "auto";
    options.err = smoke::testing::ChildOutput::discard();
    Run r;
    const auto t0 = Clock::now();
    smoke::testing::ChildProcess child(std::move(options));
    auto status = child.wait(std::chrono::minutes(3));
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!status) return std::nullopt;
    try {
        r.result = smoke::parse_json(child.out());
    } catch (const std::exception&) {
        std::fprintf(stderr, "smoke-run gave no result\n");
        return std::nullopt;
    }
    return r;
}

std::vector<std::string> change_kinds(const smoke::Json& result) {
    std::vector<std::string> out;
    for (const smoke::Json& c : result.value("changes", smoke::Json::array()))
        out.push_back(c.value("kind", "") + " (" + c.value("detail", "") + ")");
    return out;
}

// The records' bytes with their pictures beside them.
std::uintmax_t records_bytes(const fs::path& folder, std::size_t& count) {
    std::uintmax_t bytes = 0;
    count = 0;
    for (const auto& e : fs::directory_iterator(folder)) {
        if (e.path().extension() != ".json" && e.path().extension() != ".png") continue;
        bytes += e.file_size();
        count += e.path().extension() == ".json" ? 1 : 0;
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string binary = argc > 1 ? argv[1] : SMOKE_RUN_BINARY;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const int reruns = argc > 3 ? std::max(1, std::atoi(argv[3])) : 20;
    smoke::testing::TempDir dir{"history-bench"};

    // The cost per run on the sample plan.
    smoke::testing::FakeHttpServer server;
    smoke::standin::attach_sample_app(server);
    const fs::path sample = dir.path() / "sample.json";
    std::ofstream(sample) << smoke::to_line_text(smoke::bench::sample_plan(server.base_url()));
    const fs::path history = dir.path() / "sample-history";
    std::printf("load average before: %s\n", load_average().c_str());
    for (int i = 0; i < 3; ++i) smoke_run(binary, {sample.string(), "--history", history.string()});
    std::vector<double> wall_without, wall_with, run_without, run_with;
    int failed = 0, compared_changes = 0;
    for (int i = 0; i < runs; ++i) {
        // Turn about, the order swapped every round, so both meet the same load.
        for (int k = 0; k < 2; ++k) {
            const bool with = (i + k) % 2 == 0;
            std::vector<std::string> args = {sample.string()};
            if (with) args.insert(args.end(), {"--history", history.string()});
            auto r = smoke_run(binary, args);
            if (!r || !r->result.value("all_passed", false)) {
                ++failed;
                continue;
            }
            (with ? wall_with : wall_without).push_back(r->seconds * 1000);
            (with ? run_with : run_without).push_back(r->result.value("duration_ms", 0.0));
            if (with && !change_kinds(r->result).empty()) ++compared_changes;
        }
    }
    std::size_t kept = 0;
    const std::uintmax_t bytes = records_bytes(history, kept);
    const double wall_cost = median(wall_with) - median(wall_without);
    const double run_cost = median(run_with) - median(run_without);
    std::printf("30-step sample plan, whole smoke-run processes turn about, medians of %d runs each (%d failed):\n", runs,
                failed);
    std::printf("  process wall time: %.0f ms without history, %.0f ms with: %+.0f ms (%+.1f%%)\n", median(wall_without),
                median(wall_with), wall_cost, median(wall_without) > 0 ? 100 * wall_cost / median(wall_without) : 0);
    std::printf("  the run's duration_ms: %.0f ms without, %.0f ms with: %+.0f ms (%+.1f%%)\n", median(run_without),
                median(run_with), run_cost, median(run_without) > 0 ? 100 * run_cost / median(run_without) : 0);
    std::printf("  history: %zu record(s), %.1f KB each on average with its pictures; runs with history that named a "
                "change: %d\n",
                kept, kept ? static_cast<double>(bytes) / 1024 / static_cast<double>(kept) : 0.0, compared_changes);

    // False alarms on the live dashboard.
    smoke::testing::ReleaseApp app;
    const fs::path plan = dir.path() / "dashboard.json";
    std::ofstream(plan) << smoke::testing::release_plan(app.base_url());
    const fs::path live_history = dir.path() / "dashboard-history";
    for (int i = 0; i < 3; ++i) smoke_run(binary, {plan.string(), "--history", live_history.string()});
    int alarms = 0, not_passed = 0;
    for (int i = 0; i < reruns; ++i) {
        auto r = smoke_run(binary, {plan.string(), "--history", live_history.string()});
        if (!r || !r->result.value("all_passed", false)) {
            ++not_passed;
            continue;
        }
        const std::vector<std::string> kinds = change_kinds(r->result);
        if (kinds.empty()) continue;
        ++alarms;
        for (const std::string& k : kinds) std::printf("  false alarm in rerun %d: %s\n", i + 1, k.c_str());
    }
    std::printf("live dashboard, good release: %d rerun(s) after 3 good runs, %d named a change (%d did not pass)\n",
                reruns, alarms, not_passed);
    std::printf("load average after: %s\n", load_average().c_str());
    return 0;
}
