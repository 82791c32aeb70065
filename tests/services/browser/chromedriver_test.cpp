// Finding a browser and a ChromeDriver, and refusing a pair of different major versions with an error
// that names both. Stand-in browsers and drivers are small shell scripts that record how they were
// called; a stand-in driver announces the port of a loopback fake that answers as ChromeDriver would.
#include "services/browser/chromedriver.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "services/browser/browser_session.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/process_probe.hpp"
#include "testing/temp_dir.hpp"

namespace smoke {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// A folder of stand-in programs, removed afterwards.
class ScriptDir {
public:
    const fs::path& path() const { return dir_.path(); }

    // A program that records its arguments, prints `version_line` for --version and otherwise runs
    // `otherwise` (shell text).
    fs::path add(const std::string& name, const std::string& version_line, const std::string& otherwise = "exit 0") {
        fs::path p = dir_ / name;
        std::ofstream out(p);
        out << "#!/bin/sh\n"
            << "echo \"$*\" >> '" << calls_file(name).string() << "'\n"
            << "if [ \"$1\" = \"--version\" ]; then echo '" << version_line << "'; exit 0; fi\n"
            << otherwise << "\n";
        out.close();
        fs::permissions(p, fs::perms::owner_all);
        return p;
    }

    // Each call's arguments, one entry per call.
    std::vector<std::string> calls(const std::string& name) const {
        std::vector<std::string> out;
        std::ifstream in(calls_file(name));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

private:
    fs::path calls_file(const std::string& name) const { return dir_ / (name + ".calls"); }
    testing::TempDir dir_{"smoke-browser"};
};

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(BrowserInstall, TheInstalledBrowserHasADriverOfItsMajorVersion) {
    BrowserInstall install = find_browser_install(smoke::DEFAULT_SEARCH_PATH);
    EXPECT_EQ(install.driver.filename(), "chromedriver");
    EXPECT_EQ(program_version(install.browser).major, program_version(install.driver).major);
}

TEST(BrowserInstall, DiscoveryPicksTheFirstMatchOrNamesWhatIsWrong) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> programs;  // file name -> version line
        const char* chosen_browser;                     // empty when discovery must fail
        bool versions_read;                             // whether discovery ran the programs
        std::vector<std::string> message_parts;
    };
    const Case cases[] = {
        {"nothing installed", {}, "", false, {"no Chrome or Chromium browser found", "chromium", "google-chrome-stable"}},
        {"browser without driver", {{"chromium", "Chromium 156.0.1.2"}}, "", false, {"no ChromeDriver found"}},
        // One of each: nothing to choose; the session start checks the versions.
        {"one browser, one driver of another version",
         {{"chromium", "Chromium 156.0.1.2 built on Debian"}, {"chromedriver", "ChromeDriver 120.0.3.4 (abc)"}},
         "chromium",
         false,
         {}},
        {"chromium-browser name",
         {{"chromium-browser", "Chromium 99.0.1.1"}, {"chromedriver", "ChromeDriver 99.0.2.2"}},
         "chromium-browser",
         false,
         {}},
        {"second browser matches",
         {{"chromium", "Chromium 156.0.1.2"},
          {"google-chrome", "Google Chrome 120.0.9.9"},
          {"chromedriver", "ChromeDriver 120.0.3.4 (abc)"}},
         "google-chrome",
         true,
         {}},
        {"two browsers, neither matches",
         {{"chromium", "Chromium 156.0.1.2 built on Debian"},
          {"google-chrome", "Google Chrome 157.0.9.9"},
          {"chromedriver", "ChromeDriver 120.0.3.4 (abc)"}},
         "",
         true,
         {"Chromium 156.0.1.2", "Google Chrome 157.0.9.9", "ChromeDriver 120.0.3.4"}},
        {"two browsers, driver that prints no version",
         {{"chromium", "Chromium 156.0.1.2"}, {"google-chrome", "Google Chrome 156.0.1.2"},
          {"chromedriver", "usage: chromedriver"}},
         "",
         true,
         {"printed no version", "usage: chromedriver"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptDir dir;
        for (const auto& [file, version] : c.programs) dir.add(file, version);
        // A relative entry (the working directory) is never searched.
        std::string search = "relative/bin:" + dir.path().string();
        if (*c.chosen_browser) {
            BrowserInstall install = find_browser_install(search);
            EXPECT_EQ(install.browser, dir.path() / c.chosen_browser);
            EXPECT_EQ(install.driver, dir.path() / "chromedriver");
        } else {
            std::string message = error_of([&] { find_browser_install(search); });
            for (const auto& part : c.message_parts) EXPECT_THAT(message, HasSubstr(part));
        }
        // Discovery only ever asks for versions, and only when it has to choose.
        for (const auto& [file, version] : c.programs) {
            auto calls = dir.calls(file);
            if (c.versions_read) EXPECT_THAT(calls, ::testing::ElementsAre("--version")) << file;
            else EXPECT_TRUE(calls.empty()) << file;
        }
    }
}

TEST(BrowserInstall, OneProgramUnderTwoNamesIsNothingToChooseBetween) {
    // As on a merged /usr, where /bin and /usr/bin both lead to the same files.
    ScriptDir dir;
    dir.add("chromium", "Chromium 156.0.1.2");
    dir.add("chromedriver", "ChromeDriver 156.0.3.4 (abc)");
    testing::TempDir links{"smoke-links"};
    fs::create_symlink(dir.path() / "chromium", links.path() / "chromium");
    fs::create_symlink(dir.path() / "chromedriver", links.path() / "chromedriver");

    BrowserInstall install = find_browser_install(links.path().string() + ":" + dir.path().string());
    EXPECT_EQ(install.browser, links.path() / "chromium");
    EXPECT_EQ(install.driver, links.path() / "chromedriver");
    EXPECT_TRUE(dir.calls("chromium").empty());
    EXPECT_TRUE(dir.calls("chromedriver").empty());
}

TEST(BrowserInstall, VersionsAreReadOncePerBinary) {
    ScriptDir dir;
    fs::path driver = dir.add("chromedriver", "ChromeDriver 120.0.3.4 (abc)");
    EXPECT_EQ(program_version(driver).version, "120.0.3.4");
    EXPECT_EQ(program_version(driver).version, "120.0.3.4");
    EXPECT_EQ(dir.calls("chromedriver").size(), 1u);
    // An upgraded binary is a new binary.
    dir.add("chromedriver", "ChromeDriver 121.0.30.40 (abcdef)");
    EXPECT_EQ(program_version(driver).major, 121);
    EXPECT_EQ(dir.calls("chromedriver").size(), 2u);
}

TEST(BrowserInstall, AMissingProgramStartsNothing) {
    ScriptDir dir;
    fs::path browser = dir.add("chromium", "Chromium 156.0.1.2 built on Debian");
    fs::path driver = dir.add("chromedriver", "ChromeDriver 156.0.3.4 (abc)");

    fs::path missing = dir.path() / "no-such-chromedriver";
    std::string message = error_of([&] { create_driver(true, BrowserInstall{browser, missing}); });
    EXPECT_THAT(message, HasSubstr(missing.string() + " not found"));

    message = error_of([&] { create_driver(true, BrowserInstall{dir.path() / "no-such-chromium", driver}); });
    EXPECT_THAT(message, HasSubstr("no-such-chromium not found"));

    fs::path plain = dir.path() / "chromedriver.txt";
    std::ofstream(plain) << "not a program\n";
    message = error_of([&] { create_driver(true, BrowserInstall{browser, plain}); });
    EXPECT_THAT(message, HasSubstr("is not an executable file"));

    EXPECT_TRUE(dir.calls("chromium").empty());
    EXPECT_TRUE(dir.calls("chromedriver").empty());
}

// A stand-in ChromeDriver: a script that announces itself as version 120.0.3.4 on the port of a
// loopback fake, where the test decides how the new session is answered.
struct FakeDriver {
    ScriptDir dir;
    testing::FakeHttpServer server;
    fs::path browser = dir.add("chromium", "Chromium 156.0.8078.149 built on Debian");
    fs::path driver = dir.add(
        "chromedriver", "ChromeDriver 120.0.3.4 (abc)",
        "echo 'Starting ChromeDriver 120.0.3.4 (abc-refs/branch-heads/1@{#1}) on port 0'\n"
        "echo 'Only local connections are allowed.'\n"
        "echo 'ChromeDriver was started successfully on port " + std::to_string(server.port()) + ".'\n"
        "exec sleep 300");
};

TEST(BrowserInstall, SessionStartChecksTheVersionsWithoutRunningAProbe) {
    struct Case {
        const char* name;
        testing::Reply session;  // the answer to POST /session
        std::vector<std::string> message_parts;  // empty: the session opens
        std::vector<std::string> requests;       // what the driver was asked, in order
    };
    const std::string refusal =
        R"j({"value": {"error": "session not created", "message": "session not created: This version of )j"
        R"j(ChromeDriver only supports Chrome version 120\nCurrent browser version is 156.0.8078.149 with binary )j"
        R"j(path /usr/bin/chromium\nStacktrace:\n#0 0x55d4c0ffee <unknown>\n", "stacktrace": ""}})j";
    const std::string other_major =
        R"j({"value": {"sessionId": "s1", "capabilities": {"browserName": "chrome", "browserVersion": )j"
        R"j("156.0.8078.149", "chrome": {"chromedriverVersion": "120.0.3.4 (abc-refs/branch-heads/1@{#1})"}}}})j";
    const std::string same_major =
        R"j({"value": {"sessionId": "s1", "capabilities": {"browserName": "chrome", "browserVersion": )j"
        R"j("120.0.9.9", "chrome": {"chromedriverVersion": "120.0.3.4 (abc-refs/branch-heads/1@{#1})"}}}})j";
    const std::string no_binary =
        R"j({"value": {"error": "session not created", "message": "session not created: cannot find Chrome binary"}})j";
    const Case cases[] = {
        {"driver refuses the browser's version",
         testing::json_reply(refusal, 500),
         {"ChromeDriver 120.0.3.4", "drives major version 120", "156.0.8078.149", "/chromedriver)", "/chromium)"},
         {"POST /session"}},
        {"driver takes a browser of another major version",
         testing::json_reply(other_major),
         {"ChromeDriver 120.0.3.4", "drives major version 120", "the browser is version 156.0.8078.149"},
         {"POST /session", "DELETE /session/s1"}},
        {"another refusal passes through", testing::json_reply(no_binary, 500), {"cannot find Chrome binary"},
         {"POST /session"}},
        {"same major version", testing::json_reply(same_major), {}, {"POST /session", "DELETE /session/s1"}},
    };
    testing::adopt_orphans();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDriver fake;
        fake.server.route("POST", "/session", c.session);
        fake.server.route("DELETE", "/session/s1", testing::json_reply(R"({"value": null})"));
        BrowserInstall install{fake.browser, fake.driver};
        if (c.message_parts.empty()) {
            BrowserSession session = create_driver(true, install);
            EXPECT_EQ(session.session_id(), "s1");
            session.quit();
        } else {
            try {
                create_driver(true, install);
                ADD_FAILURE() << "the session should have been refused";
            } catch (const WebDriverError& e) {
                EXPECT_EQ(e.name(), "session not created");
                for (const auto& part : c.message_parts) EXPECT_THAT(std::string(e.what()), HasSubstr(part));
                EXPECT_THAT(std::string(e.what()), Not(HasSubstr("Stacktrace")));
            }
        }
        std::vector<std::string> asked;
        for (const auto& r : fake.server.requests()) asked.push_back(r.method + " " + r.path);
        EXPECT_EQ(asked, c.requests);
        // The new session names the browser found on the host, with its arguments.
        auto first = fake.server.requests().front();
        Json caps = parse_json(first.body)["capabilities"]["alwaysMatch"];
        EXPECT_EQ(caps["goog:chromeOptions"]["binary"], fake.browser.string());
        // Neither program was run for its version; the driver was only started.
        EXPECT_TRUE(fake.dir.calls("chromium").empty());
        EXPECT_THAT(fake.dir.calls("chromedriver"), ::testing::ElementsAre("--port=0"));
        auto left = testing::descendants_after_settling(std::chrono::seconds(5));
        EXPECT_TRUE(left.empty()) << testing::describe(left);
    }
}

TEST(BrowserInstall, ADriverThatLostItsPortToAnotherProgramIsStartedAgain) {
    // ChromeDriver listens on IPv4 and IPv6 under one number and exits when the second is taken meanwhile:
    // a race with the host's other programs that a new start wins. Other exits are not retried.
    struct Case {
        const char* name;
        int port_losses;           // starts that end with the port taken
        const char* first_exit;    // what the first start prints before it exits 1, instead
        std::size_t starts;        // how many times the driver was started
        const char* message_part;  // empty: the session opens
    };
    const Case cases[] = {
        {"port lost once", 1, nullptr, 2, ""},
        {"port lost twice", 2, nullptr, 3, ""},
        {"port lost on every start", 9, nullptr, 3, "IPv4 port not available"},
        {"another early exit", 0, "bind() failed: Cannot assign requested address (99)", 1, "exited with status 1"},
    };
    testing::adopt_orphans();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptDir dir;
        testing::FakeHttpServer server;
        server.route("POST", "/session", testing::json_reply(R"({"value": {"sessionId": "s1", "capabilities": {}}})"));
        server.route("DELETE", "/session/s1", testing::json_reply(R"({"value": null})"));
        const fs::path count = dir.path() / "starts";
        const std::string banner = "echo 'Starting ChromeDriver 120.0.3.4 (abc-refs/branch-heads/1@{#1}) on port 0'\n";
        std::string early = c.first_exit ? std::string("echo '") + c.first_exit + "'; exit 1"
                                         : "echo 'IPv4 port not available. Exiting...'; exit 1";
        int early_starts = c.first_exit ? 1 : c.port_losses;
        fs::path browser = dir.add("chromium", "Chromium 120.0.9.9 built on Debian");
        fs::path driver = dir.add(
            "chromedriver", "ChromeDriver 120.0.3.4 (abc)",
            "n=$(cat '" + count.string() + "' 2>/dev/null || echo 0); n=$((n + 1)); echo $n > '" + count.string() +
                "'\n" + banner + "if [ $n -le " + std::to_string(early_starts) + " ]; then " + early + "; fi\n" +
                "echo 'ChromeDriver was started successfully on port " + std::to_string(server.port()) + ".'\n" +
                "exec sleep 300");
        std::string message = error_of([&] { create_driver(true, BrowserInstall{browser, driver}).quit(); });
        if (*c.message_part) EXPECT_THAT(message, HasSubstr(c.message_part));
        else EXPECT_EQ(message, "(no error)");
        EXPECT_EQ(dir.calls("chromedriver").size(), c.starts);
        auto left = testing::descendants_after_settling(std::chrono::seconds(5));
        EXPECT_TRUE(left.empty()) << testing::describe(left);
    }
}

TEST(BrowserInstall, ARefusedSessionLeavesNoProcessBehind) {
    testing::adopt_orphans();
    testing::PrivateTmpdir tmp;
    BrowserInstall real = find_browser_install(smoke::DEFAULT_SEARCH_PATH);
    auto driver_version = program_version(real.driver);
    ScriptDir dir;
    // A "browser" of the driver's version that leaves a helper running and then dies at start-up.
    fs::path helper_pid = dir.path() / "helper.pid";
    fs::path browser = dir.add("chromium", "Chromium " + driver_version.version,
                               "sleep 300 & echo $! > '" + helper_pid.string() + "'; exit 3");

    try {
        create_driver(true, BrowserInstall{browser, real.driver});
        FAIL() << "the session should have been refused";
    } catch (const WebDriverError& e) {
        EXPECT_EQ(e.name(), "session not created");
        EXPECT_THAT(std::string(e.what()), HasSubstr("session not created"));
        EXPECT_THAT(std::string(e.what()), Not(HasSubstr("Stacktrace")));
    }

    // The driver really launched the stand-in, with the session's arguments; nothing asked its version.
    auto calls = dir.calls("chromium");
    ASSERT_EQ(calls.size(), 1u);
    for (const char* arg : {"--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                            "--window-size=1920,1080"})
        EXPECT_THAT(calls[0], HasSubstr(arg));
    ASSERT_TRUE(fs::exists(helper_pid));

    auto left = testing::descendants_after_settling(std::chrono::seconds(10));
    EXPECT_TRUE(left.empty()) << testing::describe(left);
    // Only the stand-in programs' folder is left in the temporary folder.
    for (const auto& name : tmp.contents()) EXPECT_EQ(name.rfind("smoke-browser-", 0), 0u) << name;
}

}  // namespace
}  // namespace smoke
