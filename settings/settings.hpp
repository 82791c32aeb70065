#pragma once
// The shared settings record: the environment (names in any case) over a `.env` file in the working
// directory over the defaults.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace smoke::shared {

struct Settings {
    std::string anthropic_api_key;
    std::string agent_api_key;
    std::string projects_api_url;
    std::string sentry_dsn;
    std::string ws_url;
    std::string webdriver_url;  // a remote WebDriver endpoint for the browser sessions; empty: local
};

// The defaults for a record filled by neither source.
Settings default_settings();

// Pairs of a `.env` text as common dotenv readers take them: `export` prefix, single and double
// quotes (escapes in double quotes, which may span lines), comments, blank lines. Malformed lines
// are skipped; a name without "=" has no value and is left out.
std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text);

// Builds a record from an environment and the text of a `.env` (absent: no file).
Settings load_settings(const std::vector<std::pair<std::string, std::string>>& environment,
                       const std::optional<std::string>& dotenv_text);

// The process environment as pairs.
std::vector<std::pair<std::string, std::string>> process_environment();

// The one record of the process, built on the first call from the process environment and ./.env.
const Settings& get_settings();

// Environment variable by exact name; nullopt when not set (set but empty gives "").
std::optional<std::string> getenv_exact(const char* name);

}  // namespace smoke::shared
