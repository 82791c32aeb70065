// Figures for SMOKE_STEP_PAUSE, printed, never asserted. On the 30-step sample plan
// (benchmarks/bench_plan.hpp), whole processes from their start to their exit, turn about so all meet
// the same machine load:
//  - smoke-run with the fixed 500 ms pause and with "auto",
//  - a Playwright script of the same steps without pauses (benchmarks/playwright/, playwright-core
//    from the npm registry, installed into the build folder on the first run) in the same Chromium.
// Then where the time of an "auto" run goes, from runs whose ChromeDriver writes its verbose log:
// process and driver start, session start, each kind of step's commands and our own time between
// them, the settle waits, the quit. Last, the stand-in's pages that take their time (today's offer,
// 1.5 s late; a confirmation after a slow API answer; a text that comes 250 ms after a click), many
// times with "auto" and once with 500 ms, passed or not. The load average is printed beside.
//
// An older smoke-run, when given, races with "auto" in the same rounds.
//
// Usage: step_pause_bench [SMOKE_RUN] [RUNS=5] [DELAYED_RUNS=20] [OLD_SMOKE_RUN]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "benchmarks/bench_stats.hpp"
#include "benchmarks/bench_driver_log.hpp"
#include "benchmarks/bench_plan.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "services/browser/chromedriver.hpp"
#include "testing/child_process.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/temp_dir.hpp"
#include "tools/standin/sample_app.hpp"

namespace {

using smoke::bench::median;
using smoke::bench::load_average;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double wall_s() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Run {
    double started = 0;  // wall clock, seconds
    double seconds = 0;
    bool passed = false;
    int passed_steps = 0;
    std::string errors;
    smoke::Json result;
    std::string log;  // standard error, when kept
};

// One whole process whose standard output is a run result; nullopt when it gave none.
std::optional<Run> run_child(std::vector<std::string> argv, std::map<std::string, std::string> env, bool keep_log) {
    smoke::testing::ChildOptions options;
    options.argv = std::move(argv);
    options.env = std::move(env);
    if (!keep_log) options.err = smoke::testing::ChildOutput::discard();
    Run r;
    r.started = wall_s();
    auto t0 = Clock::now();
    smoke::testing::ChildProcess child(std::move(options));
    auto status = child.wait(std::chrono::minutes(3));
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!status) return std::nullopt;
    try {
        r.result = smoke::parse_json(child.out());
        r.passed = r.result.value("all_passed", false);
        r.passed_steps = r.result.value("passed", 0);
        r.errors = smoke::to_line_text(r.result["errors"]);
    } catch (const std::exception&) {
        std::fprintf(stderr, "%s gave no result: %s\n", options.argv.empty() ? "" : options.argv[0].c_str(),
                     child.err().substr(0, 2000).c_str());
        return std::nullopt;
    }
    if (keep_log) r.log = child.err();
    return r;
}

std::optional<Run> smoke_run(const std::string& binary, const fs::path& plan, const std::string& pause,
                             std::map<std::string, std::string> env = {}, bool keep_log = false) {
    env["SMOKE_STEP_PAUSE"] = pause;
    return run_child({binary, plan.string()}, std::move(env), keep_log);
}

std::optional<std::string> on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        fs::path candidate = fs::path(dir.empty() ? "." : dir) / program;
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) return candidate.string();
    }
    return std::nullopt;
}

// The Playwright script, ready to run: node and the script, or why not.
struct Playwright {
    std::string node;
    fs::path script;
    std::string problem;
};

// Copies the script and its pinned package list into the build folder and installs playwright-core
// there when it is missing or the list changed. Tests and CI never get here.
Playwright prepare_playwright(const fs::path& source, const fs::path& work) {
    Playwright p;
    auto node = on_path("node");
    auto npm = on_path("npm");
    if (!node || !npm) {
        p.problem = "node and npm are not on the PATH (scripts/setup.sh installs them)";
        return p;
    }
    p.node = *node;
    std::error_code ec;
    fs::create_directories(work, ec);
    auto text_of = [](const fs::path& file) {
        std::ifstream in(file);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    const bool lock_changed = text_of(source / "package-lock.json") != text_of(work / "package-lock.json");
    for (const char* file : {"package.json", "package-lock.json", "run_plan.mjs"})
        fs::copy_file(source / file, work / file, fs::copy_options::overwrite_existing, ec);
    p.script = work / "run_plan.mjs";
    if (lock_changed || !fs::exists(work / "node_modules" / "playwright-core" / "package.json")) {
        std::printf("installing playwright-core into %s (npm ci)\n", work.c_str());
        std::fflush(stdout);
        smoke::testing::ChildOptions options;
        options.argv = {*npm, "ci", "--no-audit", "--no-fund", "--loglevel=error"};
        options.cwd = work;
        options.err_to_out = true;
        smoke::testing::ChildProcess npm_ci(std::move(options));
        auto status = npm_ci.wait(std::chrono::minutes(5));
        if (!status || *status != 0) p.problem = "npm ci failed: " + npm_ci.out().substr(0, 600);
    }
    return p;
}

// ---- where the time of a run goes ----

// "2026-12-17 23:10:01,123 [INFO] smoke-test.replayer: Step 3: Click #nav-form": the step lines
// of smoke-run's log, each step's start as the host's wall clock.
std::map<int, double> step_starts(const std::string& log) {
    std::map<int, double> starts;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        auto at = line.find("smoke-test.replayer: Step ");
        if (at == std::string::npos || line.size() < 23) continue;
        std::tm tm{};
        if (!strptime(line.c_str(), "%Y-%m-%d %H:%M:%S", &tm)) continue;
        tm.tm_isdst = -1;
        double t = static_cast<double>(std::mktime(&tm)) + std::atoi(line.c_str() + 20) / 1000.0;
        int n = std::atoi(line.c_str() + at + 26);
        if (n > 0 && !starts.count(n)) starts[n] = t;
    }
    return starts;
}

// One row of the table: wall time, the part ChromeDriver spent on commands, and how many.
struct Part {
    double wall = 0;
    double driver = 0;
    int commands = 0;
    int steps = 0;
};

// The parts of one run, in the order they happen; empty when the logs do not tell.
std::vector<std::pair<std::string, Part>> parts_of(const Run& run, const fs::path& driver_log) {
    const auto commands = smoke::bench::read_driver_commands(driver_log);
    const auto starts = step_starts(run.log);
    const auto& steps = run.result["step_results"];
    if (commands.size() < 3 || commands.front().name != "InitSession" || commands.back().name != "Quit" ||
        starts.empty() || !steps.is_array())
        return {};
    std::vector<std::pair<std::string, Part>> parts;
    auto part = [&](const std::string& name) -> Part& {
        for (auto& [n, p] : parts)
            if (n == name) return p;
        return parts.emplace_back(name, Part{}).second;
    };
    // The commands that arrived in [from, to), the settle waits apart when asked.
    auto count = [&](Part& p, double from, double to, bool settle_waits) {
        for (const auto& c : commands)
            if (c.arrived >= from && c.arrived < to && (c.name == "ExecuteAsyncScript") == settle_waits) {
                p.driver += c.seconds();
                ++p.commands;
            }
    };
    const auto& init = commands.front();
    const double quit = commands.back().arrived;
    Part& start = part("process and driver start");
    start.wall = init.arrived - run.started;
    Part& session = part("session start (browser launch)");
    session.wall = init.seconds();
    count(session, init.arrived, init.answered, false);
    Part& setup = part("session set-up");
    setup.wall = starts.begin()->second - init.answered;
    count(setup, init.answered, starts.begin()->second, false);
    // Each step from its log line to the next one (the last up to the quit); its settle wait on a row
    // of its own.
    Part settle;
    for (auto it = starts.begin(); it != starts.end(); ++it) {
        const double from = it->second;
        const double to = std::next(it) == starts.end() ? quit : std::next(it)->second;
        const int n = it->first;
        Part& step = part("step: " + (n <= static_cast<int>(steps.size()) ? steps[n - 1].value("action", "?")
                                                                          : std::string("?")));
        const double settle_before = settle.driver;
        count(settle, from, to, true);
        count(step, from, to, false);
        step.wall += to - from - (settle.driver - settle_before);
        ++step.steps;
        settle.wall += settle.driver - settle_before;
    }
    part("settle waits") = settle;
    Part& end = part("quit and exit");
    end.wall = run.started + run.seconds - quit;
    count(end, quit, quit + 3600, false);
    return parts;
}

}  // namespace

int main(int argc, char** argv) {
    std::string binary = argc > 1 ? argv[1] : SMOKE_RUN_BINARY;
    int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    int delayed_runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 20;
    std::string old_binary = argc > 4 ? argv[4] : "";
    smoke::http_global_init();
    smoke::testing::FakeHttpServer server;
    smoke::standin::attach_sample_app(server);
    smoke::testing::TempDir dir{"step-pause-bench"};
    const std::string base = server.base_url();
    const smoke::BrowserInstall install = smoke::find_browser_install(smoke::DEFAULT_SEARCH_PATH);

    const fs::path sample = dir.path() / "sample.json";
    std::ofstream(sample) << smoke::to_line_text(smoke::bench::sample_plan(base));
    const int steps = static_cast<int>(smoke::bench::sample_plan(base)["steps"].size());

    const Playwright playwright = prepare_playwright(PLAYWRIGHT_SOURCE_DIR, PLAYWRIGHT_WORK_DIR);
    if (!playwright.problem.empty()) std::printf("no Playwright figures: %s\n", playwright.problem.c_str());

    std::printf("load average before: %s\n", load_average().c_str());
    struct Contender {
        std::string label;
        std::string binary;  // empty: the Playwright script
        std::string pause;
        std::vector<std::optional<double>> by_round;
        int not_passed = 0;
        int no_result = 0;
        std::vector<double> seconds() const {
            std::vector<double> v;
            for (const auto& s : by_round)
                if (s) v.push_back(*s);
            return v;
        }
    };
    std::vector<Contender> contenders = {{"smoke-run, pause 500", binary, "500"}, {"smoke-run, auto", binary, "auto"}};
    if (!old_binary.empty()) contenders.push_back({"older smoke-run, auto", old_binary, "auto"});
    if (playwright.problem.empty()) contenders.push_back({"Playwright, no pauses", "", ""});
    for (int r = 0; r < runs; ++r) {
        for (auto& c : contenders) {
            std::optional<Run> run =
                c.binary.empty()
                    ? run_child({playwright.node, playwright.script.string(), sample.string(), install.browser.string()},
                                {}, false)
                    : smoke_run(c.binary, sample, c.pause);
            c.by_round.emplace_back();
            if (!run) {
                std::fprintf(stderr, "%s: run %d gave no result\n", c.label.c_str(), r + 1);
                ++c.no_result;
                continue;
            }
            if (!run->passed) {
                std::fprintf(stderr, "%s: run %d: %d/%d passed %s\n", c.label.c_str(), r + 1, run->passed_steps, steps,
                             run->errors.c_str());
                ++c.not_passed;
            }
            c.by_round.back() = run->seconds;
        }
    }
    std::printf("%d-step sample plan, whole processes turn about, medians of %d runs (%s)\n", steps, runs,
                binary.c_str());
    for (const auto& c : contenders) {
        const auto v = c.seconds();
        if (v.empty()) continue;
        std::printf("  %-24s %7.0f ms  (min %.0f, max %.0f; runs not passed: %d, without a result: %d)\n",
                    c.label.c_str(), median(v) * 1000, *std::min_element(v.begin(), v.end()) * 1000,
                    *std::max_element(v.begin(), v.end()) * 1000, c.not_passed, c.no_result);
    }
    // The ratio of the medians, and the median of each round's own ratio (the two runs of a round met
    // about the same load).
    auto ratio = [&](const Contender& a, const Contender& b, const char* goal) {
        std::vector<double> rounds;
        for (std::size_t r = 0; r < a.by_round.size() && r < b.by_round.size(); ++r)
            if (a.by_round[r] && b.by_round[r]) rounds.push_back(*a.by_round[r] / *b.by_round[r]);
        if (rounds.empty()) return;
        std::printf("  %-36s %5.2f x, round by round %5.2f x  (%s)\n", (a.label + " / " + b.label).c_str(),
                    median(a.seconds()) / median(b.seconds()), median(rounds), goal);
    };
    ratio(contenders[1], contenders[0], "goal 0.40 x or less, every step passing");
    if (playwright.problem.empty()) {
        for (std::size_t i = 1; i + 1 < contenders.size(); ++i)
            ratio(contenders[i], contenders.back(), "goal 0.90 x or less, every step passing");
    }
    std::printf("load average after: %s\n", load_average().c_str());

    // Where the time goes: the same "auto" runs with the driver's verbose log and smoke-run's step lines.
    {
        const fs::path wrap = dir.path() / "bin";
        smoke::bench::make_wrapper_dir(wrap, install);
        const fs::path driver_log = dir.path() / "driver.log";
        std::vector<std::string> order;
        std::map<std::string, std::vector<Part>> rows;
        std::vector<double> wholes;
        int counted = 0;
        for (int r = 0; r < runs; ++r) {
            fs::remove(driver_log);
            auto run = smoke_run(binary, sample, "auto", {{"PATH", wrap.string()}, {"SMOKE_BENCH_DRIVER_LOG", driver_log.string()}},
                                 /*keep_log=*/true);
            if (!run) continue;
            auto parts = parts_of(*run, driver_log);
            if (parts.empty()) {
                std::fprintf(stderr, "logged run %d: the logs tell no breakdown\n", r + 1);
                continue;
            }
            ++counted;
            wholes.push_back(run->seconds);
            for (const auto& [name, part] : parts) {
                if (!rows.count(name)) order.push_back(name);
                rows[name].push_back(part);
            }
        }
        std::printf("where an \"auto\" run goes, medians of %d runs with ChromeDriver's verbose log (which slows "
                    "the driver a little):\n",
                    counted);
        std::printf("  %-34s %6s %8s %14s %8s %9s\n", "part", "steps", "wall ms", "ChromeDriver ms", "ours ms",
                    "commands");
        double total = 0;
        for (const auto& name : order) {
            std::vector<double> wall, driver, commands;
            int count = 0;
            for (const auto& p : rows[name]) {
                wall.push_back(p.wall);
                driver.push_back(p.driver);
                commands.push_back(p.commands);
                count = p.steps;
            }
            total += median(wall);
            std::printf("  %-34s %6s %8.0f %14.0f %8.0f %9.0f\n", name.c_str(),
                        count ? std::to_string(count).c_str() : "", median(wall) * 1000,
                        median(driver) * 1000, (median(wall) - median(driver)) * 1000, median(commands));
        }
        std::printf("  %-34s %6s %8.0f  (whole process, median: %.0f ms)\n", "sum of the medians", "", total * 1000,
                    median(wholes) * 1000);
    }

    std::printf("delayed pages of the stand-in: %d runs with auto, one with 500\n", delayed_runs);
    for (const auto& delayed : smoke::standin::delayed_page_plans(base)) {
        const fs::path file = dir.path() / "delayed.json";
        std::ofstream(file) << smoke::to_line_text(delayed.plan);
        int passed = 0;
        std::vector<double> seconds;
        std::string failures;
        for (int r = 0; r < delayed_runs; ++r) {
            auto run = smoke_run(binary, file, "auto");
            if (run && run->passed) ++passed;
            if (run) seconds.push_back(run->seconds);
            if (run && !run->passed && failures.size() < 600) failures += " " + run->errors;
        }
        std::printf("  %-32s auto  passed %d/%d, median %6.0f ms%s\n", delayed.label, passed, delayed_runs,
                    median(seconds) * 1000, failures.c_str());
        auto run = smoke_run(binary, file, "500");
        std::printf("  %-32s 500   %s, %6.0f ms %s\n", delayed.label,
                    !run ? "no result" : run->passed ? "passed" : "NOT PASSED", run ? run->seconds * 1000 : 0.0,
                    run && !run->passed ? run->errors.c_str() : "");
    }
    std::printf("load average at the end: %s\n", load_average().c_str());
    return 0;
}
