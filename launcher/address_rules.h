// The form every fixed address of the launcher must have. The chosen address reaches
// the command interpreter as a plain argument, unescaped, so these rules are what keeps
// that safe; they run at compile time over the configured addresses.
#pragma once

#include <string_view>

namespace qvel {

enum class AddressKind {
    httpsHostName,  // "https://" and a host name: the probe and public addresses
    httpIpv4,       // "http://" and a dotted-decimal IPv4 literal: the fallback address
};

enum class AddressRule {
    plainAscii,
    noSpecialCharacter,
    scheme,
    hostOnly,
    hostForm,
};

namespace address_detail {

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

constexpr std::string_view schemePrefix(AddressKind kind) {
    return kind == AddressKind::httpsHostName ? "https://" : "http://";
}

// What follows "scheme://", or the whole text when the scheme is missing.
constexpr std::string_view hostPart(std::string_view address, AddressKind kind) {
    std::string_view prefix = schemePrefix(kind);
    if (address.substr(0, prefix.size()) == prefix) return address.substr(prefix.size());
    return address;
}

// Letters, digits and hyphens in dot-separated labels of 1 to 63 characters, no label
// starting or ending with a hyphen, at most 253 characters, and not all digits and dots
// (that would read as an IPv4 literal).
constexpr bool isHostName(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    bool allDigitsAndDots = true;
    std::size_t labelStart = 0;
    for (std::size_t i = 0; i <= host.size(); ++i) {
        if (i == host.size() || host[i] == '.') {
            std::size_t length = i - labelStart;
            if (length == 0 || length > 63) return false;
            if (host[labelStart] == '-' || host[i - 1] == '-') return false;
            labelStart = i + 1;
            continue;
        }
        char c = host[i];
        if (!isLetter(c) && !isDigit(c) && c != '-') return false;
        if (!isDigit(c)) allDigitsAndDots = false;
    }
    return !allDigitsAndDots;
}

// Four decimal numbers of 0 to 255 without leading zeros, separated by dots.
constexpr bool isDottedDecimalIpv4(std::string_view host) {
    int parts = 0;
    std::size_t i = 0;
    while (true) {
        std::size_t start = i;
        int value = 0;
        while (i < host.size() && isDigit(host[i]) && i - start < 3) value = value * 10 + (host[i++] - '0');
        std::size_t digits = i - start;
        if (digits == 0 || value > 255 || (digits > 1 && host[start] == '0')) return false;
        ++parts;
        if (i == host.size()) return parts == 4;
        if (host[i] != '.' || parts == 4) return false;
        ++i;
    }
}

}  // namespace address_detail

// True when `address` breaks `rule` for an address of `kind`.
constexpr bool breaksRule(std::string_view address, AddressKind kind, AddressRule rule) {
    using namespace address_detail;
    switch (rule) {
    case AddressRule::plainAscii:
        for (char c : address)
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return true;
        return false;
    case AddressRule::noSpecialCharacter:
        return address.find_first_of(" \t\"&|<>^%") != std::string_view::npos;
    case AddressRule::scheme: {
        std::string_view prefix = schemePrefix(kind);
        return address.substr(0, prefix.size()) != prefix;
    }
    case AddressRule::hostOnly: {
        std::string_view host = hostPart(address, kind);
        return host.empty() || host.find_first_of("/?#@:[]\\") != std::string_view::npos;
    }
    case AddressRule::hostForm: {
        std::string_view host = hostPart(address, kind);
        return kind == AddressKind::httpsHostName ? !isHostName(host) : !isDottedDecimalIpv4(host);
    }
    }
    return true;
}

constexpr bool isValidAddress(std::string_view address, AddressKind kind) {
    for (AddressRule rule : {AddressRule::plainAscii, AddressRule::noSpecialCharacter, AddressRule::scheme,
                             AddressRule::hostOnly, AddressRule::hostForm})
        if (breaksRule(address, kind, rule)) return false;
    return true;
}

}  // namespace qvel
