// Figures for SMOKE_PLAN_CHECK, printed, never asserted: plan generation for the stand-in's sample shop,
// with the stand-in LLM (which breaks one step of its smoke plan when it is shown the pages), from the
// call that logs "Generating test plans" to the arrival of the second upload at the projects server;
// without the setting and with it, turn about so both meet the same machine load. Also what each run
// sent: LLM requests (repairs among them), pages the browser asked of the shop, plans uploaded.
//
// Usage: plan_check_bench [RUNS=3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "benchmarks/bench_stats.hpp"
#include "agent/plan_generation.hpp"
#include "core/json.hpp"
#include "services/projects/smoke_test_api.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/run_coro.hpp"
#include "tools/standin/llm_standin.hpp"
#include "tools/standin/sample_app.hpp"

namespace {

using smoke::bench::median;

using Clock = std::chrono::steady_clock;

struct Run {
    double seconds = -1;  // to the second upload; -1 when fewer than two arrived
    std::size_t llm = 0, repairs = 0, pages = 0, uploads = 0;
};

Run generate(bool check) {
    smoke::testing::FakeHttpServer server;
    const std::string app = server.base_url() + "/app/";
    smoke::standin::attach_sample_app(server);
    smoke::standin::attach_llm_standin(server, app);
    server.route("GET", "/api/v1/devagent/projects/p-1",
                 smoke::testing::json_reply(smoke::to_plain_text(
                     smoke::Json{{"id", "p-1"}, {"name", "Sample Shop"}, {"demo_url", app}})));
    server.route("POST", "/api/v1/projects/p-1/smoke-test/plans", smoke::testing::json_reply(R"({"id": "plan-1"})", 201));
    server.route("POST", "/api/v1/projects/p-1/logs", smoke::testing::json_reply("{}"));

    smoke::PlanCheckOptions options;
    options.enabled = check;
    smoke::SmokeTestAPI api(server.base_url(), "bench-key");
    const auto started = Clock::now();
    smoke::testing::run_coro(smoke::generate_test_plans(api, smoke::ProjectRecord::from_json(smoke::Json{{"id", "p-1"}}),
                                                        smoke::LlmAccess{"sk-bench", server.base_url()}, {}, options));
    Run r;
    const auto uploads = server.requests_to("/api/v1/projects/p-1/smoke-test/plans");
    r.uploads = uploads.size();
    if (uploads.size() >= 2) r.seconds = std::chrono::duration<double>(uploads[1].received_at - started).count();
    for (const auto& q : server.requests()) {
        if (q.path == "/v1/messages") {
            ++r.llm;
            if (q.body.find("You repair one step") != std::string::npos) ++r.repairs;
        } else if (q.method == "GET" && (q.path == "/app" || q.path.rfind("/app/", 0) == 0)) {
            ++r.pages;
        }
    }
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::vector<double> off, on;
    std::printf("plan generation for the sample shop, call to second upload (%d runs each, turn about)\n", runs);
    for (int i = 0; i < runs; ++i) {
        for (bool check : {false, true}) {
            Run r = generate(check);
            std::printf("  SMOKE_PLAN_CHECK=%d run %d: %7.2f s, %zu LLM request(s) (%zu repair), %zu page request(s), "
                        "%zu upload(s)\n",
                        check ? 1 : 0, i + 1, r.seconds, r.llm, r.repairs, r.pages, r.uploads);
            if (r.seconds >= 0) (check ? on : off).push_back(r.seconds);
        }
    }
    std::printf("median: SMOKE_PLAN_CHECK=0 %.2f s, SMOKE_PLAN_CHECK=1 %.2f s\n", median(off), median(on));
    return 0;
}
