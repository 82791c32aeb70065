#pragma once
// What a run's pages showed, for its history: a browser that, each time the run leaves a page (a new
// address opened, the session's end), reads that page's console errors, failed requests and Web
// Vitals, and runs axe-core there once for its critical and serious accessibility violations. The
// vitals come from a small observer script registered for every new document.
#include <memory>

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

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The observer script, as registered for new documents (for tests).
const char* web_vitals_observer_script();
// axe-core's own source (third_party/axe-core), built into the program.
const char* axe_source();

}  // namespace smoke
