// Counting, cutting, lower-casing and classifying text in code points.
#include "core/unicode.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

namespace text = smoke::text;

struct CountCase {
    const char* label;
    std::string input;
    std::size_t code_points;
};
void PrintTo(const CountCase& c, std::ostream* os) { *os << c.label; }

class CountCodePoints : public ::testing::TestWithParam<CountCase> {};

TEST_P(CountCodePoints, CountsCharactersNotBytes) {
    EXPECT_EQ(text::count_code_points(GetParam().input), GetParam().code_points);
}

INSTANTIATE_TEST_SUITE_P(Unicode, CountCodePoints,
                         ::testing::Values(CountCase{"empty", "", 0}, CountCase{"ascii", "Menu", 4},
                                           CountCase{"two_byte", "Caf\u00e9", 4},
                                           CountCase{"three_byte", "\u20ac\u3000", 2},
                                           CountCase{"emoji", "a\U0001F600b", 3},
                                           CountCase{"combining_mark_is_its_own", "i\u0307", 2},
                                           CountCase{"invalid_byte_counts_once", "a\xff" "b", 3}),
                         [](const auto& info) { return std::string(info.param.label); });

struct CutCase {
    const char* label;
    std::string input;
    std::size_t n;
    std::string expected;
};
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.label; }

class Cut : public ::testing::TestWithParam<CutCase> {};

TEST_P(Cut, KeepsTheFirstNCodePoints) { EXPECT_EQ(text::cut(GetParam().input, GetParam().n), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Unicode, Cut,
                         ::testing::Values(CutCase{"ascii", "abcdef", 3, "abc"},
                                           CutCase{"zero", "abc", 0, ""},
                                           CutCase{"longer_than_text", "ab", 80, "ab"},
                                           CutCase{"never_splits_two_byte", "\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9"},
                                           CutCase{"never_splits_emoji", "\U0001F600\U0001F601x", 1, "\U0001F600"},
                                           CutCase{"emoji_counted_once", "ab\U0001F600cd", 4, "ab\U0001F600c"},
                                           CutCase{"cjk", "\u65e5\u672c\u8a9e", 2, "\u65e5\u672c"}),
                         [](const auto& info) { return std::string(info.param.label); });

struct LowerCase {
    const char* label;
    std::string input;
    std::string expected;
};
void PrintTo(const LowerCase& c, std::ostream* os) { *os << c.label; }

class ToLower : public ::testing::TestWithParam<LowerCase> {};

TEST_P(ToLower, FullUnicodeMapping) { EXPECT_EQ(text::to_lower(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Unicode, ToLower,
                         ::testing::Values(LowerCase{"menu", "Caf\u00e9 Menu", "caf\u00e9 menu"},
                                           LowerCase{"accented_capitals", "\u00c0\u00c9\u00ce", "\u00e0\u00e9\u00ee"},
                                           LowerCase{"sharp_s_stays", "Stra\u00dfe", "stra\u00dfe"},
                                           LowerCase{"dotted_capital_i", "\u0130", "i\u0307"},
                                           LowerCase{"plain_capital_i_not_turkish", "I", "i"},
                                           LowerCase{"greek_final_sigma", "\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},
                                           LowerCase{"emoji_untouched", "OK\U0001F600", "ok\U0001F600"},
                                           LowerCase{"empty", "", ""}),
                         [](const auto& info) { return std::string(info.param.label); });

struct ClassCase {
    const char* label;
    char32_t c;
    bool letter_or_number;
};
void PrintTo(const ClassCase& c, std::ostream* os) { *os << c.label; }

class LetterOrNumber : public ::testing::TestWithParam<ClassCase> {};

TEST_P(LetterOrNumber, UnicodeSense) { EXPECT_EQ(text::is_letter_or_number(GetParam().c), GetParam().letter_or_number); }

INSTANTIATE_TEST_SUITE_P(Unicode, LetterOrNumber,
                         ::testing::Values(ClassCase{"ascii_letter", U'Q', true},
                                           ClassCase{"digit", U'7', true},
                                           ClassCase{"e_acute", U'\u00e9', true},
                                           ClassCase{"sharp_s", U'\u00df', true},
                                           ClassCase{"one_half", U'\u00bd', true},
                                           ClassCase{"arabic_indic_digit", U'\u0663', true},
                                           ClassCase{"cjk", U'\u65e5', true},
                                           ClassCase{"modifier_letter", U'\u02b0', true},
                                           ClassCase{"roman_numeral", U'\u216b', true},
                                           ClassCase{"hyphen", U'-', false},
                                           ClassCase{"underscore", U'_', false},
                                           ClassCase{"space", U' ', false},
                                           ClassCase{"slash", U'/', false},
                                           ClassCase{"no_break_space", U'\u00a0', false},
                                           ClassCase{"combining_mark", U'\u0301', false},
                                           ClassCase{"emoji", U'\U0001F600', false}),
                         [](const auto& info) { return std::string(info.param.label); });

struct StripCase {
    const char* label;
    std::string input;
    std::string expected;
};
void PrintTo(const StripCase& c, std::ostream* os) { *os << c.label; }

class Strip : public ::testing::TestWithParam<StripCase> {};

TEST_P(Strip, RemovesUnicodeWhiteSpaceAtBothEnds) { EXPECT_EQ(text::strip(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Unicode, Strip,
    ::testing::Values(StripCase{"ascii", " \t\n hello \r\n", "hello"},
                      StripCase{"inner_kept", "  a  b  ", "a  b"},
                      StripCase{"no_break_space", "\u00a0x\u00a0", "x"},
                      StripCase{"ideographic_space", "\u3000\u65e5\u672c\u3000", "\u65e5\u672c"},
                      StripCase{"line_and_paragraph_separators", "\u2028y\u2029", "y"},
                      StripCase{"next_line_and_vertical_tab", "\u0085\vz\f", "z"},
                      StripCase{"em_space_then_accented", "\u2003Caf\u00e9\u2003", "Caf\u00e9"},
                      StripCase{"zero_width_space_is_not_white_space", "\u200bq\u200b", "\u200bq\u200b"},
                      StripCase{"only_white_space", " \u00a0\u3000\t", ""},
                      StripCase{"empty", "", ""},
                      StripCase{"emoji_kept", " \U0001F600 ", "\U0001F600"}),
    [](const auto& info) { return std::string(info.param.label); });

class CollapseSpace : public ::testing::TestWithParam<StripCase> {};

TEST_P(CollapseSpace, OneSpaceForEveryRunAndNoneAtTheEnds) {
    EXPECT_EQ(text::collapse_space(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Unicode, CollapseSpace,
    ::testing::Values(StripCase{"runs_inside", "  Order \n\t confirmed  ", "Order confirmed"},
                      StripCase{"no_break_spaces", "Order\u00a0\u00a0Confirmed\u00a0", "Order Confirmed"},
                      StripCase{"ideographic_space", "\u65e5\u3000\u3000\u672c", "\u65e5 \u672c"},
                      StripCase{"case_and_accents_kept", "\tCaf\u00e9  MENU\r\n", "Caf\u00e9 MENU"},
                      StripCase{"zero_width_space_is_not_white_space", "a\u200bb", "a\u200bb"},
                      StripCase{"only_white_space", " \u00a0\n ", ""},
                      StripCase{"empty", "", ""}),
    [](const auto& info) { return std::string(info.param.label); });

// Bytes that are not UTF-8 become U+FFFD, one per byte, and never a character of their own.
struct InvalidCase {
    const char* label;
    std::string bytes;
    std::u32string decoded;
};
void PrintTo(const InvalidCase& c, std::ostream* os) { *os << c.label; }

class InvalidUtf8 : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(InvalidUtf8, EachBadByteIsOneReplacementCharacter) {
    const auto& c = GetParam();
    EXPECT_EQ(text::decode(c.bytes), c.decoded);
    EXPECT_EQ(text::count_code_points(c.bytes), c.decoded.size());
}

INSTANTIATE_TEST_SUITE_P(
    Unicode, InvalidUtf8,
    ::testing::Values(InvalidCase{"lone_continuation", "\x80", U"\uFFFD"},
                      InvalidCase{"truncated_two_byte", "x\xc3", U"x\uFFFD"},
                      InvalidCase{"overlong_two_byte", "\xc0\xaf", U"\uFFFD\uFFFD"},
                      InvalidCase{"overlong_three_byte", "\xe0\x80\xaf", U"\uFFFD\uFFFD\uFFFD"},
                      InvalidCase{"encoded_surrogate", "\xed\xa0\x80", U"\uFFFD\uFFFD\uFFFD"},
                      InvalidCase{"above_u10ffff", "\xf4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
                      InvalidCase{"lead_byte_f5_alone", "\xf5", U"\uFFFD"},
                      // Lead bytes F5..FF never start a sequence: each is one replacement character.
                      InvalidCase{"lead_byte_f8_with_continuations", "\xf8\x80\x80", U"\uFFFD\uFFFD\uFFFD"},
                      InvalidCase{"lead_byte_ff_with_continuations", "\xff\x80\x80", U"\uFFFD\uFFFD\uFFFD"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Unicode, DecodeAndEncodeRoundTrip) {
    std::string s = "a\u00e9\u20ac\U0001F600";
    std::u32string cps = text::decode(s);
    EXPECT_EQ(cps, std::u32string(U"a\u00e9\u20ac\U0001F600"));
    EXPECT_EQ(text::encode(cps), s);
    // Invalid input does not stop decoding: each bad byte becomes U+FFFD.
    EXPECT_EQ(text::decode("x\xc3"), std::u32string(U"x\uFFFD"));
}

}  // namespace
