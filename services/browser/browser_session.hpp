#pragma once
// A Chrome session driven over W3C WebDriver through a ChromeDriver of its own. Each session owns
// its driver process, the browser the driver starts, and one keep-alive connection to the driver.
// The calls block; callers run a session on a worker thread. Every failure is an Error: a refusal by
// the driver is a WebDriverError whose name() is the W3C error code and whose message is the
// driver's own readable text, e.g. "no such element: Unable to locate element: {...}".
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "services/browser/browser.hpp"
#include "services/browser/chromedriver.hpp"

namespace smoke {

namespace browser_detail {
struct SessionCore;
struct SessionStart;
}

class BrowserSession final : public Browser {
public:
    BrowserSession(BrowserSession&&) noexcept;
    BrowserSession& operator=(BrowserSession&&) noexcept;
    BrowserSession(const BrowserSession&) = delete;
    BrowserSession& operator=(const BrowserSession&) = delete;
    // Quits when still open; never throws.
    ~BrowserSession() override;

    void set_page_load_timeout(std::chrono::seconds limit) override;
    void open(std::string_view url) override;
    std::string title() override;
    // The driver hands each entry out once.
    std::vector<ConsoleEntry> console_log(std::string_view kind) override;
    std::vector<ConsoleEntry> console_log() { return console_log("browser"); }
    // Fails at once with "no such element" when there is none. A CSS selector may step into open
    // shadow roots (" >>> "): a host without one fails with "no such shadow root" naming it, and a part
    // that finds nothing is named in the "no such element" message.
    Element find_element(By by, std::string_view value) override;
    // Polls every 20 ms until the condition holds and returns the element. Not found yet, or gone stale,
    // counts as not yet; other failures end the wait at once. When the limit passes it fails with a
    // WebDriverError named "timeout" whose message names the lookup and the condition.
    // With a fallback, a check that finds nothing asks the fallback; its note joins the time-out message.
    // Through shadow roots, a host without its shadow root yet counts as not yet, and the time-out
    // message names the part that was missing at the last check.
    Element wait_for_element(By by, std::string_view value, std::chrono::milliseconds limit, WaitFor condition,
                             const FallbackLookup& fallback = {}) override;
    Element element_from_reference(std::string reference, std::string description) override;
    std::string screenshot_base64() override;
    std::string execute_script(std::string_view script, std::string_view args_json) override;
    std::string execute_async_script(std::string_view script, std::string_view args_json) override;
    // Through the driver's DevTools bridge; false where the endpoint has none.
    bool add_script_to_new_documents(std::string_view script) override;
    void switch_to_frame(const Element& frame) override;
    void switch_to_top() override;
    std::vector<std::string> window_handles() override;
    std::string window_handle() override;
    void switch_to_window(const std::string& handle) override;
    // Ends the session, the browser and the driver. Idempotent. Throws when the driver refused to end
    // the session; the processes are gone all the same.
    void quit() override;

    bool is_open() const noexcept;
    const std::string& session_id() const noexcept;

private:
    friend struct browser_detail::SessionStart;
    explicit BrowserSession(std::shared_ptr<browser_detail::SessionCore> core);
    std::shared_ptr<browser_detail::SessionCore> core_;
};

// How long a WebDriver command may go unanswered, from the request, before the driver is taken for
// hung: the session is then lost (BrowserGoneError naming the command), its driver and browser
// ended. A navigation (open URL, back, forward, refresh) may take the page-load limit and 30 s more;
// starting a session never gets less than this default.
inline constexpr std::chrono::seconds WEBDRIVER_COMMAND_LIMIT{60};

// Where sessions are opened: on a remote WebDriver endpoint, or in a local browser and driver found
// along a search path.
struct BrowserPlace {
    // "http://grid:4444/wd/hub" (path prefix kept); empty: a local ChromeDriver.
    std::string webdriver_url;
    // PATH form; empty: DEFAULT_SEARCH_PATH.
    std::string search_path;
    // How long a command other than a navigation may go unanswered (see WEBDRIVER_COMMAND_LIMIT).
    std::chrono::seconds command_limit = WEBDRIVER_COMMAND_LIMIT;
    // False (SMOKE_NO_SITE_ISOLATION): frames of other sites run in the page's process, so their
    // console errors reach the console log like the page's own.
    bool site_isolation = true;
};

// Opens a session in a fresh browser: finds the installed Chrome or Chromium and a ChromeDriver, starts
// the driver on a free loopback port and asks it for a session with the browser arguments
// "--headless=new" (only when headless), "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
// "--window-size=1920,1080" (then "--disable-site-isolation-trials" when `place` turns site isolation off)
// and console logging at every level. Throws Error when the browser or driver
// is missing, and a WebDriverError "session not created" naming both versions when the driver and the
// browser differ in major version (ChromeDriver's own check, or the versions in the session's answer);
// on any failure nothing is left running. The driver and the browser never outlive this process.
// A stop requested on `stop` kills the driver with its browser at once: calls blocked in the session
// then fail promptly, later ones fail before they start, and no session starts once it is requested.
// With a remote WebDriver endpoint in `place`, the session is created there
// instead, with the same arguments and capabilities: no local driver, no version matching, and a
// console log that reads as empty where the endpoint lacks the command.
BrowserSession create_driver(bool headless = true, const StopToken& stop = {}, const BrowserPlace& place = {});
// The same with the browser and driver given.
BrowserSession create_driver(bool headless, const BrowserInstall& install, const StopToken& stop = {},
                             std::chrono::seconds command_limit = WEBDRIVER_COMMAND_LIMIT,
                             bool site_isolation = true);

// How many WebDriver commands the sessions of this process have sent so far (session creation and
// ending included), for figures of what a run costs.
std::uint64_t webdriver_commands_sent() noexcept;

// create_driver as a BrowserFactory: the real browser that the replay engine and the generic smoke
// test open unless told otherwise.
BrowserFactory real_browser(BrowserPlace place = {});

// Like real_browser, but the first session's ChromeDriver is started now, so its start-up overlaps
// whatever the caller does before it asks for a browser (reading and checking a plan, probing an
// address). The first call with the same stop token uses that driver; later calls start their own.
// Never throws: a driver that cannot start fails that first call as it would have anyway. A driver
// never asked for is stopped when the last copy of the factory goes.
BrowserFactory early_real_browser(const StopToken& stop, BrowserPlace place = {});

}  // namespace smoke
