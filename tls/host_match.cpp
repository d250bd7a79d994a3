#include "tls/host_match.h"

#include <algorithm>
#include <cstdint>

namespace qvel::tls {
namespace {

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view withoutTrailingDot(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    return name;
}

std::vector<std::string_view> labels(std::string_view name) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = name.find('.', start);
        parts.push_back(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

bool nameMatches(std::string_view host, std::string_view pattern) {
    host = withoutTrailingDot(host);
    pattern = withoutTrailingDot(pattern);
    if (host.empty() || pattern.empty()) return false;
    std::vector<std::string_view> hostLabels = labels(host);
    std::vector<std::string_view> patternLabels = labels(pattern);
    if (hostLabels.size() != patternLabels.size()) return false;
    for (std::size_t i = 0; i < hostLabels.size(); ++i) {
        if (i == 0 && patternLabels[0] == "*") continue;
        if (!equalIgnoringCase(hostLabels[i], patternLabels[i])) return false;
    }
    return true;
}

std::optional<std::string> ipv4Bytes(std::string_view text) {
    std::string bytes;
    std::size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= text.size() || text[i] != '.') return std::nullopt;
            ++i;
        }
        std::size_t start = i;
        unsigned value = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) value = value * 10 + (text[i++] - '0');
        if (i == start || value > 255 || (i - start > 1 && text[start] == '0')) return std::nullopt;
        bytes.push_back(static_cast<char>(value));
    }
    if (i != text.size()) return std::nullopt;
    return bytes;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = lowerAscii(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// RFC 4291 text forms, including "::" and a trailing dotted IPv4 part.
std::optional<std::string> ipv6Bytes(std::string_view text) {
    std::vector<std::uint16_t> head, tail;
    std::vector<std::uint16_t>* groups = &head;
    bool compressed = false;
    std::size_t i = 0;
    if (text.substr(0, 2) == "::") {
        compressed = true;
        groups = &tail;
        i = 2;
    }
    std::string embeddedIpv4;
    while (i < text.size()) {
        std::size_t start = i;
        unsigned value = 0;
        while (i < text.size() && hexValue(text[i]) >= 0 && i - start < 4) value = value * 16 + hexValue(text[i++]);
        if (i < text.size() && text[i] == '.') {
            std::optional<std::string> v4 = ipv4Bytes(text.substr(start));
            if (!v4) return std::nullopt;
            embeddedIpv4 = *v4;
            i = text.size();
            break;
        }
        if (i == start) return std::nullopt;
        groups->push_back(static_cast<std::uint16_t>(value));
        if (i == text.size()) break;
        if (text[i] != ':') return std::nullopt;
        ++i;
        if (i < text.size() && text[i] == ':') {
            if (compressed) return std::nullopt;
            compressed = true;
            groups = &tail;
            ++i;
        } else if (i == text.size()) {
            return std::nullopt;
        }
    }
    std::size_t total = head.size() + tail.size() + (embeddedIpv4.empty() ? 0 : 2);
    if (compressed ? total > 7 : total != 8) return std::nullopt;
    std::vector<std::uint16_t> all = head;
    all.resize(8 - tail.size() - (embeddedIpv4.empty() ? 0 : 2), 0);
    all.insert(all.end(), tail.begin(), tail.end());
    std::string bytes;
    for (std::uint16_t group : all) {
        bytes.push_back(static_cast<char>(group >> 8));
        bytes.push_back(static_cast<char>(group & 0xFF));
    }
    return bytes + embeddedIpv4;
}

}  // namespace

std::optional<std::string> ipLiteralBytes(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.find(':') != std::string_view::npos) return ipv6Bytes(host);
    return ipv4Bytes(host);
}

bool hostMatches(std::string_view host, const CertificateNames& names) {
    if (std::optional<std::string> address = ipLiteralBytes(host)) {
        return std::find(names.ipAddresses.begin(), names.ipAddresses.end(), *address) != names.ipAddresses.end();
    }
    if (names.hasSubjectAltName) {
        return std::any_of(names.dnsNames.begin(), names.dnsNames.end(),
                           [&](const std::string& name) { return nameMatches(host, name); });
    }
    return names.commonName && nameMatches(host, *names.commonName);
}

}  // namespace qvel::tls
