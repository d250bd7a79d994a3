// One connection of the transport: how it is set up along its route, and how a request
// travels over it (HTTP/1.1, or HTTP/2 when the server chose it).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "http/message.h"
#include "http2/client_session.h"
#include "proxy/route.h"
#include "transport/stream.h"

namespace qvel::transport {

// Requests of a chain share a connection when all of this is equal.
struct RouteKey {
    std::string scheme;
    std::string host;
    unsigned short port = 0;
    proxy::Route proxy;
    bool operator==(const RouteKey&) const = default;
};

struct Connection {
    std::unique_ptr<Stream> stream;
    std::unique_ptr<http2::ClientSession> http2;  // set when the server selected "h2"
    // Plain "http" through an HTTP proxy: absolute-form targets, and the proxy's
    // credentials after the other fields.
    bool forwardProxy = false;
    std::vector<http::Field> proxyFields;
};

// Connects along the route (direct, CONNECT tunnel or SOCKS5), then runs TLS with the
// target for "https". Runs on a worker thread with the transport's own limits.
Result<std::unique_ptr<Connection>> establish(const RouteKey& key);

struct Exchange {
    Result<http::Response> response;
    bool anyBytesReceived = false;  // the server answered something on this connection
    bool reusable = false;          // the connection may carry the next request
};

// Sends `request` and reads its response header until the deadline.
Exchange exchange(Connection& connection, const http::Request& request, Deadline deadline);

}  // namespace qvel::transport
