// Prints the agent's resident memory when idle after an ordinary pass, and again after a pass whose
// three listings each answer 200 MB (streamed in chunks, so only reading tells their size).
// Usage: large_answer_bench [AGENT_BINARY] [ANSWER_MB]
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "testing/child_process.hpp"
#include "testing/streaming_http_server.hpp"

using namespace std::chrono;
using smoke::testing::StreamedReply;

namespace {

// A field of /proc/PID/status or /proc/PID/smaps_rollup in KiB ("VmRSS", "VmHWM", "Private_Dirty").
long field_kib(pid_t pid, const char* file, const std::string& field) {
    // The kernel writes a field as its name, a colon, padding and a number: from "VmRSS:     5120
    // kB" stol skips the padding, stops at the unit and gives 5120. Matching the colon as well
    // keeps a name from matching a longer one that begins with it.
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    // Reached both when the file cannot be opened and when it has no such field.
    return -1;
}

bool is_listing(const std::string& target) {
    return target.find("/projects-needing-plans") != std::string::npos ||
           target.find("/projects?milestone=") != std::string::npos ||
           target.find("/projects-in-testing") != std::string::npos;
}

struct Figures {
    long rss = 0, private_dirty = 0, peak = 0;
};

// VmHWM is the high-water mark since the process started, so a reading taken after the large pass
// still tells how far memory rose during it.
Figures measure(pid_t pid) {
    return {field_kib(pid, "status", "VmRSS"), field_kib(pid, "smaps_rollup", "Private_Dirty"),
            field_kib(pid, "status", "VmHWM")};
}

}  // namespace

int main(int argc, char** argv) {
    std::string agent = argc > 1 ? argv[1] : AGENT_BINARY;
    const std::size_t answer_mb = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 200;
    // Atomic because main flips it while the server's handler reads it on another thread.
    std::atomic<bool> huge{false};
    smoke::testing::StreamingHttpServer server([&](const std::string& method, const std::string& target) {
        StreamedReply reply;
        if (method == "GET" && is_listing(target)) {
            reply.prefix = "[";
            // The size covers the whole body, prefix included: an ordinary listing is "[]" with
            // size 2, a large one opens an array and runs to answer_mb MiB.
            reply.size = huge ? answer_mb * 1024 * 1024 : 1;
            if (!huge) reply.prefix = "[]", reply.size = 2;
            reply.chunked = true;
        } else {
            reply.prefix = method == "GET" ? "[]" : "{}";
            reply.size = 2;
        }
        return reply;
    });
    auto listings_done = [&] {
        std::size_t n = 0;
        for (const auto& x : server.exchanges()) n += is_listing(x.target);
        return n;
    };
    // The count is a total since the server started, not a number of new listings, so callers add
    // to what they have already seen. It gives up after 120 seconds.
    auto wait_listings = [&](std::size_t count) {
        auto limit = steady_clock::now() + seconds(120);
        while (listings_done() < count && steady_clock::now() < limit) std::this_thread::sleep_for(milliseconds(50));
        return listings_done() >= count;
    };

    smoke::testing::ChildOptions options;
    options.argv = {agent};
    options.env = {{"PROJECTS_API_URL", server.base_url()}, {"SMOKE_POLL_INTERVAL", "2"}};
    options.out = smoke::testing::ChildOutput::discard();
    options.err = smoke::testing::ChildOutput::inherit();
    smoke::testing::ChildProcess child(std::move(options));
    const pid_t pid = child.pid();

    // Idle after an ordinary pass.
    if (!wait_listings(3)) {
        std::fprintf(stderr, "the agent made no pass\n");
        return 1;
    }
    // A listing counted by the server may still be in the agent's hands; the pause lets it finish
    // before memory is read.
    std::this_thread::sleep_for(milliseconds(700));
    Figures idle = measure(pid);

    // One pass of large answers, then an ordinary pass so the agent has settled again.
    std::size_t before = listings_done();
    // Rounds up to the end of the current pass, then adds a whole one: from 3 listings it waits
    // for 6, from 4 for 9. The outer % 3 keeps an exact multiple from gaining an extra pass.
    std::size_t wanted = before + (3 - before % 3) % 3 + 3;
    huge = true;
    bool answered = wait_listings(wanted);
    huge = false;
    std::size_t huge_sent = 0, huge_count = 0;
    // Large answers are counted rather than taken to be three, since the rest of a pass under way
    // may get them too. body_sent can fall short of body_size when the agent stops reading.
    for (const auto& x : server.exchanges())
        if (is_listing(x.target) && x.body_size > 2) huge_sent += x.body_sent, ++huge_count;
    answered = answered && wait_listings(wanted + 3);
    std::this_thread::sleep_for(milliseconds(700));
    Figures after = measure(pid);

    // Stopped before the outcome is checked, so the agent is also told to end when a wait timed
    // out.
    child.signal(SIGINT);
    child.wait(seconds(10));
    if (!answered) {
        std::fprintf(stderr, "the agent did not finish its passes\n");
        return 1;
    }
    std::printf("agent memory around %zu answers of %zu MB each (chunked, size unannounced)\n", huge_count, answer_mb);
    std::printf("  idle after an ordinary pass:  resident %.1f MB, private %.1f MB\n", idle.rss / 1024.0,
                idle.private_dirty / 1024.0);
    std::printf("  idle after the large answers: resident %.1f MB, private %.1f MB (%+.1f MB)\n", after.rss / 1024.0,
                after.private_dirty / 1024.0, (after.rss - idle.rss) / 1024.0);
    std::printf("  peak resident:                %.1f MB\n", after.peak / 1024.0);
    std::printf("  sent before the agent cut:    %.1f MB of %.1f MB offered (socket buffers included)\n", huge_sent / 1048576.0,
                huge_count * answer_mb * 1.0);
    return 0;
}
