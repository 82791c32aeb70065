#pragma once
// Unicode text helpers. Text is UTF-8; counts and cuts are in code points, never bytes.
#include <cstddef>
#include <string>
#include <string_view>

namespace smoke::text {

std::size_t count_code_points(std::string_view utf8) noexcept;
// The first n code points.
std::string cut(std::string_view utf8, std::size_t n);
// Full Unicode lower-casing (ß stays, İ becomes i + combining dot), independent of locale.
std::string to_lower(std::string_view utf8);
// Only A-Z lower-cased, for protocol words (schemes, tag names, levels, property values); other
// bytes stay as they are.
std::string ascii_lower(std::string_view s);
// Every occurrence of `from` (not empty) in `s` replaced by `to`, left to right, without rescanning
// what was put in.
std::string replace_all(std::string s, std::string_view from, std::string_view to);
// A letter (Lu, Ll, Lt, Lm, Lo) or a character with a numeric value (é, ß and ½ count).
bool is_letter_or_number(char32_t c) noexcept;
// Unicode white space as str.strip() sees it.
bool is_space(char32_t c) noexcept;
// Leading and trailing Unicode white space removed.
std::string strip(std::string_view utf8);
// Every run of Unicode white space made one space, leading and trailing white space removed.
std::string collapse_space(std::string_view utf8);
// Leading and trailing characters of `chars` (ASCII white space by default) removed.
std::string_view trim(std::string_view s, std::string_view chars = " \t\n\r\f\v") noexcept;
// Whether the text is well-formed UTF-8 (shortest forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;
// The text with each byte that starts no well-formed sequence shown as "\xNN" (lower-case hex);
// well-formed text comes back unchanged.
std::string escape_invalid_utf8(std::string_view text);
// Decodes UTF-8; invalid bytes become U+FFFD.
std::u32string decode(std::string_view utf8);
std::string encode(std::u32string_view text);
void append_utf8(std::string& out, char32_t c);

}  // namespace smoke::text
