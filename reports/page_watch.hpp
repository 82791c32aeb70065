#pragma once
// What a run's pages showed, for its history: a browser that, each time the run leaves a page (a new
// address opened, the session's end), reads that page's console errors, failed requests and Web
// Vitals, and runs axe-core there once for its critical and serious accessibility violations. The
// vitals come from a small observer script registered for every new document. It also takes the
// pictures the history compares, at `screenshot` steps and at the session's end.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "reports/run_history.hpp"
#include "services/browser/browser.hpp"

namespace smoke {

// Shared by the browsers it opens, so it stays valid when copied into options. Filled on the run's
// thread and read after the run.
class PageWatch {
public:
    PageWatch();

    // Opens browsers through `inner`; put it outside any other watcher, so they still see the console
    // entries it reads.
    BrowserFactory watch(BrowserFactory inner) const;
    PagesSeen seen() const;
    // Selectors whose boxes every picture masks, besides elements marked data-smoke-mask (a plan's `mask`).
    void mask(std::vector<std::string> selectors) const;
    // A hook for ReplayOptions::on_screenshot_step: a picture of the page for the history. The end of the
    // session takes one too.
    std::function<void(int step, Browser& session)> picture_hook() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The observer script, as registered for new documents (for tests).
const char* web_vitals_observer_script();
// axe-core's own source (third_party/axe-core), built into the program.
const char* axe_source();

}  // namespace smoke
