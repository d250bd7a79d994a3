// Character classes and case rules of the protocols, which are all ASCII; the C library's
// versions would follow the locale.
#pragma once

#include <string>
#include <string_view>

namespace qvel::http::ascii {

constexpr bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The cast matters where char is signed, since such bytes would otherwise be negative.
constexpr bool isNonAscii(char c) { return static_cast<unsigned char>(c) >= 0x80; }
// Only A to Z change; every other byte, including those from 0x80 up, passes through as it is.
constexpr char toLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string toLower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = toLower(c);
    return lower;
}

constexpr bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (toLower(a[i]) != toLower(b[i])) return false;
    }
    return true;
}

// Compares lowercased bytes as unsigned values, then length, so a prefix sorts first: "Host" comes
// before "host-x", and "ab" and "AB" are not less than each other either way.
constexpr bool lessIgnoringCase(std::string_view a, std::string_view b) {
    std::size_t common = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < common; ++i) {
        char x = toLower(a[i]);
        char y = toLower(b[i]);
        if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    }
    return a.size() < b.size();
}

// Expects a hex digit; any other character gives a value outside 0 to 15, such as 16 for 'g'.
constexpr int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    return toLower(c) - 'a' + 10;
}

}  // namespace qvel::http::ascii
