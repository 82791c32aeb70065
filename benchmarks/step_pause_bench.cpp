// Figures for SMOKE_STEP_PAUSE, printed, never asserted: whole `smoke-run` processes replaying the
// 30-step sample plan (benchmarks/bench_plan.hpp) with the fixed 500 ms pause and with "auto", turn
// about so both meet the same machine load, each process from its start to its exit. Then the
// stand-in's pages that take their time (today's offer, which appears 1.5 s after load; an order whose
// confirmation waits for a slow API answer), once with each pause, passed or not.
//
// Usage: step_pause_bench [SMOKE_RUN] [RUNS=5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "benchmarks/bench_plan.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "testing/child_process.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/temp_dir.hpp"
#include "tools/standin/sample_app.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Run {
    double seconds = 0;
    bool passed = false;
    int passed_steps = 0;
    std::string errors;
};

std::optional<Run> smoke_run(const std::string& binary, const fs::path& plan, const std::string& pause) {
    smoke::testing::ChildOptions options;
    options.argv = {binary, plan.string()};
    options.env = {{"SMOKE_STEP_PAUSE", pause}};
    options.err = smoke::testing::ChildOutput::discard();
    auto t0 = Clock::now();
    smoke::testing::ChildProcess child(std::move(options));
    auto status = child.wait(std::chrono::minutes(3));
    Run r;
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!status) return std::nullopt;
    try {
        smoke::Json result = smoke::parse_json(child.out());
        r.passed = result.value("all_passed", false);
        r.passed_steps = result.value("passed", 0);
        r.errors = smoke::to_line_text(result["errors"]);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return r;
}

smoke::Json step(std::initializer_list<std::pair<const char*, std::string>> members) {
    return smoke::bench::plan_step(members);
}

void write_plan(const fs::path& file, const std::string& name, smoke::Json steps) {
    smoke::Json plan = smoke::Json::object();
    plan["name"] = name;
    plan["steps"] = std::move(steps);
    std::ofstream(file) << smoke::to_line_text(plan);
}

}  // namespace

int main(int argc, char** argv) {
    std::string binary = argc > 1 ? argv[1] : SMOKE_RUN_BINARY;
    int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    smoke::http_global_init();
    smoke::testing::FakeHttpServer server;
    smoke::standin::attach_sample_app(server);
    smoke::testing::TempDir dir{"step-pause-bench"};
    const std::string base = server.base_url();

    const fs::path sample = dir.path() / "sample.json";
    std::ofstream(sample) << smoke::to_line_text(smoke::bench::sample_plan(base));
    const int steps = static_cast<int>(smoke::bench::sample_plan(base)["steps"].size());

    std::vector<double> fixed_s, auto_s;
    int fixed_failed = 0, auto_failed = 0;
    for (int r = 0; r < runs; ++r) {
        for (const char* pause : {"500", "auto"}) {
            auto run = smoke_run(binary, sample, pause);
            bool is_auto = std::string(pause) == "auto";
            if (!run) {
                std::fprintf(stderr, "%s: run %d gave no result\n", pause, r + 1);
                continue;
            }
            if (!run->passed) {
                std::fprintf(stderr, "%s: run %d: %d/%d passed %s\n", pause, r + 1, run->passed_steps, steps,
                             run->errors.c_str());
                (is_auto ? auto_failed : fixed_failed)++;
            }
            (is_auto ? auto_s : fixed_s).push_back(run->seconds);
        }
    }
    std::printf("smoke-run, %d-step sample plan, whole process, medians of %d runs (%s)\n", steps, runs,
                binary.c_str());
    std::printf("  SMOKE_STEP_PAUSE=500   %7.0f ms  (min %.0f, max %.0f; runs not passed: %d)\n",
                median(fixed_s) * 1000, *std::min_element(fixed_s.begin(), fixed_s.end()) * 1000,
                *std::max_element(fixed_s.begin(), fixed_s.end()) * 1000, fixed_failed);
    std::printf("  SMOKE_STEP_PAUSE=auto  %7.0f ms  (min %.0f, max %.0f; runs not passed: %d)\n",
                median(auto_s) * 1000, *std::min_element(auto_s.begin(), auto_s.end()) * 1000,
                *std::max_element(auto_s.begin(), auto_s.end()) * 1000, auto_failed);
    std::printf("  auto / 500             %7.2f x  (goal 0.40 x or less, every step passing)\n",
                median(auto_s) / median(fixed_s));

    const fs::path late = dir.path() / "late.json";
    write_plan(late, "late content",
               smoke::Json::array({step({{"action", "navigate"}, {"url", base + "/app/"}}),
                                   step({{"action", "click"}, {"selector", "#nav-delayed"}}),
                                   step({{"action", "wait"}, {"selector", "#late"}}),
                                   step({{"action", "assert"}, {"selector", "#late"}, {"check", "text"}})}));
    const fs::path slow = dir.path() / "slow.json";
    write_plan(slow, "slow confirmation",
               smoke::Json::array({step({{"action", "navigate"}, {"url", base + "/app/slow-order"}}),
                                   step({{"action", "type"}, {"selector", "#name"}, {"value", "Ada"}}),
                                   step({{"action", "click"}, {"selector", "#submit"}}),
                                   step({{"action", "assert"}, {"selector", "#confirmation"}, {"check", "text"},
                                         {"value", "confirmed for Ada"}})}));
    std::printf("delayed pages of the stand-in, one run each:\n");
    for (const auto& [name, file] : {std::pair{"late content (1.5 s)", late}, std::pair{"slow confirmation (300 ms API)", slow}}) {
        for (const char* pause : {"500", "auto"}) {
            auto run = smoke_run(binary, file, pause);
            if (!run) {
                std::printf("  %-32s %-5s no result\n", name, pause);
                continue;
            }
            std::printf("  %-32s %-5s %s, %7.0f ms%s%s\n", name, pause, run->passed ? "passed" : "NOT PASSED",
                        run->seconds * 1000, run->passed ? "" : " ", run->passed ? "" : run->errors.c_str());
        }
    }
    return 0;
}
