// The real programs replaying plans that name their secrets, each from a fresh install directory with
// its own secrets.env: a login page on 127.0.0.1 gets the real values, and nothing the programs put out
// (console, result line, report, link frames, error events, run submissions, project log lines) holds
// one. Where a value would have shown, "***" stands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "testing/agent_process.hpp"
#include "testing/child_process.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/fake_sentry.hpp"
#include "testing/fake_ws_server.hpp"
#include "testing/temp_dir.hpp"

namespace smoke {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using smoke::testing::FakeHttpServer;
using smoke::testing::RecordedRequest;
using ::testing::HasSubstr;
using ::testing::Not;

// Values used nowhere else, so any find is a leak.
const std::string kPassword = "Pw\"9f3<q>";    // from secrets.env
const std::string kUser = "ann.42@example.test";  // from the environment
// The end of the error of a click whose heal finds the account button, masked.
const std::string kRefusedHeal = "#account finds another element: it reads 'Account of ***'";

// Every form a value takes in what is checked: as it is, in JSON, in HTML.
std::vector<std::string> forms_of(const std::string& value) {
    std::string json = to_plain_text(Json(value));
    std::string html;
    for (char c : value) {
        switch (c) {
            case '&': html += "&amp;"; break;
            case '<': html += "&lt;"; break;
            case '>': html += "&gt;"; break;
            case '"': html += "&quot;"; break;
            default: html += c;
        }
    }
    return {value, json.substr(1, json.size() - 2), html};
}

void expect_no_secret(const std::string& what, const std::string& text) {
    for (const auto& value : {kPassword, kUser})
        for (const auto& form : forms_of(value)) EXPECT_THAT(text, Not(HasSubstr(form))) << what;
}

// A login form that signs in through its API (answering late), greets the user with what was typed
// and shows an account button named after the address (where a "Sign out" button once was).
class LoginSite {
public:
    LoginSite() {
        server.route("GET", "/login", [](const RecordedRequest&) {
            return testing::html_reply(R"(<!doctype html><html><head><meta charset="utf-8"><title>Sign in</title>
<link rel="icon" href="data:,"></head><body>
<input id="email" type="email"><input id="password" type="password">
<button id="submit" type="button">Sign in</button><p id="welcome"></p>
<script>
document.getElementById('submit').addEventListener('click', async () => {
  const body = JSON.stringify({email: email.value, password: password.value});
  await fetch('/api/login', {method: 'POST', body});
  document.getElementById('welcome').textContent = 'Signed in as ' + email.value + ' with ' + password.value;
  const account = document.createElement('button');
  account.id = 'account';
  account.type = 'button';
  account.textContent = 'Account of ' + email.value;
  document.body.appendChild(account);
});
</script></body></html>)");
        });
        server.route("POST", "/api/login", [](const RecordedRequest&) {
            auto reply = testing::json_reply("{}");
            reply.delay = 200ms;
            return reply;
        });
    }

    // The steps of the plan: sign in with both secrets, check the greeting, then click a "Sign out"
    // button that is gone: healing finds the account button, refuses it and says what it reads, the
    // user's address, so the step's error holds a secret.
    Json steps() const {
        return Json::array({
            Json{{"action", "navigate"}, {"url", server.base_url() + "/login"}},
            Json{{"action", "type"}, {"selector", "#email"}, {"value", "{{secret:LOGIN_USER}}"}},
            Json{{"action", "type"}, {"selector", "#password"}, {"value", "{{secret:LOGIN_PASSWORD}}"}},
            Json{{"action", "click"}, {"selector", "#submit"}},
            Json{{"action", "assert"}, {"selector", "#welcome"}, {"check", "text"}, {"value", "Signed in as"}},
            Json{{"action", "click"},
                 {"selector", "#sign-out"},
                 {"alternatives", Json::array({Json{{"by", "css"}, {"selector", "#account"}}})},
                 {"fingerprint", Json{{"tag", "button"}, {"type", "button"}, {"role", "button"}, {"name", "Sign out"},
                                      {"text", "Sign out"}, {"attributes", Json::object()}}}},
        });
    }

    // What the site was sent at sign-in: the real values, when they were resolved.
    std::vector<Json> sign_ins() const {
        std::vector<Json> out;
        for (const auto& r : server.requests_to("/api/login")) out.push_back(parse_json(r.body));
        return out;
    }

    FakeHttpServer server;
};

// A program copied into a fresh install directory beside its secrets.env.
fs::path install(const testing::TempDir& dir, const fs::path& binary, std::optional<mode_t> secrets_mode) {
    const fs::path copy = dir / binary.filename();
    fs::copy_file(binary, copy);
    if (secrets_mode) {
        const fs::path file = dir.write("secrets.env", "# staging\nSMOKE_SECRET_LOGIN_PASSWORD='" + kPassword + "'\n");
        EXPECT_EQ(::chmod(file.c_str(), *secrets_mode), 0);
    }
    return copy;
}

// ---- smoke-run ----

struct SmokeRunCase {
    const char* label;
    std::optional<mode_t> secrets_mode;
    int status;
    std::vector<bool> ok;                // per step
    std::string step3_error;             // "" when the step passed
    std::string typed_password;          // what the site got as the password
};
void PrintTo(const SmokeRunCase& c, std::ostream* os) { *os << c.label; }

class SmokeRunSecrets : public ::testing::TestWithParam<SmokeRunCase> {};

TEST_P(SmokeRunSecrets, ResolvesFromFileAndEnvironmentAndPrintsNoValue) {
    const SmokeRunCase& c = GetParam();
    LoginSite site;
    testing::TempDir dir("smoke-run-secrets");
    const fs::path program = install(dir, SMOKE_RUN_BINARY, c.secrets_mode);
    const fs::path plan_file = dir / "login.json";
    {
        Json plan{{"name", "Sign in"}, {"steps", site.steps()}};
        // A literal typed into a password field is warned of, by step.
        plan["steps"].push_back(Json{{"action", "type"}, {"selector", "#password"}, {"value", "not-a-secret"}});
        std::ofstream(plan_file) << to_plan_file_text(plan);
    }
    testing::ChildOptions options;
    options.argv = {program.string(), "--report", (dir / "report.html").string(), "--screenshots",
                    (dir / "shots").string(), plan_file.string()};
    options.env = {{"SMOKE_SECRET_LOGIN_USER", kUser}, {"SMOKE_STEP_PAUSE", "0"}};
    options.out = testing::ChildOutput::to_file(dir / "out");
    options.err = testing::ChildOutput::to_file(dir / "err");
    testing::ChildProcess child(std::move(options));
    auto status = child.wait(2min);
    if (!status) child.signal(SIGKILL);
    ASSERT_EQ(status, c.status) << child.err();
    const std::string out = child.out(), err = child.err();

    const Json result = parse_json(out);
    ASSERT_EQ(result["step_results"].size(), c.ok.size()) << out;
    for (std::size_t i = 0; i < c.ok.size(); ++i) EXPECT_EQ(result["step_results"][i]["ok"], c.ok[i]) << "step " << i + 1;
    if (c.step3_error.empty()) {
        EXPECT_FALSE(result["step_results"][2].contains("error"));
        EXPECT_EQ(result["step_results"][4]["actual"], "Signed in as *** with ***");
    } else {
        EXPECT_THAT(result["step_results"][2]["error"].get<std::string>(), HasSubstr(c.step3_error));
        EXPECT_THAT(err, HasSubstr("Step 3 failed: " + result["step_results"][2]["error"].get<std::string>()));
    }
    // The address is in the sixth step's error: masked there, in its log line and in the report.
    EXPECT_THAT(result["step_results"][5]["error"].get<std::string>(), HasSubstr(kRefusedHeal));
    EXPECT_THAT(err, HasSubstr("[ERROR] smoke-test.replayer: Step 6 failed: "));
    EXPECT_THAT(err, HasSubstr(kRefusedHeal));
    EXPECT_THAT(err, HasSubstr("[WARNING] smoke-test.replayer: Step 7: typing a literal value into a password field; "
                               "record it as a secret ({{secret:NAME}})"));
    // One warning only: the secret typed into the same field is no literal.
    EXPECT_EQ(err.find("typing a literal value"), err.rfind("typing a literal value"));

    const auto sign_ins = site.sign_ins();
    ASSERT_EQ(sign_ins.size(), 1u);
    EXPECT_EQ(sign_ins[0]["email"], kUser);
    EXPECT_EQ(sign_ins[0]["password"], c.typed_password);

    const std::string report = testing::file_text(dir / "report.html");
    EXPECT_THAT(report, HasSubstr("it reads &#39;Account of ***&#39;"));
    expect_no_secret("standard output", out);
    expect_no_secret("standard error", err);
    expect_no_secret("report", report);
    expect_no_secret("plan file", testing::file_text(plan_file));
    EXPECT_TRUE(fs::exists(dir / "shots" / "step-6.png"));
}

const std::vector<bool> kAllButTheLast = {true, true, true, true, true, false, true};

INSTANTIATE_TEST_SUITE_P(
    Table, SmokeRunSecrets,
    ::testing::Values(
        SmokeRunCase{"the password from an owner-only secrets.env", mode_t(0600), 1, kAllButTheLast, "", kPassword},
        SmokeRunCase{"a secrets.env that group can read is refused", mode_t(0640), 1,
                     {true, true, false, true, true, false, true}, "can be read by group or others (mode 0640)", ""},
        SmokeRunCase{"no secrets.env: the password is not set", std::nullopt, 1, {true, true, false, true, true, false, true},
                     "secret 'LOGIN_PASSWORD' is not set (SMOKE_SECRET_LOGIN_PASSWORD or secrets.env)", ""}));

// ---- the agent ----

// One pass of the agent's smoke-test phase on an approved plan, with one fresh replay of the failed
// plan, its link and error tracking pointed at fakes.
TEST(AgentSecrets, NothingTheAgentSendsHoldsAValue) {
    LoginSite site;
    testing::FakeSentry sentry;
    testing::FakeWsServer link;
    FakeHttpServer projects;
    projects.set_fallback([](const RecordedRequest&) { return testing::json_reply("[]"); });
    projects.route("GET", "/api/v1/projects",
                   testing::json_reply(to_plain_text(Json::array({Json{{"id", "p1"}, {"name", "Shop"},
                                                                       {"demo_url", site.server.base_url() + "/"}}}))));
    projects.route("GET", "/api/v1/projects/p1/smoke-test/plans",
                   testing::json_reply(to_plain_text(Json::array(
                       {Json{{"id", "plan-1"}, {"name", "Sign in"}, {"approved", true}, {"steps", site.steps()}}}))));
    projects.route("POST", "/api/v1/smoke-test/plans/plan-1/run", testing::json_reply("{}"));
    projects.route("POST", "/api/v1/projects/p1/logs", testing::json_reply("{}"));

    testing::Install agent_install(AGENT_BINARY);
    {
        const fs::path file = agent_install.dir() / "secrets.env";
        std::ofstream(file) << "SMOKE_SECRET_LOGIN_PASSWORD='" << kPassword << "'\n";
        ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    }
    testing::AgentProcess agent(agent_install, {{"PROJECTS_API_URL", projects.base_url()},
                                                {"WS_URL", link.url() + "/ws/agent"},
                                                {"SENTRY_DSN", sentry.dsn()},
                                                {"SMOKE_POLL_INTERVAL", "300"},
                                                {"SMOKE_RETRIES", "1"},
                                                {"SMOKE_STEP_PAUSE", "0"},
                                                {"SMOKE_SECRET_LOGIN_USER", kUser}});
    ASSERT_TRUE(agent.wait_for_output("Plan replay FAILED", 3min)) << agent.output();
    ASSERT_TRUE(projects.wait_for_requests(1, 1s));
    // The project log line after the run is the last thing the plan sends (the limit a hang guard).
    const auto guard = std::chrono::steady_clock::now() + 60s;
    while (projects.requests_to("/api/v1/projects/p1/logs").size() < 2 && std::chrono::steady_clock::now() < guard)
        std::this_thread::sleep_for(100ms);
    ASSERT_GE(projects.requests_to("/api/v1/projects/p1/logs").size(), 2u) << agent.output();
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(30s), 0) << agent.output();

    // Both replays typed the real values.
    const auto sign_ins = site.sign_ins();
    ASSERT_EQ(sign_ins.size(), 2u) << agent.output();
    for (const auto& s : sign_ins) {
        EXPECT_EQ(s["email"], kUser);
        EXPECT_EQ(s["password"], kPassword);
    }

    // The run submission: masked where the page and the expected text held the values.
    const auto submissions = projects.requests_to("/api/v1/smoke-test/plans/plan-1/run");
    ASSERT_EQ(submissions.size(), 1u);
    const Json run = parse_json(submissions[0].body);
    EXPECT_EQ(run["step_results"][4]["actual"], "Signed in as *** with ***");
    ASSERT_EQ(run["errors"].size(), 1u);
    EXPECT_THAT(run["errors"][0].get<std::string>(), HasSubstr(kRefusedHeal));

    // The retry's warning went over the link, masked.
    std::string frames;
    for (const auto& f : link.frames()) frames += f.payload + "\n";
    EXPECT_THAT(frames, HasSubstr("attempt 1 of 2 failed: Step 6 (click): "));
    EXPECT_THAT(frames, HasSubstr(kRefusedHeal));
    // The failed step's error line became an error event, masked.
    std::string events;
    for (const auto& r : sentry.requests()) events += r.body + "\n";
    EXPECT_THAT(events, HasSubstr("Step 6 failed: "));
    EXPECT_THAT(events, HasSubstr(kRefusedHeal));
    std::string bodies;
    for (const auto& r : projects.requests()) bodies += r.target + " " + r.body + "\n";

    expect_no_secret("console", agent.output());
    expect_no_secret("link frames", frames);
    expect_no_secret("error events", events);
    expect_no_secret("projects server requests", bodies);
    // What the agent left in its install directory: the kept reports of both replays among it.
    int kept_reports = 0;
    for (const auto& entry : fs::recursive_directory_iterator(agent_install.dir())) {
        if (!entry.is_regular_file() || entry.path().filename() == "secrets.env" ||
            entry.path().filename() == "smoke-test-agent")
            continue;
        const std::string text = testing::file_text(entry.path());
        if (entry.path().extension() == ".html" && text.find("Account of ***") != std::string::npos) ++kept_reports;
        expect_no_secret(entry.path().string(), text);
    }
    EXPECT_EQ(kept_reports, 2) << agent.output();
}

}  // namespace
}  // namespace smoke
