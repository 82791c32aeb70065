// Figures for one whole `smoke-run`, printed, never asserted: for an empty plan and for the 30-step
// sample plan (benchmarks/bench_plan.hpp),
//  - the whole process, from its start to its exit,
//  - the time before its first WebDriver command and before the first command once the session is
//    open, read from ChromeDriver's verbose log,
//  - ChromeDriver's own command time (each command from its arrival to its answer) and the step
//    pauses, and what is left beyond them: our own time,
// beside a raw ChromeDriver session start and quit done by this program itself with the same
// browser arguments: driver started, accepting connections, session created, session quit.
//
// smoke-run finds a ChromeDriver wrapper first on its PATH, which runs the installed driver with
// --verbose and a log file of the run; the folder holds only that wrapper, the browser and the few
// tools the browser's launcher script calls, so discovery still finds one browser and one driver.
// Log time stamps are the host's wall clock to the millisecond, as is this program's clock.
//
// Usage: start_bench [SMOKE_RUN_BINARY] [runs=3]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "benchmarks/bench_stats.hpp"
#include "benchmarks/bench_plan.hpp"
#include "core/http_client.hpp"
#include "benchmarks/bench_driver_log.hpp"
#include "core/json.hpp"
#include "services/browser/chromedriver.hpp"
#include "services/browser/webdriver_wire.hpp"
#include "testing/child_process.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/temp_dir.hpp"
#include "tools/standin/sample_app.hpp"

namespace {

using smoke::bench::median;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double wall_s() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// What ChromeDriver's verbose log tells of one run.
struct DriverLog {
    std::optional<double> first_command;     // the first COMMAND line
    std::optional<double> second_command;    // the first command once the session is open
    std::optional<double> last_response;     // the answer to the last command (the quit)
    double command_s = 0;                    // sum over commands of answer time - arrival time
    double gaps_s = 0;                       // sum over commands of arrival time - previous answer time
    int commands = 0;
};

DriverLog read_driver_log(const fs::path& path) {
    DriverLog log;
    bool session_open = false;
    for (const auto& c : smoke::bench::read_driver_commands(path)) {
        if (log.last_response) log.gaps_s += c.arrived - *log.last_response;
        if (!log.first_command) log.first_command = c.arrived;
        if (session_open && !log.second_command) log.second_command = c.arrived;
        ++log.commands;
        if (c.answered == 0) break;
        if (c.name == "InitSession") session_open = true;
        log.command_s += c.seconds();
        log.last_response = c.answered;
    }
    return log;
}

struct RunFigures {
    double whole_s = 0;
    double to_first_command_s = 0;
    double to_session_command_s = 0;
    double command_s = 0;
    double pauses_s = 0;
    double ours_s = 0;  // whole - commands - pauses
    double between_s = 0;  // between an answer and the next command, pauses taken off
    double after_quit_s = 0;
    int commands = 0;
    bool passed = false;
};

std::optional<RunFigures> run_smoke_run(const std::string& binary, const fs::path& plan, const fs::path& wrap,
                                        const fs::path& log_path) {
    fs::remove(log_path);
    smoke::testing::ChildOptions options;
    options.argv = {binary, plan.string()};
    options.env = {{"PATH", wrap.string()}, {"SMOKE_BENCH_DRIVER_LOG", log_path.string()}};
    options.err = smoke::testing::ChildOutput::discard();
    double start = wall_s();
    smoke::testing::ChildProcess child(std::move(options));
    auto status = child.wait(std::chrono::minutes(3));
    double end = wall_s();
    if (!status) return std::nullopt;
    DriverLog log = read_driver_log(log_path);
    if (!log.first_command || !log.second_command || !log.last_response) return std::nullopt;
    RunFigures f;
    f.whole_s = end - start;
    f.to_first_command_s = *log.first_command - start;
    f.to_session_command_s = *log.second_command - start;
    f.command_s = log.command_s;
    f.commands = log.commands;
    f.after_quit_s = end - *log.last_response;
    // Every step that ends without an error is followed by the fixed pause.
    smoke::Json result = smoke::parse_json(child.out());
    for (const auto& step : result["step_results"])
        if (!step.contains("error") || step["error"].is_null()) f.pauses_s += 0.5;
    f.passed = result.value("all_passed", false);
    f.ours_s = f.whole_s - f.command_s - f.pauses_s;
    f.between_s = log.gaps_s - f.pauses_s;
    return f;
}

struct RawFigures {
    double ready_s = 0;    // driver started to accepting connections
    double session_s = 0;  // POST /session
    double quit_s = 0;     // DELETE /session/<id>
    double start_s = 0;    // ready + session: the floor of any first command in a session
};

// A ChromeDriver session started and quit by hand, without smoke-run's code, through the same
// logging wrapper and browser as smoke-run's runs, so both pay the same for the verbose log.
std::optional<RawFigures> raw_session(const fs::path& wrap, const fs::path& dir) {
    fs::path banner = dir / "raw-banner.txt";
    smoke::testing::ChildOptions options;
    options.argv = {(wrap / "chromedriver").string(), "--port=0"};
    options.out = smoke::testing::ChildOutput::to_file(banner);
    options.err = smoke::testing::ChildOutput::discard();
    options.env = {{"TMPDIR", dir.string()}, {"PATH", wrap.string()},
                   {"SMOKE_BENCH_DRIVER_LOG", (dir / "raw-driver.log").string()}};
    const fs::path browser = wrap / "chromium";
    auto t0 = Clock::now();
    smoke::testing::ChildProcess child(std::move(options));
    std::optional<int> port;
    std::unique_ptr<smoke::HttpClient> client;
    while (Clock::now() - t0 < std::chrono::seconds(20)) {
        if (!port) port = smoke::webdriver::parse_driver_port(child.out());
        if (port) {
            smoke::HttpClientOptions o;
            o.base_url = "http://127.0.0.1:" + std::to_string(*port);
            o.timeout = std::chrono::seconds(60);
            client = std::make_unique<smoke::HttpClient>(o);
            try {
                client->send({"GET", "/status", {}, std::nullopt});
                break;
            } catch (const std::exception&) {
                client.reset();
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!client) return std::nullopt;
    RawFigures f;
    auto t1 = Clock::now();
    f.ready_s = std::chrono::duration<double>(t1 - t0).count();
    smoke::HttpRequest create{"POST", "/session", {{"Content-Type", "application/json"}},
                              smoke::webdriver::new_session_body(true, browser)};
    smoke::HttpResponse created = client->send(create);
    auto t2 = Clock::now();
    f.session_s = std::chrono::duration<double>(t2 - t1).count();
    smoke::Json answer = smoke::parse_json(created.body);
    std::string id = answer["value"].value("sessionId", "");
    if (id.empty()) return std::nullopt;
    client->send({"DELETE", "/session/" + id, {}, std::nullopt});
    f.quit_s = std::chrono::duration<double>(Clock::now() - t2).count();
    f.start_s = f.ready_s + f.session_s;
    child.signal(SIGKILL);
    child.wait(std::chrono::seconds(10));
    return f;
}


void print_row(const char* what, const std::vector<double>& v, const char* note = "") {
    std::printf("  %-44s %8.0f ms  %s\n", what, median(v) * 1000, note);
}

}  // namespace

int main(int argc, char** argv) {
    std::string binary = argc > 1 ? argv[1] : SMOKE_RUN_BINARY;
    int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    smoke::http_global_init();

    smoke::testing::FakeHttpServer server;
    smoke::standin::attach_sample_app(server);
    smoke::testing::TempDir dir{"start-bench"};
    smoke::BrowserInstall install = smoke::find_browser_install(smoke::DEFAULT_SEARCH_PATH);
    fs::path wrap = dir.path() / "bin";
    smoke::bench::make_wrapper_dir(wrap, install);

    struct PlanCase {
        const char* name;
        fs::path file;
    };
    std::vector<PlanCase> plans = {{"empty plan", dir.path() / "empty.json"},
                                   {"30-step sample plan", dir.path() / "sample.json"}};
    {
        smoke::Json empty = smoke::Json::object();
        empty["name"] = "empty";
        empty["steps"] = smoke::Json::array();
        std::ofstream(plans[0].file) << smoke::to_line_text(empty);
        std::ofstream(plans[1].file) << smoke::to_line_text(smoke::bench::sample_plan(server.base_url()));
    }

    std::vector<double> raw_ready, raw_session_s, raw_quit, raw_start;
    std::vector<std::vector<RunFigures>> figures(plans.size());
    for (int r = 0; r < runs; ++r) {
        if (auto raw = raw_session(wrap, dir.path())) {
            raw_ready.push_back(raw->ready_s);
            raw_session_s.push_back(raw->session_s);
            raw_quit.push_back(raw->quit_s);
            raw_start.push_back(raw->start_s);
        }
        for (std::size_t p = 0; p < plans.size(); ++p) {
            auto f = run_smoke_run(binary, plans[p].file, wrap, dir.path() / "driver.log");
            if (!f) {
                std::fprintf(stderr, "%s: run %d gave no figures\n", plans[p].name, r + 1);
                continue;
            }
            if (!f->passed) std::fprintf(stderr, "%s: run %d did not pass\n", plans[p].name, r + 1);
            figures[p].push_back(*f);
        }
    }

    std::printf("smoke-run start and replay, medians of %d runs (%s)\n", runs, binary.c_str());
    std::printf("raw ChromeDriver session, by this program:\n");
    print_row("driver started to accepting connections", raw_ready);
    print_row("new session", raw_session_s);
    print_row("driver start + new session", raw_start);
    print_row("quit", raw_quit);
    for (std::size_t p = 0; p < plans.size(); ++p) {
        const auto& fs_ = figures[p];
        if (fs_.empty()) continue;
        auto pick = [&](double RunFigures::*field) {
            std::vector<double> v;
            for (const auto& f : fs_) v.push_back(f.*field);
            return v;
        };
        std::printf("smoke-run, %s (%d commands):\n", plans[p].name, fs_.front().commands);
        print_row("whole process", pick(&RunFigures::whole_s));
        char note[128];
        std::snprintf(note, sizeof note, "%+.0f ms against the raw driver start; target within 150 ms",
                      (median(pick(&RunFigures::to_first_command_s)) - median(raw_ready)) * 1000);
        print_row("start to first command", pick(&RunFigures::to_first_command_s), note);
        std::snprintf(note, sizeof note, "%+.0f ms against the raw driver start + new session",
                      (median(pick(&RunFigures::to_session_command_s)) - median(raw_start)) * 1000);
        print_row("start to first command in the session", pick(&RunFigures::to_session_command_s), note);
        print_row("ChromeDriver command time", pick(&RunFigures::command_s));
        print_row("step pauses", pick(&RunFigures::pauses_s));
        print_row("beyond commands and pauses (ours)", pick(&RunFigures::ours_s), "target within 300 ms");
        print_row("  of which before the first command", pick(&RunFigures::to_first_command_s));
        print_row("  of which between commands", pick(&RunFigures::between_s));
        print_row("  of which after the quit's answer", pick(&RunFigures::after_quit_s));
    }
    return 0;
}
