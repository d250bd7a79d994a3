#include "proxy/route.h"

#include <cstddef>
#include <optional>
#include <string>

#include "http/ip_bytes.h"

namespace qvel::proxy {

namespace {

constexpr http::Ipv6Bytes kIpv6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

std::string lowerCase(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

std::string_view trimBlanks(std::string_view text) {
    std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    std::size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

bool isLoopback(std::string_view host) {
    if (lowerCase(host) == "localhost") return true;
    if (std::optional<http::Ipv4Bytes> v4 = http::ipv4Bytes(host)) return (*v4)[0] == 127;
    std::optional<http::Ipv6Bytes> v6 = http::ipv6Bytes(host);
    return v6 && *v6 == kIpv6Loopback;
}

// The host part of a "NO_PROXY" entry. A colon cannot mark a port in a bare IPv6
// address, so only bracketed addresses and entries with one colon lose one.
std::string_view withoutPort(std::string_view entry) {
    if (entry.starts_with('[')) {
        std::size_t close = entry.find(']');
        return close == std::string_view::npos ? entry : entry.substr(1, close - 1);
    }
    std::size_t colon = entry.rfind(':');
    if (colon == std::string_view::npos || entry.find(':') != colon) return entry;
    return entry.substr(0, colon);
}

bool entryMatches(std::string_view host, std::string_view entry) {
    if (host == entry) return true;
    if (entry.starts_with('.')) return host == entry.substr(1) || host.ends_with(entry);
    return host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.';
}

std::string readRequestMethod(const ProxyEnvironment& environment) {
    return environment.requestMethod ? environment.requestMethod() : std::string();
}

std::optional<RouteKind> proxyKindOfScheme(std::string_view scheme) {
    if (scheme == "http") return RouteKind::httpProxy;
    if (scheme == "https") return RouteKind::httpsProxy;
    if (scheme == "socks5") return RouteKind::socks5Proxy;
    return std::nullopt;
}

// A value that spells out one of our schemes and an authority but does not parse must
// not be read again behind "http://": that would turn "http://proxy:80a" into a proxy
// named "http".
bool namesProxySchemeAndAuthority(std::string_view value) {
    std::string lower = lowerCase(value.substr(0, 9));
    return lower.starts_with("http://") || lower.starts_with("https://") || lower.starts_with("socks5://");
}

unsigned short defaultPort(RouteKind kind) {
    switch (kind) {
        case RouteKind::httpsProxy: return 443;
        case RouteKind::socks5Proxy: return 1080;
        default: return 80;
    }
}

std::optional<unsigned short> readPort(std::string_view digits) {
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<unsigned short>(value);
}

Result<Route> routeFromUrl(const http::Url& url, RouteKind kind) {
    if (url.host.empty()) return makeError("proxy URL names no host");
    Route route;
    route.kind = kind;
    route.host = url.host;
    if (url.port.empty()) {
        route.port = defaultPort(kind);
    } else if (std::optional<unsigned short> port = readPort(url.port)) {
        route.port = *port;
    } else {
        return makeError("proxy port is not a decimal number: " + url.port);
    }
    route.hasUserInfo = url.hasUserInfo;
    route.user = url.user;
    route.password = url.password;
    return route;
}

}  // namespace

bool noProxyMatches(std::string_view host, std::string_view noProxyValue) {
    if (noProxyValue == "*") return true;
    std::string lowerHost = lowerCase(host);
    std::size_t start = 0;
    while (start <= noProxyValue.size()) {
        std::size_t comma = noProxyValue.find(',', start);
        if (comma == std::string_view::npos) comma = noProxyValue.size();
        std::string entry = lowerCase(withoutPort(trimBlanks(noProxyValue.substr(start, comma - start))));
        // "*" means every host only as the whole value; as an entry it matches nothing.
        if (!entry.empty() && entry != "*" && entryMatches(lowerHost, entry)) return true;
        start = comma + 1;
    }
    return false;
}

Result<Route> readProxyValue(std::string_view value) {
    Result<http::Url> url = http::parseUrl(value);
    if (url) {
        if (std::optional<RouteKind> kind = proxyKindOfScheme(url->scheme)) return routeFromUrl(*url, *kind);
    } else if (namesProxySchemeAndAuthority(value)) {
        return makeError("proxy value is not a URL: " + url.error().text);
    }
    Result<http::Url> withScheme = http::parseUrl("http://" + std::string(value));
    if (!withScheme) return makeError("proxy value is not a URL: " + withScheme.error().text);
    return routeFromUrl(*withScheme, RouteKind::httpProxy);
}

Result<Route> chooseRoute(const http::Url& target, const ProxyEnvironment& environment) {
    if (target.scheme != "https" && target.scheme != "http") return makeError("no route for scheme " + target.scheme);
    bool fromHttpVariable = target.scheme == "http" || environment.httpsProxy.empty();
    const std::string& value = fromHttpVariable ? environment.httpProxy : environment.httpsProxy;
    if (value.empty()) return Route{};
    if (fromHttpVariable && !readRequestMethod(environment).empty()) {
        return makeError("HTTP_PROXY is not used while REQUEST_METHOD is set");
    }
    if (isLoopback(target.host) || noProxyMatches(target.host, environment.noProxy)) return Route{};
    return readProxyValue(value);
}

}  // namespace qvel::proxy
