// The shared settings record: environment over `.env` over defaults, names in any case.
#include "settings/settings.hpp"
#include "testing/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using smoke::load_shared_settings;
using smoke::parse_dotenv;
using Settings = smoke::SharedSettings;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// ---- .env text ----

struct DotenvCase {
    // Becomes the last part of the generated test name through the lambda at the end of the suite
    // below, so it must be unique within the suite and hold only letters, digits and underscores.
    const char* label;
    std::string text;
    // The whole result in order of appearance. Names and values are already unquoted, unescaped
    // and trimmed here.
    Pairs expected;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the label for a failing
// case. Without it the parameter would be dumped as raw bytes.
void PrintTo(const DotenvCase& c, std::ostream* os) { *os << c.label; }

class ParseDotenv : public ::testing::TestWithParam<DotenvCase> {};

// Compares complete vectors, so a missing pair, an extra one or a changed order fails as surely as
// a wrong value.
TEST_P(ParseDotenv, Pairs) { EXPECT_EQ(parse_dotenv(GetParam().text), GetParam().expected); }

// Quotes decide how escapes are read: in the single-quoted case backslash-n stays two characters,
// while double quotes turn it into a line break. A double-quoted value may span lines, yet an
// unclosed quote costs only its own line: A="never closed followed by B=2 still yields B. A #
// starts a comment in unquoted text only after a blank, so pass#word survives whole. The byte
// order mark is a separate literal because the hex escape would otherwise swallow the A after it
// as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    Settings, ParseDotenv,
    ::testing::Values(
        DotenvCase{"plain", "A=1\nB=two\n", {{"A", "1"}, {"B", "two"}}},
        DotenvCase{"no_final_newline", "A=1", {{"A", "1"}}},
        DotenvCase{"blanks_around_equals_and_value", "  A  =  spaced value  \n", {{"A", "spaced value"}}},
        DotenvCase{"crlf_lines", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
        DotenvCase{"export_prefix", "export A=1\nexport\tB=2\n", {{"A", "1"}, {"B", "2"}}},
        DotenvCase{"single_quotes_literal", "A='x # y \\n $z'\n", {{"A", "x # y \\n $z"}}},
        DotenvCase{"single_quotes_escaped_quote", "A='it\\'s'\n", {{"A", "it's"}}},
        DotenvCase{"double_quotes", "A=\"two words\"\n", {{"A", "two words"}}},
        DotenvCase{"double_quote_escapes", R"(A="l1\nl2\tt\"q\"\\b")" "\n", {{"A", "l1\nl2\tt\"q\"\\b"}}},
        DotenvCase{"double_quote_hash_kept", "A=\"x # not a comment\"\n", {{"A", "x # not a comment"}}},
        DotenvCase{"multi_line_double_quoted", "KEY=\"-----BEGIN-----\nabc\n-----END-----\"\nNEXT=1\n",
                   {{"KEY", "-----BEGIN-----\nabc\n-----END-----"}, {"NEXT", "1"}}},
        DotenvCase{"comment_after_quoted_value", "A=\"v\" # note\n", {{"A", "v"}}},
        DotenvCase{"inline_comment_unquoted", "A=value # note\nB=value\t# tab\n", {{"A", "value"}, {"B", "value"}}},
        DotenvCase{"hash_inside_unquoted_word_kept", "A=pass#word\n", {{"A", "pass#word"}}},
        DotenvCase{"empty_values", "A=\nB=\"\"\nC=''\n", {{"A", ""}, {"B", ""}, {"C", ""}}},
        DotenvCase{"equals_in_value", "URL=wss://h.example/ws?a=b\n", {{"URL", "wss://h.example/ws?a=b"}}},
        DotenvCase{"comments_and_blank_lines", "# header\n\n   \n  # indented\nA=1\n#B=2\n", {{"A", "1"}}},
        DotenvCase{"name_without_equals_left_out", "LONELY\nA=1\n", {{"A", "1"}}},
        DotenvCase{"malformed_name_skipped", "NOT VALID=1\nA=1\n", {{"A", "1"}}},
        DotenvCase{"empty_name_skipped", "=orphan\nA=1\n", {{"A", "1"}}},
        DotenvCase{"unclosed_quote_skipped", "A=\"never closed\nB=2\n", {{"B", "2"}}},
        DotenvCase{"unclosed_single_quote_skipped", "A='open\nB=2\n", {{"B", "2"}}},
        DotenvCase{"byte_order_mark", "\xEF\xBB\xBF" "A=1\n", {{"A", "1"}}},
        DotenvCase{"case_kept_in_names", "ws_url=x\n", {{"ws_url", "x"}}},
        DotenvCase{"utf8_value", "A=Caf\u00e9\n", {{"A", "Caf\u00e9"}}},
        DotenvCase{"empty_text", "", {}}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- building the record ----

TEST(Settings, DefaultsShareOneHost) {
    Settings d = smoke::default_settings();
    const std::string https = "https://";
    // With a start position of 0, rfind can match only at the front, which makes this a prefix
    // test. It is an assertion because the substr below needs at least these eight characters.
    ASSERT_EQ(d.projects_api_url.rfind(https, 0), 0u) << d.projects_api_url;
    std::string host = d.projects_api_url.substr(https.size());
    EXPECT_FALSE(host.empty());
    EXPECT_EQ(host.find('/'), std::string::npos) << "no path, no trailing slash: " << d.projects_api_url;
    EXPECT_EQ(d.ws_url, "wss://" + host + "/ws/agent");
    EXPECT_EQ(d.anthropic_api_key, "");
    EXPECT_EQ(d.agent_api_key, "");
    EXPECT_EQ(d.sentry_dsn, "");
}

// Builds an expected record that differs from the defaults in a single field, chosen by member
// pointer. Comparing against it also shows that loading left the other fields alone.
Settings with(std::string Settings::*field, std::string value) {
    Settings s = smoke::default_settings();
    s.*field = std::move(value);
    return s;
}

// Compares field by field. A field added to the record has to be added here and in describe, or
// the load tests will not notice when it is wrong.
bool same(const Settings& a, const Settings& b) {
    return a.anthropic_api_key == b.anthropic_api_key && a.agent_api_key == b.agent_api_key &&
           a.projects_api_url == b.projects_api_url && a.sentry_dsn == b.sentry_dsn && a.ws_url == b.ws_url &&
           a.webdriver_url == b.webdriver_url;
}

// Spells out the fields that same compares, so a failed case shows which one differs.
std::string describe(const Settings& s) {
    return "anthropic_api_key=" + s.anthropic_api_key + " agent_api_key=" + s.agent_api_key +
           " projects_api_url=" + s.projects_api_url + " sentry_dsn=" + s.sentry_dsn + " ws_url=" + s.ws_url +
           " webdriver_url=" + s.webdriver_url;
}

struct LoadCase {
    const char* label;
    Pairs environment;
    // nullopt stands for no `.env` at all and an empty string for a file without content. The
    // first two cases expect defaults from both.
    std::optional<std::string> dotenv;
    Settings expected;
};
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.label; }

class LoadSettings : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadSettings, Fields) {
    const auto& c = GetParam();
    // Both sources are passed in as arguments, so these cases need neither the real process
    // environment nor a file on disk.
    Settings got = load_shared_settings(c.environment, c.dotenv);
    EXPECT_TRUE(same(got, c.expected)) << "got      " << describe(got) << "\nexpected " << describe(c.expected);
}

LoadCase every_field_from_environment() {
    // Starts from a bare record instead of the defaults. webdriver_url is not assigned, so the
    // loaded value must equal what a fresh record holds when no source names it.
    Settings s;
    s.anthropic_api_key = "sk-ant";
    s.agent_api_key = "agent-key";
    s.projects_api_url = "http://127.0.0.1:8000";
    s.sentry_dsn = "https://k@sentry.example/1";
    s.ws_url = "ws://127.0.0.1:8000/ws/agent";
    return {"every_field_from_environment",
            {{"ANTHROPIC_API_KEY", "sk-ant"},
             {"AGENT_API_KEY", "agent-key"},
             {"PROJECTS_API_URL", "http://127.0.0.1:8000"},
             {"SENTRY_DSN", "https://k@sentry.example/1"},
             {"WS_URL", "ws://127.0.0.1:8000/ws/agent"}},
            std::nullopt,
            s};
}

// Set but empty differs from unset: an empty AGENT_API_KEY in the environment hides the file's
// value, and an empty PROJECTS_API_URL in the file replaces the default. Case is folded before the
// sources are ranked, so ws_url in the environment beats WS_URL in the file. Names must match as a
// whole, which is why SMOKE_WS_URL and WS change nothing.
INSTANTIATE_TEST_SUITE_P(
    Settings, LoadSettings,
    ::testing::Values(
        LoadCase{"nothing_gives_defaults", {}, std::nullopt, smoke::default_settings()},
        LoadCase{"empty_dotenv_gives_defaults", {}, std::string(""), smoke::default_settings()},
        every_field_from_environment(),
        LoadCase{"lower_case_name_in_environment", {{"ws_url", "ws://lower"}}, std::nullopt,
                 with(&Settings::ws_url, "ws://lower")},
        LoadCase{"mixed_case_name_in_environment", {{"Ws_Url", "ws://mixed"}}, std::nullopt,
                 with(&Settings::ws_url, "ws://mixed")},
        LoadCase{"remote_browser_endpoint_from_dotenv", {}, std::string("WEBDRIVER_URL=http://grid:4444/wd/hub\n"),
                 with(&Settings::webdriver_url, "http://grid:4444/wd/hub")},
        LoadCase{"lower_case_name_in_dotenv", {}, std::string("agent_api_key=from-file\n"),
                 with(&Settings::agent_api_key, "from-file")},
        LoadCase{"environment_wins_over_dotenv", {{"WS_URL", "ws://env"}}, std::string("WS_URL=ws://file\n"),
                 with(&Settings::ws_url, "ws://env")},
        LoadCase{"environment_wins_in_other_case", {{"ws_url", "ws://env"}}, std::string("WS_URL=ws://file\n"),
                 with(&Settings::ws_url, "ws://env")},
        LoadCase{"empty_in_environment_wins_over_dotenv_and_default", {{"AGENT_API_KEY", ""}},
                 std::string("AGENT_API_KEY=from-file\n"), with(&Settings::agent_api_key, "")},
        LoadCase{"empty_in_dotenv_replaces_default", {}, std::string("PROJECTS_API_URL=\n"),
                 with(&Settings::projects_api_url, "")},
        LoadCase{"dotenv_fills_what_environment_lacks", {{"AGENT_API_KEY", "k"}},
                 std::string("SENTRY_DSN=\"https://d@sentry.example/2\"\n"),
                 [] {
                     // Two fields differ from the defaults here, one from each source, and with
                     // sets only one. The lambda is called on the spot to add the second.
                     Settings s = with(&Settings::agent_api_key, "k");
                     s.sentry_dsn = "https://d@sentry.example/2";
                     return s;
                 }()},
        LoadCase{"unrelated_names_ignored",
                 {{"PATH", "/usr/bin"}, {"DATABASE_URL", "postgres://x"}, {"SMOKE_WS_URL", "ws://prefixed"}},
                 std::string("REDIS_URL=redis://x\nOTHER_AGENT_TOKEN=t\nWS=nope\n"),
                 smoke::default_settings()},
        LoadCase{"malformed_dotenv_line_does_not_hide_the_next", {},
                 std::string("BROKEN LINE\nA B=1\nWS_URL=ws://after\n"), with(&Settings::ws_url, "ws://after")}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- the exact-name view ----

// What the agent, the replay engine and the training server read: the process environment only,
// by exact name, whatever `.env` says.
TEST(Settings, ExactNamesFromTheEnvironmentOnly) {
    // Gives the file a distinct value for names the exact view also reads, so a value leaking from
    // the file would show up in the comparisons below.
    const std::string dotenv =
        "PROJECTS_API_URL=http://file\nAGENT_API_KEY=file-key\nANTHROPIC_API_KEY=file-llm\nSENTRY_DSN=https://f@s/1\n"
        "SMOKE_POLL_INTERVAL=5\nWEBDRIVER_URL=http://grid-file\n";
    struct Case {
        const char* label;
        Pairs environment;
        std::string projects_api_url, agent_api_key, llm_key, sentry_dsn, webdriver_url;
        std::chrono::seconds poll;
        // Keeps unset apart from set but empty: the last case expects an empty string, the first
        // expects nullopt.
        std::optional<std::string> project_id;
    };
    const std::string public_url = smoke::default_settings().projects_api_url;
    const Case cases[] = {
        {"nothing set: defaults, never the file", {}, public_url, "", "", "", "", std::chrono::seconds(120), std::nullopt},
        {"lower-case names are other variables",
         {{"projects_api_url", "http://lower"}, {"agent_api_key", "k"}, {"sentry_dsn", "https://k@s/2"}},
         public_url, "", "", "", "", std::chrono::seconds(120), std::nullopt},
        {"every exact name",
         {{"PROJECTS_API_URL", "http://env/"}, {"AGENT_API_KEY", "env-key"}, {"ANTHROPIC_API_KEY", "sk"},
          {"SENTRY_DSN", "https://k@s/3"}, {"SMOKE_POLL_INTERVAL", "-5"}, {"WEBDRIVER_URL", "http://grid"},
          {"SMOKE_TEST_PROJECT_ID", "p1"}},
         "http://env/", "env-key", "sk", "https://k@s/3", "http://grid", std::chrono::seconds(-5), "p1"},
        {"set but empty", {{"SMOKE_TEST_PROJECT_ID", ""}, {"PROJECTS_API_URL", ""}},
         "", "", "", "", "", std::chrono::seconds(120), ""},
    };
    for (const auto& c : cases) {
        smoke::Settings got = smoke::load_settings(c.environment, dotenv);
        EXPECT_EQ(got.projects_api_url, c.projects_api_url) << c.label;
        EXPECT_EQ(got.agent_api_key, c.agent_api_key) << c.label;
        EXPECT_EQ(got.llm.api_key, c.llm_key) << c.label;
        EXPECT_EQ(got.sentry_dsn, c.sentry_dsn) << c.label;
        EXPECT_EQ(got.webdriver_url, c.webdriver_url) << c.label;
        EXPECT_EQ(got.poll_interval, c.poll) << c.label;
        EXPECT_EQ(got.training_project_id, c.project_id) << c.label;
        // The shared view of the same sources still takes the file.
        EXPECT_EQ(got.shared.anthropic_api_key, c.llm_key.empty() ? "file-llm" : c.llm_key) << c.label;
    }
}

TEST(Settings, AnUnusablePollIntervalStopsTheLoad) {
    try {
        // The value has to be a whole number: -5 loads in the test above, while 2.5 must throw
        // instead of being cut to 2 or replaced by the default.
        smoke::load_settings({{"SMOKE_POLL_INTERVAL", "2.5"}}, std::nullopt);
        ADD_FAILURE() << "no failure";
    } catch (const smoke::SettingsError& e) {
        // The full text is fixed, since it has to tell the user both the variable's name and the
        // value that was refused.
        EXPECT_STREQ(e.what(), "SMOKE_POLL_INTERVAL must be a whole number of seconds, not '2.5'");
    }
}

// ---- the process's own sources ----

class WorkingDirectory {
public:
    // previous_ is initialised before the body runs, so it holds the directory from before the
    // change. The working directory belongs to the whole process, hence the restore in the
    // destructor.
    explicit WorkingDirectory(const fs::path& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
    ~WorkingDirectory() { fs::current_path(previous_); }

private:
    fs::path previous_;
};

// The only test that touches the process environment: read_settings() takes it and ./.env.
TEST(Settings, ReadFromTheProcessEnvironmentAndDotenv) {
    // Declared outside the inner scope, so the process has already left the directory when temp is
    // destroyed.
    smoke::testing::TempDir temp("settings-test");
    const fs::path& dir = temp.path();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before anything reads it.
    std::ofstream(dir / ".env") << "AGENT_API_KEY=from-file\nSENTRY_DSN=https://d@sentry.example/3\n";

    ::setenv("AGENT_API_KEY", "from-env", 1);
    ::unsetenv("SENTRY_DSN");
    {
        WorkingDirectory in(dir);
        // Must run while the guard is alive, because the file is looked up as ./.env.
        smoke::Settings read = smoke::read_settings();
        EXPECT_EQ(read.shared.agent_api_key, "from-env");
        EXPECT_EQ(read.shared.sentry_dsn, "https://d@sentry.example/3");
        EXPECT_EQ(read.agent_api_key, "from-env");
        // The one result that separates the two views: SENTRY_DSN exists only in the file, so the
        // shared record has it and the exact-name field stays empty.
        EXPECT_EQ(read.sentry_dsn, "");
    }
    ::unsetenv("AGENT_API_KEY");
}

}  // namespace
