#pragma once
// Finding the installed Chrome or Chromium and a ChromeDriver for it. Nothing is configured: both are
// looked up on the host before every session. Versions are not probed where there is nothing to
// choose: ChromeDriver refuses a browser of another major version when the session starts, and the
// session turns that refusal into an error naming both versions.
#include <filesystem>
#include <string>
#include <string_view>

#include "services/browser/webdriver_wire.hpp"

namespace smoke {

// A browser and the driver that will run it.
struct BrowserInstall {
    std::filesystem::path browser;  // Chrome or Chromium executable
    std::filesystem::path driver;   // ChromeDriver executable
};

// The version `program --version` prints, read once per binary (path, size and time stamp) and
// remembered for the life of the process. Throws Error naming the program when it is missing, cannot
// run, or prints no version.
webdriver::ProgramVersion program_version(const std::filesystem::path& program);

// Looks along `search_path` (PATH form, "dir:dir:...") for chromium, chromium-browser, google-chrome
// and google-chrome-stable, and for chromedriver. With one browser and one driver found, returns them
// without running either. With more, reads their versions (program_version) and returns the first
// browser with a driver of the same major version. Throws Error naming what is missing, or naming the
// versions when no pair matches.
BrowserInstall find_browser_install(std::string_view search_path);
// Where programs are looked for when no search path is given.
inline constexpr std::string_view DEFAULT_SEARCH_PATH = "/usr/local/bin:/usr/bin:/bin";

// Checks that both programs exist and are executable files; throws Error naming the one that is not.
// Their versions are left to the session start.
void check_browser_install(const BrowserInstall& install);

}  // namespace smoke
