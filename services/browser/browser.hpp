#pragma once
// What the replay engine and the generic smoke test ask of a browser: pages and the elements on
// them. BrowserSession (services/browser/browser_session.hpp) is the real one over WebDriver; tests
// where the browser is not the point put a fake in its place through a BrowserFactory.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/stop.hpp"

namespace smoke {

// A WebDriver command failed; name is the W3C error code such as "no such element".
class WebDriverError : public Error {
public:
    WebDriverError(std::string name, const std::string& message) : Error(message), name_(std::move(name)) {}
    const std::string& name() const noexcept { return name_; }
    const char* kind() const noexcept override { return "WebDriverError"; }

private:
    std::string name_;
};

// The session can no longer be used: its browser died or was killed, or its driver stopped answering
// within its time limit and was ended with the browser. Every later command of the session fails
// with it at once; only a new session helps.
class BrowserGoneError : public WebDriverError {
public:
    explicit BrowserGoneError(const std::string& why) : WebDriverError("invalid session id", "the browser is gone: " + why) {}
    const char* kind() const noexcept override { return "BrowserGoneError"; }
};

// How an element is looked up. A CSS selector may step into open shadow roots with " >>> "
// (services/browser/shadow_selector.hpp) where the browser supports it.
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

// The commands on an element, by the element's id in its session.
class ElementCommands {
public:
    virtual ~ElementCommands() = default;
    virtual std::string text(const std::string& id) = 0;
    virtual void click(const std::string& id) = 0;
    virtual void clear(const std::string& id) = 0;
    virtual void type(const std::string& id, std::string_view text) = 0;
    // `description` names the element in messages.
    virtual void select_by_value(const std::string& id, std::string_view value, const std::string& description) = 0;
    virtual std::string tag_name(const std::string& id) = 0;
    virtual bool displayed(const std::string& id) = 0;
    virtual bool enabled(const std::string& id) = 0;
    // A DOM property as text ("" when null or absent); a browser without it throws WebDriverError
    // "unsupported operation", as this default does.
    virtual std::string property(const std::string& id, std::string_view name);
    // Chooses the local file `file` (an absolute path) in a file input. A browser that cannot throws
    // WebDriverError "unsupported operation", as this default does.
    virtual void upload_file(const std::string& id, const std::filesystem::path& file);
    // Clears the field and types `text` into it. With `want_type`, also tells the field's `type`
    // property ("" when it has none), or nothing when the field cannot tell; reading it never fails
    // the typing. This default clears, types and then reads the property.
    virtual std::optional<std::string> replace_text(const std::string& id, std::string_view text, bool want_type);
};

// An element of the current page. Its calls fail once the session is closed, and with
// "stale element reference" once its page has gone.
class Element {
public:
    Element(std::shared_ptr<ElementCommands> session, std::string id, std::string description)
        : session_(std::move(session)), id_(std::move(id)), description_(std::move(description)) {}

    // The rendered, visible text.
    std::string text() const { return session_->text(id_); }
    void click() const { session_->click(id_); }
    void clear() const { session_->clear(id_); }
    // Types the text into the element (send keys).
    void type(std::string_view text) const { session_->type(id_, text); }
    // In a <select>, chooses the option whose value is `value`. Fails when the element is no <select>,
    // no option has the value, or the option is disabled.
    void select_by_value(std::string_view value) const { session_->select_by_value(id_, value, description_); }
    // Lower-case tag name, e.g. "input".
    std::string tag_name() const { return session_->tag_name(id_); }
    bool displayed() const { return session_->displayed(id_); }
    bool enabled() const { return session_->enabled(id_); }
    // A DOM property as text, e.g. "password" for an input's `type`.
    std::string property(std::string_view name) const { return session_->property(id_, name); }
    // In a file input, chooses the local file at the absolute path `file`; on a remote WebDriver the
    // file is sent to the remote end first.
    void upload(const std::filesystem::path& file) const { session_->upload_file(id_, file); }
    // Clear, then type `text`; with `want_type` the field's `type` property when it could be read.
    std::optional<std::string> replace_text(std::string_view text, bool want_type) const {
        return session_->replace_text(id_, text, want_type);
    }

    const std::string& id() const noexcept { return id_; }
    // How it was found, e.g. css selector "#login", for messages.
    const std::string& description() const noexcept { return description_; }

private:
    std::shared_ptr<ElementCommands> session_;
    std::string id_;
    std::string description_;
};

// The key under which a W3C element reference names its element, in the JSON of a script's value.
inline constexpr std::string_view ELEMENT_REFERENCE_KEY = "element-6066-11e4-a52e-4f735466cecf";

// What a wait tries when its own lookup finds nothing: the element it settles on, or why it settled on none.
struct FallbackFind {
    std::optional<Element> element;
    std::string note;  // why not, for the time-out message; empty: nothing to say
};
// Called by a wait after its own lookup found nothing; an empty function is never called.
using FallbackLookup = std::function<FallbackFind()>;

class Browser {
public:
    virtual ~Browser() = default;

    // Opening a page fails once loading takes longer than this.
    virtual void set_page_load_timeout(std::chrono::seconds limit) = 0;
    // Returns once the page has loaded; fails on an empty or invalid address and on the time-out.
    virtual void open(std::string_view url) = 0;
    virtual std::string title() = 0;
    // The console entries collected since the last read.
    virtual std::vector<ConsoleEntry> console_log(std::string_view kind) = 0;
    // The first match; fails at once when there is none.
    virtual Element find_element(By by, std::string_view value) = 0;
    // The element as soon as the condition holds; fails with a time-out error when the limit passes.
    // When the lookup finds nothing (or the selector is not valid CSS) and `fallback` is given, the
    // fallback may settle on an element instead; it must have checked the condition itself.
    virtual Element wait_for_element(By by, std::string_view value, std::chrono::milliseconds limit,
                                     WaitFor condition, const FallbackLookup& fallback = {}) = 0;
    // The element a script's value referred to by `reference` (the text under ELEMENT_REFERENCE_KEY).
    virtual Element element_from_reference(std::string reference, std::string description) = 0;
    // The viewport as PNG, Base64-encoded.
    virtual std::string screenshot_base64() = 0;
    // Ends the session and the browser. Idempotent; throws when the browser refused to end it.
    virtual void quit() = 0;

    // Runs `script`, the body of a function, in the current page with the JSON list `args_json` as its
    // arguments and returns what it returns, as JSON text (an element in it is a W3C element
    // reference). The asynchronous form ends when the script calls its last argument with the value.
    // A browser that cannot run scripts throws a WebDriverError named "unsupported operation", as
    // these defaults do.
    virtual std::string execute_script(std::string_view script, std::string_view args_json);
    virtual std::string execute_async_script(std::string_view script, std::string_view args_json);
    // Has `script` run in every document opened from now on, before the page's own scripts. False where
    // the browser cannot (the default).
    virtual bool add_script_to_new_documents(std::string_view script);

    // Frames and windows. Lookups, scripts and element commands act in the current frame of the
    // current window; a session starts in the top document of its first window. A browser without
    // these throws WebDriverError "unsupported operation", as the defaults do.
    // Makes the document that `frame` (an <iframe> or <frame> of the current document) shows the current
    // one; WebDriverError "no such frame" when the element shows none.
    virtual void switch_to_frame(const Element& frame);
    // Back to the top document of the current window.
    virtual void switch_to_top();
    // The handles of the open windows (tabs), and of the current one.
    virtual std::vector<std::string> window_handles();
    virtual std::string window_handle();
    // Makes the window the current one, in its top document.
    virtual void switch_to_window(const std::string& handle);
};

// Opens a browser (headless or not) that ends at once when `stop` is requested.
using BrowserFactory = std::function<std::unique_ptr<Browser>(bool headless, const StopToken& stop)>;

}  // namespace smoke
