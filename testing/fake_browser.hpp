/*
 * Provides a browser factory whose sessions answer from a table of pages held in memory and log
 * the commands they are given. A test registers pages, passes factory() to the code it exercises,
 * then reads or waits for entries in the log. The FakeBrowsers object, its factories and their
 * sessions share one State through shared pointers, so a session may outlive the object that made
 * it. Most session calls go through Commands::act(), which refuses a stopped or closed session
 * before it records anything.
 */
#pragma once
// A browser without Chromium, for tests where the browser is not the point. Pages are given by
// address, each with a title and the text of its elements by CSS selector; every command of every
// session is recorded so tests can assert what the code asked the browser to do.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/stop.hpp"
#include "services/browser/browser.hpp"

namespace smoke::testing {

// Selectors are compared as plain text and not interpreted as CSS: an element stored under "#a" is
// not found by "div#a".
struct FakePage {
    std::string title;
    // Selector -> visible text.
    std::map<std::string, std::string> elements;
    // Returned whole for whichever kind of log is asked for, and not emptied by reading.
    std::vector<ConsoleEntry> console;
};

class FakeBrowsers {
public:
    void page(const std::string& url, FakePage page) {
        std::lock_guard lock(state_->mutex);
        state_->pages[url] = std::move(page);
    }
    // A wait for this selector lasts until the session is stopped (a page that never settles).
    void hang_on(const std::string& selector) {
        // Consulted when a wait begins, so one already past that check is not affected.
        // find_element() does not look at this set.
        std::lock_guard lock(state_->mutex);
        state_->hanging.insert(selector);
    }
    // Each call of the factory opens a new fake session recording into this object.
    BrowserFactory factory() {
        // The lambda keeps its own shared pointer instead of `this`, so the factory stays usable
        // after this object is gone.
        auto state = state_;
        return [state](bool headless, const StopToken& stop) -> std::unique_ptr<Browser> {
            // Recorded before the stop is checked, so an attempt to open a browser shows up even
            // when it is refused.
            state->record(std::string("open browser") + (headless ? " headless" : ""));
            if (stop.stop_requested()) throw StoppedError("browser sessions aborted");
            return std::make_unique<Session>(std::make_shared<Commands>(state, stop));
        };
    }
    // Commands in the order they came, e.g. "navigate http://x/", "wait #a clickable", "click #a".
    std::vector<std::string> commands() const {
        std::lock_guard lock(state_->mutex);
        return state_->commands;
    }
    // Waits (at most `limit`, a guard against a hang) until `command` has been recorded.
    bool wait_for_command(const std::string& command, std::chrono::milliseconds limit) const {
        std::unique_lock lock(state_->mutex);
        // The whole log is searched, so a command recorded before this call counts too. The text
        // must be equal: "click #a" is not met by "click #ab".
        return state_->changed.wait_for(lock, limit, [&] {
            for (const auto& c : state_->commands)
                if (c == command) return true;
            return false;
        });
    }

private:
    // The mutex is not recursive, so record() must not be called by code that already holds it.
    struct State {
        mutable std::mutex mutex;
        std::condition_variable changed;
        std::map<std::string, FakePage> pages;
        std::set<std::string> hanging;
        std::vector<std::string> commands;

        void record(std::string command) {
            {
                // The inner block releases the lock before the notification, so a woken waiter can
                // take it at once.
                std::lock_guard lock(mutex);
                commands.push_back(std::move(command));
            }
            changed.notify_all();
        }
    };

    // One session's page and element commands; elements are known by their selector.
    class Commands final : public ElementCommands {
    public:
        Commands(std::shared_ptr<State> state, StopToken stop) : state_(std::move(state)), stop_(std::move(stop)) {}

        // A requested stop is reported ahead of a closed session. Both use the error "invalid
        // session id" and differ only in the message.
        void live() const {
            if (stop_.stop_requested()) throw WebDriverError("invalid session id", "browser session aborted");
            if (closed_) throw WebDriverError("invalid session id", "the browser session is closed");
        }
        // Where no page is registered for the current address, as normally before the first
        // navigation, a blank page stands in: the title is empty and no selector is found.
        const FakePage& current() const {
            static const FakePage blank;
            auto it = state_->pages.find(url_);
            return it == state_->pages.end() ? blank : it->second;
        }
        bool has(const std::string& selector) const { return current().elements.count(selector) > 0; }

        // The text is looked up when asked for, not when the element was found, so after a
        // navigation it comes from the new page.
        std::string text(const std::string& id) override {
            live();
            state_->record("text " + id);
            return current().elements.at(id);
        }
        void click(const std::string& id) override { act("click " + id); }
        void clear(const std::string& id) override { act("clear " + id); }
        void type(const std::string& id, std::string_view text) override {
            act("type " + id + " " + std::string(text));
        }
        void select_by_value(const std::string& id, std::string_view value, const std::string&) override {
            act("select " + id + " " + std::string(value));
        }
        // These three give fixed answers without checking the session or leaving a record.
        std::string tag_name(const std::string&) override { return "div"; }
        bool displayed(const std::string&) override { return true; }
        bool enabled(const std::string&) override { return true; }

        // Checks first, so a command refused by a stopped or closed session does not appear in the
        // log.
        void act(std::string command) {
            live();
            state_->record(std::move(command));
        }

        std::shared_ptr<State> state_;
        StopToken stop_;
        std::string url_;
        // Lives here and not in Session because elements share this object and may outlast the
        // session; their later commands then fail in live().
        bool closed_ = false;
    };

    class Session final : public Browser {
    public:
        explicit Session(std::shared_ptr<Commands> c) : c_(std::move(c)) {}
        // Marks the session closed without recording "quit", so the log shows whether quit() was
        // really called.
        ~Session() override { c_->closed_ = true; }

        void set_page_load_timeout(std::chrono::seconds limit) override {
            // The limit is only recorded: 30 seconds becomes "page load limit 30s".
            c_->act("page load limit " + std::to_string(limit.count()) + "s");
        }
        void open(std::string_view url) override {
            c_->act("navigate " + std::string(url));
            if (url.empty()) throw WebDriverError("invalid argument", "invalid argument: 'url' must be a non-empty string");
            // Locked only after act(), which takes the same mutex to record. The navigation is
            // therefore logged even when it fails, and url_ then keeps the previous page.
            std::lock_guard lock(c_->state_->mutex);
            if (!c_->state_->pages.count(std::string(url)))
                throw WebDriverError("unknown error", "unknown error: net::ERR_CONNECTION_REFUSED");
            c_->url_ = std::string(url);
        }
        std::string title() override {
            c_->act("title");
            return c_->current().title;
        }
        std::vector<ConsoleEntry> console_log(std::string_view kind) override {
            c_->act("console " + std::string(kind));
            return c_->current().console;
        }
        Element find_element(By, std::string_view value) override {
            // The kind of locator is ignored. The selector text serves as both the element's id
            // and its description.
            std::string selector(value);
            c_->act("find " + selector);
            if (!c_->has(selector))
                throw WebDriverError("no such element", "no such element: Unable to locate element: " + selector);
            return Element(c_, selector, selector);
        }
        Element wait_for_element(By, std::string_view value, std::chrono::milliseconds limit, WaitFor condition,
                                 const FallbackLookup& = {}) override {
            // Indexed by the numeric value of WaitFor, so this order has to follow its
            // enumerators, starting from 0.
            static const char* names[] = {"present", "visible", "clickable"};
            std::string selector(value);
            c_->act("wait " + selector + " " + names[static_cast<int>(condition)]);
            bool hangs = false;
            {
                // The lock covers only the lookup; holding it through the wait below would block
                // the other sessions and the test itself.
                std::lock_guard lock(c_->state_->mutex);
                hangs = c_->state_->hanging.count(selector) > 0;
            }
            if (hangs) {
                wait_unless_stopped(c_->stop_, std::chrono::hours(1));
                // Turns the stop that ended the wait into the error of an aborted session.
                c_->live();
            }
            // A missing element fails at once, without waiting out the limit, which appears only
            // in the message: 1500 gives "within 1500 ms".
            if (!c_->has(selector))
                throw WebDriverError("timeout", "timeout: css selector \"" + selector + "\" was not " +
                                                    names[static_cast<int>(condition)] + " within " +
                                                    std::to_string(limit.count()) + " ms");
            return Element(c_, selector, selector);
        }
        // Pages hold no scripts: every script's value is null.
        std::string execute_script(std::string_view, std::string_view) override {
            c_->act("script");
            return "null";
        }
        Element element_from_reference(std::string reference, std::string description) override {
            // The reference is taken as a selector without a check or a record; whether the page
            // has it matters only when the element's text is read.
            return Element(c_, std::move(reference), std::move(description));
        }
        std::string screenshot_base64() override {
            c_->act("screenshot");
            return "iVBORw0KGgo=";
        }
        void quit() override {
            // Avoids act(), which would throw after a stop, so cleanup still works on an aborted
            // session. A repeated call leaves no second record.
            if (c_->closed_) return;
            c_->closed_ = true;
            c_->state_->record("quit");
        }

    private:
        std::shared_ptr<Commands> c_;
    };

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace smoke::testing
