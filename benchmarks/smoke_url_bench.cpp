// Figures for whole `smoke-run --url` processes, printed, never asserted: the generic smoke test of a
// healthy page that is quiet at once, run by this build's smoke-run and, when given, by an older
// smoke-run binary (for example one built from the main branch) in the same run, turn about, so that
// both meet the same machine load. Also, for this build alone, a healthy page whose content comes
// from an API that answers after one second, which the settle wait must sit out.
//
// Besides the whole process, each run's time from the loaded page to the verdict: from ChromeDriver's
// answer to the navigation command (the page has loaded) to the arrival of the quit, read from its
// verbose log (smoke-run finds a wrapper first on its PATH that runs the installed driver with
// --verbose and a log file). Browser start-up and the page load, which vary by a second or more on a
// loaded machine, are not in it, so the cost of the wait before the page is read shows.
//
// Usage: smoke_url_bench [SMOKE_RUN] [OLD_SMOKE_RUN|-] [RUNS=5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "benchmarks/bench_stats.hpp"
#include "benchmarks/bench_driver_log.hpp"
#include "core/json.hpp"
#include "services/browser/chromedriver.hpp"
#include "testing/child_process.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/temp_dir.hpp"

namespace {

using smoke::bench::median;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;


// Lines "[1797408219.372][INFO]: [id] RESPONSE Navigate" ... "[...] COMMAND Quit {".
std::optional<double> load_to_verdict_s(const fs::path& log_path) {
    std::ifstream in(log_path);
    std::optional<double> navigate, quit;
    for (std::string line; std::getline(in, line);) {
        if (line.size() < 3 || line[0] != '[') continue;
        double t = std::atof(line.c_str() + 1);
        if (!navigate && line.find("] RESPONSE Navigate") != std::string::npos) navigate = t;
        if (line.find("] COMMAND Quit ") != std::string::npos) quit = t;
    }
    if (!navigate || !quit) return std::nullopt;
    return *quit - *navigate;
}

struct Run {
    double whole_s = 0;
    double page_s = 0;  // the navigation's answer to the quit, at the driver
    bool passed = false;
    std::string checks;
};

struct Place {
    fs::path wrap;
    fs::path log;
};

std::optional<Run> run_once(const std::string& binary, const std::string& url, const Place& place) {
    fs::remove(place.log);
    smoke::testing::ChildOptions options;
    options.argv = {binary, "--url", url};
    options.env = {{"PATH", place.wrap.string()}, {"SMOKE_BENCH_DRIVER_LOG", place.log.string()}};
    options.err = smoke::testing::ChildOutput::discard();
    auto start = Clock::now();
    smoke::testing::ChildProcess child(std::move(options));
    auto status = child.wait(std::chrono::minutes(2));
    auto end = Clock::now();
    if (!status) return std::nullopt;
    Run r;
    r.whole_s = std::chrono::duration<double>(end - start).count();
    try {
        smoke::Json result = smoke::parse_json(child.out());
        r.passed = result.value("passed", false);
        r.checks = smoke::to_plain_text(result["checks"]);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    auto page = load_to_verdict_s(place.log);
    if (!page) return std::nullopt;
    r.page_s = *page;
    return r;
}

const char* kQuietPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>Corner Shop</title>
<link rel="icon" href="data:,"></head><body><h1>Corner Shop</h1><p>Fresh bread daily.</p>
<ul><li>Rye bread</li><li>Croissant</li></ul></body></html>)";

const char* kLatePage = R"(<!doctype html><html><head><meta charset="utf-8"><title>Corner Shop</title>
<link rel="icon" href="data:,"></head><body><main id="main"><p>Loading…</p></main>
<script>fetch('/api/products').then(function (r) { return r.json(); }).then(function (items) {
  document.getElementById('main').innerHTML = '<h1>Products</h1><p>' + items.length + ' products</p>';
});</script></body></html>)";

void print_series(const char* name, const std::vector<Run>& runs) {
    std::vector<double> whole, page;
    int passed = 0;
    for (const auto& r : runs) {
        whole.push_back(r.whole_s);
        page.push_back(r.page_s);
        passed += r.passed ? 1 : 0;
    }
    if (whole.empty()) {
        std::printf("  %-14s no run finished\n", name);
        return;
    }
    std::printf("  %-14s whole run: median %.3f s (min %.3f, max %.3f)   load to verdict: median %.3f s "
                "(min %.3f, max %.3f)   %d of %zu passed\n",
                name, median(whole), *std::min_element(whole.begin(), whole.end()),
                *std::max_element(whole.begin(), whole.end()), median(page),
                *std::min_element(page.begin(), page.end()), *std::max_element(page.begin(), page.end()), passed,
                whole.size());
}

double median_of(const std::vector<Run>& runs, double Run::*field) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(r.*field);
    return median(v);
}

}  // namespace

int main(int argc, char** argv) {
    std::string binary = argc > 1 ? argv[1] : SMOKE_RUN_BINARY;
    std::string old_binary = argc > 2 && std::string(argv[2]) != "-" ? argv[2] : "";
    int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;

    smoke::testing::FakeHttpServer site;
    site.route("GET", "/", smoke::testing::html_reply(kQuietPage));
    site.route("GET", "/late", smoke::testing::html_reply(kLatePage));
    smoke::testing::Reply products = smoke::testing::json_reply(R"([{"name": "Rye bread"}, {"name": "Croissant"}])");
    products.delay = std::chrono::milliseconds(1000);
    site.route("GET", "/api/products", products);

    smoke::testing::TempDir dir{"smoke-url-bench"};
    Place place{dir.path() / "bin", dir.path() / "driver.log"};
    smoke::bench::make_wrapper_dir(place.wrap, smoke::find_browser_install(smoke::DEFAULT_SEARCH_PATH));

    std::printf("smoke-run --url, %d runs each\n", runs);
    std::printf("this build: %s\n", binary.c_str());
    if (!old_binary.empty()) std::printf("older build: %s\n", old_binary.c_str());

    // One warm-up run each, so that the first measured run does not pay for cold caches alone.
    run_once(binary, site.base_url() + "/", place);
    if (!old_binary.empty()) run_once(old_binary, site.base_url() + "/", place);

    std::vector<Run> now_quiet, old_quiet, now_late;
    for (int i = 0; i < runs; ++i) {
        // Turn about, so that a burst of load elsewhere does not fall on one side only.
        bool old_first = !old_binary.empty() && i % 2 == 1;
        if (old_first)
            if (auto r = run_once(old_binary, site.base_url() + "/", place)) old_quiet.push_back(*r);
        if (auto r = run_once(binary, site.base_url() + "/", place)) now_quiet.push_back(*r);
        if (!old_first && !old_binary.empty())
            if (auto r = run_once(old_binary, site.base_url() + "/", place)) old_quiet.push_back(*r);
        if (auto r = run_once(binary, site.base_url() + "/late", place)) now_late.push_back(*r);
    }

    std::printf("healthy page, quiet at once:\n");
    print_series("this build", now_quiet);
    if (!old_binary.empty()) {
        print_series("older build", old_quiet);
        if (!now_quiet.empty() && !old_quiet.empty())
            std::printf("  this build - older build, medians: whole run %+.3f s, load to verdict %+.3f s\n",
                        median_of(now_quiet, &Run::whole_s) - median_of(old_quiet, &Run::whole_s),
                        median_of(now_quiet, &Run::page_s) - median_of(old_quiet, &Run::page_s));
    }
    std::printf("healthy page, content from an API answering after 1 s:\n");
    print_series("this build", now_late);
    if (!now_late.empty()) std::printf("  checks: %s\n", now_late.back().checks.c_str());
    return 0;
}
