#pragma once
// The settings of a program, built once by its entry and handed down as a value. Two views: what
// the link, the instruction handler, error tracking and the start-up check read (the environment,
// names in any case, over a `.env` file in the working directory over the defaults) and what the
// agent, the replay engine and the training server read (the process environment only, by exact name).
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "settings/step_pause.hpp"
#include "services/llm/llm_access.hpp"

namespace smoke {

using Environment = std::vector<std::pair<std::string, std::string>>;

// The view of the link, the instruction handler, error tracking and the start-up check: the
// environment (names in any case) over `.env`.
struct SharedSettings {
    std::string anthropic_api_key;
    std::string agent_api_key;
    std::string projects_api_url;
    std::string sentry_dsn;
    std::string ws_url;
    std::string webdriver_url;  // a remote WebDriver endpoint for the browser sessions; empty: local
};

// Where the values of the secrets that plans name as {{secret:NAME}} come from: the variable
// SMOKE_SECRET_NAME of the process environment, else the file secrets.env beside plans/ (dotenv
// form). The file is read when a run needs a value, so a rotated secret needs no restart.
inline constexpr std::string_view SECRET_VARIABLE_PREFIX = "SMOKE_SECRET_";
inline constexpr std::string_view SECRETS_FILE_NAME = "secrets.env";
struct SecretSource {
    Environment environment;      // the SMOKE_SECRET_* variables, by exact name
    std::filesystem::path file;   // empty: no file
};

// SMOKE_CHANGES: what the agent does with what a run shows that the last good runs did not.
enum class ChangesMode {
    off,     // no history is kept
    report,  // history kept; changes in reports and as a WARNING
    post,    // also one project log line per run with changes
    fail,    // also the run counts as not passed, its changes in its errors
};

struct Settings {
    SharedSettings shared;

    // The process environment only, by exact name.
    std::string projects_api_url;            // PROJECTS_API_URL, else the public server
    std::string agent_api_key;               // AGENT_API_KEY, else ""
    std::chrono::seconds poll_interval{120};  // SMOKE_POLL_INTERVAL
    LlmAccess llm;                           // ANTHROPIC_API_KEY, ANTHROPIC_BASE_URL
    std::optional<std::string> training_project_id;  // SMOKE_TEST_PROJECT_ID
    std::string sentry_dsn;                  // SENTRY_DSN, where the start-up check reports
    std::string webdriver_url;               // WEBDRIVER_URL
    std::string path;                        // PATH: where a browser and its driver are looked for
    std::string ssl_cert_file, ssl_cert_dir;  // the TLS library's own trust-store overrides
    // SMOKE_TRAINING_EXTENSION_IDS: extensions besides the recorder that may use the training server.
    std::vector<std::string> training_extension_ids;
    // How replays of the agent and of smoke-run go.
    StepPause step_pause;        // SMOKE_STEP_PAUSE: milliseconds (default 500), or "auto"
    int parallel_replays = 1;    // SMOKE_PARALLEL: plans of one project replayed at once
    int replay_retries = 0;      // SMOKE_RETRIES: fresh replays of a plan that failed
    bool early_session = false;  // SMOKE_EARLY_SESSION: the next plan's session starts while one runs
    // SMOKE_PLAN_CHECK: plan generation looks at the demo site first and uploads only plans that
    // replayed there twice in a row.
    bool plan_check = false;
    // SMOKE_NO_SITE_ISOLATION: frames of other sites run in the page's process, so the console errors
    // of a payment form or a chat of another site count like the page's own.
    bool no_site_isolation = false;
    ChangesMode changes = ChangesMode::report;  // SMOKE_CHANGES
    SecretSource secrets;        // SMOKE_SECRET_*, and secrets.env beside plans/ (read_settings sets it)
};

// A setting that cannot be used; its message names the variable and the value.
class SettingsError : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "SettingsError"; }
};

// The defaults of the shared view.
SharedSettings default_settings();

// Pairs of a `.env` text as common dotenv readers take them: `export` prefix, single and double
// quotes (escapes in double quotes, which may span lines), comments, blank lines. Malformed lines
// are skipped; a name without "=" has no value and is left out. `malformed`, when given, gets the
// 1-based numbers of the lines skipped so.
Environment parse_dotenv(std::string_view text, std::vector<int>* malformed = nullptr);

// The shared view from an environment and the text of a `.env` (absent: no file).
SharedSettings load_shared_settings(const Environment& environment, const std::optional<std::string>& dotenv_text);

// SMOKE_POLL_INTERVAL as a whole number of seconds: decimal digits, optionally signed, surrounding
// white space ignored; unset: 120. Anything else, the empty text included, throws SettingsError.
std::chrono::seconds parse_poll_interval(const std::optional<std::string>& value);

// SMOKE_STEP_PAUSE: a whole number of milliseconds from 0 to 60000 (unset: 500), or "auto" (any case),
// surrounding white space ignored. Anything else, the empty text included, throws SettingsError.
StepPause parse_step_pause(const std::optional<std::string>& value);
// SMOKE_PARALLEL: a whole number from 1 to 16 (unset: 1); otherwise SettingsError.
int parse_parallel_replays(const std::optional<std::string>& value);
// SMOKE_RETRIES: a whole number from 0 to 10 (unset: 0); otherwise SettingsError.
int parse_replay_retries(const std::optional<std::string>& value);
// SMOKE_EARLY_SESSION: 1, true, yes or on; 0, false, no or off (any case; unset: off); otherwise
// SettingsError.
bool parse_early_session(const std::optional<std::string>& value);
// SMOKE_PLAN_CHECK: the same words as SMOKE_EARLY_SESSION (unset: off); otherwise SettingsError.
bool parse_plan_check(const std::optional<std::string>& value);
// SMOKE_CHANGES: off, report, post or fail (any case, white space around ignored; unset: report);
// otherwise SettingsError.
ChangesMode parse_changes_mode(const std::optional<std::string>& value);

// Ids of extensions allowed to call the training server besides the recorder, from a comma-separated
// list (a developer loading a changed copy of the recorder under another key). Spaces around ids and
// empty entries are ignored. Throws Error naming the entry when one is not an extension id (32
// letters from a to p).
std::vector<std::string> parse_extension_ids(std::string_view list);

// Both views; throws SettingsError for a value that cannot be used.
Settings load_settings(const Environment& environment, const std::optional<std::string>& dotenv_text);

// What an empty environment without `.env` gives: every default.
inline Settings default_program_settings() { return load_settings({}, std::nullopt); }

// The process environment and ./.env: called once, by a program's entry.
Settings read_settings();

}  // namespace smoke
