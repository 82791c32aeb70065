// Figures for whole `smoke-run --url` processes, printed, never asserted: the generic smoke test of a
// healthy page that is quiet at once, run by this build's smoke-run and, when given, by an older
// smoke-run binary (for example one built from the main branch) in the same run, turn about, so that
// both meet the same machine load. Also, for this build alone, a healthy page whose content comes
// from an API that answers after one second, which the settle wait must sit out.
//
// Usage: smoke_url_bench [SMOKE_RUN] [OLD_SMOKE_RUN|-] [RUNS=5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "testing/child_process.hpp"
#include "testing/fake_http_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Run {
    double whole_s = 0;
    bool passed = false;
    std::string checks;
};

std::optional<Run> run_once(const std::string& binary, const std::string& url) {
    smoke::testing::ChildOptions options;
    options.argv = {binary, "--url", url};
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
    std::vector<double> times;
    int passed = 0;
    for (const auto& r : runs) {
        times.push_back(r.whole_s);
        passed += r.passed ? 1 : 0;
    }
    if (times.empty()) {
        std::printf("  %-34s no run finished\n", name);
        return;
    }
    std::printf("  %-34s median %.3f s  min %.3f s  max %.3f s  (%d of %zu passed)\n", name, median(times),
                *std::min_element(times.begin(), times.end()), *std::max_element(times.begin(), times.end()), passed,
                times.size());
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

    std::printf("smoke-run --url, whole process (start to exit), %d runs each\n", runs);
    std::printf("this build: %s\n", binary.c_str());
    if (!old_binary.empty()) std::printf("older build: %s\n", old_binary.c_str());

    // One warm-up run each, so that the first measured run does not pay for cold caches alone.
    run_once(binary, site.base_url() + "/");
    if (!old_binary.empty()) run_once(old_binary, site.base_url() + "/");

    std::vector<Run> now_quiet, old_quiet, now_late;
    for (int i = 0; i < runs; ++i) {
        // Turn about, so that a burst of load elsewhere does not fall on one side only.
        bool old_first = !old_binary.empty() && i % 2 == 1;
        if (old_first)
            if (auto r = run_once(old_binary, site.base_url() + "/")) old_quiet.push_back(*r);
        if (auto r = run_once(binary, site.base_url() + "/")) now_quiet.push_back(*r);
        if (!old_first && !old_binary.empty())
            if (auto r = run_once(old_binary, site.base_url() + "/")) old_quiet.push_back(*r);
        if (auto r = run_once(binary, site.base_url() + "/late")) now_late.push_back(*r);
    }

    std::printf("healthy page, quiet at once:\n");
    print_series("this build", now_quiet);
    if (!old_binary.empty()) {
        print_series("older build", old_quiet);
        if (!now_quiet.empty() && !old_quiet.empty()) {
            std::vector<double> a, b;
            for (const auto& r : now_quiet) a.push_back(r.whole_s);
            for (const auto& r : old_quiet) b.push_back(r.whole_s);
            std::printf("  %-34s %+.3f s (medians)\n", "this build - older build", median(a) - median(b));
        }
    }
    std::printf("healthy page, content from an API answering after 1 s:\n");
    print_series("this build", now_late);
    if (!now_late.empty()) std::printf("  checks: %s\n", now_late.back().checks.c_str());
    return 0;
}
