// Time stamps in UTC ISO 8601 and durations rounded to milliseconds.
#include "core/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>

namespace {

using namespace std::chrono;

// 2026-01-02T03:04:05 UTC.
sys_time<nanoseconds> base() { return sys_days{year{2026} / January / 2} + 3h + 4min + 5s; }

// after_base is added to base(), and without_offset is the expected text with no zone. The test
// appends +00:00 itself for the second call, so one row checks both outputs.
struct StampCase {
    const char* label;
    nanoseconds after_base;
    std::string without_offset;
};
void PrintTo(const StampCase& c, std::ostream* os) { *os << c.label; }

class IsoUtc : public ::testing::TestWithParam<StampCase> {};

TEST_P(IsoUtc, SixFractionDigitsOrNone) {
    const auto& c = GetParam();
    // base() counts nanoseconds, while system_clock may tick more coarsely. The cast then drops
    // the excess digits, and no expected text depends on them because none shows anything below a
    // microsecond.
    auto t = time_point_cast<system_clock::duration>(base() + c.after_base);
    EXPECT_EQ(smoke::iso_utc(t, false), c.without_offset);
    EXPECT_EQ(smoke::iso_utc(t, true), c.without_offset + "+00:00");
}

// The fraction is left out when the whole microseconds are zero and has six digits otherwise:
// 999ns leaves 0us and no fraction, 1500ns leaves 1us and .000001. The last two rows sit on either
// side of midnight, as 03:04:05 plus 20:55:55 is exactly 24:00:00.
INSTANTIATE_TEST_SUITE_P(
    Clock, IsoUtc,
    ::testing::Values(StampCase{"whole_second", 0ns, "2026-01-02T03:04:05"},
                      StampCase{"microseconds", 123456us, "2026-01-02T03:04:05.123456"},
                      StampCase{"leading_zeros_kept", 5us, "2026-01-02T03:04:05.000005"},
                      StampCase{"trailing_zeros_kept", 120ms, "2026-01-02T03:04:05.120000"},
                      StampCase{"below_a_microsecond_dropped", 999ns, "2026-01-02T03:04:05"},
                      StampCase{"nanoseconds_truncated", 1500ns, "2026-01-02T03:04:05.000001"},
                      StampCase{"last_microsecond_of_day", 20h + 55min + 54s + 999999us,
                                "2026-01-02T23:59:59.999999"},
                      StampCase{"next_day", 20h + 55min + 55s, "2026-01-03T00:00:00"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Clock, IsoUtcIsUtcWhateverTheLocalZone) {
    // Leap day, to make sure the calendar comes from the time point and not a fixed table.
    auto t = time_point_cast<system_clock::duration>(sys_days{year{2024} / February / 29} + 12h);
    EXPECT_EQ(smoke::iso_utc(t, true), "2024-02-29T12:00:00+00:00");
}

struct RoundCase {
    const char* label;
    nanoseconds d;
    long long ms;
};
void PrintTo(const RoundCase& c, std::ostream* os) { *os << c.label; }

class RoundHalfEven : public ::testing::TestWithParam<RoundCase> {};

TEST_P(RoundHalfEven, Milliseconds) {
    EXPECT_EQ(smoke::round_ms_half_even(duration_cast<steady_clock::duration>(GetParam().d)), GetParam().ms);
}

// Only exact halves go to the even neighbour: 12.5 gives 12 and 13.5 gives 14, where rounding
// halves up would give 13 and 14. One microsecond to either side of 12.5, the nearer millisecond
// wins.
INSTANTIATE_TEST_SUITE_P(Clock, RoundHalfEven,
                         ::testing::Values(RoundCase{"half_down_to_even", 12500us, 12},
                                           RoundCase{"half_up_to_even", 13500us, 14},
                                           RoundCase{"zero_point_five", 500us, 0},
                                           RoundCase{"one_point_five", 1500us, 2},
                                           RoundCase{"below_half", 12499us, 12},
                                           RoundCase{"above_half", 12501us, 13},
                                           RoundCase{"zero", 0ns, 0},
                                           RoundCase{"whole", 2s, 2000}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
