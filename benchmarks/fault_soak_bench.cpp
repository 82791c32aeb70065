// The real agent for several minutes (default 7) at a poll interval of 1 s against a fake projects
// server with one project whose approved plan replays a page of our own in real Chromium, so a run is
// submitted every pass, while faults come in turn: the listings answer 500, then garbage, then drop
// the connection, then one listing is never answered within the agent's limit; Chromium is killed
// mid-pass; the driver is frozen (SIGSTOP) past the command limit and thawed 150 s later if it is
// still there; the agent's reports folder is a 1 MiB file system that fills up. Every 30 s it prints
// the agent's resident memory, descriptors and runs submitted; at the end, how each fault was ridden
// out, the most drivers alive at once, what was left behind and how long SIGTERM took to end the agent.
//
//   fault_soak_bench [MINUTES] [AGENT]
//
// Loopback only; it ends by itself. The full disk needs root for its mount (skipped otherwise).
#include <signal.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "testing/agent_process.hpp"
#include "testing/child_process.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/fake_ws_server.hpp"
#include "testing/process_probe.hpp"
#include "testing/tiny_filesystem.hpp"

using namespace std::chrono;
using Clock = steady_clock;
namespace fs = std::filesystem;
using smoke::testing::FakeHttpServer;
using smoke::testing::json_reply;
using smoke::testing::Reply;

namespace {

constexpr seconds kListingFault{10};
// The projects client gives up after 30 s: an answer held longer never comes in time.
constexpr seconds kNoAnswer{35};
// Longer than the driver's 60 s command limit, so only giving up on it frees the agent.
constexpr seconds kFreeze{150};
constexpr seconds kRecoveryGuard{120};
constexpr std::size_t kReportsBytes = 1 << 20;
// SMOKE_PARALLEL 1 and no session started early: one driver at a time.
constexpr long kConfiguredDrivers = 1;

// The offer comes 1.5 s after the load, so a replay is mid-step for a while after the page is served.
const char* kShop = R"(<!doctype html><html><head><title>Shop</title><link rel="icon" href="data:,"></head>
<body><h1 id="title">Shop</h1><p id="offer"></p>
<script>setTimeout(() => { document.getElementById('offer').textContent = 'Today: 2 for 1'; }, 1500);</script>
</body></html>)";

const char* kRunPath = "/api/v1/smoke-test/plans/home/run";

struct Submission {
    Clock::time_point at;
    bool passed = false;
    std::string error;  // the first of the run's errors
};

class Runs {
public:
    void add(Submission s) {
        std::lock_guard lock(mutex_);
        list_.push_back(std::move(s));
    }
    std::vector<Submission> all() const {
        std::lock_guard lock(mutex_);
        return list_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Submission> list_;
};

enum class Listing { fine, error_500, garbage, dropped, no_answer };

struct Fault {
    std::string name;
    Clock::time_point start;
    Clock::time_point end;  // when it was over (a kill is over at once)
    std::string note;
};

double secs(Clock::duration d) { return duration<double>(d).count(); }

// Live drivers and browsers below this process.
struct Census {
    long drivers = 0, browsers = 0;
    std::string shown;  // the processes counted
};

Census census() {
    const auto all = smoke::testing::live_descendants();
    const auto drivers = smoke::testing::programs_matching(all, smoke::testing::is_driver);
    const auto browsers = smoke::testing::programs_matching(all, smoke::testing::is_browser_main);
    return {static_cast<long>(drivers.size()), static_cast<long>(browsers.size()),
            smoke::testing::describe(drivers) + smoke::testing::describe(browsers)};
}

std::optional<pid_t> find_one(bool (*is)(const smoke::testing::ProcessInfo&)) {
    const auto found = smoke::testing::programs_matching(smoke::testing::live_descendants(), is);
    if (found.empty()) return std::nullopt;
    return found.front().pid;
}

long occurrences(const std::string& out, const std::string& piece) {
    long n = 0;
    for (std::size_t pos = out.find(piece); pos != std::string::npos; pos = out.find(piece, pos + piece.size())) ++n;
    return n;
}

// The machine's load average over the last minute, as /proc/loadavg gives it.
double load_average() {
    double one = -1;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &one) != 1) one = -1;
        std::fclose(f);
    }
    return one;
}

long used_kib(const fs::path& mount) {
    struct statvfs s {};
    if (::statvfs(mount.c_str(), &s) != 0) return -1;
    return static_cast<long>((s.f_blocks - s.f_bfree) * s.f_frsize / 1024);
}

}  // namespace

int main(int argc, char** argv) {
    const double minutes = argc > 1 ? std::atof(argv[1]) : 7.0;
    const std::string agent_binary = argc > 2 && *argv[2] ? argv[2] : AGENT_BINARY;
    if (minutes <= 0) {
        std::fprintf(stderr, "usage: fault_soak_bench [MINUTES] [AGENT]\n");
        return 2;
    }
    // Browsers orphaned by a killed driver stay visible here, so "left behind" means what it says.
    smoke::testing::adopt_orphans();

    // Declared before the servers whose handlers use them.
    std::atomic<long> served{0};
    FakeHttpServer site;
    site.route("GET", "/shop", [&](const auto&) {
        ++served;
        return smoke::testing::html_reply(kShop);
    });
    const std::string shop = site.base_url() + "/shop";

    std::atomic<Listing> mode{Listing::fine};
    std::atomic<bool> held{false};
    Clock::time_point held_at{};
    std::mutex held_mutex;
    auto listing = [&](std::string body, bool may_hold) {
        return [&, body = std::move(body), may_hold](const auto&) {
            switch (mode.load()) {
                case Listing::fine: break;
                case Listing::error_500: return json_reply(R"({"detail": "boom"})", 500);
                case Listing::garbage: return json_reply(std::string("\xff\xfe garbage {[ \x01", 14));
                case Listing::dropped: {
                    Reply r;
                    r.drop = true;
                    return r;
                }
                case Listing::no_answer:
                    if (may_hold && !held.exchange(true)) {
                        {
                            std::lock_guard lock(held_mutex);
                            held_at = Clock::now();
                        }
                        Reply r = json_reply(body);
                        r.delay = kNoAnswer;
                        return r;
                    }
                    break;
            }
            return json_reply(body);
        };
    };
    Runs runs;
    FakeHttpServer server;
    server.set_fallback([](const smoke::testing::RecordedRequest& r) { return json_reply(r.method == "GET" ? "[]" : "{}"); });
    server.route("GET", "/api/v1/smoke-test/projects-needing-plans", listing("[]", false));
    server.route("GET", "/api/v1/projects",
                 listing(R"([{"id": "p1", "name": "Shop", "demo_url": ")" + shop + R"("}])", true));
    server.route("GET", "/api/v1/smoke-test/projects-in-testing", listing("[]", false));
    server.route("GET", "/api/v1/projects/p1/smoke-test/plans",
                 json_reply(R"([{"id": "home", "name": "Home", "approved": true, "steps": [)"
                            R"({"action": "navigate", "url": ")" + shop + R"("},)"
                            R"({"action": "assert", "selector": "#title", "check": "text", "value": "Shop"},)"
                            R"({"action": "assert", "selector": "#offer", "check": "text", "value": "2 for 1"}]}])"));
    server.route("POST", kRunPath, [&](const smoke::testing::RecordedRequest& r) {
        Submission s;
        s.at = Clock::now();
        try {
            smoke::Json body = smoke::parse_json(r.body);
            s.passed = body.value("passed", false);
            if (const smoke::Json* errors = smoke::member(body, "errors"); errors && errors->is_array() && !errors->empty())
                s.error = smoke::text_of((*errors)[0]);
        } catch (const std::exception& e) {
            s.error = std::string("unreadable submission: ") + e.what();
        }
        runs.add(std::move(s));
        return json_reply("{}");
    });
    smoke::testing::FakeWsServer link;

    smoke::testing::Install install(agent_binary);
    fs::create_directories(install.dir() / "reports");
    smoke::testing::TinyFilesystem reports(kReportsBytes, install.dir() / "reports");
    if (!reports.mounted())
        std::printf("note: no 1 MiB file system for the reports (%s): the full disk is left out\n", reports.why().c_str());

    smoke::testing::ChildOptions options;
    options.argv = {(install.dir() / "smoke-test-agent").string()};
    options.clear_env = true;
    options.env = {{"PATH", "/usr/bin:/bin"},
                   {"PROJECTS_API_URL", server.base_url()},
                   {"SMOKE_POLL_INTERVAL", "1"},
                   {"WS_URL", link.url() + "/ws/agent"}};
    options.cwd = install.work();
    options.err_to_out = true;
    const auto t0 = Clock::now();
    const auto end_at = t0 + duration_cast<Clock::duration>(duration<double>(minutes * 60));
    smoke::testing::ChildProcess agent(std::move(options));
    const pid_t pid = agent.pid();
    auto at = [&](Clock::time_point t) { return secs(t - t0); };

    // Drivers and browsers alive at once, sampled; the figures every 30 s.
    std::atomic<bool> done{false};
    std::atomic<long> most_drivers{0}, most_browsers{0}, most_descriptors{0};
    std::string over_limit;  // the first census past the configured drivers, written by the sampler only
    std::thread sampler([&] {
        auto next_print = t0 + seconds(30);
        while (!done) {
            Census c = census();
            most_drivers = std::max(most_drivers.load(), c.drivers);
            most_browsers = std::max(most_browsers.load(), c.browsers);
            most_descriptors = std::max(most_descriptors.load(), smoke::testing::open_descriptors(pid));
            if (over_limit.empty() && (c.drivers > kConfiguredDrivers || c.browsers > kConfiguredDrivers)) {
                char when[32];
                std::snprintf(when, sizeof when, "at %.1f s:\n", at(Clock::now()));
                over_limit = when + c.shown;
            }
            if (Clock::now() >= next_print) {
                next_print += seconds(30);
                auto all = runs.all();
                long passed = std::count_if(all.begin(), all.end(), [](const Submission& s) { return s.passed; });
                std::printf("[%4.0f s] resident %.1f MB, %ld descriptors, %zu runs submitted (%ld passed), %ld driver(s) "
                            "alive, load %.1f\n",
                            at(Clock::now()), smoke::testing::rollup_kib(pid, "Rss") / 1024.0,
                            smoke::testing::open_descriptors(pid), all.size(), passed, c.drivers, load_average());
                std::fflush(stdout);
            }
            std::this_thread::sleep_for(milliseconds(250));
        }
    });

    // Waits for `ready` until `limit` or the end of the soak; false when it did not come or the agent ended.
    auto wait_for = [&](const std::function<bool()>& ready, Clock::time_point limit) {
        limit = std::min(limit, end_at);
        while (!ready()) {
            if (Clock::now() >= limit || !agent.running()) return false;
            std::this_thread::sleep_for(milliseconds(100));
        }
        return true;
    };
    auto first_pass_after = [&](Clock::time_point t) -> std::optional<Clock::time_point> {
        for (const auto& s : runs.all())
            if (s.at > t && s.passed) return s.at;
        return std::nullopt;
    };
    // The next replay, a moment into it: its page has been served and its step waits for the offer.
    auto mid_pass = [&] {
        const long before = served.load();
        if (!wait_for([&] { return served.load() > before; }, Clock::now() + kRecoveryGuard)) return false;
        std::this_thread::sleep_for(milliseconds(300));
        return true;
    };
    auto recovered = [&](Clock::time_point after) {
        return wait_for([&] { return first_pass_after(after).has_value(); }, Clock::now() + kRecoveryGuard);
    };
    auto event = [&](const std::string& what) {
        std::printf("[%4.0f s] %s\n", at(Clock::now()), what.c_str());
        std::fflush(stdout);
    };

    std::vector<Fault> faults;
    std::vector<std::string> not_reached;
    long rss_1min = -1, fds_1min = -1;
    bool aborted = false;

    // The first minute runs clean: the base of the memory figures.
    while (Clock::now() < std::min(t0 + seconds(60), end_at) && agent.running()) std::this_thread::sleep_for(milliseconds(100));
    rss_1min = smoke::testing::rollup_kib(pid, "Rss");
    fds_1min = smoke::testing::open_descriptors(pid);
    if (!recovered(t0)) {
        event("no passing run in the first minutes: faults left out");
        aborted = true;
    }

    // The listings: 500, garbage, dropped connections, each for a while; then one never answered in time.
    const std::pair<Listing, const char*> windows[] = {{Listing::error_500, "listings answer 500"},
                                                       {Listing::garbage, "listings answer garbage"},
                                                       {Listing::dropped, "listings drop the connection"}};
    for (const auto& [kind, name] : windows) {
        if (aborted || Clock::now() + kListingFault >= end_at) {
            not_reached.push_back(name);
            continue;
        }
        Fault f{name, Clock::now(), {}, ""};
        event(std::string(name) + " for " + std::to_string(kListingFault.count()) + " s");
        mode = kind;
        std::this_thread::sleep_for(kListingFault);
        mode = Listing::fine;
        f.end = Clock::now();
        faults.push_back(f);
        recovered(f.end);
    }
    if (aborted || Clock::now() + kNoAnswer + seconds(30) >= end_at) {
        not_reached.push_back("a listing never answered in time");
    } else {
        Fault f{"a projects listing never answered in time", Clock::now(), {}, ""};
        event("the next projects listing is held " + std::to_string(kNoAnswer.count()) + " s");
        mode = Listing::no_answer;
        if (wait_for([&] { return held.load(); }, Clock::now() + kRecoveryGuard)) {
            Clock::time_point asked;
            {
                std::lock_guard lock(held_mutex);
                asked = held_at;
            }
            mode = Listing::fine;
            f.start = asked;
            // The agent's limit is 30 s: from then on the answer is too late, whenever it comes.
            f.end = asked + seconds(30);
            f.note = "over when the agent's 30 s limit had passed";
            faults.push_back(f);
            std::this_thread::sleep_until(std::min(f.end, end_at));
            recovered(f.end);
        } else {
            mode = Listing::fine;
            not_reached.push_back("a listing never answered in time (no listing came)");
        }
    }

    // Chromium killed mid-pass: its main process, not a helper.
    if (aborted || Clock::now() + seconds(60) >= end_at) {
        not_reached.push_back("Chromium killed");
    } else {
        bool killed = false;
        for (int attempt = 0; attempt < 3 && !killed && mid_pass(); ++attempt) {
            if (auto browser = find_one(smoke::testing::is_browser_main)) {
                ::kill(*browser, SIGKILL);
                const auto now = Clock::now();
                faults.push_back({"Chromium killed", now, now, "pid " + std::to_string(*browser)});
                event("Chromium killed (pid " + std::to_string(*browser) + ")");
                killed = true;
            }
        }
        if (killed) recovered(faults.back().start);
        else not_reached.push_back("Chromium killed (no browser found mid-pass)");
    }

    // The driver frozen mid-pass for longer than the command limit, thawed afterwards.
    if (aborted || Clock::now() + kFreeze + seconds(10) >= end_at) {
        not_reached.push_back("driver frozen");
    } else {
        std::optional<pid_t> driver;
        for (int attempt = 0; attempt < 3 && !driver && mid_pass(); ++attempt) driver = find_one(smoke::testing::is_driver);
        if (!driver) {
            not_reached.push_back("driver frozen (no driver found mid-pass)");
        } else {
            const long long ticks = smoke::testing::start_ticks(*driver);
            ::kill(*driver, SIGSTOP);
            Fault f{"driver frozen", Clock::now(), {}, ""};
            event("driver frozen (pid " + std::to_string(*driver) + ")");
            const auto thaw_at = f.start + kFreeze;
            std::optional<Clock::time_point> gone;
            while (Clock::now() < thaw_at) {
                if (!gone && !smoke::testing::still_running(*driver, ticks)) gone = Clock::now();
                std::this_thread::sleep_for(milliseconds(100));
            }
            if (smoke::testing::still_running(*driver, ticks)) {
                ::kill(*driver, SIGCONT);
                f.note = "still there at the thaw, thawed";
            } else {
                char line[96];
                std::snprintf(line, sizeof line, "ended by the agent %.1f s after the freeze",
                              gone ? secs(*gone - f.start) : -1.0);
                f.note = line;
            }
            f.end = Clock::now();
            event("driver thawed: " + f.note);
            faults.push_back(f);
            recovered(f.end);
        }
    }

    // The reports folder fills up: every later report has nowhere to go.
    long warnings_before_fill = 0, used_before_fill = -1;
    if (!reports.mounted()) {
        not_reached.push_back("reports on a full disk (no mount)");
    } else if (aborted || Clock::now() + seconds(20) >= end_at) {
        not_reached.push_back("reports on a full disk");
    } else {
        used_before_fill = used_kib(reports.path());
        warnings_before_fill = occurrences(agent.out(), "No report kept for plan");
        reports.fill();
        const auto now = Clock::now();
        faults.push_back({"reports folder full", now, now, ""});
        event("reports folder filled (" + std::to_string(used_before_fill) + " KiB of reports before)");
    }

    // The rest of the time runs as it is.
    while (Clock::now() < end_at && agent.running()) std::this_thread::sleep_for(milliseconds(200));
    const long rss_end = smoke::testing::rollup_kib(pid, "Rss");
    const long fds_end = smoke::testing::open_descriptors(pid);
    const bool ran_through = agent.running();

    const auto term_at = Clock::now();
    agent.signal(SIGTERM);
    auto status = agent.wait(seconds(30));
    const double term_s = secs(Clock::now() - term_at);
    done = true;
    sampler.join();
    auto left = smoke::testing::descendants_after_settling(seconds(10));
    long left_browsers = 0;
    for (const auto& p : left)
        left_browsers += p.cmdline.find("chrom") != std::string::npos;

    const std::string out = agent.out();
    const auto all = runs.all();
    const long passed_total = std::count_if(all.begin(), all.end(), [](const Submission& s) { return s.passed; });
    std::printf("\nfault soak: %.1f min, %zu runs submitted, %ld passed; agent %s\n", secs(term_at - t0) / 60,
                all.size(), passed_total, ran_through ? "ran to the end" : "ENDED EARLY");
    // Runs submitted in [from, to): how many, how many passed, the first that passed, the first failure.
    struct Tally {
        long runs = 0, passed = 0;
        std::optional<Clock::time_point> first_pass;
        std::string first_failure;
    };
    auto tally = [&](Clock::time_point from, Clock::time_point to) {
        Tally t;
        for (const auto& s : all) {
            if (s.at < from || s.at >= to) continue;
            ++t.runs;
            t.passed += s.passed;
            if (s.passed && !t.first_pass) t.first_pass = s.at;
            if (!s.passed && t.first_failure.empty()) t.first_failure = s.error.empty() ? "(no error)" : s.error.substr(0, 160);
        }
        return t;
    };
    for (std::size_t i = 0; i < faults.size(); ++i) {
        const Fault& f = faults[i];
        const auto next = i + 1 < faults.size() ? faults[i + 1].start : term_at;
        const bool lasting = f.end != f.start;
        std::printf("  %s at %.0f s", f.name.c_str(), at(f.start));
        if (lasting) std::printf(", over at %.0f s", at(f.end));
        if (!f.note.empty()) std::printf(" (%s)", f.note.c_str());
        std::printf(":\n");
        if (lasting) {
            Tally during = tally(f.start, f.end);
            std::printf("    during it: %ld runs submitted, %ld passed", during.runs, during.passed);
            if (during.first_pass) std::printf(", the first passing %.1f s after it began", secs(*during.first_pass - f.start));
            std::printf("\n");
            if (!during.first_failure.empty()) std::printf("      first failed run: %s\n", during.first_failure.c_str());
        }
        Tally after = tally(f.end, next);
        std::printf("    after it, until the next fault: %ld runs submitted, %ld passed", after.runs, after.passed);
        if (after.first_pass) std::printf(", the first passing %.1f s after it", secs(*after.first_pass - f.end));
        else std::printf(", NONE passed");
        std::printf("\n");
        if (!after.first_failure.empty()) std::printf("      first failed run: %s\n", after.first_failure.c_str());
    }
    for (const auto& name : not_reached) std::printf("  not reached: %s\n", name.c_str());
    if (used_before_fill >= 0) {
        std::printf("  reports: %ld KiB used before the fill; \"No report kept\" warnings %ld before it, %ld after\n",
                    used_before_fill, warnings_before_fill,
                    occurrences(out, "No report kept for plan") - warnings_before_fill);
    }
    std::printf("  \"Could not close the browser session\" warnings: %ld; \"Replay failed\" errors: %ld\n",
                occurrences(out, "Could not close the browser session"), occurrences(out, "Replay failed: "));
    std::printf("  most drivers alive at once (sampled every 250 ms): %ld (configured %ld); most browsers: %ld\n",
                most_drivers.load(), kConfiguredDrivers, most_browsers.load());
    if (!over_limit.empty()) std::printf("  first seen past the configured number %s", over_limit.c_str());
    std::printf("  resident memory: %.1f MB at 1 min, %.1f MB at the end: %+.2f MB (goal: at most +10 MB)\n",
                rss_1min / 1024.0, rss_end / 1024.0, (rss_end - rss_1min) / 1024.0);
    // An open session holds some descriptors of its own: a leak shows as a growing most.
    std::printf("  descriptors: %ld at 1 min, %ld at the end, at most %ld (sampled)\n", fds_1min, fds_end,
                most_descriptors.load());
    if (status)
        std::printf("  SIGTERM ended the agent in %.2f s, exit status %d (goal: within 6 s)\n", term_s, *status);
    else
        std::printf("  SIGTERM did NOT end the agent within 30 s\n");
    std::printf("  left behind after the agent ended: %ld browser or driver processes, %zu processes in all\n",
                left_browsers, left.size());
    if (!left.empty()) std::printf("%s", smoke::testing::describe(left).c_str());
    return 0;
}
