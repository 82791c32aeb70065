#pragma once
// The pure pieces of talking to ChromeDriver: version lines, its start-up banner, error messages,
// the new-session request and CSS literals. No sockets or processes here, so each can be checked
// on its own.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "services/browser/browser.hpp"

namespace smoke::webdriver {

// ChromeDriver's answer to one command.
struct Answer {
    bool ok = false;
    Json value;
    std::string error;    // W3C error code when !ok
    std::string message;  // readable message when !ok
};

// Reads an answer: `{"value": ...}` with a success status and no error member is ok; otherwise the
// W3C error and its cleaned message. A body that is not JSON throws WebDriverError "unknown error"
// quoting its start.
Answer read_answer(int status, std::string_view body);

// What a Chrome, Chromium or ChromeDriver binary prints for --version.
struct ProgramVersion {
    std::string product;  // "Chromium", "Google Chrome", "ChromeDriver"
    std::string version;  // "156.0.8078.149"
    int major = 0;        // 156
};

// Reads "Chromium 156.0.8078.149 built on Debian ..." or "ChromeDriver 156.0.8078.149 (...)";
// nullopt when the text holds no dotted version number.
std::optional<ProgramVersion> parse_version_output(std::string_view output);

// The port from ChromeDriver's banner "ChromeDriver was started successfully on port 41234.";
// nullopt while the line has not appeared.
std::optional<int> parse_driver_port(std::string_view output);

// The driver's own version from the first line of its banner,
// "Starting ChromeDriver 156.0.8078.149 (9f3b...) on port 0"; nullopt while that line is not there.
std::optional<ProgramVersion> parse_driver_banner_version(std::string_view output);

// What ChromeDriver says when it refuses a browser of another major version:
// "This version of ChromeDriver only supports Chrome version 120" and
// "Current browser version is 156.0.8078.149 with binary path /usr/bin/chromium".
struct VersionRefusal {
    int driver_major = 0;
    std::string browser_version;  // empty when the driver did not name it
};
std::optional<VersionRefusal> parse_version_refusal(std::string_view message);

// The major version of a version text: 156 for "156.0.8078.149 (9f3b...)" and for "156"; 0 when the
// text does not start with a number.
int major_of(std::string_view version);

// The error that names both sides when the driver and the browser differ in major version.
std::string version_mismatch_message(const std::string& driver_version, const std::filesystem::path& driver,
                                     const std::string& browser_version, const std::filesystem::path& browser);

// The readable part of a ChromeDriver error message: the native stack trace and the
// "(Session info: ...)" / "(Driver info: ...)" lines are dropped. Usually that leaves the first line;
// when the driver spreads the cause over more lines (e.g. "session not created" then
// "from unknown error: no chrome binary at ..."), they are joined with "; " so the cause survives.
std::string clean_driver_message(std::string_view message);

// The browser's command-line arguments, in the order they are passed. Without `site_isolation`, frames
// of other sites run in the page's process (their console errors reach the log).
std::vector<std::string> browser_arguments(bool headless, bool site_isolation = true);

// Body of POST /session: the browser binary, its arguments and console logging at every level.
std::string new_session_body(bool headless, const std::filesystem::path& browser, bool site_isolation = true);

// A double-quoted CSS string that matches `text` exactly, for attribute selectors.
std::string css_string(std::string_view text);

// A wait limit as people read it: "10 s", "1.5 s", "0.25 s".
std::string describe_limit(std::chrono::milliseconds limit);

}  // namespace smoke::webdriver
