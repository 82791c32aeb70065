/*
 * Collects what a run leaves behind for its report: pictures of steps, taken through hooks, and
 * severe console messages, caught by a browser wrapped around the real one. Hooks and wrapped
 * browsers hold the same shared state as the RunEvidence that made them, so they stay valid even
 * if they outlive it. Page watching is optional, and `watch` and `screenshot_step_hook` look for
 * it at the moment they are called, so `watch_pages` has to come before them.
 */
#include "reports/run_evidence.hpp"

#include <mutex>
#include <utility>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "services/browser/forwarding_browser.hpp"

namespace smoke {

struct RunEvidence::State {
    // Guards both lists, since hooks, browsers and the getters may reach them from different
    // threads.
    mutable std::mutex mutex;
    std::vector<StepPicture> pictures;
    std::vector<std::string> console_errors;

    void add_picture(int step, StepPicture::Kind kind, std::string url) {
        std::lock_guard lock(mutex);
        pictures.push_back({step, kind, std::move(url)});
    }
    void add_console(const std::vector<ConsoleEntry>& entries) {
        std::lock_guard lock(mutex);
        for (const auto& e : entries)
            if (e.level == "SEVERE") console_errors.push_back(e.message);
    }
};

namespace {

// Forwards every command to the real session and keeps the console's severe entries on the way.
class WatchedBrowser final : public ForwardingBrowser {
public:
    WatchedBrowser(std::unique_ptr<Browser> inner, std::shared_ptr<RunEvidence::State> state)
        : ForwardingBrowser(std::move(inner)), state_(std::move(state)) {}

    // Entries are returned unchanged, so the caller sees what it would without the watcher; other
    // kinds of log pass through unrecorded.
    std::vector<ConsoleEntry> console_log(std::string_view kind) override {
        auto entries = inner().console_log(kind);
        if (kind == "browser") state_->add_console(entries);
        return entries;
    }
    void quit() override {
        // Set before the read, so a second quit does not collect again, though it is still
        // forwarded. The log has to be read before the inner quit, which ends the session.
        if (!quit_) {
            quit_ = true;
            // What nobody read yet; a session that cannot tell loses only these lines.
            try {
                state_->add_console(inner().console_log("browser"));
            } catch (const std::exception&) {
            }
        }
        inner().quit();
    }

private:
    std::shared_ptr<RunEvidence::State> state_;
    bool quit_ = false;
};

// Draws the picture on a canvas no wider than the limit. Runs in the page, so its answer is checked.
constexpr std::string_view kScaleScript = R"(
const [src, maxWidth, done] = arguments;
const img = new Image();
img.onload = () => {
  try {
    const scale = Math.min(1, maxWidth / img.naturalWidth);
    const canvas = document.createElement('canvas');
    canvas.width = Math.max(1, Math.round(img.naturalWidth * scale));
    canvas.height = Math.max(1, Math.round(img.naturalHeight * scale));
    canvas.getContext('2d').drawImage(img, 0, 0, canvas.width, canvas.height);
    done(canvas.toDataURL('image/jpeg', 0.85));
  } catch (e) { done(''); }
};
img.onerror = () => done('');
img.src = src;
)";

}  // namespace

// Decodes just the first 32 characters, enough for the header, instead of the whole picture.
// Returns 0 when the width cannot be told, which `report_picture` treats as a picture that may
// need scaling.
int png_width(const std::string& png_base64) {
    // The signature (8 bytes), the IHDR length and type (8), then the width (4, big-endian).
    if (png_base64.size() < 32) return 0;
    unsigned char bytes[24];
    for (int i = 0; i < 8; ++i) {
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
            const int d = base64_digit(png_base64[static_cast<std::size_t>(i * 4 + k)]);
            if (d < 0) return 0;
            // Four digits of 6 bits fill 24 bits, which are then split into three bytes: "iVBO"
            // gives 0x89, 'P', 'N'.
            v = (v << 6) | static_cast<unsigned>(d);
        }
        bytes[i * 3] = static_cast<unsigned char>(v >> 16);
        bytes[i * 3 + 1] = static_cast<unsigned char>(v >> 8);
        bytes[i * 3 + 2] = static_cast<unsigned char>(v);
    }
    static constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    for (int i = 0; i < 8; ++i)
        if (bytes[i] != kSignature[i]) return 0;
    // The top byte is widened first, because shifting it by 24 could overflow an int. Bytes 0, 0,
    // 5, 0 give 5 * 256 = 1280.
    const long long width = (static_cast<long long>(bytes[16]) << 24) | (bytes[17] << 16) | (bytes[18] << 8) | bytes[19];
    return width > 0 && width < (1 << 30) ? static_cast<int>(width) : 0;
}

// Checks the prefix and the characters only, not that they decode to a picture. An unknown prefix
// and an empty payload both leave `rest` empty and are refused by the same test.
bool is_picture_data_url(const std::string& url) {
    std::string_view rest;
    for (std::string_view prefix : {"data:image/png;base64,", "data:image/jpeg;base64,"}) {
        if (url.starts_with(prefix)) rest = std::string_view(url).substr(prefix.size());
    }
    if (rest.empty()) return false;
    for (char c : rest)
        if (base64_digit(c) < 0 && c != '=') return false;
    return true;
}

// Throws when the screenshot itself is not Base64; any trouble with scaling falls back to the full
// picture instead.
std::string report_picture(Browser& session, int max_width) {
    std::string png = session.screenshot_base64();
    std::string full = "data:image/png;base64," + png;
    if (!is_picture_data_url(full)) throw std::runtime_error("the screenshot is not Base64");
    const int width = png_width(png);
    if (width > 0 && width <= max_width) return full;
    try {
        // The order matches the script's `src` and `maxWidth`; the driver appends the `done`
        // callback. With a limit of 1280, a 2560 x 1440 picture is drawn at scale 0.5 as 1280 x
        // 720. On failure the script answers '', which the check below refuses.
        Json args = Json::array({full, max_width});
        Json answer = parse_json(session.execute_async_script(kScaleScript, to_plain_text(args)));
        if (answer.is_string() && is_picture_data_url(answer.get<std::string>())) return answer.get<std::string>();
    } catch (const std::exception&) {
        // The page would not scale it; the full picture is still evidence.
    }
    return full;
}

RunEvidence::RunEvidence() : state_(std::make_shared<State>()) {}

// Captures the shared state rather than `this`, so the hook does not depend on this object's
// lifetime. An exception from taking the picture reaches whoever runs the hook.
std::function<void(int step, Browser& session)> RunEvidence::failed_step_hook() const {
    return [state = state_](int step, Browser& session) {
        state->add_picture(step, StepPicture::Kind::failure, report_picture(session));
    };
}

std::function<void(int step, Browser& session)> RunEvidence::screenshot_step_hook() const {
    std::function<void(int, Browser&)> history;
    // Fetched once, when the hook is made; pages watched only later are not picked up by it.
    if (pages_) history = pages_->picture_hook();
    return [state = state_, history](int step, Browser& session) {
        if (history) history(step, session);
        state->add_picture(step, StepPicture::Kind::screenshot, report_picture(session));
    };
}

BrowserFactory RunEvidence::watch(BrowserFactory inner) const {
    BrowserFactory watched = [inner = std::move(inner), state = state_](bool headless,
                                                                       const StopToken& stop) -> std::unique_ptr<Browser> {
        return std::make_unique<WatchedBrowser>(inner(headless, stop), state);
    };
    // Outside the console watcher, so that what the page watch reads still reaches it.
    return pages_ ? pages_->watch(std::move(watched)) : watched;
}

// A second call keeps the existing page watch and hands it the new list.
void RunEvidence::watch_pages(std::vector<std::string> mask) {
    if (!pages_) pages_.emplace();
    pages_->mask(std::move(mask));
}

PagesSeen RunEvidence::pages_seen() const { return pages_ ? pages_->seen() : PagesSeen{}; }

// Returns a copy made under the lock, so steps still running cannot change what the caller holds.
std::vector<StepPicture> RunEvidence::pictures() const {
    std::lock_guard lock(state_->mutex);
    return state_->pictures;
}

std::vector<std::string> RunEvidence::console_errors() const {
    std::lock_guard lock(state_->mutex);
    return state_->console_errors;
}

}  // namespace smoke
