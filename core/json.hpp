#pragma once
// JSON records and the three text forms the system writes. Non-ASCII always goes out as \uXXXX with
// lower-case hex digits, surrogate pairs above U+FFFF.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace smoke {

using Json = nlohmann::ordered_json;

// Plan file form: two-space indent, ": " between key and value, [] and {} when empty, no final newline.
std::string to_plan_file_text(const Json& value);
// One-line form of link frames and training answers: ", " and ": " separators.
std::string to_line_text(const Json& value);
// Compact form of request bodies.
std::string to_plain_text(const Json& value);

// Lists and objects nested deeper than this are refused: no real record comes near it.
inline constexpr std::size_t kMaxJsonDepth = 256;

// Parses outside text; a syntax error, invalid UTF-8 or nesting deeper than kMaxJsonDepth throws
// JsonError with a readable message.
Json parse_json(std::string_view text);

// Presence test: absent, null, false, 0, "", [] and {} all count as missing.
bool is_truthy(const Json& value) noexcept;
bool has_value(const Json& object, std::string_view key) noexcept;

// The member, or nullptr when the key is absent (or the record is not an object).
const Json* member(const Json& object, std::string_view key) noexcept;
// A member as a log line or message shows it: its text when it is a string, the default when
// absent; a present null reads "None", booleans "True"/"False", other values as JSON text.
std::string text_or(const Json& object, std::string_view key, std::string_view fallback);
// An identifier or other value written as text: strings as they are, numbers as JSON, null as "".
std::string text_of(const Json& value);
// An integer member, or the default when absent or not a number.
long long int_or(const Json& object, std::string_view key, long long fallback) noexcept;

}  // namespace smoke
