#pragma once
// The value of one digit of standard Base64 (RFC 4648), or -1 for anything else (padding included):
// screenshots arrive from the driver in it.

namespace smoke {

constexpr int base64_digit(char c) noexcept {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace smoke
