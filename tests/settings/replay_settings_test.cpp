// SMOKE_STEP_PAUSE, SMOKE_PARALLEL, SMOKE_RETRIES, SMOKE_EARLY_SESSION, SMOKE_PLAN_CHECK,
// SMOKE_NO_SITE_ISOLATION and SMOKE_CHANGES: read from the process environment by exact name; unset they
// keep the replays and plan generation as they were (SMOKE_CHANGES: report, which changes no submission);
// a value that cannot be used stops start-up with a message naming the variable and the value.
#include "settings/settings.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

#include "core/errors.hpp"

namespace {

using std::chrono::milliseconds;
using smoke::Environment;
using smoke::Settings;

// One value of one variable and what load_settings makes of it; `error` empty: accepted.
struct Case {
    // Becomes the test's name, so it must be unique and made of letters, digits and underscores.
    const char* label;
    const char* name;
    std::string value;
    std::string error;  // a part of the message when refused
    // What the accepted value gives, read from the settings.
    bool settle = false;
    // From settle on, the defaults equal what load_settings gives when nothing is set. A case
    // therefore changes only the field of its own variable, and the comparison of all the others
    // shows that the variable touches nothing else.
    long long pause_ms = 500;
    int parallel = 1;
    int retries = 0;
    bool early = false;
    bool check = false;
    bool no_isolation = false;
    smoke::ChangesMode changes = smoke::ChangesMode::report;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

class ReplaySettings : public ::testing::TestWithParam<Case> {};

// Each case goes one of two ways: with an error text the load must throw and the message is
// examined, without one all the settings are compared.
TEST_P(ReplaySettings, ReadOrRefused) {
    const Case& c = GetParam();
    // The environment holds just this one variable, and nullopt stands for no .env text, so
    // nothing else can affect the outcome.
    Environment env{{c.name, c.value}};
    if (!c.error.empty()) {
        try {
            smoke::load_settings(env, std::nullopt);
            FAIL() << "accepted";
        } catch (const smoke::SettingsError& e) {
            std::string what = e.what();
            EXPECT_NE(what.find(c.name), std::string::npos) << what;
            // The value is looked for inside its quotes. For an empty value that means '' has to
            // appear, so even then the reader sees what was set.
            EXPECT_NE(what.find("'" + c.value + "'"), std::string::npos) << what;
            // This part names the form or range that would have been accepted, such as "0 to
            // 60000".
            EXPECT_NE(what.find(c.error), std::string::npos) << what;
        }
        return;
    }
    Settings s = smoke::load_settings(env, std::nullopt);
    EXPECT_EQ(s.step_pause.settle, c.settle);
    EXPECT_EQ(s.step_pause.fixed, milliseconds(c.pause_ms));
    EXPECT_EQ(s.parallel_replays, c.parallel);
    EXPECT_EQ(s.replay_retries, c.retries);
    EXPECT_EQ(s.early_session, c.early);
    EXPECT_EQ(s.plan_check, c.check);
    EXPECT_EQ(s.no_site_isolation, c.no_isolation);
    EXPECT_EQ(s.changes, c.changes);
}

// With auto the fixed pause is not cleared: settle turns true and ms is still expected to be 500,
// which is why both are passed.
Case pause(const char* label, std::string value, bool settle, long long ms) {
    // Only the first four members are given here; the rest take the defaults from Case, and the
    // one that differs is set below. The empty error marks the value as accepted.
    Case c{label, "SMOKE_STEP_PAUSE", std::move(value), ""};
    c.settle = settle;
    c.pause_ms = ms;
    return c;
}
Case parallel(const char* label, std::string value, int n) {
    Case c{label, "SMOKE_PARALLEL", std::move(value), ""};
    c.parallel = n;
    return c;
}
Case retries(const char* label, std::string value, int n) {
    Case c{label, "SMOKE_RETRIES", std::move(value), ""};
    c.retries = n;
    return c;
}
Case early(const char* label, std::string value, bool on) {
    Case c{label, "SMOKE_EARLY_SESSION", std::move(value), ""};
    c.early = on;
    return c;
}
Case check(const char* label, std::string value, bool on) {
    Case c{label, "SMOKE_PLAN_CHECK", std::move(value), ""};
    c.check = on;
    return c;
}
// The sense is inverted: off is true when site isolation is switched off, so "1" goes with true
// and "no" with false.
Case isolation(const char* label, std::string value, bool off) {
    Case c{label, "SMOKE_NO_SITE_ISOLATION", std::move(value), ""};
    c.no_isolation = off;
    return c;
}
Case changes(const char* label, std::string value, smoke::ChangesMode mode) {
    Case c{label, "SMOKE_CHANGES", std::move(value), ""};
    c.changes = mode;
    return c;
}
// The expected settings stay at their defaults and are not looked at, because the test returns
// once the message has been checked.
Case refused(const char* label, const char* name, std::string value, std::string error) {
    return Case{label, name, std::move(value), std::move(error)};
}

// Each numeric range is tried at its ends and just past them: 60000 and 60001, 16 and 17, 10 and
// 11. The twenty-digit SMOKE_PARALLEL does not fit in 64 bits and must still get the ordinary
// range message, not wrap round or escape as another exception. Words are read in any case and
// with blanks around them, as in " YES " and " Post ". A switch refuses "2", and SMOKE_CHANGES
// refuses "1", since it takes a mode and not a switch word.
INSTANTIATE_TEST_SUITE_P(
    Replays, ReplaySettings,
    ::testing::Values(
        pause("pause_auto", "auto", true, 500), pause("pause_auto_any_case", " AUTO ", true, 500),
        pause("pause_fixed", "250", false, 250), pause("pause_zero", "0", false, 0),
        pause("pause_default_spelled_out", "500", false, 500), pause("pause_highest", "60000", false, 60000),
        refused("pause_seconds_fraction", "SMOKE_STEP_PAUSE", "0.5", "milliseconds"),
        refused("pause_unit", "SMOKE_STEP_PAUSE", "500ms", "milliseconds"),
        refused("pause_negative", "SMOKE_STEP_PAUSE", "-1", "0 to 60000"),
        refused("pause_too_long", "SMOKE_STEP_PAUSE", "60001", "0 to 60000"),
        refused("pause_empty", "SMOKE_STEP_PAUSE", "", "or auto"),
        refused("pause_other_word", "SMOKE_STEP_PAUSE", "settle", "or auto"),
        parallel("parallel_two", "2", 2), parallel("parallel_one", "1", 1), parallel("parallel_most", "16", 16),
        refused("parallel_zero", "SMOKE_PARALLEL", "0", "1 to 16"),
        refused("parallel_too_many", "SMOKE_PARALLEL", "17", "1 to 16"),
        refused("parallel_huge", "SMOKE_PARALLEL", "99999999999999999999", "1 to 16"),
        refused("parallel_word", "SMOKE_PARALLEL", "two", "1 to 16"),
        refused("parallel_empty", "SMOKE_PARALLEL", "", "1 to 16"),
        retries("retries_none", "0", 0), retries("retries_two", " 2 ", 2), retries("retries_most", "10", 10),
        refused("retries_negative", "SMOKE_RETRIES", "-1", "0 to 10"),
        refused("retries_too_many", "SMOKE_RETRIES", "11", "0 to 10"),
        refused("retries_fraction", "SMOKE_RETRIES", "1.5", "0 to 10"),
        early("early_one", "1", true), early("early_true", "True", true), early("early_on", "on", true),
        early("early_zero", "0", false), early("early_off", "off", false),
        refused("early_other", "SMOKE_EARLY_SESSION", "2", "1 or 0"),
        refused("early_empty", "SMOKE_EARLY_SESSION", "", "1 or 0"),
        check("check_one", "1", true), check("check_yes", " YES ", true), check("check_zero", "0", false),
        refused("check_other", "SMOKE_PLAN_CHECK", "2", "1 or 0"),
        refused("check_empty", "SMOKE_PLAN_CHECK", "", "1 or 0"),
        isolation("isolation_off", "1", true), isolation("isolation_kept", "no", false),
        refused("isolation_other", "SMOKE_NO_SITE_ISOLATION", "all", "1 or 0"),
        changes("changes_off", "off", smoke::ChangesMode::off), changes("changes_report", "report", smoke::ChangesMode::report),
        changes("changes_post", " Post ", smoke::ChangesMode::post), changes("changes_fail", "FAIL", smoke::ChangesMode::fail),
        refused("changes_switch_word", "SMOKE_CHANGES", "1", "off, report, post or fail"),
        refused("changes_empty", "SMOKE_CHANGES", "", "off, report, post or fail")),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ReplaySettings, UnsetKeepsTheReplaysAsTheyWere) {
    // The values are written out here and not taken from Case, so a default changed in
    // load_settings and in Case together still shows up.
    Settings s = smoke::load_settings({}, std::nullopt);
    EXPECT_FALSE(s.step_pause.settle);
    EXPECT_EQ(s.step_pause.fixed, milliseconds(500));
    EXPECT_EQ(s.parallel_replays, 1);
    EXPECT_EQ(s.replay_retries, 0);
    EXPECT_FALSE(s.early_session);
    EXPECT_FALSE(s.plan_check);
    EXPECT_FALSE(s.no_site_isolation);
    EXPECT_EQ(s.changes, smoke::ChangesMode::report);
}

// Like SMOKE_POLL_INTERVAL: the process environment by its exact name; `.env` and other spellings
// do not count.
TEST(ReplaySettings, OnlyTheExactNameInTheEnvironmentCounts) {
    // Two traps sit in the .env text. SMOKE_RETRIES=3 would show up as 3 if it were read, and
    // SMOKE_PARALLEL=x would make the load throw. The lower-case and mixed-case names carry usable
    // values, so a lookup that ignored case would change the settings checked below.
    Settings s = smoke::load_settings({{"smoke_step_pause", "auto"}, {"Smoke_Parallel", "4"}, {"smoke_plan_check", "1"}},
                                      std::string("SMOKE_STEP_PAUSE=auto\nSMOKE_RETRIES=3\nSMOKE_PARALLEL=x\nSMOKE_PLAN_CHECK=1\n"));
    EXPECT_FALSE(s.step_pause.settle);
    EXPECT_EQ(s.parallel_replays, 1);
    EXPECT_EQ(s.replay_retries, 0);
    EXPECT_FALSE(s.plan_check);
}

}  // namespace
