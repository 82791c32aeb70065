// The real agent binary against a fake projects server: start-up lines, the requests of a pass,
// configuration errors and prompt, clean ends on signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "testing/fake_http_server.hpp"

using smoke::testing::FakeHttpServer;
using smoke::testing::json_reply;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A copy of the agent in a fresh install directory, so its plans folder is the test's own.
class Install {
public:
    Install() {
        dir_ = fs::temp_directory_path() / ("agent-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        fs::create_directories(dir_ / "work");
        fs::copy_file(AGENT_BINARY, dir_ / "smoke-test-agent");
    }
    ~Install() { fs::remove_all(dir_); }
    const fs::path& dir() const { return dir_; }
    fs::path work() const { return dir_ / "work"; }

private:
    static inline int counter_ = 0;
    fs::path dir_;
};

class AgentProcess {
public:
    AgentProcess(const Install& install, std::map<std::string, std::string> env, std::vector<std::string> args = {}) {
        int out[2];
        EXPECT_EQ(::pipe(out), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
            ::close(out[0]);
            ::chdir(install.work().c_str());
            ::clearenv();
            ::setenv("PATH", "/usr/bin:/bin", 1);
            for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
            std::string exe = (install.dir() / "smoke-test-agent").string();
            std::vector<char*> argv{exe.data()};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(exe.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        fd_ = out[0];
        ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    }
    ~AgentProcess() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(fd_);
    }

    // Output so far (drains the pipe).
    const std::string& output() {
        char buf[4096];
        for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) out_.append(buf, static_cast<size_t>(n));
        return out_;
    }

    bool wait_for_output(const std::string& text, std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (output().find(text) != std::string::npos) return true;
            pollfd p{fd_, POLLIN, 0};
            ::poll(&p, 1, 50);
        }
        return output().find(text) != std::string::npos;
    }

    // Exit status, or -1 when the process did not end within the limit (a hang guard, not a timing).
    int wait_exit(std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                output();
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }

    void signal(int sig) { ::kill(pid_, sig); }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    bool exited_ = false;
    std::string out_;
};

// Lines of the output with the time stamp cut off.
std::vector<std::string> lines_without_time(const std::string& out) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < out.size()) {
        auto nl = out.find('\n', pos);
        std::string line = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? out.size() : nl + 1;
        // "2026-01-02 03:04:05,678 " is 24 characters.
        if (line.size() > 24 && line[4] == '-' && line[10] == ' ' && line[19] == ',') line = line.substr(24);
        lines.push_back(line);
    }
    return lines;
}

}  // namespace

TEST(AgentProcess, StartUpLinesAndOnePass) {
    FakeHttpServer server;
    server.set_fallback([](const auto&) { return json_reply("[]"); });
    Install install;
    AgentProcess agent(install, {{"PROJECTS_API_URL", server.base_url() + "/prefix/"}, {"SMOKE_POLL_INTERVAL", "300"}});
    ASSERT_TRUE(server.wait_for_requests(4, 10s)) << agent.output();
    // Let a stray extra request show up if the pass made one.
    std::this_thread::sleep_for(200ms);
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait_exit(5s), 0) << agent.output();

    auto lines = lines_without_time(agent.output());
    ASSERT_GE(lines.size(), 5u) << agent.output();
    EXPECT_EQ(lines[0], "[INFO] smoke-test-agent: Smoke Test Agent started");
    EXPECT_EQ(lines[1], "[INFO] smoke-test-agent: API: " + server.base_url() + "/prefix/");
    EXPECT_EQ(lines[2], "[INFO] smoke-test-agent: Poll interval: 300s");
    EXPECT_EQ(lines[3], "[INFO] smoke-test-agent: Plans directory: " + (install.dir() / "plans").string());
    EXPECT_EQ(lines[4], "[INFO] smoke-test-agent: No test plans saved yet. Use --train to create one.");

    auto got = server.requests();
    ASSERT_EQ(got.size(), 4u);
    std::vector<std::string> targets;
    for (auto& r : got) {
        targets.push_back(r.method + " " + r.target);
        EXPECT_TRUE(r.has_header("X-Agent-Key"));
        EXPECT_EQ(r.header("X-Agent-Key"), "");
    }
    // The heartbeat goes out at once, beside the first listing; the listings come in phase order.
    std::vector<std::string> listings;
    for (auto& t : targets)
        if (t.find("heartbeat") == std::string::npos) listings.push_back(t);
    EXPECT_EQ(listings, (std::vector<std::string>{"GET /prefix/api/v1/smoke-test/projects-needing-plans",
                                                  "GET /prefix/api/v1/projects?milestone=smoke_test_started",
                                                  "GET /prefix/api/v1/smoke-test/projects-in-testing"}));
    // The heartbeat joins plainly, so a trailing "/" gives two slashes.
    EXPECT_EQ(std::count(targets.begin(), targets.end(), "POST /prefix//api/v1/heartbeat"), 1);
}

TEST(AgentProcess, ListsPlanFilesAndSendsTheKey) {
    FakeHttpServer server;
    server.set_fallback([](const auto&) { return json_reply("[]"); });
    Install install;
    fs::create_directories(install.dir() / "plans" / "sub.json");
    std::ofstream(install.dir() / "plans" / "checkout.json") << "{}";
    std::ofstream(install.dir() / "plans" / "NOTES.JSON") << "{}";
    AgentProcess agent(install, {{"PROJECTS_API_URL", server.base_url()}, {"AGENT_API_KEY", "k-123"}});
    ASSERT_TRUE(agent.wait_for_output("Available test plans: checkout\n", 10s)) << agent.output();
    ASSERT_TRUE(server.wait_for_requests(4, 10s));
    EXPECT_NE(agent.output().find("Poll interval: 120s"), std::string::npos);
    for (auto& r : server.requests()) EXPECT_EQ(r.header("X-Agent-Key"), "k-123");
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(5s), 0);
}

TEST(AgentProcess, BackToBackPassesWithZeroOrNegativeInterval) {
    for (std::string interval : {"0", "-5"}) {
        FakeHttpServer server;
        server.set_fallback([](const auto&) { return json_reply("[]"); });
        Install install;
        AgentProcess agent(install, {{"PROJECTS_API_URL", server.base_url()}, {"SMOKE_POLL_INTERVAL", interval}});
        // Three passes make nine listings beside the heartbeat.
        ASSERT_TRUE(server.wait_for_requests(10, 10s)) << interval;
        agent.signal(SIGINT);
        EXPECT_EQ(agent.wait_exit(5s), 0) << interval;
    }
}

TEST(AgentProcess, ConfigurationErrorsStopStartUp) {
    for (std::string interval : {"2.5", "abc", ""}) {
        FakeHttpServer server;
        Install install;
        AgentProcess agent(install, {{"PROJECTS_API_URL", server.base_url()}, {"SMOKE_POLL_INTERVAL", interval}});
        EXPECT_EQ(agent.wait_exit(10s), 1) << interval;
        EXPECT_NE(agent.output().find("SMOKE_POLL_INTERVAL"), std::string::npos) << agent.output();
        EXPECT_EQ(agent.output().find("Smoke Test Agent started"), std::string::npos);
        EXPECT_TRUE(server.requests().empty());
    }
}

TEST(AgentProcess, DotEnvDoesNotReachTheAgentsOwnClient) {
    FakeHttpServer server;
    server.set_fallback([](const auto&) { return json_reply("[]"); });
    Install install;
    std::ofstream(install.work() / ".env") << "PROJECTS_API_URL=" << server.base_url() << "\n";
    AgentProcess agent(install, {{"SMOKE_POLL_INTERVAL", "300"}});
    ASSERT_TRUE(agent.wait_for_output("Poll interval", 10s)) << agent.output();
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(agent.output().find("API: " + server.base_url()), std::string::npos);
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait_exit(5s), 0);
}

TEST(AgentProcess, GarbageAnswersNeverStopTheCycle) {
    FakeHttpServer server;
    server.set_fallback([](const auto&) { return smoke::testing::text_reply("\x01garbage"); });
    Install install;
    AgentProcess agent(install, {{"PROJECTS_API_URL", server.base_url()}, {"SMOKE_POLL_INTERVAL", "0"}});
    ASSERT_TRUE(server.wait_for_requests(8, 10s));
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait_exit(5s), 0);
    EXPECT_NE(agent.output().find("Plan generation error: "), std::string::npos);
    EXPECT_NE(agent.output().find("Unexpected error: "), std::string::npos);
}
