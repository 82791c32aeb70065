#pragma once
// Standard Base64 (RFC 4648) with padding: screenshots arrive from the driver in it, reports embed
// pictures in it, and files and scripts travel to a browser in it.
#include <string>
#include <string_view>

namespace smoke {

// The value of one digit, or -1 for anything else (padding included).
constexpr int base64_digit(char c) noexcept {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::string base64_encode(std::string_view bytes);

// Throws Error "not Base64 ..." on anything but whole groups of four digits, padded only at the end.
std::string base64_decode(std::string_view text);

}  // namespace smoke
