/*
 * Parses absolute URLs and resolves references into Url values. splitReference checks every
 * character once, drops the fragment and cuts scheme, authority, path and query out as views.
 * makeUrl then fills a Url: it parses the authority into decoded user information, a checked port
 * and a host. The host is lower-cased and Punycode-encoded, or checked as an IPv6 literal. Raw
 * non-ASCII bytes in path and query are escaped. resolveReference follows RFC 3986 section 5.2.2
 * using removeDotSegments and mergePaths, and the Url accessors rebuild the Host field, the
 * request target and a printable form from the stored parts.
 */
#include "http/url.h"

#include <optional>

#include "http/ascii.h"
#include "http/ip_bytes.h"
#include "http/punycode.h"

namespace qvel::http {

namespace {

using ascii::isAlpha;
using ascii::isDigit;
using ascii::isHexDigit;

constexpr std::size_t npos = std::string_view::npos;

// Bytes at or above 0x80 pass, so raw UTF-8 gets through here and is escaped or Punycode-encoded
// later.
bool isControlOrBlank(char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F;
}

bool isSchemeCharacter(char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; }

bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

bool isSubDelimiter(char c) { return std::string_view("!$&'()*+,;=").find(c) != npos; }

// A reference split into the components of RFC 3986 Appendix B; the fragment is dropped.
struct Components {
    std::optional<std::string_view> scheme;
    std::optional<std::string_view> authority;
    std::string_view path;
    std::optional<std::string_view> query;
};

// Everything of the text is checked here once: no control characters or blanks, and
// every "%" starts an escape of two hex digits.
Failure checkCharacters(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (isControlOrBlank(text[i])) return makeError("URL holds a control character or blank");
        if (text[i] != '%') continue;
        // A "%" followed by fewer than two characters fails, so later decoding can read two hex
        // digits after every "%".
        if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) {
            return makeError("URL holds an invalid percent-escape");
        }
    }
    return std::nullopt;
}

std::optional<std::string_view> splitScheme(std::string_view& rest) {
    std::size_t colon = rest.find(':');
    // A scheme must be non-empty and start with a letter. On any failure `rest` is left untouched,
    // so the text is read as a relative reference.
    if (colon == npos || colon == 0 || !isAlpha(rest[0])) return std::nullopt;
    std::string_view candidate = rest.substr(0, colon);
    for (char c : candidate) {
        if (!isSchemeCharacter(c)) return std::nullopt;
    }
    rest.remove_prefix(colon + 1);
    return candidate;
}

Result<Components> splitReference(std::string_view text) {
    if (Failure failure = checkCharacters(text)) return *failure;
    // The fragment is cut only after the character check, so its characters are checked too.
    std::string_view rest = text.substr(0, text.find('#'));
    Components parts;
    parts.scheme = splitScheme(rest);
    if (!parts.scheme) {
        // A colon in the first segment of a relative reference would read as a scheme.
        std::size_t firstSegmentEnd = rest.find_first_of("/?");
        // "1a:b" fails here, while "/a:b" and "a/b:c" pass because their first segment holds no
        // colon.
        if (rest.substr(0, firstSegmentEnd).find(':') != npos) return makeError("URL has an invalid scheme");
    }
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        std::size_t end = rest.find_first_of("/?");
        // With no "/" or "?", end is npos, the authority takes the rest and the path stays empty.
        parts.authority = rest.substr(0, end);
        rest.remove_prefix(end == npos ? rest.size() : end);
    }
    std::size_t question = rest.find('?');
    parts.path = rest.substr(0, question);
    if (question != npos) parts.query = rest.substr(question + 1);
    return parts;
}

std::string percentDecode(std::string_view text) {
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A "%" without two following characters would be copied as is; checkCharacters has
        // already refused such text.
        if (text[i] == '%' && i + 2 < text.size()) {
            decoded += static_cast<char>(ascii::hexValue(text[i + 1]) * 16 + ascii::hexValue(text[i + 2]));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

// Servers do send raw UTF-8 in "Location"; escaping those bytes keeps the request line
// ASCII without touching what the server wrote in ASCII.
std::string escapeNonAscii(std::string_view text) {
    static constexpr std::string_view kHex = "0123456789ABCDEF";
    std::string escaped;
    for (char c : text) {
        if (!ascii::isNonAscii(c)) {
            escaped += c;
            continue;
        }
        auto byte = static_cast<unsigned char>(c);
        escaped += '%';
        // Upper-case hex is used: byte 0xC3 becomes "%C3".
        escaped += kHex[byte >> 4];
        escaped += kHex[byte & 0x0F];
    }
    return escaped;
}

Result<std::string> parseRegisteredName(std::string_view text) {
    // Decoding comes first, so "%41" is checked and stored as "a", and an escaped "/" or ":" is
    // refused just like a literal one.
    std::string decoded = percentDecode(text);
    bool nonAscii = false;
    for (char c : decoded) {
        if (ascii::isNonAscii(c)) {
            nonAscii = true;
        } else if (!isUnreserved(c) && !isSubDelimiter(c)) {
            return makeError("host holds a character that a host name cannot hold");
        }
    }
    // Only ASCII letters are lowered. Non-ASCII labels reach hostToAscii as decoded UTF-8, and an
    // empty name stays empty for makeUrl to judge.
    std::string lower = ascii::toLower(decoded);
    if (!nonAscii) return lower;
    return hostToAscii(lower);
}

Result<std::string> parseHost(std::string_view text) {
    if (text.empty() || text[0] != '[') return parseRegisteredName(text);
    // The literal is the text between the brackets; zones and inner brackets make isIpv6Literal
    // fail.
    if (text.back() != ']') return makeError("unterminated IPv6 literal");
    std::string_view literal = text.substr(1, text.size() - 2);
    if (!isIpv6Literal(literal)) return makeError("invalid IPv6 literal");
    // Lowering makes the hex digits uniform. The brackets are not stored, and hostHeader adds them
    // back.
    return ascii::toLower(literal);
}

Failure checkPort(std::string_view port) {
    unsigned long value = 0;
    // An empty port passes, so "host:" keeps an empty port and effectivePort falls back to the
    // scheme's default. The check after each digit stops "65536" at its last digit.
    for (char c : port) {
        if (!isDigit(c)) return makeError("port holds a non-digit");
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 65535) return makeError("port above 65535");
    }
    return std::nullopt;
}

// Fills the authority's parts of `url`: user information, host and port.
Failure parseAuthority(std::string_view authority, Url& url) {
    // The last "@" ends the user information, so "a@b@host" gives user "a@b"; the first ":" inside
    // it starts the password.
    std::size_t at = authority.rfind('@');
    if (at != npos) {
        std::string_view userInfo = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        url.hasUserInfo = true;
        std::size_t colon = userInfo.find(':');
        url.user = percentDecode(userInfo.substr(0, colon));
        if (colon != npos) {
            url.hasPassword = true;
            url.password = percentDecode(userInfo.substr(colon + 1));
        }
    }
    // The port follows the last colon, unless that colon lies inside an IPv6 literal.
    std::size_t colon = authority.rfind(':');
    std::size_t bracket = authority.rfind(']');
    // In "[::1]:8080" the last colon follows the "]", which gives port "8080". In "[::1]" the last
    // colon lies before the "]", so there is no port.
    if (colon != npos && (bracket == npos || colon > bracket)) {
        std::string_view port = authority.substr(colon + 1);
        if (Failure failure = checkPort(port)) return failure;
        url.port = std::string(port);
        authority = authority.substr(0, colon);
    }
    Result<std::string> host = parseHost(authority);
    if (!host) return host.error();
    url.host = std::move(host.value());
    return std::nullopt;
}

bool isWebScheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// Builds a URL from a scheme and authority plus a path and query as they go on the wire.
Result<Url> makeUrl(std::string_view scheme, std::string_view authority, std::string_view path,
                    std::optional<std::string_view> query) {
    Url url;
    url.scheme = ascii::toLower(scheme);
    if (Failure failure = parseAuthority(authority, url)) return *failure;
    // Other schemes may have an empty host.
    if (url.host.empty() && isWebScheme(url.scheme)) return makeError("URL has an empty host");
    url.path = escapeNonAscii(path);
    url.hasQuery = query.has_value();
    if (query) url.query = escapeNonAscii(*query);
    return url;
}

void removeLastSegment(std::string& output) {
    std::size_t slash = output.rfind('/');
    // With no slash in the output, all of it is erased.
    output.erase(slash == std::string::npos ? 0 : slash);
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view input) {
    std::string output;
    while (!input.empty()) {
        if (startsWith(input, "../")) {
            input.remove_prefix(3);
        } else if (startsWith(input, "./") || startsWith(input, "/./")) {
            // Dropping two characters of "/./" leaves its final "/" as the start of the rest.
            input.remove_prefix(2);
        } else if (input == "/.") {
            input = "/";
        } else if (startsWith(input, "/../")) {
            // Dropping three characters of "/../" leaves a "/" that starts the rest, and the last
            // output segment goes.
            input.remove_prefix(3);
            removeLastSegment(output);
        } else if (input == "/..") {
            input = "/";
            removeLastSegment(output);
        } else if (input == "." || input == "..") {
            input = {};
        } else {
            // Searching from index 1 keeps a leading "/" with its segment. For "/a/b/../c", "/a"
            // and "/b" are appended, then "/../c" removes "/b" and "/c" is appended, which gives
            // "/a/c".
            std::size_t segmentEnd = input.find('/', 1);
            if (segmentEnd == npos) segmentEnd = input.size();
            output.append(input.substr(0, segmentEnd));
            input.remove_prefix(segmentEnd);
        }
    }
    return output;
}

// RFC 3986 section 5.2.3, for a base that always has an authority.
std::string mergePaths(std::string_view basePath, std::string_view referencePath) {
    // An empty base path merges as the root: base "" with "x" gives "/x".
    if (basePath.empty()) return "/" + std::string(referencePath);
    std::size_t slash = basePath.rfind('/');
    // Keeps the base up to and including its last slash: "/a/b" with "c" gives "/a/c".
    std::string merged(basePath.substr(0, slash == npos ? 0 : slash + 1));
    return merged + std::string(referencePath);
}

}  // namespace

unsigned short Url::effectivePort() const {
    if (!port.empty()) {
        unsigned value = 0;
        // checkPort admitted only digits up to 65535, so the value fits.
        for (char c : port) value = value * 10 + static_cast<unsigned>(c - '0');
        return static_cast<unsigned short>(value);
    }
    if (scheme == "https") return 443;
    if (scheme == "http") return 80;
    // Any other scheme without a port gives 0.
    return 0;
}

std::string Url::hostHeader() const {
    // Registered names with ":" are refused, so a colon marks an IPv6 literal that needs brackets.
    std::string header = host.find(':') == std::string::npos ? host : "[" + host + "]";
    if (!port.empty()) header += ":" + port;
    return header;
}

std::string Url::requestTarget() const {
    std::string target = path.empty() ? "/" : path;
    if (hasQuery) target += "?" + query;
    return target;
}

std::string Url::withoutUserInfo() const {
    // The output always has "//" and the host; the port appears only when the URL named one.
    std::string text = scheme + "://" + hostHeader() + path;
    if (hasQuery) text += "?" + query;
    return text;
}

Result<Url> parseUrl(std::string_view text) {
    Result<Components> parts = splitReference(text);
    if (!parts) return parts.error();
    // Relative references and forms without an authority, such as "mailto:x", fail here.
    if (!parts->scheme || !parts->authority) return makeError("not an absolute URL");
    return makeUrl(*parts->scheme, *parts->authority, parts->path, parts->query);
}

// RFC 3986 section 5.2.2, strict: a reference with a scheme stands alone.
Result<Url> resolveReference(const Url& base, std::string_view reference) {
    Result<Components> parts = splitReference(reference);
    if (!parts) return parts.error();
    const Components& r = parts.value();
    if (r.scheme) {
        if (!r.authority) return makeError("not an absolute URL");
        // Unlike in parseUrl, dot segments are removed from the reference's own path here.
        return makeUrl(*r.scheme, *r.authority, removeDotSegments(r.path), r.query);
    }
    // A network-path reference takes only the base's scheme.
    if (r.authority) return makeUrl(base.scheme, *r.authority, removeDotSegments(r.path), r.query);

    // Copying the base carries its user information, host and port over.
    Url target = base;
    // An empty path keeps the base path, and it keeps the base query unless the reference brings
    // its own.
    if (r.path.empty()) {
        if (r.query) {
            target.hasQuery = true;
            target.query = escapeNonAscii(*r.query);
        }
        return target;
    }
    // An absolute path is taken as written; a relative path is merged with the base path first.
    std::string path = r.path[0] == '/' ? std::string(r.path) : mergePaths(base.path, r.path);
    target.path = escapeNonAscii(removeDotSegments(path));
    target.hasQuery = r.query.has_value();
    target.query = r.query ? escapeNonAscii(*r.query) : std::string();
    return target;
}

bool isIpv4Literal(std::string_view host) { return ipv4Bytes(host).has_value(); }

bool isIpv6Literal(std::string_view host) { return ipv6Bytes(host).has_value(); }

bool isIpLiteral(std::string_view host) { return isIpv4Literal(host) || isIpv6Literal(host); }

}  // namespace qvel::http
