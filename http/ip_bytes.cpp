/*
 * Parses IPv4 dotted-decimal and IPv6 text literals into network-order byte arrays and refuses
 * anything outside the strict form. ipv6Bytes finds the single "::" and has readGroups parse each
 * side into 16-bit groups; only the right side may end in a dotted IPv4 tail, which ipv4Bytes
 * reads. It then pads the gap with zero groups and writes each group high byte first. Surrounding
 * text, brackets and zones make either parser fail.
 */
#include "http/ip_bytes.h"

#include <cstddef>
#include <vector>

namespace qvel::http {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Returns the digit's value, 0 to 15, or -1 for any other character; callers treat -1 as a parse
// failure.
int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The result always has one more part than there are separators. Empty text gives one empty part,
// and "1..2" gives "1", "" and "2"; callers refuse the empty parts.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// Reads the groups of one side of "::" into `groups`; an embedded IPv4 tail counts as
// two groups and is only allowed when `tailAllowed`.
bool readGroups(std::string_view side, bool tailAllowed, std::vector<std::uint16_t>& groups) {
    // An empty side, as before a leading or after a trailing "::", adds no groups.
    if (side.empty()) return true;
    std::vector<std::string_view> parts = split(side, ':');
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::string_view part = parts[i];
        bool last = i + 1 == parts.size();
        if (last && tailAllowed && part.find('.') != std::string_view::npos) {
            std::optional<Ipv4Bytes> tail = ipv4Bytes(part);
            if (!tail) return false;
            groups.push_back(static_cast<std::uint16_t>((*tail)[0] << 8 | (*tail)[1]));
            groups.push_back(static_cast<std::uint16_t>((*tail)[2] << 8 | (*tail)[3]));
            continue;
        }
        // At most four hex digits keep the value within 16 bits.
        if (part.empty() || part.size() > 4) return false;
        unsigned value = 0;
        for (char c : part) {
            int digit = hexValue(c);
            if (digit < 0) return false;
            value = value * 16 + static_cast<unsigned>(digit);
        }
        groups.push_back(static_cast<std::uint16_t>(value));
    }
    return true;
}

}  // namespace

std::optional<Ipv4Bytes> ipv4Bytes(std::string_view text) {
    std::vector<std::string_view> parts = split(text, '.');
    // Exactly four parts are needed: "1.2.3" fails, and so does "1.2.3.4." because the trailing
    // dot adds an empty fifth part.
    if (parts.size() != 4) return std::nullopt;
    Ipv4Bytes bytes{};
    for (std::size_t i = 0; i < 4; ++i) {
        std::string_view part = parts[i];
        // Leading zeros are refused: some resolvers read them as octal.
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
        unsigned value = 0;
        for (char c : part) {
            if (!isDigit(c)) return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        // Three digits reach at most 999, so this check cannot be passed by overflow.
        if (value > 255) return std::nullopt;
        bytes[i] = static_cast<std::uint8_t>(value);
    }
    return bytes;
}

std::optional<Ipv6Bytes> ipv6Bytes(std::string_view text) {
    std::size_t gap = text.find("::");
    std::vector<std::uint16_t> head;
    std::vector<std::uint16_t> tail;
    if (gap == std::string_view::npos) {
        // Without "::" there must be exactly eight groups, or six groups plus an IPv4 tail.
        if (!readGroups(text, true, head) || head.size() != 8) return std::nullopt;
    } else {
        std::string_view after = text.substr(gap + 2);
        if (after.find("::") != std::string_view::npos) return std::nullopt;
        if (!readGroups(text.substr(0, gap), false, head) || !readGroups(after, true, tail)) return std::nullopt;
        // "::" stands for at least one zero group.
        if (head.size() + tail.size() > 7) return std::nullopt;
        // Zero groups fill the gap until head and tail make eight. For "1::2", head [1] grows to
        // seven groups and tail [2] completes them.
        head.resize(8 - tail.size(), 0);
    }
    head.insert(head.end(), tail.begin(), tail.end());
    Ipv6Bytes bytes{};
    for (std::size_t i = 0; i < 8; ++i) {
        bytes[2 * i] = static_cast<std::uint8_t>(head[i] >> 8);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(head[i] & 0xff);
    }
    return bytes;
}

}  // namespace qvel::http
