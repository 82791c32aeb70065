#pragma once
// What a run keeps for its report: pictures of steps (failures and asked-for screenshots), scaled to
// a report's width, and the errors the browser's console logged.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "reports/page_watch.hpp"
#include "services/browser/browser.hpp"

namespace smoke {

// Pictures in a report are at most this wide, in pixels.
inline constexpr int REPORT_PICTURE_WIDTH = 1280;

struct StepPicture {
    int step = 0;
    enum class Kind { failure, screenshot } kind = Kind::failure;
    std::string data_url;  // "data:image/...;base64,...", checked to hold only Base64 after the comma
};

// Shared by the hooks it hands out, so they stay valid when copied into replay options. Filled on the
// run's thread and read after the run.
class RunEvidence {
public:
    RunEvidence();

    // Hooks for ReplayOptions::on_failed_step and ReplayOptions::on_screenshot_step.
    std::function<void(int step, Browser& session)> failed_step_hook() const;
    std::function<void(int step, Browser& session)> screenshot_step_hook() const;
    // Opens browsers through `inner` and keeps the severe console entries: those any reader of the
    // console sees, and at the end of the session the ones nobody read.
    BrowserFactory watch(BrowserFactory inner) const;
    // From now on, browsers opened by watch() also read what each page showed, for the run's history,
    // and its pictures, masking `mask` (a plan's selectors) besides elements marked data-smoke-mask.
    void watch_pages(std::vector<std::string> mask = {});
    // What the pages showed; empty unless watch_pages() came before the run.
    PagesSeen pages_seen() const;

    std::vector<StepPicture> pictures() const;
    std::vector<std::string> console_errors() const;

    struct State;

private:
    std::shared_ptr<State> state_;
    std::optional<PageWatch> pages_;
};

// The viewport as a data URL no wider than `max_width`: the screenshot as it is when narrow enough,
// else scaled down by a canvas in the page (a JPEG). Where the page cannot scale it (a policy that
// refuses data: images, a page that tampers with the canvas), the full-size PNG. Throws when no
// screenshot can be taken.
std::string report_picture(Browser& session, int max_width = REPORT_PICTURE_WIDTH);

// The width a Base64 PNG declares in its header; 0 when it is no PNG.
int png_width(const std::string& png_base64);

// Whether `url` is a data URL of a PNG or JPEG whose content is only Base64, so it can go into an
// attribute as it is.
bool is_picture_data_url(const std::string& url);

}  // namespace smoke
