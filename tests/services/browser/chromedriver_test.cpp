// Finding a browser and a ChromeDriver of the same major version, and refusing to start otherwise.
// Stand-in browsers and drivers are small shell scripts that record how they were called.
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
#include "services/browser/browser_session.hpp"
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
    BrowserInstall install = find_browser_install();
    EXPECT_EQ(install.driver.filename(), "chromedriver");
    EXPECT_EQ(program_version(install.browser).major, program_version(install.driver).major);
}

TEST(BrowserInstall, DiscoveryPicksTheFirstMatchOrNamesWhatIsWrong) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> programs;  // file name -> version line
        const char* chosen_browser;                     // empty when discovery must fail
        std::vector<std::string> message_parts;
    };
    const Case cases[] = {
        {"nothing installed", {}, "", {"no Chrome or Chromium browser found", "chromium", "google-chrome-stable"}},
        {"browser without driver", {{"chromium", "Chromium 156.0.1.2"}}, "", {"no ChromeDriver found"}},
        {"driver of another version",
         {{"chromium", "Chromium 156.0.1.2 built on Debian"}, {"chromedriver", "ChromeDriver 120.0.3.4 (abc)"}},
         "",
         {"Chromium 156.0.1.2", "ChromeDriver 120.0.3.4"}},
        {"driver that prints no version",
         {{"chromium", "Chromium 156.0.1.2"}, {"chromedriver", "usage: chromedriver"}},
         "",
         {"printed no version", "usage: chromedriver"}},
        {"second browser matches",
         {{"chromium", "Chromium 156.0.1.2"},
          {"google-chrome", "Google Chrome 120.0.9.9"},
          {"chromedriver", "ChromeDriver 120.0.3.4 (abc)"}},
         "google-chrome",
         {}},
        {"chromium-browser name",
         {{"chromium-browser", "Chromium 99.0.1.1"}, {"chromedriver", "ChromeDriver 99.0.2.2"}},
         "chromium-browser",
         {}},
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
        // Discovery only ever asks for versions.
        for (const auto& [file, version] : c.programs)
            for (const auto& call : dir.calls(file)) EXPECT_EQ(call, "--version") << file;
    }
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

TEST(BrowserInstall, AMismatchedOrMissingDriverStartsNothing) {
    ScriptDir dir;
    fs::path browser = dir.add("chromium", "Chromium 156.0.1.2 built on Debian");
    fs::path driver = dir.add("chromedriver", "ChromeDriver 120.0.3.4 (abc)");

    std::string message = error_of([&] { create_driver(true, BrowserInstall{browser, driver}); });
    EXPECT_THAT(message, HasSubstr("ChromeDriver 120.0.3.4"));
    EXPECT_THAT(message, HasSubstr("Chromium 156.0.1.2"));
    EXPECT_THAT(dir.calls("chromium"), ::testing::Each(std::string("--version")));
    EXPECT_THAT(dir.calls("chromedriver"), ::testing::ElementsAre("--version"));

    fs::path missing = dir.path() / "no-such-chromedriver";
    message = error_of([&] { create_driver(true, BrowserInstall{browser, missing}); });
    EXPECT_THAT(message, HasSubstr(missing.string()));
    EXPECT_THAT(message, HasSubstr("not found"));

    message = error_of([&] { create_driver(true, BrowserInstall{dir.path() / "no-such-chromium", driver}); });
    EXPECT_THAT(message, HasSubstr("no-such-chromium not found"));
}

TEST(BrowserInstall, ARefusedSessionLeavesNoProcessBehind) {
    testing::adopt_orphans();
    testing::PrivateTmpdir tmp;
    BrowserInstall real = find_browser_install();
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

    // The driver really launched the stand-in, with the session's arguments.
    auto calls = dir.calls("chromium");
    ASSERT_EQ(calls.size(), 2u);
    for (const char* arg : {"--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                            "--window-size=1920,1080"})
        EXPECT_THAT(calls[1], HasSubstr(arg));
    ASSERT_TRUE(fs::exists(helper_pid));

    auto left = testing::descendants_after_settling(std::chrono::seconds(10));
    EXPECT_TRUE(left.empty()) << testing::describe(left);
    // Only the stand-in programs' folder is left in the temporary folder.
    for (const auto& name : tmp.contents()) EXPECT_EQ(name.rfind("smoke-browser-", 0), 0u) << name;
}

}  // namespace
}  // namespace smoke
