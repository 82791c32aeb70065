/*
 * Splits a selector into the steps between ">>>" marks and joins a range of steps back together.
 * Marks inside quotes, square brackets or after a backslash do not split.
 */
#include "services/browser/shadow_selector.hpp"

namespace smoke {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string trimmed(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && is_space(s[b])) ++b;
    while (e > b && is_space(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

}  // namespace

std::vector<std::string> shadow_steps(std::string_view selector) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    char quote = 0;
    int brackets = 0;
    for (std::size_t i = 0; i < selector.size(); ++i) {
        const char c = selector[i];
        if (c == '\\') {
            ++i;  // an escaped character is never a quote, a bracket or a step
        } else if (quote != 0) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '[') {
            ++brackets;
        } else if (c == ']') {
            // An unmatched bracket is ignored; a negative depth would keep later marks from
            // splitting.
            if (brackets > 0) --brackets;
        } else if (brackets == 0 && selector.compare(i, 3, ">>>") == 0) {
            parts.push_back(trimmed(selector.substr(start, i - start)));
            // With the loop's own increment this passes all three characters: in "a>>>b" the mark
            // is at 1, i becomes 3 and the next step starts at 4.
            i += 2;
            start = i + 1;
        }
    }
    // The rest is added even when empty, so "a >>>" gives "a" and "", and an empty selector gives
    // one empty step.
    parts.push_back(trimmed(selector.substr(std::min(start, selector.size()))));
    return parts;
}

bool steps_into_shadow(std::string_view selector) {
    // The plain search spares most selectors the split, which then rules out quoted or bracketed
    // marks.
    return selector.find(">>>") != std::string_view::npos && shadow_steps(selector).size() > 1;
}

// Takes steps from first up to but not including last; a last beyond the end is cut short.
std::string join_shadow_steps(const std::vector<std::string>& parts, std::size_t first, std::size_t last) {
    std::string out;
    for (std::size_t i = first; i < last && i < parts.size(); ++i) {
        if (i > first) out += SHADOW_STEP;
        out += parts[i];
    }
    return out;
}

}  // namespace smoke
