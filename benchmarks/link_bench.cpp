// Prints the cost of forwarding one agent log line over the link (the emit path on the loop thread)
// and the idle agent's resident memory with its link connected to a loopback server.
// Usage: link_bench [AGENT_BINARY] [RUNS]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "link/agent_link.hpp"
#include "link/ws_log_handler.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/process_probe.hpp"
#include "testing/fake_ws_server.hpp"

using namespace std::chrono;
using smoke::testing::FakeWsServer;
using smoke::testing::rollup_kib;

namespace {

// Takes a copy, so the caller's order survives the sort. The vector must hold at least one value;
// an even count gives the upper middle, so 50 values give the 26th smallest.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Nanoseconds per agent log line on the loop thread, in batches the writer drains between.
std::vector<double> emit_cost(bool attach, int batches, int per_batch) {
    // Both variants run the same connected link and differ only in whether the handler is
    // attached, so the gap between them is the cost of forwarding.
    FakeWsServer server;
    boost::asio::io_context io(1);
    smoke::AgentWSClient link(io, "smoke-test", "smoke-test-bench", server.url() + "/ws/agent", "bench-key");
    auto handler = std::make_shared<smoke::WebSocketLogHandler>(link);
    auto& agent = smoke::log::get("smoke-test-agent");
    if (attach) agent.add_handler(handler);
    std::vector<double> per_line;
    // Kept as a named local because the coroutine goes on using the lambda's captures after each
    // suspension, so the closure must outlive io.run().
    auto body = [&]() -> boost::asio::awaitable<void> {
        link.start();
        // Waiting on a timer hands the thread back to the loop, which the link needs in order to
        // connect; a plain sleep would block it.
        while (!link.connected()) {
            boost::asio::steady_timer t(io, milliseconds(5));
            co_await t.async_wait(boost::asio::use_awaitable);
        }
        // One frame comes ahead of the log lines, so with the handler attached the totals awaited
        // are 1001, 2001 and so on. Without it the total stays at 1.
        std::size_t expected = 1;
        for (int b = 0; b < batches; ++b) {
            // Nothing in the timed loop suspends, so other work on this loop cannot run inside the
            // measurement. Each entry is the average over one batch, not the time of a single
            // line.
            auto start = steady_clock::now();
            for (int i = 0; i < per_batch; ++i) agent.info("Running plan 'Checkout flow' against https://shop.example/");
            per_line.push_back(duration<double, std::nano>(steady_clock::now() - start).count() / per_batch);
            if (attach) expected += per_batch;
            // Let the writer send the batch before the next one.
            while (!server.wait_for_frames(expected, milliseconds(0))) {
                boost::asio::steady_timer t(io, milliseconds(1));
                co_await t.async_wait(boost::asio::use_awaitable);
            }
        }
        // The link has to wind down before io.run() can return, as the loop runs on while work is
        // pending.
        co_await link.stop();
    };
    auto done = boost::asio::co_spawn(io, body(), boost::asio::use_future);
    io.run();
    // Rethrows here whatever exception ended the coroutine.
    done.get();
    // The logger is fetched by name and outlives this call, while the handler refers to a link
    // that is about to be destroyed. Left attached, it would also be in the way of the later run
    // without forwarding.
    if (attach) agent.remove_handler(handler);
    return per_line;
}

// Figures in KiB; they stay at -1 when the agent did not become ready.
struct Idle {
    long rss = -1, pss = -1, priv = -1;
};

// The agent idle after its first pass, with WS_URL as given; `connected` waits for its "online".
Idle idle_agent(const std::string& agent, const std::string& ws_url, FakeWsServer* link_server) {
    smoke::testing::FakeHttpServer server;
    server.set_fallback([](const auto&) { return smoke::testing::json_reply("[]"); });
    pid_t pid = ::fork();
    if (pid == 0) {
        // In the child: standard output is dropped so that it does not mix with the printed
        // figures, while standard error stays visible. The _exit is reached only if execl fails,
        // and skips the exit handlers copied from the parent.
        int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        ::setenv("PROJECTS_API_URL", server.base_url().c_str(), 1);
        ::setenv("SMOKE_POLL_INTERVAL", "300", 1);
        ::setenv("WS_URL", ws_url.c_str(), 1);
        ::execl(agent.c_str(), agent.c_str(), nullptr);
        ::_exit(127);
    }
    Idle idle;
    // Ready means four requests within ten seconds and, when a link server is given, a first frame
    // on it as well. The pause that follows lets start-up work die down before memory is read.
    bool ready = server.wait_for_requests(4, milliseconds(10000));
    if (link_server) ready = ready && link_server->wait_for_frames(1, milliseconds(10000));
    if (ready) {
        std::this_thread::sleep_for(milliseconds(1500));
        idle = {rollup_kib(pid, "Rss"), rollup_kib(pid, "Pss"), rollup_kib(pid, "Private_Dirty")};
    } else {
        std::fprintf(stderr, "the agent did not reach idle\n");
    }
    ::kill(pid, SIGINT);
    ::waitpid(pid, nullptr, 0);
    return idle;
}

}  // namespace

int main(int argc, char** argv) {
    std::string agent = argc > 1 ? argv[1] : AGENT_BINARY;
    int runs = argc > 2 ? std::atoi(argv[2]) : 5;

    auto forwarded = emit_cost(true, 50, 1000);
    auto plain = emit_cost(false, 50, 1000);
    std::printf("agent log line on the loop thread (50 batches of 1000)\n");
    std::printf("  forwarded over the link: median %.0f ns a line (min %.0f, max %.0f)\n", median(forwarded),
                *std::min_element(forwarded.begin(), forwarded.end()), *std::max_element(forwarded.begin(), forwarded.end()));
    std::printf("  without the forwarder:   median %.0f ns a line\n", median(plain));

    std::vector<double> up_rss, up_pss, up_priv, down_rss;
    for (int run = 0; run < runs; ++run) {
        // A fresh server for each run, so a frame from an earlier agent cannot pass for this
        // one's.
        FakeWsServer link_server;
        Idle up = idle_agent(agent, link_server.url() + "/ws/agent", &link_server);
        up_rss.push_back(up.rss / 1024.0);
        up_pss.push_back(up.pss / 1024.0);
        up_priv.push_back(up.priv / 1024.0);
        std::string nobody;
        {
            // Starting a server and letting it go out of scope yields a well-formed loopback
            // address on which it no longer listens.
            FakeWsServer gone;
            nobody = gone.url() + "/ws/agent";
        }
        down_rss.push_back(idle_agent(agent, nobody, nullptr).rss / 1024.0);
    }
    std::printf("idle agent over %d runs\n", runs);
    // Each median is taken on its own, so the three figures may come from different runs.
    std::printf("  link connected:  resident %.1f MB, proportional %.1f MB, private %.1f MB (medians)\n",
                median(up_rss), median(up_pss), median(up_priv));
    std::printf("  link down (nobody listening, backing off): resident %.1f MB (median)\n", median(down_rss));
    return 0;
}
