// Whatever ends smoke-run or the agent, its ChromeDriver and its Chromium end with it: killed
// outright, crashed or terminated, while the browser session is being opened or while a plan is
// being replayed. This process adopts orphans, so a browser left behind stays visible here.
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "testing/agent_process.hpp"
#include "testing/child_process.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/process_probe.hpp"
#include "testing/temp_dir.hpp"

namespace smoke {
namespace {

using namespace std::chrono_literals;

const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>Still</title>
<link rel="icon" href="data:,"></head><body><p id="here">here</p></body></html>)";

// Opens the page, then waits for an element that never comes: the replay is busy for 15 s.
Json hanging_plan(const std::string& page) {
    return Json{{"name", "hangs"},
                {"steps", Json::array({Json{{"action", "navigate"}, {"url", page}},
                                       Json{{"action", "wait"}, {"selector", "#never"}}})}};
}

enum class Moment { session_start, replay };
enum class Program { smoke_run, agent };

bool is_browser_or_driver(const testing::ProcessInfo& p) {
    return p.cmdline.find("chromedriver") != std::string::npos || p.cmdline.find("chromium") != std::string::npos ||
           p.cmdline.find("chrome") != std::string::npos;
}

bool browser_started() {
    for (const auto& p : testing::live_descendants())
        if (p.cmdline.find("chromium") != std::string::npos && p.cmdline.find("chromedriver") == std::string::npos)
            return true;
    return false;
}

// The program under test, started against the page server; for the agent, a fake projects server
// hands out one approved plan.
class Subject {
public:
    Subject(Program program, const testing::FakeHttpServer& pages) : program_(program) {
        Json plan = hanging_plan(pages.base_url() + "/page");
        if (program == Program::smoke_run) {
            auto file = dir_.write("hangs.json", to_line_text(plan));
            testing::ChildOptions options;
            options.argv = {SMOKE_RUN_BINARY, file.string()};
            options.out = testing::ChildOutput::discard();
            options.err = testing::ChildOutput::to_file(dir_.path() / "err");
            child_ = std::make_unique<testing::ChildProcess>(std::move(options));
            return;
        }
        Json server_plan = plan;
        server_plan["id"] = "pl1";
        server_plan["approved"] = true;
        projects_.set_fallback([](const auto&) { return testing::json_reply("[]"); });
        Json project{{"id", "p1"}, {"name", "Shop"}, {"demo_url", pages.base_url() + "/page"}};
        projects_.route("GET", "/api/v1/projects", testing::json_reply(to_line_text(Json::array({project}))));
        projects_.route("GET", "/api/v1/projects/p1/smoke-test/plans",
                        testing::json_reply(to_line_text(Json::array({server_plan}))));
        install_ = std::make_unique<testing::Install>(AGENT_BINARY);
        agent_ = std::make_unique<testing::AgentProcess>(*install_, std::map<std::string, std::string>{
                                                                        {"PROJECTS_API_URL", projects_.base_url()},
                                                                        {"SMOKE_POLL_INTERVAL", "300"}});
    }

    void signal(int sig) { program_ == Program::smoke_run ? child_->signal(sig) : agent_->signal(sig); }
    // How it ended: 128 + the signal, or its exit status; -1 when it is still running (a hang guard).
    int wait_end() {
        if (program_ == Program::agent) return agent_->wait_exit(30s);
        auto status = child_->wait(30s);
        if (!status) return -1;
        return *status < 0 ? 128 - *status : *status;
    }
    std::string output() const {
        if (program_ == Program::smoke_run) return child_->err();
        std::string asked;
        for (const auto& r : projects_.requests()) asked += r.method + " " + r.target + "\n";
        return agent_->output() + "projects server was asked:\n" + asked;
    }

private:
    Program program_;
    testing::TempDir dir_{"no-orphans"};
    testing::FakeHttpServer projects_;
    std::unique_ptr<testing::Install> install_;
    std::unique_ptr<testing::AgentProcess> agent_;
    std::unique_ptr<testing::ChildProcess> child_;
};

TEST(NoOrphans, BrowserAndDriverEndWithTheirProgram) {
    testing::adopt_orphans();
    // A crash here is the signal's default action; no core file is wanted from it.
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);

    struct Case {
        const char* name;
        Program program;
        Moment moment;
        int signal;
    };
    const Case cases[] = {
        {"smoke-run killed during the session start", Program::smoke_run, Moment::session_start, SIGKILL},
        {"smoke-run killed during the replay", Program::smoke_run, Moment::replay, SIGKILL},
        {"smoke-run crashes during the session start", Program::smoke_run, Moment::session_start, SIGABRT},
        {"smoke-run crashes during the replay", Program::smoke_run, Moment::replay, SIGSEGV},
        {"agent killed during the session start", Program::agent, Moment::session_start, SIGKILL},
        {"agent killed during the replay", Program::agent, Moment::replay, SIGKILL},
        {"agent terminated during the replay", Program::agent, Moment::replay, SIGTERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FakeHttpServer pages;
        pages.route("GET", "/page", testing::html_reply(kPage));
        Subject subject(c.program, pages);

        // The moment: the browser process is up but the page has not been asked for yet, or the page
        // has been served and the replay waits for its element.
        bool reached = false;
        auto guard = std::chrono::steady_clock::now() + 60s;
        while (!reached && std::chrono::steady_clock::now() < guard) {
            if (c.moment == Moment::session_start) reached = browser_started();
            else reached = !pages.requests_to("/page").empty();
            if (!reached) std::this_thread::sleep_for(5ms);
        }
        ASSERT_TRUE(reached) << subject.output();
        if (c.moment == Moment::session_start) EXPECT_TRUE(pages.requests().empty()) << "the session had already started";

        subject.signal(c.signal);
        int end = subject.wait_end();
        if (c.signal == SIGTERM) EXPECT_EQ(end, 0) << subject.output();
        else EXPECT_EQ(end, 128 + c.signal) << subject.output();

        // Returns as soon as they are gone; the limit only bounds a loaded machine's slow exits.
        auto left = testing::descendants_after_settling(30s);
        for (const auto& p : left) EXPECT_FALSE(is_browser_or_driver(p)) << testing::describe(left);
        EXPECT_TRUE(left.empty()) << testing::describe(left);
    }
}

}  // namespace
}  // namespace smoke
