#pragma once
// A browser that hands every command to another one: the base of the wrappers that watch a session (the
// evidence a run keeps, the elements a plan check sees). Each overrides only what it watches, so every
// command of Browser, frames, windows and those still to come, reaches the real session through all of
// them.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/browser/browser.hpp"

namespace smoke {

class ForwardingBrowser : public Browser {
public:
    explicit ForwardingBrowser(std::unique_ptr<Browser> inner) : inner_(std::move(inner)) {}

    void set_page_load_timeout(std::chrono::seconds limit) override { inner_->set_page_load_timeout(limit); }
    void open(std::string_view url) override { inner_->open(url); }
    std::string title() override { return inner_->title(); }
    std::vector<ConsoleEntry> console_log(std::string_view kind) override { return inner_->console_log(kind); }
    Element find_element(By by, std::string_view value) override { return inner_->find_element(by, value); }
    Element wait_for_element(By by, std::string_view value, std::chrono::milliseconds limit, WaitFor condition,
                             const FallbackLookup& fallback) override {
        return inner_->wait_for_element(by, value, limit, condition, fallback);
    }
    Element element_from_reference(std::string reference, std::string description) override {
        return inner_->element_from_reference(std::move(reference), std::move(description));
    }
    std::string screenshot_base64() override { return inner_->screenshot_base64(); }
    void quit() override { inner_->quit(); }
    std::string execute_script(std::string_view script, std::string_view args_json) override {
        return inner_->execute_script(script, args_json);
    }
    std::string execute_async_script(std::string_view script, std::string_view args_json) override {
        return inner_->execute_async_script(script, args_json);
    }
    bool add_script_to_new_documents(std::string_view script) override {
        return inner_->add_script_to_new_documents(script);
    }
    void switch_to_frame(const Element& frame) override { inner_->switch_to_frame(frame); }
    void switch_to_top() override { inner_->switch_to_top(); }
    std::vector<std::string> window_handles() override { return inner_->window_handles(); }
    std::string window_handle() override { return inner_->window_handle(); }
    void switch_to_window(const std::string& handle) override { inner_->switch_to_window(handle); }

protected:
    Browser& inner() { return *inner_; }

private:
    std::unique_ptr<Browser> inner_;
};

}  // namespace smoke
