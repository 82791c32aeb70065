#pragma once
// The replay engine: runs one test plan in a fresh browser session and reports every step.
// Blocking; callers run it on the browser pool and await the result.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/stop.hpp"
#include "plan/plan.hpp"
#include "plan/results.hpp"
#include "services/browser/browser.hpp"
#include "settings/step_pause.hpp"
#include "services/llm/llm_access.hpp"
#include "settings/settings.hpp"

namespace smoke {

// Logged for a "type" step that writes a literal value into a password field.
inline constexpr std::string_view LITERAL_PASSWORD_WARNING =
    "typing a literal value into a password field; record it as a secret ({{secret:NAME}})";
// Logger of the engine's lines; they reach the console, never the agent link.
inline constexpr std::string_view REPLAYER_LOGGER = "smoke-test.replayer";
// Pause after every step that completed without an error, so pages can settle between steps (the
// default of ReplayOptions::step_pause).
inline constexpr std::chrono::milliseconds STEP_PAUSE{500};
inline constexpr std::chrono::seconds PAGE_LOAD_TIMEOUT{30};
inline constexpr std::chrono::seconds ELEMENT_WAIT{10};
inline constexpr std::chrono::seconds WAIT_STEP_LIMIT{15};
// How often an "assert" of an expected text reads the element's text again while it waits.
inline constexpr std::chrono::milliseconds TEXT_POLL{100};
// How much of an element's text an "assert" of its text keeps, in code points.
inline constexpr std::size_t ACTUAL_TEXT_CUT = 100;
inline constexpr std::string_view DEFAULT_SCREENSHOT_PROMPT = "Answer the question on screen";
inline constexpr int SCREENSHOT_MAX_TOKENS = 1024;
inline constexpr std::string_view SCREENSHOT_SYSTEM_PROMPT =
    "You are a QA test assistant. You are looking at a screenshot of a web application. "
    "Provide ONLY the answer text to fill in the form field. Be concise, no explanation.";

// Replays `plan` (its `name`, `steps` and `base_url` are read) in a new browser session and returns
// the run result; every step's failure is reported inside it. Resolved secrets are masked in the
// result's texts. Relative "navigate" addresses are resolved against the plan's `base_url`. A step
// that is not a JSON object ends the run as a driver error when the run reaches it. Throws only when
// `steps` is null or not a list, before any session is opened. A browser that will not close after
// the run is logged at WARNING and the result stands. "screenshot_llm" steps get no LLM here (no
// key): replay_plan_with takes one in its options.
// A step with `frame` acts in the innermost of those frames (entered from the top document, within
// the step's element limit) and the run is back in the top document for the next step. Selectors may
// step into open shadow roots (" >>> "). "switch_tab" moves later steps to the plan's first tab
// ("main") or to the most recently opened one ("new", waiting up to 10 s for one); tabs the
// plan opened end with its session. "upload" chooses a file of ReplayOptions::files_dir in a file input.
ReplayResult replay_plan(const Plan& plan, bool headless = true);

struct ReplayOptions {
    // Opens the run's browser; empty: a local real one (real_browser).
    BrowserFactory browser;
    // A stop ends the run at once: the step in hand and the browser are abandoned, no further step
    // runs and the call throws StoppedError instead of returning a result.
    StopToken stop;
    // After each step that completed: the fixed pause, or a wait until the page has settled (a
    // watcher script registered when the session opens; one script command after each step that acts
    // on the page, ending at once when the step set nothing going, none after a step that only looks
    // at it; a page where it cannot run gets the fixed pause for that step).
    StepPause step_pause;
    // Called with the step's position and the fixed pause instead of pausing or waiting; empty: pause
    // or wait as step_pause says (a stop cuts either short).
    std::function<void(int step, std::chrono::milliseconds pause)> pause;
    // Resolves relative "navigate" addresses instead of the plan's `base_url` when not empty.
    std::string base_url;
    // Names the missing base in the error of a relative address that has none.
    std::string missing_base = "the plan has no base_url";
    // Called right after a step failed, with the page as the failure left it. What it throws is
    // logged and changes nothing in the result.
    std::function<void(int step, Browser& session)> on_failed_step;
    // Set when the run keeps evidence: a "screenshot" step then hands it the page and passes, logged
    // as "Step {n}: Screenshot {value}". Unset: the step is skipped with the unknown action's warning.
    // What it throws fails the step.
    std::function<void(int step, Browser& session)> on_screenshot_step;
    // The LLM of "screenshot_llm" steps (ANTHROPIC_API_KEY, ANTHROPIC_BASE_URL).
    LlmAccess llm;
    // Where the {{secret:NAME}} of "type" and "select" values are looked up (SMOKE_SECRET_NAME, else
    // secrets.env beside plans/, read at the run's first need). Each value found joins the program's
    // secret mask; a missing one fails its step.
    SecretSource secrets;
    // Where "upload" steps find the files they name: the `files` folder beside the plan file (plans/files
    // for the agent). Empty: every "upload" step fails, saying so.
    std::filesystem::path files_dir;
};
ReplayResult replay_plan_with(const Plan& plan, bool headless, const ReplayOptions& options);

// Asks the LLM `prompt` about a screenshot of the session's current page and returns the answer,
// trimmed. Without a key in `llm` it logs a warning and returns "" (no screenshot, no request).
// A failed screenshot or request throws; a stop ends the request at once.
std::string llm_analyze_screenshot(Browser& driver, const LlmAccess& llm, const std::string& prompt,
                                   const std::string& context = "", const StopToken& stop = {});

}  // namespace smoke
