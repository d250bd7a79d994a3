// Absolute URLs and references (RFC 3986) as the client needs them.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace qvel::http {

struct Url {
    std::string scheme;  // lower-case
    bool hasUserInfo = false;
    std::string user;      // decoded
    bool hasPassword = false;
    std::string password;  // decoded
    std::string host;      // lower-case ASCII; IPv6 literals without brackets; a host outside
                           // ASCII is held in its Punycode (A-label) form
    std::string port;      // decimal digits as written, empty when the URL names none
    std::string path;      // as written (escaped), may be empty
    bool hasQuery = false;
    std::string query;     // without "?"

    // The port to connect to: the one named, else 443 for "https" and 80 for "http".
    unsigned short effectivePort() const;
    // "host" or "host:port" ("[v6]" bracketed), port only when the URL names one.
    std::string hostHeader() const;
    // Path ("/" when empty), then "?" and the query when there is one.
    std::string requestTarget() const;
    // The URL written out without user information and without fragment.
    std::string withoutUserInfo() const;
};

// Parses an absolute URL: a scheme, "//" and an authority, then path, query and fragment
// (the fragment is dropped). Fails for anything that is not one, and for control
// characters, blanks, invalid percent-escapes, ports that are not decimal digits up to
// 65535, invalid IPv6 literals and an empty host for "http" and "https". Escapes in a host
// are decoded before it is checked; raw non-ASCII bytes in path and query are escaped, so
// a request target is always ASCII; otherwise path and query stay as written.
Result<Url> parseUrl(std::string_view text);

// Resolves a reference (for instance a "Location" value) against `base` by RFC 3986
// section 5, dot segments removed. Strict: a reference with a scheme must be an absolute
// URL as parseUrl reads it. Fails when the reference does not parse.
Result<Url> resolveReference(const Url& base, std::string_view reference);

// True for a host that is an IPv4 or IPv6 literal (as held in Url::host). IPv4: four
// dotted decimal numbers up to 255 without leading zeros. IPv6: the RFC 4291 text form
// without brackets and without a zone. Anything else reads as a host name.
bool isIpLiteral(std::string_view host);
bool isIpv4Literal(std::string_view host);
bool isIpv6Literal(std::string_view host);

}  // namespace qvel::http
