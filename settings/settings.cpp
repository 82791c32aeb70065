/*
 * Builds the program's settings from the process environment and a .env file. read_settings
 * gathers both sources and passes them to load_settings, which opens no file itself:
 * load_shared_settings merges the two, while the remaining fields come from the environment alone,
 * by exact name, many through the parse functions. For those an unset variable gives a default,
 * but an unusable value throws, so a bad setting stops the loading instead of being replaced.
 * SecretResolver reads its secrets file with parse_dotenv too, so a change to those rules affects
 * both files.
 */
#include "settings/settings.hpp"

#include "core/process.hpp"
#include "core/unicode.hpp"

#include <algorithm>
#include <limits>
#include <cctype>
#include <fstream>
#include <sstream>

extern char** environ;

namespace smoke {
namespace {

std::string lower(std::string_view s) { return text::ascii_lower(s); }

// Lines are already split, so a line break never needs trimming here.
std::string_view trim(std::string_view s) { return text::trim(s, " \t\r"); }

bool valid_name(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
    });
}

// Escapes that double-quoted dotenv values understand.
std::string unescape_double(std::string_view raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c != '\\' || i + 1 == raw.size()) {
            out += c;
            continue;
        }
        char n = raw[++i];
        switch (n) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case '"': out += '"'; break;
            case '\'': out += '\''; break;
            case '\\': out += '\\'; break;
            // An unknown escape keeps its backslash: \d stays \d.
            default: out += '\\'; out += n; break;
        }
    }
    return out;
}

std::string unescape_single(std::string_view raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size() && (raw[i + 1] == '\'' || raw[i + 1] == '\\')) ++i;
        out += raw[i];
    }
    return out;
}

}  // namespace

SharedSettings default_settings() {
    SharedSettings s;
    s.projects_api_url = std::string("https://") + SMOKE_PROJECTS_HOST;
    s.ws_url = std::string("wss://") + SMOKE_PROJECTS_HOST + "/ws/agent";
    return s;
}

// Entries come back in file order with duplicates kept; the lookups in this program's settings and
// secrets pick the last one. Lines that cannot be read are skipped and, when `malformed` is given,
// their numbers are added to it, counted from 1. Each pass of the loop ends by moving `pos` beyond
// the line it handled, which is what makes the loop finish.
Environment parse_dotenv(std::string_view text, std::vector<int>* malformed) {
    Environment out;
    auto skipped = [&](std::size_t at) {
        if (malformed) malformed->push_back(1 + static_cast<int>(std::count(text.begin(), text.begin() + at, '\n')));
    };
    std::size_t pos = 0;
    auto at_end = [&] { return pos >= text.size(); };
    auto rest_of_line = [&] {
        auto nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        return line;
    };
    if (text.substr(0, 3) == "\xEF\xBB\xBF") pos = 3;  // byte-order mark
    while (!at_end()) {
        std::size_t line_start = pos;
        auto nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        std::string_view t = trim(line);
        if (t.empty() || t.front() == '#') {
            rest_of_line();
            continue;
        }
        if (t.substr(0, 7) == "export " || t.substr(0, 7) == "export\t") t = trim(t.substr(7));
        auto eq = t.find('=');
        if (eq == std::string_view::npos) {
            skipped(line_start);
            rest_of_line();  // a bare name carries no value
            continue;
        }
        std::string_view name = trim(t.substr(0, eq));
        if (name.size() >= 2 && (name.front() == '\'' || name.front() == '"') && name.back() == name.front())
            name = name.substr(1, name.size() - 2);
        // Position of the value in the whole text, so quoted values may run over several lines.
        std::size_t value_pos = static_cast<std::size_t>(t.data() - text.data()) + eq + 1;
        while (value_pos < text.size() && (text[value_pos] == ' ' || text[value_pos] == '\t')) ++value_pos;
        if (!valid_name(name)) {
            skipped(line_start);
            pos = line_start;
            rest_of_line();
            continue;
        }
        // At the end of the text '\0' stands in for a character, so "A=" as the last line takes
        // the unquoted path and gives an empty value.
        char q = value_pos < text.size() ? text[value_pos] : '\0';
        if (q == '"' || q == '\'') {
            std::size_t i = value_pos + 1;
            bool closed = false;
            for (; i < text.size(); ++i) {
                // A backslash shields the next character, so an escaped quote does not close the
                // value; the escapes themselves are resolved later.
                if (text[i] == '\\' && i + 1 < text.size()) {
                    ++i;
                    continue;
                }
                if (text[i] == q) {
                    closed = true;
                    break;
                }
                // An unescaped line break ends the search in single quotes, while a double-quoted
                // value may span several lines.
                if (q == '\'' && text[i] == '\n') break;
            }
            if (!closed) {  // malformed: skip this line only
                skipped(line_start);
                // The search may have run to the end of the text, so reading resumes right after
                // the line where the entry began and the following lines are still parsed.
                pos = line_start;
                rest_of_line();
                continue;
            }
            std::string_view raw = text.substr(value_pos + 1, i - value_pos - 1);
            out.emplace_back(std::string(name), q == '"' ? unescape_double(raw) : unescape_single(raw));
            pos = i + 1;
            rest_of_line();  // whatever follows the closing quote (a comment) is dropped
            continue;
        }
        // Whether blanks stood between "=" and the value: then a leading "#" starts a comment.
        bool blank_before = value_pos > 0 && (text[value_pos - 1] == ' ' || text[value_pos - 1] == '\t');
        pos = value_pos;
        std::string_view value = rest_of_line();
        // An unquoted value ends at " #" (an inline comment).
        for (std::size_t i = 0; i < value.size(); ++i) {
            // So A=x #y gives x and A=x#y keeps x#y; A= #y gives an empty value and A=#y keeps #y.
            if (value[i] == '#' && (i == 0 ? blank_before : value[i - 1] == ' ' || value[i - 1] == '\t')) {
                value = value.substr(0, i);
                break;
            }
        }
        out.emplace_back(std::string(name), std::string(trim(value)));
    }
    return out;
}

// The environment beats the .env text, which beats the defaults. Names are compared in lower case,
// so Ws_Url and WS_URL set the same field. A variable that is set but empty still counts and hides
// the file's value.
SharedSettings load_shared_settings(const Environment& environment, const std::optional<std::string>& dotenv_text) {
    SharedSettings s = default_settings();
    // These names must be in lower case, since apply lowers just the source's side of the
    // comparison.
    std::pair<const char*, std::string SharedSettings::*> fields[] = {
        {"anthropic_api_key", &SharedSettings::anthropic_api_key},
        {"agent_api_key", &SharedSettings::agent_api_key},
        {"projects_api_url", &SharedSettings::projects_api_url},
        {"sentry_dsn", &SharedSettings::sentry_dsn},
        {"ws_url", &SharedSettings::ws_url},
        {"webdriver_url", &SharedSettings::webdriver_url},
    };
    auto apply = [&](const Environment& source, std::vector<bool>& set) {
        for (std::size_t f = 0; f < std::size(fields); ++f) {
            // `set` is shared by the two calls of apply, so a field filled from the environment is
            // left alone by the file. It is tested before the inner loop, not inside it, which
            // lets a later duplicate in the same source overwrite an earlier one.
            if (set[f]) continue;
            // The last of several spellings wins within one source, as a mapping would keep it.
            for (const auto& [name, value] : source) {
                if (lower(name) == fields[f].first) {
                    s.*(fields[f].second) = value;
                    set[f] = true;
                }
            }
        }
    };
    std::vector<bool> set(std::size(fields), false);
    apply(environment, set);
    if (dotenv_text) apply(parse_dotenv(*dotenv_text), set);
    return s;
}

namespace {

Environment process_environment() {
    Environment out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        // Splitting at the first "=" leaves any others in the value: A=b=c gives A and b=c.
        auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return out;
}

// A variable by its exact name; nullopt when not set (set but empty gives "").
std::optional<std::string> exact(const Environment& environment, std::string_view name) {
    std::optional<std::string> found;
    for (const auto& [n, v] : environment)
        if (n == name) found = v;  // the last of duplicates, as the process environment reads
    return found;
}

}  // namespace

namespace {

// Decimal digits, optionally signed, surrounding white space ignored, the size held at `cap` (far
// out of range already, and no overflow); nullopt for anything else.
std::optional<long long> saturated_whole(std::string_view text, long long cap) {
    std::string_view digits = text::trim(text);
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // A lone sign is not a number.
    if (digits.empty()) return std::nullopt;
    long long n = 0;
    for (char ch : digits) {
        if (!std::isdigit(static_cast<unsigned char>(ch))) return std::nullopt;
        const int d = ch - '0';
        // The test comes before the multiplication, so n never exceeds `cap`. With cap 17, "25"
        // first gives 2; then (17 - 5) / 10 is 1, 2 is greater, and n becomes 17. The loop still
        // checks the remaining characters, so "25x" is refused.
        n = n > (cap - d) / 10 ? cap : n * 10 + d;
    }
    return negative ? -n : n;
}

// A whole number within [low, high]; nullopt for anything else.
std::optional<long long> bounded_whole(std::string_view text, long long low, long long high) {
    // The cap lies one beyond the larger bound in magnitude, so a number held at the cap falls
    // outside the range: for 1 to 16 the cap is 17, and "99" is refused as 17.
    auto n = saturated_whole(text, std::max(-low, high) + 1);
    if (!n || *n < low || *n > high) return std::nullopt;
    return n;
}

}  // namespace

// Unset gives 120 seconds, but set and empty is an error, since an empty text has no digits. The
// number parsers below treat an empty value the same way.
std::chrono::seconds parse_poll_interval(const std::optional<std::string>& value) {
    if (!value) return std::chrono::seconds(120);
    // Anything past a century of seconds is as good as for ever.
    auto n = saturated_whole(*value, std::numeric_limits<int>::max());
    if (!n) throw SettingsError("SMOKE_POLL_INTERVAL must be a whole number of seconds, not '" + *value + "'");
    return std::chrono::seconds(*n);
}

// Unset leaves StepPause at its own defaults, "auto" in any case turns on `settle` and leaves
// `fixed` alone, and a number sets `fixed` and leaves `settle` alone.
StepPause parse_step_pause(const std::optional<std::string>& value) {
    StepPause pause;
    if (!value) return pause;
    if (lower(text::trim(*value)) == "auto") {
        pause.settle = true;
        return pause;
    }
    auto ms = bounded_whole(*value, 0, 60000);
    if (!ms)
        throw SettingsError("SMOKE_STEP_PAUSE must be a whole number of milliseconds from 0 to 60000, or auto, not '" +
                            *value + "'");
    pause.fixed = std::chrono::milliseconds(*ms);
    return pause;
}

int parse_parallel_replays(const std::optional<std::string>& value) {
    if (!value) return 1;
    auto n = bounded_whole(*value, 1, 16);
    if (!n) throw SettingsError("SMOKE_PARALLEL must be a whole number of plans from 1 to 16, not '" + *value + "'");
    return static_cast<int>(*n);
}

int parse_replay_retries(const std::optional<std::string>& value) {
    if (!value) return 0;
    auto n = bounded_whole(*value, 0, 10);
    if (!n) throw SettingsError("SMOKE_RETRIES must be a whole number from 0 to 10, not '" + *value + "'");
    return static_cast<int>(*n);
}

namespace {

// 1/true/yes/on or 0/false/no/off, any case; unset: off.
bool parse_switch(std::string_view name, const std::optional<std::string>& value) {
    if (!value) return false;
    // Case and surrounding white space are ignored in the comparison, but the message quotes the
    // value as it was given. An empty value matches neither list and throws.
    const std::string v = lower(text::trim(*value));
    if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
    if (v == "0" || v == "false" || v == "no" || v == "off") return false;
    throw SettingsError(std::string(name) + " must be 1 or 0 (true/false, yes/no, on/off), not '" + *value + "'");
}

}  // namespace

bool parse_early_session(const std::optional<std::string>& value) { return parse_switch("SMOKE_EARLY_SESSION", value); }

bool parse_plan_check(const std::optional<std::string>& value) { return parse_switch("SMOKE_PLAN_CHECK", value); }

ChangesMode parse_changes_mode(const std::optional<std::string>& value) {
    if (!value) return ChangesMode::report;
    const std::string v = lower(text::trim(*value));
    if (v == "off") return ChangesMode::off;
    if (v == "report") return ChangesMode::report;
    if (v == "post") return ChangesMode::post;
    if (v == "fail") return ChangesMode::fail;
    throw SettingsError("SMOKE_CHANGES must be off, report, post or fail, not '" + *value + "'");
}

// Blank entries are skipped, so a doubled or trailing comma is accepted, while one bad entry
// rejects the whole list. The Error thrown does not name the variable the list came from;
// load_settings adds that.
std::vector<std::string> parse_extension_ids(std::string_view list) {
    auto is_extension_id = [](std::string_view id) {
        return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) { return c >= 'a' && c <= 'p'; });
    };
    std::vector<std::string> ids;
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        std::string_view entry = text::trim(list.substr(0, comma), " \t");
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (entry.empty()) continue;
        if (!is_extension_id(entry))
            throw Error("not an extension id (32 letters from a to p): \"" + std::string(entry) + "\"");
        ids.emplace_back(entry);
    }
    return ids;
}

// The .env text reaches s.shared and nothing else. With AGENT_API_KEY given just in that file,
// s.shared.agent_api_key is set while s.agent_api_key stays empty. The first variable that cannot
// be read throws, so no half-filled Settings is returned.
Settings load_settings(const Environment& environment, const std::optional<std::string>& dotenv_text) {
    Settings s;
    s.shared = load_shared_settings(environment, dotenv_text);
    // value_or covers the unset case; a variable set to an empty text gives an empty address, not
    // the default.
    s.projects_api_url = exact(environment, "PROJECTS_API_URL").value_or(default_settings().projects_api_url);
    s.agent_api_key = exact(environment, "AGENT_API_KEY").value_or("");
    s.poll_interval = parse_poll_interval(exact(environment, "SMOKE_POLL_INTERVAL"));
    s.llm.api_key = exact(environment, "ANTHROPIC_API_KEY").value_or("");
    s.llm.base_url = exact(environment, "ANTHROPIC_BASE_URL").value_or("");
    s.training_project_id = exact(environment, "SMOKE_TEST_PROJECT_ID");
    s.sentry_dsn = exact(environment, "SENTRY_DSN").value_or("");
    s.webdriver_url = exact(environment, "WEBDRIVER_URL").value_or("");
    s.path = exact(environment, "PATH").value_or("");
    s.ssl_cert_file = exact(environment, "SSL_CERT_FILE").value_or("");
    s.ssl_cert_dir = exact(environment, "SSL_CERT_DIR").value_or("");
    s.step_pause = parse_step_pause(exact(environment, "SMOKE_STEP_PAUSE"));
    s.parallel_replays = parse_parallel_replays(exact(environment, "SMOKE_PARALLEL"));
    s.replay_retries = parse_replay_retries(exact(environment, "SMOKE_RETRIES"));
    s.early_session = parse_early_session(exact(environment, "SMOKE_EARLY_SESSION"));
    s.plan_check = parse_plan_check(exact(environment, "SMOKE_PLAN_CHECK"));
    s.no_site_isolation = parse_switch("SMOKE_NO_SITE_ISOLATION", exact(environment, "SMOKE_NO_SITE_ISOLATION"));
    s.changes = parse_changes_mode(exact(environment, "SMOKE_CHANGES"));
    // The full name is kept, prefix included, because SecretResolver::value_of looks it up that
    // way. A variable named exactly like the prefix holds no secret name and is left out.
    for (const auto& [name, value] : environment)
        if (name.size() > SECRET_VARIABLE_PREFIX.size() && name.starts_with(SECRET_VARIABLE_PREFIX))
            s.secrets.environment.emplace_back(name, value);
    try {
        s.training_extension_ids = parse_extension_ids(exact(environment, "SMOKE_TRAINING_EXTENSION_IDS").value_or(""));
    } catch (const Error& e) {
        throw SettingsError(std::string("SMOKE_TRAINING_EXTENSION_IDS: ") + e.what());
    }
    return s;
}

Settings read_settings() {
    std::optional<std::string> dotenv;
    // The path is relative, so the file is looked for in the current directory; when it cannot be
    // opened, the environment alone is used.
    std::ifstream in(".env", std::ios::binary);
    if (in) {
        std::ostringstream buf;
        buf << in.rdbuf();
        dotenv = buf.str();
    }
    Settings settings = load_settings(process_environment(), dotenv);
    // Sets the path without opening the file: SecretResolver reads it when a secret is first
    // missing from the environment. load_settings fills the environment part of s.secrets and
    // leaves this field to its caller.
    settings.secrets.file = install_dir() / SECRETS_FILE_NAME;
    return settings;
}

}  // namespace smoke
