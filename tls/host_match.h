// The client's own comparison of a host with the names of a server certificate, made
// after the handshake on top of the system's policy check.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvel::tls {

struct CertificateNames {
    bool hasSubjectAltName = false;
    std::vector<std::string> dnsNames;     // dNSName entries of the SAN extension
    std::vector<std::string> ipAddresses;  // iPAddress entries: 4 or 16 raw bytes each
    std::optional<std::string> commonName; // the subject's CN, when there is one
};

// ASCII letters match without case and a trailing dot on either side is ignored. With a
// SAN extension only its DNS names count, otherwise only the common name; names with
// different numbers of labels never match; "*" matches exactly one label and only as the
// whole leftmost label. A host that is an IP literal matches only an equal IP entry.
bool hostMatches(std::string_view host, const CertificateNames& names);

// The raw bytes of an IPv4 (4) or IPv6 (16) literal, or nothing when `host` is neither.
std::optional<std::string> ipLiteralBytes(std::string_view host);

}  // namespace qvel::tls
