/*
 * Measures, cuts, strips and checks UTF-8 text by walking it one code point at a time. Two
 * internal helpers carry the walk: one judges whether a well-formed sequence starts at a position,
 * the other turns a byte that starts none into U+FFFD and moves on by one, so a walk over
 * malformed text still ends. Validation and escaping use the first directly, because they must
 * tell a bad byte from a real U+FFFD in the text. Character classes and full lower-casing come
 * from ICU.
 */
#include "core/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace smoke::text {
namespace {

// Length of the well-formed sequence at i (shortest form, no surrogates, at most U+10FFFF), or 0.
std::size_t sequence_length(std::string_view s, std::size_t i, char32_t& c) noexcept {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        c = b0;
        return 1;
    }
    // C0 and C1 could only start overlong forms and F5 upwards would pass U+10FFFF, so they get 0,
    // as do stray continuation bytes (80 to BF).
    std::size_t len = b0 >= 0xF0 && b0 <= 0xF4 ? 4 : b0 >= 0xE0 && b0 <= 0xEF ? 3 : b0 >= 0xC2 && b0 <= 0xDF ? 2 : 0;
    if (len == 0 || i + len > s.size()) return 0;
    // Keeps the payload bits of the lead byte: for three bytes the mask is 0x0F, so E2 82 AC
    // starts with 2 and ends as U+20AC.
    c = b0 & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        c = (c << 6) | (b & 0x3F);
    }
    // Two-byte forms need no test, as a lead byte of C2 or more already means at least U+0080. E0
    // 80 80 decodes to 0 and is refused here.
    bool overlong = (len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10FFFF));
    if (overlong || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    return len;
}

// Decodes one code point at i; invalid or truncated sequences yield U+FFFD and advance one byte.
char32_t next(std::string_view s, std::size_t& i) noexcept {
    char32_t c = 0;
    std::size_t len = sequence_length(s, i, c);
    if (len == 0) {
        ++i;
        return 0xFFFD;
    }
    i += len;
    return c;
}

}  // namespace

std::size_t count_code_points(std::string_view utf8) noexcept {
    std::size_t n = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        next(utf8, i);
        ++n;
    }
    return n;
}

std::string cut(std::string_view utf8, std::size_t n) {
    std::size_t i = 0;
    // An n beyond the end gives the whole text. A malformed byte counts as one code point and is
    // copied as it is.
    for (std::size_t k = 0; k < n && i < utf8.size(); ++k) next(utf8, i);
    return std::string(utf8.substr(0, i));
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    if (from.empty()) return s;
    // Searching on after the inserted text keeps a replacement of "a" by "aa" from running
    // forever.
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

std::string to_lower(std::string_view utf8) {
    // ICU works in UTF-16, so the text goes there and back; malformed bytes come out as U+FFFD.
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    // The root locale gives the full, language-independent mapping.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

bool is_letter_or_number(char32_t c) noexcept {
    auto cat = u_charType(static_cast<UChar32>(c));
    if (cat == U_UPPERCASE_LETTER || cat == U_LOWERCASE_LETTER || cat == U_TITLECASE_LETTER ||
        cat == U_MODIFIER_LETTER || cat == U_OTHER_LETTER)
        return true;
    return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool is_space(char32_t c) noexcept {
    if (c == 0x1C || c == 0x1D || c == 0x1E || c == 0x1F) return true;
    if (u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR) return true;
    // The bidirectional class brings in tab, line feed and U+0085, which are control characters by
    // category and so fail the test above.
    auto dir = u_charDirection(static_cast<UChar32>(c));
    return dir == U_WHITE_SPACE_NEUTRAL || dir == U_BLOCK_SEPARATOR || dir == U_SEGMENT_SEPARATOR;
}

std::string_view trim(std::string_view s, std::string_view chars) noexcept {
    auto first = s.find_first_not_of(chars);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(chars) - first + 1);
}

std::string strip(std::string_view utf8) {
    std::size_t begin = 0, end = utf8.size();
    // Leading.
    for (std::size_t i = 0; i < utf8.size();) {
        std::size_t at = i;
        if (!is_space(next(utf8, i))) {
            begin = at;
            break;
        }
        // Text of white space alone leaves begin at its end, which makes the result empty.
        begin = i;
    }
    // Trailing: walk forward, remembering the end of the last non-space code point.
    std::size_t last = begin;
    for (std::size_t i = begin; i < utf8.size();) {
        char32_t c = next(utf8, i);
        if (!is_space(c)) last = i;
    }
    end = last;
    return std::string(utf8.substr(begin, end - begin));
}

std::string collapse_space(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    bool pending_space = false;
    for (std::size_t i = 0; i < utf8.size();) {
        std::size_t at = i;
        char32_t c = next(utf8, i);
        if (is_space(c)) {
            // Leading white space finds out empty and sets nothing; a trailing run sets the flag,
            // but no later character spends it.
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out += ' ';
        pending_space = false;
        out.append(utf8.substr(at, i - at));
    }
    return out;
}

bool is_valid_utf8(std::string_view text) noexcept {
    char32_t c = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = sequence_length(text, i, c);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string escape_invalid_utf8(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 8);
    char32_t c = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = sequence_length(text, i, c);
        if (len == 0) {
            auto b = static_cast<unsigned char>(text[i++]);
            // A lone byte FF becomes the four characters \xff. The scan resumes at the next byte,
            // so a truncated sequence is shown byte by byte.
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::u32string decode(std::string_view utf8) {
    std::u32string out;
    // The byte count is an upper bound, since each code point takes at least one byte.
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) out.push_back(next(utf8, i));
    return out;
}

// The range picks the shortest form: U+20AC takes the three-byte branch and gives E2 82 AC. The
// caller keeps c at or below U+10FFFF.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string encode(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) append_utf8(out, c);
    return out;
}

}  // namespace smoke::text
