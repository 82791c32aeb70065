/*
 * Turns bytes into padded Base64 text and back. Both directions go through a 24-bit value per
 * group, three bytes on one side and four digits on the other, and keep no state between calls.
 * The decoder is strict: it throws Error instead of skipping what it cannot read.
 */
#include "core/base64.hpp"

#include <cstdint>

#include "core/errors.hpp"

namespace smoke {

std::string base64_encode(std::string_view bytes) {
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Going through uint8_t keeps a byte of 0x80 or more from being sign-extended over its
        // neighbours' bits where char is signed.
        const std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                                (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        out += digits[(v >> 6) & 63];
        out += digits[v & 63];
    }
    // One or two bytes are left over: "M" (0x4D) gives v = 0x4D0000, digits 19 and 16, so "TQ==".
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        if (rest == 2) v |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        out += rest == 2 ? digits[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) throw Error("not Base64 (its length is not a multiple of 4)");
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int pads = 0;
        unsigned value = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            int digit = 0;
            // Padding may fill only the last two places of the last group, and one in the third
            // place needs another in the fourth. It adds zero bits here, and each '=' drops one
            // output byte below.
            if (c == '=' && last && k >= 2 && (k == 3 || text[i + 3] == '=')) {
                ++pads;
            } else if ((digit = base64_digit(c)) < 0 || pads > 0) {
                throw Error("not Base64");
            }
            value = (value << 6) | static_cast<unsigned>(digit);
        }
        out += static_cast<char>((value >> 16) & 0xff);
        if (pads < 2) out += static_cast<char>((value >> 8) & 0xff);
        if (pads < 1) out += static_cast<char>(value & 0xff);
    }
    return out;
}

}  // namespace smoke
