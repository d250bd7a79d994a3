/*
 * Decides whether a host name or IP literal is covered by a certificate's names. hostMatches first
 * tries the host as an IP literal and compares its raw bytes with the IP entries. Otherwise it
 * compares the host label by label with each DNS name, or with the common name when the
 * certificate has no SAN extension.
 */
#include "tls/host_match.h"

#include <algorithm>

#include "http/ascii.h"
#include "http/ip_bytes.h"

namespace qvel::tls {
namespace {

std::string_view withoutTrailingDot(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    return name;
}

// Splits on every dot and keeps empty labels, so "a..b" gives three labels and a name with no dot
// gives one; the loop ends only when no further dot is found.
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

bool nameMatches(std::string_view host, std::string_view pattern) {
    host = withoutTrailingDot(host);
    pattern = withoutTrailingDot(pattern);
    if (host.empty() || pattern.empty()) return false;
    std::vector<std::string_view> hostLabels = labels(host);
    std::vector<std::string_view> patternLabels = labels(pattern);
    if (hostLabels.size() != patternLabels.size()) return false;
    for (std::size_t i = 0; i < hostLabels.size(); ++i) {
        if (i == 0 && patternLabels[0] == "*") continue;
        if (!http::ascii::equalsIgnoringCase(hostLabels[i], patternLabels[i])) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> ipLiteralBytes(std::string_view host) {
    // Brackets are stripped so that a URL-style "[::1]" parses as an IPv6 literal.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (std::optional<http::Ipv4Bytes> v4 = http::ipv4Bytes(host)) return std::string(v4->begin(), v4->end());
    if (std::optional<http::Ipv6Bytes> v6 = http::ipv6Bytes(host)) return std::string(v6->begin(), v6->end());
    return std::nullopt;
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
