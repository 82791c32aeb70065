/*
 * Turns a project's details into a smoke test plan and a functional test plan and uploads them.
 * The details become a prompt, to which an outline of the demo site is added when checking is on;
 * the LLM's answer is parsed and each plan is converted, checked if asked, and created through the
 * API. Trouble before the plans are read ends the whole run, while most trouble with one plan
 * skips that plan alone. After a failed await the stop is tested first, so a shutdown is not
 * logged as an ordinary error.
 */
#include "agent/plan_generation.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include "agent/agent_log.hpp"
#include "agent/app_explorer.hpp"
#include "agent/server_calls.hpp"
#include "agent/step_repair.hpp"
#include "core/async.hpp"
#include "core/secret_mask.hpp"
#include "plan/plan.hpp"
#include "plan/records.hpp"
#include "services/projects/smoke_test_api.hpp"
#include "plan/step_conversion.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "services/llm/llm_async.hpp"
#include "services/llm/llm_client.hpp"

namespace smoke {

// The two top-level keys asked for here are the ones kPlanKinds looks up in the answer, so a
// change to one needs the same change in the other.
const std::string_view PLAN_GENERATION_SYSTEM_PROMPT =
    R"(You are a QA engineer creating automated test plans for web applications. Generate Selenium-compatible test steps that can be replayed by an automated runner.

Each step must be a JSON object with these fields:
- "action": one of "navigate", "click", "type", "assert", "wait", "screenshot"
- "selector": CSS selector (required for click, type, assert; omit for navigate/wait/screenshot)
- "value": URL for navigate, text for type, expected text/attribute for assert, milliseconds for wait, label for screenshot
- "description": human-readable description of what this step does

Return ONLY valid JSON — no markdown fences, no commentary. The response must be a JSON object with exactly two keys:
- "smoke_test": {"name": string, "steps": array of step objects}
- "functional_test": {"name": string, "steps": array of step objects}

The smoke test should be quick health checks (5-15 steps): page loads, key elements visible, no error pages, API endpoints respond.
The functional test should be deeper (15-40 steps): user flows, form submissions, data validation, feature-specific interactions.)";

namespace {

// These cuts count code points, not bytes, so a cut does not split a character. The first two
// bound what long project texts add to the prompt, the third what a bad answer adds to the log.
constexpr std::size_t kSpecificationCut = 3000;
constexpr std::size_t kDeliveryPlanCut = 2000;
constexpr std::size_t kRawResponseCut = 500;

// The key finds the plan in the LLM's answer; the label names it in logs and in a fallback plan
// name.
struct PlanKind {
    const char* key;
    const char* label;
};
// The order here is the order of work: the smoke test is checked and uploaded before the
// functional test is looked at.
constexpr PlanKind kPlanKinds[] = {{"smoke_test", "Smoke Test"}, {"functional_test", "Functional Test"}};

// A member written as text: "" when absent or null, texts as they are, other values as JSON text.
std::string member_text(const Json& record, std::string_view key) { return Member(record, key).plain(); }

// The first `n` code points of a member, or "Not available." when it is missing.
std::string cut_or_not_available(const Json& record, std::string_view key, std::size_t n) {
    return has_value(record, key) ? text::cut(member_text(record, key), n) : std::string("Not available.");
}

// The title and address are kept beside the finished text because the upload needs them again, for
// a fallback name and as the base URL.
struct PlanPrompt {
    std::string title;
    std::string demo_url;
    std::string user;
};

PlanPrompt build_prompt(const Json& details) {
    if (!details.is_object())
        throw Error(std::string("expected the project details to be an object, got ") + details.type_name());

    PlanPrompt p;
    // A name with a value wins. Otherwise the title is taken as soon as its key is there, so a
    // null title gives an empty text and not "Unknown".
    if (has_value(details, "name")) p.title = member_text(details, "name");
    else if (details.contains("title")) p.title = member_text(details, "title");
    else p.title = "Unknown";
    // This one address is used for the look, the prompt, the check and the upload, so they agree
    // on the site.
    p.demo_url = has_value(details, "demo_url") ? member_text(details, "demo_url") : std::string(DEFAULT_DEMO_URL);

    std::string features;
    // A missing or empty member means no features; anything else must be a list of objects.
    if (has_value(details, "features")) {
        const Json& list = details["features"];
        if (!list.is_array()) throw Error(std::string("expected the project's features to be a list, got ") + list.type_name());
        for (const Json& feature : list) {
            if (!feature.is_object())
                throw Error(std::string("expected a feature to be an object, got ") + feature.type_name());
            if (!features.empty()) features += '\n';
            // A feature named Cart, described as "Holds items" with status "done", becomes "-
            // Cart: Holds items (status: done)". An absent member leaves its place empty.
            features += "- " + member_text(feature, "name") + ": " + member_text(feature, "description") +
                        " (status: " + member_text(feature, "status") + ")";
        }
    }
    // Covers both a missing member and an empty list, so the prompt's section is not left blank.
    if (features.empty()) features = "No features listed.";

    p.user = "Generate test plans for this web application:\n\n**Project:** " + p.title +
             "\n**Base URL:** " + p.demo_url + "\n**Description:** " + member_text(details, "description") +
             "\n\n**Project Specification (markdown):**\n" + cut_or_not_available(details, "project_md", kSpecificationCut) +
             "\n\n**Delivery Plan:**\n" + cut_or_not_available(details, "delivery_plan", kDeliveryPlanCut) +
             "\n\n**Features:**\n" + features +
             "\n\nGenerate a smoke test plan and a functional test plan. The base URL for all navigate actions "
             "should start with " + p.demo_url + ".";
    return p;
}

// Looks at the demo site on the browser pool and returns what the prompt gets of it: a blank line, then
// "Pages seen on {demo_url}:" and the pages' outlines. Nothing when no page could be seen: plans that
// cannot be checked are not asked for.
boost::asio::awaitable<std::optional<std::string>> look_at_demo(std::string demo_url, std::string id_text,
                                                                PlanCheckOptions check, StopToken stop) {
    auto& log = agent_log();
    Exploration seen;
    try {
        // The closure has its own copies of the factory, address, limits and stop, because it runs
        // on a pool thread while this coroutine is suspended.
        seen = co_await run_blocking(browser_pool(), [browser = check.browser, demo_url, limits = check.explore, stop] {
            return explore_app(browser, demo_url, limits, stop);
        });
    } catch (const std::exception& e) {
        throw_if_stopped(stop);
        // Keeping the message as the problem lets a thrown error and a look that found nothing
        // share the log line below.
        seen.problem = e.what();
    }
    // The pages decide, not the problem text: a look that ran out of time after two pages still
    // goes on with those two.
    if (seen.pages.empty()) {
        log.error("Could not look at " + demo_url + " for project " + id_text + ": " + seen.problem +
                  "; no plans are asked for");
        co_return std::nullopt;
    }
    bool cut = false;
    // Cut at a line's end, so the LLM is not shown half a selector.
    const std::string outline = outline_text(seen.pages, OUTLINE_TEXT_LIMIT, &cut);
    log.info("Looked at " + std::to_string(seen.pages.size()) + " page(s) of " + demo_url + " for project " + id_text +
             (seen.out_of_time ? " (the time to look ran out)" : ""));
    if (cut)
        log.warning("The outline of " + demo_url + " was cut at " + std::to_string(OUTLINE_TEXT_LIMIT) + " characters");
    // A page may show a value that a replay typed from the secrets.
    co_return "\n\nPages seen on " + demo_url + ":\n" + secret_mask().apply(outline) +
        "\n\nUse only selectors shown in these outlines.";
}

}  // namespace

// A failed fetch, a missing key, a failed LLM call or an unreadable answer is logged and ends the
// run quietly. An answer or project details of the wrong shape throw Error to the caller, as does
// a stop during an await.
boost::asio::awaitable<void> generate_test_plans(SmokeTestAPI& api, const ProjectRecord& project, LlmAccess llm,
                                                 StopToken stop, PlanCheckOptions check) {
    auto& log = agent_log();
    // Copied at once: the caller's record is not needed across the awaits below.
    const Json project_id = project.id.value();
    const std::string id_text = text_of(project_id);
    log.info("Generating test plans for project " + id_text);

    Json details;
    try {
        details = co_await api.get_project_details(project_id);
    } catch (const std::exception& e) {
        throw_if_stopped(stop);
        log.error("Failed to fetch project details for " + id_text + ": " + e.what());
        co_return;
    }
    // Outside the try above, so details of the wrong shape reach the caller as an Error.
    const PlanPrompt prompt = build_prompt(details);

    // Tested before the browser is opened, so no look at the site is spent on a run that cannot
    // ask for plans.
    if (llm.api_key.empty()) {
        log.error("ANTHROPIC_API_KEY not set, cannot generate test plans");
        co_return;
    }

    std::string user_prompt = prompt.user;
    if (check.enabled) {
        std::optional<std::string> seen = co_await look_at_demo(prompt.demo_url, id_text, check, stop);
        // The reason has been logged by look_at_demo already.
        if (!seen) co_return;
        user_prompt += *seen;
    }

    std::string answer;
    try {
        LlmClientOptions llm_options;
        // Gives the client the caller's stop, so a shutdown need not wait for a long answer.
        llm_options.stop = stop;
        LlmClient client(llm, llm_options);
        LlmRequest request(std::string(PLAN_GENERATION_SYSTEM_PROMPT), PLAN_GENERATION_MAX_TOKENS, user_prompt);
        answer = co_await async_complete(client, request);
    } catch (const std::exception& e) {
        throw_if_stopped(stop);
        log.error("Claude API call failed for project " + id_text + ": " + e.what());
        co_return;
    }

    const std::optional<Json> parsed = json_in_answer(answer);
    // The error line names only the project; the start of the answer goes to the debug log.
    if (!parsed) {
        log.error("Failed to parse Claude response as JSON for project " + id_text);
        log.debug("Raw response: " + text::cut(answer, kRawResponseCut));
        co_return;
    }
    if (!parsed->is_object())
        throw Error(std::string("expected the plan answer to be a JSON object, got ") + parsed->type_name());

    for (const PlanKind& kind : kPlanKinds) {
        const std::string label = kind.label;
        const Json* written = member(*parsed, kind.key);
        // A missing or empty plan costs only its own kind; the loop goes on to the next.
        if (written == nullptr || !is_truthy(*written)) {
            log.warning("No " + label + " plan in Claude response for project " + id_text);
            continue;
        }
        // A plan of another type throws and ends the run, though a plan of the kind before it may
        // have been uploaded by then.
        if (!written->is_object())
            throw Error("expected the " + label + " plan to be an object, got " + written->type_name());
        const Plan plan = Plan::from_json(*written);

        const Json* odd_steps = plan.odd_steps();
        // A steps value that is not a list and not truthy counts as no steps and gets the warning.
        // A truthy one, such as a text, goes on to the error below.
        if (plan.steps.empty() && (odd_steps == nullptr || !is_truthy(*odd_steps))) {
            log.warning(label + " plan has no steps for project " + id_text);
            continue;
        }
        if (odd_steps != nullptr) {
            // Nothing to replay: this kind fails alone, the other kind still goes up.
            log.error("Failed to create " + label + " plan for project " + id_text + ": its steps are " +
                      odd_steps->type_name() + ", not a list");
            continue;
        }

        // Uploaded in the replay engine's terms, with every key the LLM wrote kept.
        NewPlan upload;
        // A plan without a name gets one from its label and the project's title, such as "Smoke
        // Test — Shop".
        upload.name = plan.name.json_or(Json(label + " — " + prompt.title));
        // Converted before the check, because check_plan expects steps in the engine's terms and
        // converts only those a repair brings in.
        upload.steps = convert_generated_steps(plan.steps);
        upload.base_url = prompt.demo_url;
        const std::string name_text = text_of(upload.name);
        // Stays empty when no check ran, so the project's log claims a check only where there was
        // one.
        std::string checked_against;
        if (check.enabled) {
            // The check works on a copy of the steps; the upload takes over its result only after
            // a pass.
            PlanCheckResult checked = co_await check_plan(CheckSubject{label, id_text}, upload.name, upload.steps,
                                                          prompt.demo_url, check, llm, stop);
            if (!checked.passed) {
                log.error("Generated " + label + " plan for project " + id_text + " failed its check: " + checked.failure);
                // The project's own log gets the reason too, so its readers can tell why a plan is
                // missing.
                co_await post_project_log(api, project_id,
                                          "Auto-generated " + label + " plan not uploaded: " + name_text +
                                              " failed its check against " + prompt.demo_url + " (" + checked.failure + ")");
                continue;
            }
            log.info("Checked " + label + " plan for project " + id_text + ": '" + name_text + "' passed twice (" +
                     std::to_string(checked.repaired) + " step(s) repaired, " + std::to_string(checked.removed) +
                     " removed)");
            // Replaces the steps as written with those that passed, including repairs,
            // alternatives and fingerprints.
            upload.steps = std::move(checked.steps);
            checked_against = ", checked against " + prompt.demo_url;
        }
        // Counted after the check, since it may remove steps: 12 written and 1 removed is logged
        // as 11.
        const std::string count = std::to_string(upload.steps.size());
        // Lets the project log be posted after the try, so trouble there is not logged as a failed
        // creation.
        bool created = false;
        try {
            co_await api.create_plan(project_id, upload);
            created = true;
            log.info("Created " + label + " plan for project " + id_text + ": '" + name_text + "' (" + count + " steps)");
        } catch (const std::exception& e) {
            // A stop ends the run here; another error is logged and the next kind still gets its
            // turn.
            throw_if_stopped(stop);
            log.error("Failed to create " + label + " plan for project " + id_text + ": " + e.what());
        }
        if (created) {
            const std::string line =
                "Auto-generated " + label + " plan: " + name_text + " (" + count + " steps" + checked_against + ")";
            co_await post_project_log(api, project_id, line);
        }
    }
}

}  // namespace smoke
