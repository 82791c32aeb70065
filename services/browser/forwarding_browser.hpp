#pragma once
// A browser that passes every command on to another one: the base of wrappers that watch a session
// (the run's evidence, the plan check's element records) and change only the commands they watch.
#include <memory>
#include <utility>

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

protected:
    Browser& inner() { return *inner_; }

private:
    std::unique_ptr<Browser> inner_;
};

}  // namespace smoke
