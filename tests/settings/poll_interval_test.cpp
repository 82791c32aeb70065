// SMOKE_POLL_INTERVAL: a whole number of seconds, or the program does not start.
#include "settings/settings.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

#include "core/errors.hpp"

namespace {

using std::chrono::seconds;

// Unset is nullopt and gives the default. A variable that is set but empty is another matter: it
// is among the rejected values below.
TEST(PollInterval, UnsetIsTwoMinutes) { EXPECT_EQ(smoke::parse_poll_interval(std::nullopt), seconds(120)); }

// The label doubles as the test's name, so it must be unique in its table and use only letters,
// digits and underscores.
struct Accepted {
    const char* label;
    std::string text;
    long long secs;
};
// GoogleTest finds this overload by the argument's type and prints the label in place of the
// struct's raw bytes.
void PrintTo(const Accepted& c, std::ostream* os) { *os << c.label; }

class PollIntervalAccepted : public ::testing::TestWithParam<Accepted> {};

TEST_P(PollIntervalAccepted, ReadsWholeSeconds) {
    EXPECT_EQ(smoke::parse_poll_interval(GetParam().text), seconds(GetParam().secs));
}

// Blanks, tabs and newlines around the number are dropped, one sign is allowed, and leading zeros
// do not switch to octal: "007" is 7. Zero and negative numbers are handed on unchanged; the
// parser sets no lower limit for them.
INSTANTIATE_TEST_SUITE_P(PollInterval, PollIntervalAccepted,
                         ::testing::Values(Accepted{"zero", "0", 0}, Accepted{"negative", "-5", -5},
                                           Accepted{"surrounding_blanks", " 42 ", 42},
                                           Accepted{"plus_sign", "+7", 7},
                                           Accepted{"tabs_and_newline", "\t30\n", 30},
                                           Accepted{"leading_zeros", "007", 7},
                                           Accepted{"minus_zero", "-0", 0},
                                           Accepted{"default_spelled_out", "120", 120}),
                         [](const auto& info) { return std::string(info.param.label); });

struct Rejected {
    const char* label;
    std::string text;
};
void PrintTo(const Rejected& c, std::ostream* os) { *os << c.label; }

class PollIntervalRejected : public ::testing::TestWithParam<Rejected> {};

// The exception's type matters: any other one escaping from the parser would fail the test too.
TEST_P(PollIntervalRejected, StopsStartUp) {
    EXPECT_THROW(smoke::parse_poll_interval(GetParam().text), smoke::SettingsError);
}

// Many of these are close neighbours of accepted values. " 42 " passes but "1 2" and "- 5" do not,
// since blanks may only surround the number; "+7" passes but "+-1" does not, since one sign is the
// limit. A number followed by anything else, as in "12a" or "30s", is refused whole and not cut to
// its digits.
INSTANTIATE_TEST_SUITE_P(PollInterval, PollIntervalRejected,
                         ::testing::Values(Rejected{"fraction", "2.5"}, Rejected{"word", "abc"},
                                           Rejected{"empty", ""}, Rejected{"blank", " "},
                                           Rejected{"exponent", "1e3"}, Rejected{"trailing_letter", "12a"},
                                           Rejected{"sign_only", "-"}, Rejected{"double_sign", "+-1"},
                                           Rejected{"blank_after_sign", "- 5"},
                                           Rejected{"inner_blank", "1 2"}, Rejected{"hex", "0x10"},
                                           Rejected{"unit", "30s"}),
                         [](const auto& info) { return std::string(info.param.label); });

// The quotes are part of the check, so the message has to show the value exactly as it was given.
TEST(PollInterval, RejectionNamesTheVariableAndValue) {
    try {
        smoke::parse_poll_interval(std::string("2.5"));
        FAIL() << "accepted";
    } catch (const smoke::SettingsError& e) {
        std::string what = e.what();
        EXPECT_NE(what.find("'2.5'"), std::string::npos) << what;
        EXPECT_NE(what.find("SMOKE_POLL_INTERVAL"), std::string::npos) << what;
    }
}

}  // namespace
