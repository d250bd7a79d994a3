// Which way a request leaves the machine: direct, or through the proxy that the
// environment names.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "http/url.h"

namespace qvel::proxy {

// The proxy variables as the platform layer read them. Windows matches variable names
// without regard to case, so "HTTPS_PROXY" and "https_proxy" are one variable and each
// field holds that one value (empty when unset).
struct ProxyEnvironment {
    std::string httpsProxy;
    std::string httpProxy;
    std::string noProxy;
    // Reads "REQUEST_METHOD" (empty when unset or when no reader is given). A web server
    // running us as a CGI script sets it, and also turns a client's "Proxy" request field
    // into "HTTP_PROXY", so that variable cannot be trusted then.
    std::function<std::string()> requestMethod;
};

enum class RouteKind { direct, httpProxy, httpsProxy, socks5Proxy };

struct Route {
    RouteKind kind = RouteKind::direct;
    // The proxy's host (lower-case, IPv6 without brackets) and port; unused when direct.
    std::string host;
    unsigned short port = 0;
    bool hasUserInfo = false;
    std::string user;      // decoded
    std::string password;  // decoded, empty when the proxy URL gives none

    bool isDirect() const { return kind == RouteKind::direct; }
    bool operator==(const Route&) const = default;
};

// The route for one request of a chain. Fails when the proxy value cannot be used: it
// comes from the HTTP proxy variable while "REQUEST_METHOD" is set, or it cannot be read.
Result<Route> chooseRoute(const http::Url& target, const ProxyEnvironment& environment);

// True when the "NO_PROXY" value sends `host` (as held in http::Url::host) direct.
//
// The value "*", exactly, matches every host; "*" as an entry (even alone with blanks
// around it) matches none. Entries are comma-separated, trimmed of blanks and tabs, lower-cased; empty ones are
// skipped. A port is cut from an entry: "[v6]:port" and "[v6]" yield the address inside
// the brackets, an entry with more than one colon and no brackets is taken as an IPv6
// address without a port, and otherwise a colon and what follows it go. The host never
// carries a port here. Addresses compare as text, so "::1" and "0::1" differ.
bool noProxyMatches(std::string_view host, std::string_view noProxyValue);

// Reads a proxy variable's value as a proxy URL ("http", "https" or "socks5"; any other
// value as an "http" proxy with "http://" put in front). Never yields a direct route.
Result<Route> readProxyValue(std::string_view value);

}  // namespace qvel::proxy
