// Prints the idle agent's resident memory and the time from its start to its first request.
// Usage: agent_bench [AGENT_BINARY] [RUNS]
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/child_process.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/fake_ws_server.hpp"
#include "testing/process_probe.hpp"

using namespace std::chrono;
using smoke::testing::rollup_kib;
using smoke::testing::thread_count;

int main(int argc, char** argv) {
    std::string agent = argc > 1 ? argv[1] : AGENT_BINARY;
    int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    std::vector<double> first_request_ms;
    std::vector<long> idle_rss, idle_pss, idle_private;
    long idle_threads = 0;
    for (int run = 0; run < runs; ++run) {
        smoke::testing::FakeHttpServer server;
        server.set_fallback([](const auto&) { return smoke::testing::json_reply("[]"); });
        // The agent as deployed keeps its link to the projects server up.
        smoke::testing::FakeWsServer link_server;
        auto start = steady_clock::now();
        smoke::testing::ChildOptions options;
        options.argv = {agent};
        options.env = {{"PROJECTS_API_URL", server.base_url()}, {"SMOKE_POLL_INTERVAL", "300"},
                       {"WS_URL", link_server.url() + "/ws/agent"}};
        options.out = smoke::testing::ChildOutput::discard();
        options.err = smoke::testing::ChildOutput::inherit();
        smoke::testing::ChildProcess child(std::move(options));
        const pid_t pid = child.pid();
        if (!server.wait_for_requests(1, seconds(10))) {
            std::fprintf(stderr, "no request from the agent\n");
            return 1;
        }
        first_request_ms.push_back(duration<double, std::milli>(server.requests().front().received_at - start).count());
        // Idle: the first pass is done and the agent sleeps its poll interval.
        server.wait_for_requests(4, seconds(10));
        link_server.wait_for_frames(1, seconds(10));
        std::this_thread::sleep_for(milliseconds(1500));
        idle_rss.push_back(rollup_kib(pid, "Rss"));
        idle_pss.push_back(rollup_kib(pid, "Pss"));
        idle_private.push_back(rollup_kib(pid, "Private_Dirty"));
        idle_threads = thread_count(pid);
        child.signal(SIGINT);
        child.wait(seconds(10));
    }
    std::sort(first_request_ms.begin(), first_request_ms.end());
    for (auto* v : {&idle_rss, &idle_pss, &idle_private}) std::sort(v->begin(), v->end());
    std::printf("agent start-up and idle memory (link connected) over %d runs\n", runs);
    std::printf("  start to first request: median %.1f ms (min %.1f, max %.1f)\n", first_request_ms[runs / 2],
                first_request_ms.front(), first_request_ms.back());
    std::printf("  idle resident memory:   median %.1f MB (min %.1f, max %.1f); target under 10 MB\n",
                idle_rss[runs / 2] / 1024.0, idle_rss.front() / 1024.0, idle_rss.back() / 1024.0);
    // Most of the resident set is shared library code in the page cache; these say what is the agent's own.
    std::printf("  idle proportional set:  median %.1f MB\n", idle_pss[runs / 2] / 1024.0);
    std::printf("  idle private memory:    median %.1f MB\n", idle_private[runs / 2] / 1024.0);
    std::printf("  threads when idle:      %ld\n", idle_threads);
    return 0;
}
