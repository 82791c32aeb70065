#include "replayer/replay_engine.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>

#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "plan/plan_addresses.hpp"
#include "plan/plan_step.hpp"
#include "replayer/session_close.hpp"
#include "replayer/frames_and_tabs.hpp"
#include "replayer/step_heal.hpp"
#include "replayer/upload_files.hpp"
#include "services/browser/browser_session.hpp"
#include "services/browser/page_settle.hpp"
#include "services/llm/llm_client.hpp"
#include "settings/secrets.hpp"

namespace smoke {
namespace {

log::Logger& logger() { return log::get(REPLAYER_LOGGER); }

std::string step_prefix(int n) { return "Step " + std::to_string(n) + ": "; }

// What every step of one run shares.
struct RunContext {
    std::string base_url;      // relative addresses are resolved against it
    std::string missing_base;  // names the base in the error when there is none
    StopToken stop;
    LlmAccess llm;
    std::function<void(int step, Browser& session)> on_screenshot_step;
    SecretResolver* secrets;
    std::filesystem::path files_dir;  // where "upload" steps find their files
    PlanTabs* tabs;
};

// Back in the top document after a step that acted in frames (and the pause after it, which waits for
// the frame's page), for the next step. A session that failed under it fails the next step in its own
// words.
void leave_frames(Browser& session, const PlanStep& step, int n) {
    if (!names_frames(step)) return;
    try {
        session.switch_to_top();
    } catch (const BrowserGoneError&) {
        throw;
    } catch (const std::exception& e) {
        logger().debug(step_prefix(n) + "not back in the top document (" + e.what() + ")");
    }
}

// What a healed element must be for the step: a "wait" only needs it in the page; every other action
// needs it shown (a hidden look-alike is never healed onto), a click also enabled.
HealNeed heal_need(const PlanStep& step, WaitFor condition) {
    if (condition == WaitFor::clickable) return HealNeed::clickable;
    if (step.action == StepAction::wait) return HealNeed::present;
    return HealNeed::visible;
}

// Waits for the step's element. When its selector finds nothing, or finds another element than its
// fingerprint recorded, the step's alternatives, fingerprint or description may find it instead; such a
// heal is logged and kept in the step's result.
Element wait_for(Browser& session, const PlanStep& step, int n, std::chrono::milliseconds limit, WaitFor condition,
                 StepResult& result) {
    const std::string selector = action_text(step.selector, "selector");
    const std::vector<std::string> frames = frames_of(step);
    std::optional<StepHeal> healed;
    std::optional<OtherElement> other;
    auto find = [&] {
        if (!frames.empty()) enter_frames(session, frames, limit);
        return wait_for_step_element(session, step, selector, limit, condition, heal_need(step, condition), healed, other);
    };
    std::optional<Element> element;
    try {
        element = find();
    } catch (const WebDriverError& e) {
        // The frame was replaced under the wait (a re-render): entered again, once.
        if (frames.empty() || e.name() != "no such frame") throw;
        element = find();
    }
    Element found = std::move(*element);
    // A second lookup of the same step (its element replaced meanwhile) says it once.
    if (healed && !result.healed) {
        const std::string what = other ? "finds another element (" + other->found + ")" : "found nothing";
        logger().warning(step_prefix(n) + "'" + healed->from + "' " + what + "; healed to '" + healed->to + "' (by " +
                         healed->by + ")");
        result.healed = std::move(healed);
    }
    return found;
}

// An "assert" of the element's text: waits until the element is present, then, with an expected
// text, until the element's text contains it, all within ELEMENT_WAIT. The last text seen is the
// step's `actual`. A text read at the first try costs no more than one lookup and one read.
void assert_text(Browser& session, const PlanStep& step, int n, StepResult& result, const RunContext& run) {
    const auto deadline = std::chrono::steady_clock::now() + ELEMENT_WAIT;
    // With an expected text, "Payment declined" must not pass for "Order confirmed".
    const auto& value = step.value.text_value();
    const std::string expected = value ? text::collapse_space(*value) : std::string();
    Element element = wait_for(session, step, n, ELEMENT_WAIT, WaitFor::present, result);
    for (;;) {
        std::string text;
        try {
            text = element.text();
        } catch (const WebDriverError& e) {
            // The page replaced the element (a re-render): find it again in the time left.
            if (e.name() != "stale element reference") throw;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            element = wait_for(session, step, n, std::max(left, std::chrono::milliseconds(0)), WaitFor::present, result);
            continue;
        }
        result.actual = text::cut(text, ACTUAL_TEXT_CUT);
        if (expected.empty()) {
            result.ok = !text::strip(text).empty();
            return;
        }
        if (text::collapse_space(text).find(expected) != std::string::npos) {
            result.ok = true;
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            result.ok = false;
            result.error = "expected the text to contain '" + expected + "'";
            return;
        }
        if (!wait_unless_stopped(run.stop, TEXT_POLL)) throw StoppedError("the replay was stopped");
    }
}


// The address the step opens and, when it cannot be had, why not.
struct Destination {
    std::string shown;
    std::string problem;
};

Destination destination(const PlanStep& step, const RunContext& run) {
    const auto& url = step.url.text_value();
    // Null and other non-texts fail where the address is used, with the member's own message.
    if (!url) return {step.url.shown(), {}};
    try {
        return {resolve_address(*url, run.base_url, run.missing_base), {}};
    } catch (const std::exception& e) {
        return {*url, e.what()};
    }
}

// A literal typed into a password field belongs in the secrets, not in the plan: the field's type is
// asked for only by "type" steps with a literal value. A field that cannot tell is let be.
void warn_if_password_field(const std::optional<std::string>& type, int n) {
    if (!type) {
        logger().debug(step_prefix(n) + "field type unknown");
        return;
    }
    if (text::ascii_lower(*type) == "password") logger().warning(step_prefix(n) + std::string(LITERAL_PASSWORD_WARNING));
}

// Resolved secrets leave the engine masked: a page may echo a typed password into its text.
void mask_step_result(StepResult& result) {
    const SecretMask& mask = secret_mask();
    if (mask.empty()) return;
    if (result.actual) mask.apply_in_place(*result.actual);
    if (result.llm_answer) mask.apply_in_place(*result.llm_answer);
    if (result.error) mask.apply_in_place(*result.error);
}

// Runs one step's action, its log line first. Sets `ok` and the optional members of the result (an
// assertion that finds other text than expected sets `error` without throwing); a failure of the
// action itself throws.
void run_action(Browser& session, const PlanStep& step, int n, StepResult& result, const RunContext& run) {
    auto& log = logger();
    const std::string selector_shown = step.selector.shown();

    switch (step.action) {
        case StepAction::navigate: {
            Destination to = destination(step, run);
            log.info(step_prefix(n) + "Navigate to " + to.shown);
            if (!to.problem.empty()) throw Error(to.problem);
            session.open(step.url.text_value() ? to.shown : action_text(step.url, "url"));
            result.ok = true;
            break;
        }
        case StepAction::click:
            log.info(step_prefix(n) + "Click " + selector_shown);
            wait_for(session, step, n, ELEMENT_WAIT, WaitFor::clickable, result).click();
            result.ok = true;
            break;
        case StepAction::type: {
            // The typed text may be a password: it stays out of the log.
            log.info(step_prefix(n) + "Type into " + selector_shown);
            const std::string written = action_text(step.value, "value");
            // A missing secret fails the step before it waits for anything.
            const bool secret = has_secret_placeholder(written);
            const std::string typed = secret ? run.secrets->resolve(written) : written;
            Element field = wait_for(session, step, n, ELEMENT_WAIT, WaitFor::present, result);
            const bool literal = !secret && !written.empty();
            const std::optional<std::string> field_type = field.replace_text(typed, literal);
            if (literal) warn_if_password_field(field_type, n);
            result.ok = true;
            break;
        }
        case StepAction::select: {
            log.info(step_prefix(n) + "Select " + step.value.shown() + " in " + selector_shown);
            const std::string written = action_text(step.value, "value");
            const std::string chosen = has_secret_placeholder(written) ? run.secrets->resolve(written) : written;
            Element list = wait_for(session, step, n, ELEMENT_WAIT, WaitFor::present, result);
            list.select_by_value(chosen);
            result.ok = true;
            break;
        }
        case StepAction::wait:
            log.info(step_prefix(n) + "Wait for " + selector_shown);
            wait_for(session, step, n, WAIT_STEP_LIMIT, WaitFor::present, result);
            result.ok = true;
            break;
        case StepAction::assert_element:
            log.info(step_prefix(n) + "Assert " + step.check.shown("visible") + " on " + selector_shown);
            switch (assert_check(step)) {
                case AssertCheck::visible:
                    wait_for(session, step, n, ELEMENT_WAIT, WaitFor::visible, result);
                    result.ok = true;
                    break;
                case AssertCheck::text:
                    assert_text(session, step, n, result, run);
                    break;
                case AssertCheck::unknown:
                    // An unknown or null check cannot pass.
                    result.ok = false;
                    break;
            }
            break;
        case StepAction::screenshot_llm: {
            log.info(step_prefix(n) + "Screenshot + LLM for " + selector_shown);
            std::string prompt = action_text(step.prompt, "prompt", DEFAULT_SCREENSHOT_PROMPT);
            std::string answer = llm_analyze_screenshot(session, run.llm, prompt, "", run.stop);
            if (!answer.empty() && step.selector.has_value()) {
                Element field = wait_for(session, step, n, ELEMENT_WAIT, WaitFor::present, result);
                field.clear();
                field.type(answer);
                result.llm_answer = answer;
            }
            result.ok = !answer.empty();
            break;
        }
        case StepAction::switch_tab:
            log.info(step_prefix(n) + "Switch to the " + step.value.shown() + " tab");
            run.tabs->switch_to(session, action_text(step.value, "value"), run.stop);
            result.ok = true;
            break;
        case StepAction::upload: {
            log.info(step_prefix(n) + "Upload " + step.value.shown() + " into " + selector_shown);
            // A file that cannot be had fails the step before it waits for anything.
            const std::filesystem::path file = upload_file_path(run.files_dir, action_text(step.value, "value"));
            // File inputs are often hidden behind a styled button: present is enough.
            wait_for(session, step, n, ELEMENT_WAIT, WaitFor::present, result).upload(file);
            result.ok = true;
            break;
        }
        case StepAction::note:
            result.ok = true;
            break;
        case StepAction::unknown:
            if (run.on_screenshot_step && step.action_value.text_value() == std::string("screenshot")) {
                log.info(step_prefix(n) + "Screenshot " + step.value.shown());
                run.on_screenshot_step(n, session);
                result.ok = true;
                break;
            }
            log.warning(step_prefix(n) + "Unknown action '" + step.action_value.shown() + "', skipping");
            result.ok = true;
            break;
    }
}

// The failed step's page for whoever asked to see it; a failure here is only logged.
void report_failed_step(Browser& session, int n, const ReplayOptions& options) {
    if (!options.on_failed_step) return;
    try {
        options.on_failed_step(n, session);
    } catch (const std::exception& e) {
        logger().warning(step_prefix(n) + "no screenshot of the failure: " + e.what());
    }
}

// Steps that only look at the page (an assertion, a wait for an element) start nothing in it.
bool may_set_going(const PlanStep& step) {
    switch (step.action) {
        case StepAction::navigate:
        case StepAction::click:
        case StepAction::type:
        case StepAction::select:
        case StepAction::screenshot_llm:
            return true;
        default:
            return false;
    }
}

// False when a stop came during the pause. `settle` is set when the pause waits for the page.
bool pause_after(int n, const PlanStep& step, const ReplayOptions& options, PageSettle* settle) {
    const std::chrono::milliseconds fixed = options.step_pause.fixed;
    if (options.pause) {
        options.pause(n, fixed);
        return !options.stop.stop_requested();
    }
    if (settle) {
        // Whatever the page still does on its own is left to the next step's own wait for its element.
        if (!may_set_going(step)) return !options.stop.stop_requested();
        SettleLimits limits;
        limits.quiet = StepPause::settle_quiet;
        limits.cap = StepPause::settle_cap;
        limits.fixed_pause = fixed;
        // Requests the page keeps making on its own (polling, analytics) do not hold the next step.
        limits.only_new_requests = true;
        // A typed field or a click that changed nothing needs no quiet time.
        limits.idle_ends_at_once = true;
        try {
            settle->wait(limits);
            return !options.stop.stop_requested();
        } catch (const StoppedError&) {
            return false;
        } catch (const std::exception& e) {
            // A session that failed under the wait fails the next step in its own words.
            logger().debug(step_prefix(n) + "no settle wait (" + e.what() + "); a fixed pause instead");
        }
    }
    return wait_unless_stopped(options.stop, fixed);
}

// Runs step n whole: its action, the evidence of a failure and the pause after it. Returns the step's
// result, or nothing when a stop ended the step. A failure outside the action itself (a step that is
// not a JSON object) and a browser that is gone throw and end the run as a driver error.
std::optional<StepResult> run_step(Browser& session, const PlanStep& step, int n, const RunContext& run,
                                   const ReplayOptions& options, PageSettle* settle) {
    step.require_object(n);
    StepResult result;
    result.step = n;
    result.action = step.action_value.json_or(Json(""));
    result.description = step.description.json_or(Json(""));
    result.ok = false;

    const auto started = std::chrono::steady_clock::now();
    bool completed = false;
    try {
        run_action(session, step, n, result, run);
        completed = true;
        if (result.error) logger().error("Step " + std::to_string(n) + " failed: " + *result.error);
    } catch (const BrowserGoneError&) {
        // No later step can run in this session: the run ends here as a driver error.
        throw;
    } catch (const std::exception& e) {
        if (run.stop.stop_requested()) return std::nullopt;
        result.error = e.what();
        logger().error("Step " + std::to_string(n) + " failed: " + e.what());
    }
    result.duration = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    mask_step_result(result);
    if (!result.ok) {
        report_failed_step(session, n, options);
        if (run.stop.stop_requested()) return std::nullopt;
    }
    // A step that failed with an error goes on at once; the others let the page settle, in the frame
    // the step acted in.
    const bool stopped = completed && !pause_after(n, step, options, settle);
    leave_frames(session, step, n);
    if (stopped) return std::nullopt;
    return result;
}

// Counts the step into the run's result.
void tally(ReplayResult& run, const PlanStep& step, StepResult result) {
    if (result.ok) {
        ++run.passed;
    } else {
        ++run.failed;
        run.errors.push_back("Step " + std::to_string(result.step) + " (" + step.action_value.shown() +
                             "): " + result.error.value_or("assertion failed"));
    }
    run.step_results.push_back(std::move(result));
}

}  // namespace

ReplayResult replay_plan(const Plan& plan, bool headless) { return replay_plan_with(plan, headless, ReplayOptions{}); }

ReplayResult replay_plan_with(const Plan& plan, bool headless, const ReplayOptions& options) {
    // Fails before a browser is started: there is nothing sensible to run.
    plan.require_steps();

    ReplayResult result;
    result.plan = plan.run_name();
    result.total_steps = static_cast<int>(plan.steps.size());

    auto& log = logger();
    const StopToken& stop = options.stop;
    // The secrets file, when a step needs it, is read once for the run.
    SecretResolver secrets(options.secrets, secret_mask(), [&log](const std::string& line) { log.warning(line); });
    PlanTabs tabs;
    RunContext run{options.base_url.empty() ? plan_base_url(plan) : options.base_url,
                   options.missing_base,
                   stop,
                   options.llm,
                   options.on_screenshot_step,
                   &secrets,
                   options.files_dir,
                   &tabs};
    const BrowserFactory open_browser = options.browser ? options.browser : real_browser();
    std::unique_ptr<Browser> session;
    bool driver_error = false;
    // Set when a stop ends the run: whatever failed after it is the stop's doing, not the plan's.
    bool stopped = false;
    const auto started = std::chrono::steady_clock::now();
    try {
        if (stop.stop_requested()) throw StoppedError("the replay was stopped");
        session = open_browser(headless, stop);
        session->set_page_load_timeout(PAGE_LOAD_TIMEOUT);
        std::optional<PageSettle> settle;
        if (options.step_pause.settle && !options.pause) {
            settle.emplace(*session, stop);
            settle->prepare();
        }
        int n = 0;
        for (const PlanStep& step : plan.steps) {
            ++n;
            std::optional<StepResult> done;
            if (!stop.stop_requested()) done = run_step(*session, step, n, run, options, settle ? &*settle : nullptr);
            if (!done) {
                stopped = true;
                break;
            }
            tally(result, step, std::move(*done));
        }
    } catch (const std::exception& e) {
        if (stop.stop_requested()) {
            stopped = true;
        } else {
            driver_error = true;
            result.errors.push_back(std::string("Driver error: ") + e.what());
            log.error(std::string("Replay failed: ") + e.what());
        }
    }
    close_session(session, stopped, "the replay was stopped", log);

    for (auto& line : result.errors) secret_mask().apply_in_place(line);
    result.duration = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    result.all_passed = result.failed == 0 && !driver_error;
    return result;
}

std::string llm_analyze_screenshot(Browser& driver, const LlmAccess& llm, const std::string& prompt,
                                   const std::string& context, const StopToken& stop) {
    if (llm.api_key.empty()) {
        logger().warning("ANTHROPIC_API_KEY not set, cannot analyze screenshot");
        return "";
    }
    std::string png = driver.screenshot_base64();
    LlmClientOptions options;
    options.stop = stop;
    LlmClient client(llm, std::move(options));
    LlmRequest request = LlmRequest::screenshot(std::string(SCREENSHOT_SYSTEM_PROMPT), "Context", context,
                                                SCREENSHOT_MAX_TOKENS, ImageQuestion(std::move(png), prompt));
    return text::strip(client.complete(request));
}

}  // namespace smoke
