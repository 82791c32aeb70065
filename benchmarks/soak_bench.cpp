// The agent at poll interval 0 for many passes against a projects server that fails in every way it
// can (500s, dropped connections, garbage and large bodies, slow answers near the time limit), with
// a replay in Chromium every 50th pass. Prints resident memory, open descriptors and threads at pass
// 10 and at the end: what grows is a leak.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "testing/child_process.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/fake_ws_server.hpp"
#include "testing/process_probe.hpp"

using namespace std::chrono;
using smoke::testing::FakeHttpServer;
using smoke::testing::json_reply;
using smoke::testing::Reply;

namespace {

// Signed longs, so that the growth rows can subtract one sample from another and show a drop as a
// negative number.
struct Figures {
    long rss_kib, fds, threads;
};

// Takes three separate readings of a running process, so each call comes before the SIGINT at the
// end.
Figures figures(pid_t pid) {
    return {smoke::testing::rollup_kib(pid, "Rss"), smoke::testing::open_descriptors(pid),
            smoke::testing::thread_count(pid)};
}

// The answer to listing number `n` of one kind: mostly fine, otherwise one failure of the mix.
Reply listing_answer(long n, long slow_every) {
    // Tested before the switch, so a slow turn replaces whatever n % 8 would have given. With
    // slow_every 400 the slow answers are n = 200, 600, 1000; with 1 every answer is slow, and 0
    // must be caught first because it would divide by zero.
    if (slow_every > 0 && n % slow_every == slow_every / 2) {
        Reply r = json_reply("[]");
        r.delay = seconds(25);  // the projects client gives up after 30 s
        return r;
    }
    // Odd numbers fail, each in its own way, and even ones give an empty list, so every failure is
    // followed by a good answer.
    switch (n % 8) {
        case 1: return json_reply(R"({"detail": "boom"})", 500);
        case 3: {
            Reply r;
            r.drop = true;
            return r;
        }
        case 5: return json_reply(std::string("\xff\xfe garbage {[ \x01", 14));
        case 7: return json_reply("[\"" + std::string(8 << 20, 'x') + "\"]");  // 8 MB, not records
        default: return json_reply("[]");
    }
}

}  // namespace

int main(int argc, char** argv) {
    // An empty first argument also selects the built-in path, which lets a caller set the later
    // arguments alone.
    const std::string agent = argc > 1 && *argv[1] ? argv[1] : AGENT_BINARY;
    const long passes = argc > 2 ? std::atol(argv[2]) : 1000;
    const long slow_every = argc > 3 ? std::atol(argv[3]) : 400;  // 0: no slow answers

    FakeHttpServer site;
    // The empty data: icon keeps the browser from asking this server for a favicon.
    site.route("GET", "/shop", smoke::testing::html_reply(
                                   "<!doctype html><html><head><title>Shop</title><link rel=\"icon\" href=\"data:,\">"
                                   "</head><body><h1 id=\"title\">Shop</h1></body></html>"));
    const std::string shop = site.base_url() + "/shop";

    FakeHttpServer server;
    // The route handlers count requests here while main polls pass, hence the atomics. A pass is
    // counted when its request reaches the handler, before the answer goes out.
    std::atomic<long> pass{0}, in_testing{0}, started{0};
    server.route("GET", "/api/v1/smoke-test/projects-needing-plans", [&](const auto&) {
        return listing_answer(++pass, slow_every);
    });
    // The offsets 2 here and 4 below shift the failure mix: at count 1 the three listings give a
    // 500 (1), a dropped connection (3) and garbage (5). The 0 keeps slow answers to the listing
    // that counts passes.
    server.route("GET", "/api/v1/projects", [&](const auto&) { return listing_answer(++started + 2, 0); });
    server.route("GET", "/api/v1/smoke-test/projects-in-testing", [&](const auto&) {
        long n = ++in_testing;
        // Request 50, 100 and so on hands out one record, whose plan d1 is what leads to a replay.
        if (n % 50 == 0)
            return json_reply(R"([{"project_id": "p1", "plan_id": "d1", "test_url": ")" + shop + R"("}])");
        return listing_answer(n + 4, 0);
    });
    // The assert step looks for the h1 with id title that the shop page serves.
    server.route("GET", "/api/v1/projects/p1/smoke-test/plans",
                 json_reply(R"([{"id": "home", "name": "Home", "approved": true, "steps": [)"
                            R"({"action": "navigate", "url": ")" + shop + R"("},)"
                            R"({"action": "assert", "selector": "#title", "check": "text"}]}])"));
    server.set_fallback([](const auto&) { return json_reply("{}"); });
    smoke::testing::FakeWsServer link;

    smoke::testing::ChildOptions options;
    options.argv = {agent};
    options.env = {{"PROJECTS_API_URL", server.base_url()},
                   {"SMOKE_POLL_INTERVAL", "0"},
                   {"WS_URL", link.url() + "/ws/agent"}};
    options.out = smoke::testing::ChildOutput::discard();
    options.err = smoke::testing::ChildOutput::discard();
    auto started_at = steady_clock::now();
    smoke::testing::ChildProcess child(std::move(options));

    // Returns false once the child has exited, so a crash ends the benchmark instead of hanging
    // it. The count is checked first: an agent that ends after reaching pass n still yields true.
    auto wait_for_pass = [&](long n) {
        while (pass.load() < n) {
            if (child.wait(milliseconds(0))) return false;
            std::this_thread::sleep_for(milliseconds(5));
        }
        return true;
    };
    if (!wait_for_pass(10)) {
        std::fprintf(stderr, "the agent ended before pass 10\n");
        return 1;
    }
    std::this_thread::sleep_for(milliseconds(200));
    Figures early = figures(child.pid());
    // The browser lane's thread starts with the first replay (pass 50).
    const long after_replay_pass = std::min(60L, passes);
    if (!wait_for_pass(after_replay_pass)) {
        std::fprintf(stderr, "the agent ended before pass %ld\n", after_replay_pass);
        return 1;
    }
    std::this_thread::sleep_for(milliseconds(200));
    Figures after_replay = figures(child.pid());
    if (!wait_for_pass(passes)) {
        std::fprintf(stderr, "the agent ended before pass %ld\n", passes);
        return 1;
    }
    std::this_thread::sleep_for(milliseconds(200));
    Figures late = figures(child.pid());
    // Taken before the SIGINT, so shutdown time is left out.
    const double minutes = duration<double>(steady_clock::now() - started_at).count() / 60;
    child.signal(SIGINT);
    auto status = child.wait(seconds(15));

    // Replays are counted as records handed out, 1000 requests giving 20, not as replays seen to
    // finish. An exit status of -1 means the agent was still running after 15 s.
    std::printf("soak: %ld passes in %.1f min, %ld replays, exit status %d\n", passes, minutes,
                in_testing.load() / 50, status ? *status : -1);
    std::printf("  at pass 10:   resident %.1f MB, %ld descriptors, %ld threads\n", early.rss_kib / 1024.0,
                early.fds, early.threads);
    std::printf("  at pass %ld:   resident %.1f MB, %ld descriptors, %ld threads (after the first replay)\n",
                after_replay_pass, after_replay.rss_kib / 1024.0, after_replay.fds, after_replay.threads);
    std::printf("  at pass %ld: resident %.1f MB, %ld descriptors, %ld threads\n", passes, late.rss_kib / 1024.0,
                late.fds, late.threads);
    std::printf("  growth from pass 10:   %+.2f MB resident, %+ld descriptors, %+ld threads\n",
                (late.rss_kib - early.rss_kib) / 1024.0, late.fds - early.fds, late.threads - early.threads);
    // The target applies to this row because the growth from pass 10 also includes what the first
    // replay sets up for good, such as the browser lane's thread.
    std::printf("  growth from pass %ld:   %+.2f MB resident, %+ld descriptors, %+ld threads (target under 1 MB, 0, 0)\n",
                after_replay_pass, (late.rss_kib - after_replay.rss_kib) / 1024.0, late.fds - after_replay.fds,
                late.threads - after_replay.threads);
    // Growth over the target still exits with 0; only an agent that ends early gives 1.
    return 0;
}
