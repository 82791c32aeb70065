#pragma once
// A Chrome session driven over W3C WebDriver through a ChromeDriver of its own. Each session owns
// its driver process, the browser the driver starts, and one keep-alive connection to the driver.
// The calls block; callers run a session on a worker thread. Every failure is an Error: a refusal by
// the driver is a WebDriverError whose name() is the W3C error code and whose message is the
// driver's own readable text, e.g. "no such element: Unable to locate element: {...}".
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "services/browser/chromedriver.hpp"

namespace smoke {

namespace browser_detail {
struct SessionCore;
}

// How an element is looked up.
enum class By { css_selector, tag_name };

// What a wait waits for.
enum class WaitFor {
    present,    // in the page
    visible,    // present and displayed
    clickable,  // displayed and enabled
};

// One entry of the browser console.
struct ConsoleEntry {
    std::string level;    // "SEVERE" marks errors; also "WARNING", "INFO", "DEBUG"
    std::string message;  // as the browser reports it, e.g. "http://host/ 12:9 Uncaught Error: boom"
    std::string source;   // "console-api", "javascript", "network", ...
    long long timestamp = 0;  // ms since the epoch
};

class BrowserSession;

// An element of the current page. Its calls fail once the session is closed, and with
// "stale element reference" once its page has gone.
class Element {
public:
    // The rendered, visible text.
    std::string text() const;
    void click() const;
    void clear() const;
    // Types the text into the element (send keys).
    void type(std::string_view text) const;
    // In a <select>, chooses the option whose value is `value`. Fails when the element is no <select>,
    // no option has the value, or the option is disabled.
    void select_by_value(std::string_view value) const;
    // Lower-case tag name, e.g. "input".
    std::string tag_name() const;
    bool displayed() const;
    bool enabled() const;

    const std::string& id() const noexcept { return id_; }
    // How it was found, e.g. css selector "#login", for messages.
    const std::string& description() const noexcept { return description_; }

private:
    friend class BrowserSession;
    Element(std::shared_ptr<browser_detail::SessionCore> core, std::string id, std::string description)
        : core_(std::move(core)), id_(std::move(id)), description_(std::move(description)) {}
    std::shared_ptr<browser_detail::SessionCore> core_;
    std::string id_;
    std::string description_;
};

class BrowserSession {
public:
    BrowserSession(BrowserSession&&) noexcept;
    BrowserSession& operator=(BrowserSession&&) noexcept;
    BrowserSession(const BrowserSession&) = delete;
    BrowserSession& operator=(const BrowserSession&) = delete;
    // Quits when still open; never throws.
    ~BrowserSession();

    // Opening a page fails once loading takes longer than this.
    void set_page_load_timeout(std::chrono::seconds limit);
    // Returns once the page has loaded; fails on an empty or invalid address and on the time-out.
    void open(std::string_view url);
    std::string title();
    // The console entries collected since the last read (the driver hands each entry out once).
    std::vector<ConsoleEntry> console_log(std::string_view kind = "browser");
    // The first match; fails at once with "no such element" when there is none.
    Element find_element(By by, std::string_view value);
    // Polls every 20 ms until the condition holds and returns the element. Not found yet, or gone stale,
    // counts as not yet; other failures end the wait at once. When the limit passes it fails with a
    // WebDriverError named "timeout" whose message names the lookup and the condition.
    Element wait_for_element(By by, std::string_view value, std::chrono::milliseconds limit, WaitFor condition);
    // The viewport as PNG, Base64-encoded.
    std::string screenshot_base64();
    // Ends the session, the browser and the driver. Idempotent. Throws when the driver refused to end
    // the session; the processes are gone all the same.
    void quit();

    bool is_open() const noexcept;
    const std::string& session_id() const noexcept;

private:
    friend BrowserSession create_driver(bool headless, const BrowserInstall& install);
    explicit BrowserSession(std::shared_ptr<browser_detail::SessionCore> core);
    std::shared_ptr<browser_detail::SessionCore> core_;
};

// Opens a session in a fresh browser: finds the installed Chrome or Chromium and a ChromeDriver of the
// same major version, starts the driver on a free loopback port and asks it for a session with the
// browser arguments "--headless=new" (only when headless), "--no-sandbox", "--disable-dev-shm-usage",
// "--disable-gpu", "--window-size=1920,1080" and console logging at every level. Throws Error when the
// browser or driver is missing or their versions differ; on any failure nothing is left running.
BrowserSession create_driver(bool headless = true);
// The same with the browser and driver given; their versions are checked all the same.
BrowserSession create_driver(bool headless, const BrowserInstall& install);

// Emergency stop for SIGINT/SIGTERM: kills every driver this process started, with its browser, and
// refuses new sessions; calls blocked in a session then fail promptly. Async-signal-safe.
void abort_all_browser_sessions() noexcept;

}  // namespace smoke
