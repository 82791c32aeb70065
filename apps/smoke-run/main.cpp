// smoke-run: one replay from the command line, outside the work cycle.
//
//   smoke-run [--base-url URL] [--screenshots DIR] [--report FILE.html] [--write-healed FILE] PLAN.json
//                         replays the plan file headless and prints its run result on standard output
//                         as one line of JSON; exit status 0 when every step passed, 1 when not.
//                         Relative "navigate" addresses resolve against URL, else the plan's base_url;
//                         the viewport of each failed step n and of each "screenshot" step is written
//                         to DIR/step-n.png; FILE.html gets a self-contained report of the run; FILE
//                         gets a copy of the plan with each healed selector promoted, for review
//   smoke-run --url URL [--report FILE.html]
//                         runs the generic smoke test of one address and prints its result the same
//                         way; exit status 0 when it passed, 1 when not
//   ... --history DIR [--accept]
//                         either form: compares the run with the good runs kept in DIR and adds
//                         `changes` and `baseline_runs` to the result; a passed run without changes
//                         (with --accept: any passed run) joins them
//
// Log lines go to standard error, so standard output holds only the result. Exit status 2 means
// bad usage or a plan file that cannot be used. SIGINT/SIGTERM end the run at once: the browser and
// any HTTP exchange are ended, no further step runs, no result is printed, and the process exits with
// 128 + the signal's number.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/secret_mask_json.hpp"
#include "core/memory.hpp"
#include "core/stop.hpp"
#include "replayer/failure_screenshots.hpp"
#include "reports/page_watch.hpp"
#include "reports/run_history.hpp"
#include "reports/run_report.hpp"
#include "plan/plan_addresses.hpp"
#include "plan/plans.hpp"
#include "plan/results.hpp"
#include "replayer/replay_engine.hpp"
#include "replayer/upload_files.hpp"
#include "settings/settings.hpp"
#include "replayer/smoke_test_web.hpp"
#include "services/browser/browser_session.hpp"

namespace {

constexpr int kAllPassed = 0;
constexpr int kNotPassed = 1;
constexpr int kUsage = 2;

std::atomic<int> g_signal{0};
// Requested by the first SIGINT/SIGTERM; the run, its browser and its exchanges observe it.
smoke::StopSource g_stop;

void print_usage() {
    const std::string plans = (smoke::install_dir() / "plans").string();
    std::printf(
        "Usage: smoke-run [--base-url URL] [--screenshots DIR] [--report FILE.html] [--write-healed FILE]\n"
        "                 [--history DIR [--accept]] PLAN.json\n"
        "       smoke-run --url URL [--report FILE.html] [--history DIR [--accept]]\n"
        "       smoke-run --help | --version\n"
        "Replays PLAN.json in a headless browser, or smoke-tests URL, and prints the result as JSON on\n"
        "standard output; log lines go to standard error.\n"
        "  --base-url URL     resolve relative navigate addresses against URL instead of the plan's base_url\n"
        "  --screenshots DIR  write the viewport of each failed step n to DIR/step-n.png\n"
        "                     (and of each \"screenshot\" step, which otherwise is skipped)\n"
        "  --report FILE.html write one self-contained HTML report of the run, viewable offline\n"
        "  --write-healed FILE\n"
        "                     write a copy of the plan to FILE with each healed selector promoted to\n"
        "                     \"selector\" and the old one kept as an alternative, for review\n"
        "  --history DIR      compare the run with the good runs kept in DIR (made when missing): the\n"
        "                     result gains \"changes\" and \"baseline_runs\"; a passed run without\n"
        "                     changes joins them (the newest 10 are kept)\n"
        "  --accept           with --history: a passed run joins them even with changes\n"
        "Exit status: 0 all steps passed, 1 not all passed, 2 bad usage or unusable plan file,\n"
        "128 + the signal's number when interrupted.\n"
        "Needs chromium and chromedriver on the PATH or in /usr/bin, or WEBDRIVER_URL in the\n"
        "environment: a remote WebDriver endpoint (a Selenium Grid hub) to create the session on.\n"
        "SMOKE_STEP_PAUSE: the pause after each step in milliseconds (default 500), or auto: where a\n"
        "step set something going in the page, until it has settled, at most 500 ms.\n"
        "SMOKE_NO_SITE_ISOLATION=1: frames of other sites run in the page's process, so their console\n"
        "errors count like the page's own.\n"
        "SMOKE_SECRET_NAME: the value typed for {{secret:NAME}} in a plan, else NAME in secrets.env\n"
        "beside the plans folder (owner-only); values are shown as *** in every output.\n"
        "Files that \"upload\" steps name are taken from the files folder beside PLAN.json.\n"
        "The agent's plans (any plan file path works here): %s/NAME.json\n",
        plans.c_str());
}

// SIGINT and SIGTERM are taken by one thread with sigwait, so the stop runs as ordinary code, never
// in a signal handler. The first signal requests the stop, which kills the browser, ends the exchange
// in flight and ends the run where it is; a second one ends the process at once.
void start_signal_watch() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Blocked before any other thread starts, so every thread inherits it and only the watcher takes them.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) continue;
            if (g_signal.exchange(sig) != 0) _exit(128 + sig);
            g_stop.request_stop();
        }
    }).detach();
}

int fail_usage(const std::string& message) {
    std::fprintf(stderr, "smoke-run: %s\nTry 'smoke-run --help'.\n", message.c_str());
    return kUsage;
}

int fail_plan(const std::string& message) {
    std::fprintf(stderr, "smoke-run: %s\n", message.c_str());
    return kUsage;
}

int interrupted_status() {
    int sig = g_signal.load();
    std::fprintf(stderr, "smoke-run: interrupted by %s\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
    return 128 + sig;
}

// The plan file's content when it is a usable plan; otherwise the message to print.
bool read_plan(const std::string& path, smoke::Plan& plan, std::string& problem) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        problem = "cannot read " + path + ": it is a directory";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        problem = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) {
        problem = "cannot read " + path;
        return false;
    }
    smoke::Json content;
    try {
        content = smoke::parse_json(buffer.str());
    } catch (const std::exception& e) {
        problem = path + " is not valid JSON: " + e.what();
        return false;
    }
    if (!content.is_object()) {
        problem = path + " does not hold a JSON object (a test plan)";
        return false;
    }
    plan = smoke::Plan::from_json(content);
    if (const smoke::Json* steps = plan.odd_steps()) {
        problem = path + ": \"steps\" is " + steps->type_name() + ", not a list";
        return false;
    }
    return true;
}

// The result as one line of JSON on standard output.
void print_result(const smoke::Json& result) {
    // The result leaves here: resolved secrets are masked before it is written.
    std::string out = smoke::to_line_text(smoke::masked_json(result));
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

struct PlanRun {
    std::string path;
    std::string base_url;               // empty: the plan's own
    std::filesystem::path screenshots;  // empty: none
    std::filesystem::path report;       // empty: none
    std::filesystem::path write_healed; // empty: none
    std::filesystem::path history;      // empty: none kept
    bool accept = false;                // a passed run joins the history even with changes
};

constexpr const char* kLogger = "smoke-run";

// Compares the run with its history and keeps it there when it is a good one. A history that cannot be
// written costs a WARNING, never the run.
smoke::RunComparison compare_and_keep(const PlanRun& run, const smoke::RunRecord& record) {
    smoke::RunHistory history(run.history, kLogger);
    smoke::RunComparison comparison = smoke::compare_with_good_runs(record, history.good_runs(record.kind, record.name));
    if (!comparison.times_not_compared.empty())
        smoke::log::get(kLogger).warning("Times and Web Vitals not compared: " + comparison.times_not_compared);
    if (record.passed && (smoke::shows_no_change(comparison) || run.accept)) {
        try {
            // A time or vital accepted by hand starts the baseline anew: the older runs measure the old one.
            history.add(record, !comparison.changes.empty() && smoke::changes_restart_baseline(comparison.changes));
        } catch (const std::exception& e) {
            smoke::log::get(kLogger).warning(std::string("The run was not kept in its history: ") + e.what());
        }
    }
    return comparison;
}

using StepHook = std::function<void(int, smoke::Browser&)>;

// Both hooks, in turn; the second still runs when the first fails, and the first failure is passed on.
StepHook both(StepHook first, StepHook second) {
    if (!first) return second;
    if (!second) return first;
    return [first = std::move(first), second = std::move(second)](int step, smoke::Browser& session) {
        std::exception_ptr failure;
        try {
            first(step, session);
        } catch (...) {
            failure = std::current_exception();
        }
        second(step, session);
        if (failure) std::rethrow_exception(failure);
    };
}

smoke::ReportMaker report_maker() { return {std::string("smoke-run ") + SMOKE_VERSION}; }

// After the result is printed: a report that cannot be written turns the status into "not passed".
int with_report(int status, const std::filesystem::path& path, const std::string& html) {
    try {
        smoke::write_report(path, html);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "smoke-run: no report: %s\n", e.what());
        return kNotPassed;
    }
    return status;
}

int run_plan_file(const PlanRun& run, const smoke::BrowserFactory& browser, const smoke::Settings& settings) {
    smoke::Plan plan;
    std::string problem;
    if (!read_plan(run.path, plan, problem)) return fail_plan(problem);
    if (!run.screenshots.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(run.screenshots, ec);
        if (ec) return fail_plan("cannot create " + run.screenshots.string() + ": " + ec.message());
    }

    smoke::ReplayResult result;
    smoke::RunEvidence evidence;
    smoke::PageWatch pages;
    try {
        smoke::ReplayOptions options;
        options.browser = browser;
        options.llm = settings.llm;
        options.step_pause = settings.step_pause;
        options.secrets = settings.secrets;
        options.stop = g_stop.get_token();
        options.base_url = run.base_url;
        options.files_dir = smoke::files_folder_of(run.path);
        options.missing_base = "the plan has no base_url and no --base-url was given";
        if (!run.screenshots.empty()) {
            options.on_failed_step = smoke::save_failure_screenshots(run.screenshots);
            options.on_screenshot_step = smoke::save_failure_screenshots(run.screenshots);
        }
        if (!run.report.empty()) {
            options.browser = evidence.watch(browser);
            options.on_failed_step = both(options.on_failed_step, evidence.failed_step_hook());
            options.on_screenshot_step = both(options.on_screenshot_step, evidence.screenshot_step_hook());
        }
        if (!run.history.empty()) {
            options.browser = pages.watch(options.browser);
            pages.mask(plan.mask_selectors());
            options.on_screenshot_step = both(pages.picture_hook(), options.on_screenshot_step);
        }
        result = smoke::replay_plan_with(plan, /*headless=*/true, options);
    } catch (const smoke::StoppedError&) {
        return interrupted_status();
    } catch (const std::exception& e) {
        // Only closing the browser session can fail here; the run's outcome is then unknown.
        if (g_signal.load() != 0) return interrupted_status();
        std::fprintf(stderr, "smoke-run: replay failed: %s\n", e.what());
        return kNotPassed;
    }
    if (g_signal.load() != 0) return interrupted_status();

    if (!run.history.empty())
        result.comparison = compare_and_keep(run, smoke::plan_run_record(smoke::text_of(plan.run_name()), result, pages.seen()));
    print_result(result.to_json());
    int status = result.all_passed ? kAllPassed : kNotPassed;
    if (!run.write_healed.empty()) {
        // Only a person promotes a heal into the plan itself: this is a copy beside it.
        try {
            smoke::write_plan_to(run.write_healed, smoke::healed_copy(plan, result));
            int heals = 0;
            for (const auto& s : result.step_results) heals += s.healed ? 1 : 0;
            std::fprintf(stderr, "smoke-run: wrote %s with %d healed selector(s) promoted\n",
                         run.write_healed.string().c_str(), heals);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "smoke-run: cannot write the healed plan: %s\n", e.what());
            status = kNotPassed;
        }
    }
    if (run.report.empty()) return status;
    return with_report(status, run.report, smoke::plan_report_html(plan, result, evidence, report_maker()));
}

// The generic smoke test of one address: prints its SmokeResult as JSON and exits 0 when it passed,
// 1 when not, like a plan run.
int run_url(const std::string& url, const smoke::BrowserFactory& browser, const PlanRun& run) {
    const std::filesystem::path& report = run.report;
    smoke::SmokeResult result;
    smoke::RunEvidence evidence;
    smoke::PageWatch pages;
    try {
        smoke::SmokeTestOptions options;
        options.browser = report.empty() ? browser : evidence.watch(browser);
        if (!run.history.empty()) options.browser = pages.watch(options.browser);
        options.stop = g_stop.get_token();
        result = smoke::smoke_test_web(url, std::chrono::seconds(30), options);
    } catch (const smoke::StoppedError&) {
        return interrupted_status();
    } catch (const smoke::InvalidUrlError& e) {
        return fail_usage(e.what());
    } catch (const std::exception& e) {
        // Only closing the browser session can fail here; the outcome is then unknown.
        if (g_signal.load() != 0) return interrupted_status();
        std::fprintf(stderr, "smoke-run: smoke test failed: %s\n", e.what());
        return kNotPassed;
    }
    if (g_signal.load() != 0) return interrupted_status();
    if (!run.history.empty()) result.comparison = compare_and_keep(run, smoke::smoke_run_record(result, pages.seen()));
    print_result(result.to_json());
    const int status = result.passed ? kAllPassed : kNotPassed;
    if (report.empty()) return status;
    return with_report(status, report, smoke::smoke_report_html(result, evidence, report_maker()));
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
        print_usage();
        return kAllPassed;
    }
    if (args.size() == 1 && args[0] == "--version") {
        std::printf("smoke-run %s\n", SMOKE_VERSION);
        return kAllPassed;
    }

    // The mode is chosen before anything starts, so usage errors cost nothing.
    enum class Mode { plan_file, url } mode;
    std::string target;
    PlanRun plan_run;
    if (!args.empty() && args[0] == "--url") {
        if (args.size() < 2 || args[1].empty() || args[1][0] == '-') return fail_usage("--url needs one address");
        mode = Mode::url;
        target = args[1];
        bool report_given = false, history_given = false;
        for (std::size_t i = 2; i < args.size(); ++i) {
            const std::string& arg = args[i];
            if (arg == "--accept" && !plan_run.accept) {
                plan_run.accept = true;
            } else if ((arg == "--report" && !report_given) || (arg == "--history" && !history_given)) {
                if (i + 1 >= args.size() || args[i + 1].empty()) return fail_usage(arg + " needs a value");
                (arg == "--report" ? report_given : history_given) = true;
                (arg == "--report" ? plan_run.report : plan_run.history) = args[++i];
            } else {
                return fail_usage("--url needs one address");
            }
        }
    } else {
        mode = Mode::plan_file;
        bool base_given = false, screenshots_given = false, report_given = false, healed_given = false,
             history_given = false;
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& arg = args[i];
            if (arg == "--accept") {
                if (plan_run.accept) return fail_usage("unexpected arguments");
                plan_run.accept = true;
            } else if (arg == "--base-url" || arg == "--screenshots" || arg == "--report" || arg == "--write-healed" ||
                       arg == "--history") {
                bool& given = arg == "--base-url"      ? base_given
                              : arg == "--screenshots" ? screenshots_given
                              : arg == "--report"      ? report_given
                              : arg == "--history"     ? history_given
                                                       : healed_given;
                if (given) return fail_usage("unexpected arguments");
                if (i + 1 >= args.size() || args[i + 1].empty()) return fail_usage(arg + " needs a value");
                given = true;
                const std::string& value = args[++i];
                if (arg == "--screenshots") {
                    plan_run.screenshots = value;
                } else if (arg == "--write-healed") {
                    plan_run.write_healed = value;
                } else if (arg == "--report") {
                    plan_run.report = value;
                } else if (arg == "--history") {
                    plan_run.history = value;
                } else if (!smoke::is_base_url(value)) {
                    return fail_usage("--base-url needs an absolute address with a scheme, such as https://example.com");
                } else {
                    plan_run.base_url = value;
                }
            } else if (arg.empty() || arg[0] == '-' || !plan_run.path.empty()) {
                return fail_usage("unexpected arguments");
            } else {
                plan_run.path = arg;
            }
        }
        if (plan_run.path.empty()) return fail_usage("no plan file given");
    }
    if (plan_run.accept && plan_run.history.empty()) return fail_usage("--accept needs --history DIR");
    if (!plan_run.report.empty()) {
        // Found out before the run, not after it.
        std::error_code ec;
        const std::filesystem::path folder = std::filesystem::absolute(plan_run.report, ec).parent_path();
        if (ec || !std::filesystem::is_directory(folder, ec)) {
            return fail_usage("--report: no folder " + folder.string() + " to write the report in");
        }
    }

    smoke::return_freed_memory_early();
    // The environment's WEBDRIVER_URL, PATH, ANTHROPIC_API_KEY, ANTHROPIC_BASE_URL, SMOKE_STEP_PAUSE and
    // SMOKE_NO_SITE_ISOLATION.
    smoke::Settings settings;
    try {
        settings = smoke::read_settings();
    } catch (const smoke::SettingsError& e) {
        return fail_usage(e.what());
    }
    start_signal_watch();
    // ChromeDriver starts first, so its start-up overlaps reading the plan (or probing the address).
    smoke::BrowserPlace place{settings.webdriver_url, settings.path};
    place.site_isolation = !settings.no_site_isolation;
    const smoke::BrowserFactory browser = smoke::early_real_browser(g_stop.get_token(), place);
    smoke::log::set_root_level(smoke::log::Level::info);
    smoke::log::add_root_handler(smoke::log::make_console_handler(stderr));
    smoke::http_global_init();

    switch (mode) {
        case Mode::plan_file: return run_plan_file(plan_run, browser, settings);
        case Mode::url: return run_url(target, browser, plan_run);
    }
    return kUsage;
}
