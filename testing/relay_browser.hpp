#pragma once
// A Browser that passes every call on to a real one and notes the calls a caller makes of the page
// itself ("open", "find", "wait", "script", "async script"), for tests that check what the caller
// asked, and in which order. Calls on elements go straight to the real session and are not noted.
#include <memory>
#include <string>
#include <vector>

#include "services/browser/browser.hpp"

namespace smoke::testing {

class RelayBrowser final : public Browser {
public:
    // Relays to `inner`, which the caller keeps.
    explicit RelayBrowser(Browser& inner) : inner_(inner) {}
    // Relays to `owned` and ends it with itself (what a BrowserFactory returns).
    explicit RelayBrowser(std::unique_ptr<Browser> owned) : owned_(std::move(owned)), inner_(*owned_) {}

    // The calls so far; shared, so they can still be read once the browser is gone.
    std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
    // Async scripts fail as in a browser that runs none.
    bool no_async_scripts = false;

    void set_page_load_timeout(std::chrono::seconds limit) override { inner_.set_page_load_timeout(limit); }
    void open(std::string_view url) override {
        note("open");
        inner_.open(url);
    }
    std::string title() override { return inner_.title(); }
    std::vector<ConsoleEntry> console_log(std::string_view kind) override { return inner_.console_log(kind); }
    Element find_element(By by, std::string_view value) override {
        note("find");
        return inner_.find_element(by, value);
    }
    Element wait_for_element(By by, std::string_view value, std::chrono::milliseconds limit, WaitFor condition,
                             const FallbackLookup& fallback) override {
        note("wait");
        return inner_.wait_for_element(by, value, limit, condition, fallback);
    }
    Element element_from_reference(std::string reference, std::string description) override {
        return inner_.element_from_reference(std::move(reference), std::move(description));
    }
    std::string screenshot_base64() override { return inner_.screenshot_base64(); }
    void quit() override {
        if (owned_) owned_->quit();
    }
    std::string execute_script(std::string_view script, std::string_view args) override {
        note("script");
        return inner_.execute_script(script, args);
    }
    std::string execute_async_script(std::string_view script, std::string_view args) override {
        note("async script");
        if (no_async_scripts) throw WebDriverError("unsupported operation", "no scripts here");
        return inner_.execute_async_script(script, args);
    }
    bool add_script_to_new_documents(std::string_view script) override {
        return inner_.add_script_to_new_documents(script);
    }

    int count(const std::string& call) const {
        int n = 0;
        for (const auto& c : *calls) n += c == call ? 1 : 0;
        return n;
    }

private:
    void note(const char* call) { calls->push_back(call); }

    std::unique_ptr<Browser> owned_;
    Browser& inner_;
};

}  // namespace smoke::testing
