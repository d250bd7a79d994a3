/*
 * Builds a connection along its route and runs one request over it. establish dials either the
 * target or the proxy and wraps the socket in TLS for an HTTPS proxy. For plain HTTP through an
 * HTTP proxy it stops there; otherwise it opens a CONNECT tunnel or SOCKS5 session and, for
 * "https", runs TLS with the target, starting an HTTP/2 session if "h2" was chosen. Bytes a proxy
 * sent after its reply are replayed through PrefixedStream so the next layer sees them first.
 * exchange picks HTTP/2 when the connection holds a session, otherwise HTTP/1.1, and reports
 * whether the connection can carry another request.
 */
#include "transport/connection_windows.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "http/ascii.h"
#include "http/http1.h"
#include "proxy/connect.h"
#include "proxy/socks5.h"
#include "tls/tls_stream_windows.h"
#include "transport/socket_windows.h"

namespace qvel::transport {
namespace {

using namespace std::chrono_literals;

// Dialing and any proxy negotiation share one deadline of this length, while each TLS handshake
// gets its own kHandshakeLimit counted from its start.
constexpr auto kConnectLimit = 30s;
constexpr auto kHandshakeLimit = 10s;
constexpr std::size_t kReadChunk = 16 * 1024;

// Hands out bytes that arrived with a proxy's reply before reading on.
class PrefixedStream final : public Stream {
public:
    PrefixedStream(std::string prefix, std::unique_ptr<Stream> inner)
        : prefix_(std::move(prefix)), inner_(std::move(inner)) {}
    Result<std::size_t> read(char* buffer, std::size_t capacity, Deadline deadline) override {
        // Once the prefix is used up, reads go straight to the inner stream; a single read never
        // mixes prefix bytes with new ones.
        if (prefix_.empty()) return inner_->read(buffer, capacity, deadline);
        std::size_t count = std::min(capacity, prefix_.size());
        std::memcpy(buffer, prefix_.data(), count);
        prefix_.erase(0, count);
        return count;
    }
    Failure write(std::string_view bytes, Deadline deadline) override { return inner_->write(bytes, deadline); }
    void close() override { inner_->close(); }

private:
    std::string prefix_;
    std::unique_ptr<Stream> inner_;
};

std::unique_ptr<Stream> withPrefix(std::string prefix, std::unique_ptr<Stream> stream) {
    // No wrapper is added when nothing followed the proxy's reply.
    if (prefix.empty()) return stream;
    return std::make_unique<PrefixedStream>(std::move(prefix), std::move(stream));
}

std::string authorityOf(const RouteKey& key) {
    // Any colon marks an IPv6 address, which needs brackets; for example, host "::1" on port 443
    // gives "[::1]:443".
    bool ipv6 = key.host.find(':') != std::string::npos;
    return (ipv6 ? "[" + key.host + "]" : key.host) + ":" + std::to_string(key.port);
}

// Feeds what the proxy sends to `reader` until it reports the exchange complete; returns
// the bytes that followed the proxy's part.
template <class Reader>
Result<std::string> readProxyReply(Stream& stream, Reader& reader, Deadline deadline) {
    char buffer[kReadChunk];
    while (true) {
        Result<std::size_t> got = stream.read(buffer, sizeof buffer, deadline);
        if (!got) return got.error();
        std::string_view bytes(buffer, *got);
        auto progress = reader.receive(bytes);
        if (!progress) return progress.error();
        // Bytes of the last read past progress->consumed belong to whatever runs over the tunnel
        // and are returned for replay.
        if (progress->state != decltype(progress->state)::needMore) return std::string(bytes.substr(progress->consumed));
    }
}

Result<std::unique_ptr<Stream>> openTunnel(std::unique_ptr<Stream> stream, const RouteKey& key, Deadline deadline) {
    if (Failure failure = stream->write(proxy::writeConnectRequest(authorityOf(key), key.proxy), deadline))
        return *failure;
    proxy::ConnectReplyReader reader;
    Result<std::string> rest = readProxyReply(*stream, reader, deadline);
    if (!rest) return rest.error();
    return withPrefix(std::move(*rest), std::move(stream));
}

Result<std::unique_ptr<Stream>> openSocks5(std::unique_ptr<Stream> stream, const RouteKey& key, Deadline deadline) {
    Result<proxy::Socks5Client> client = proxy::Socks5Client::start(key.proxy, key.host, key.port);
    if (!client) return client.error();
    char buffer[kReadChunk];
    while (true) {
        // Each round first sends whatever the client has queued and then reads one chunk, so the
        // exchange ends only on a read that brings the client to connected.
        std::string output = client->takeOutput();
        if (!output.empty()) {
            if (Failure failure = stream->write(output, deadline)) return *failure;
        }
        Result<std::size_t> got = stream->read(buffer, sizeof buffer, deadline);
        if (!got) return got.error();
        std::string_view bytes(buffer, *got);
        Result<proxy::Socks5Progress> progress = client->receive(bytes);
        if (!progress) return progress.error();
        if (progress->state == proxy::Socks5State::connected)
            return withPrefix(std::string(bytes.substr(progress->consumed)), std::move(stream));
    }
}

Result<std::unique_ptr<Stream>> runTls(std::unique_ptr<Stream> stream, const std::string& host, bool offerHttp2,
                                       std::string* protocol) {
    Result<std::unique_ptr<tls::TlsStream>> tls =
        tls::handshake(std::move(stream), tls::TlsSettings{host, offerHttp2}, Clock::now() + kHandshakeLimit);
    if (!tls) return tls.error();
    // protocol receives the ALPN choice, or an empty string when none was negotiated.
    if (protocol != nullptr) *protocol = (*tls)->negotiatedProtocol();
    return std::unique_ptr<Stream>(std::move(*tls));
}

http::Response fromHttp2(const http2::ResponseHead& head) {
    http::Response response;
    response.status = head.status;
    for (const http2::HeaderField& field : head.fields) response.fields.push_back({field.name, field.value});
    return response;
}

// True when the response asks for its connection to be closed ("Connection: close").
bool asksToClose(const http::Response& response) {
    std::optional<std::string_view> value = response.field("Connection");
    if (!value) return false;
    // A case-insensitive substring test, so "Keep-Alive, Close" counts, as does any value that
    // contains "close".
    return http::ascii::toLower(*value).find("close") != std::string::npos;
}

Exchange exchangeHttp1(Connection& connection, const http::Request& request, Deadline deadline) {
    // Through a forward proxy the request line carries the full URL without user info, and the
    // proxy's credential fields are added; otherwise only the request target is sent.
    std::string bytes =
        connection.forwardProxy
            ? http::writeRequest(request, request.url.withoutUserInfo(), connection.proxyFields)
            : http::writeRequest(request, request.url.requestTarget());
    if (Failure failure = connection.stream->write(bytes, deadline)) return {*failure};
    http::ResponseParser parser;
    std::size_t received = 0;
    char buffer[kReadChunk];
    while (true) {
        Result<std::size_t> got = connection.stream->read(buffer, sizeof buffer, deadline);
        // anyBytesReceived is true here only if part of the response had already arrived.
        if (!got) return {got.error(), received > 0};
        received += *got;
        http::ResponseParser::State state = parser.feed(std::string_view(buffer, *got));
        // A malformed response counts as answered and leaves the connection not reusable.
        if (state == http::ResponseParser::State::failed) return {parser.error(), true};
        if (state == http::ResponseParser::State::done) {
            http::Response response = parser.takeResponse();
            // A HEAD response ends with its header; anything after it means the peer
            // does not speak as agreed, and the connection is not used again.
            bool reusable = parser.consumed() == received && !asksToClose(response);
            return {std::move(response), true, reusable};
        }
    }
}

Exchange exchangeHttp2(Connection& connection, const http::Request& request, Deadline deadline) {
    http2::ClientSession& session = *connection.http2;
    std::vector<std::pair<std::string, std::string>> fields;
    for (const http::Field& field : request.fields) fields.emplace_back(field.name, field.value);
    Result<uint32_t> stream =
        session.submitHead(request.url.hostHeader(), request.url.requestTarget(), fields, http::kUserAgent);
    if (!stream) return {stream.error()};
    bool anyBytes = false;
    char buffer[kReadChunk];
    while (true) {
        std::string output = session.takeOutput();
        // Queued output is flushed before every wait, so the request frames and any frames the
        // session queued while receiving are sent first.
        if (!output.empty()) {
            if (Failure failure = connection.stream->write(output, deadline)) return {*failure, anyBytes};
        }
        Result<std::optional<http2::ResponseHead>> response = session.response(*stream);
        // A failure on this stream still leaves the connection reusable as long as the session can
        // take new streams.
        if (!response) return {response.error(), anyBytes, session.canSubmit()};
        if (*response) return {fromHttp2(**response), true, session.canSubmit()};
        Result<std::size_t> got = connection.stream->read(buffer, sizeof buffer, deadline);
        if (!got) {
            // The deadline (or the connection) ended the wait: give the stream up. The
            // connection itself stays usable unless it was what failed.
            session.resetStream(*stream);
            bool reset = !connection.stream->write(session.takeOutput(), deadline).has_value();
            // The connection stays reusable only if the reset was written, the deadline had
            // passed, and the session still accepts streams. A read that failed before the
            // deadline is treated as a broken connection.
            return {got.error(), anyBytes, reset && Clock::now() >= deadline && session.canSubmit()};
        }
        anyBytes = true;
        (void)session.receive(std::string_view(buffer, *got));
    }
}

}  // namespace

Result<std::unique_ptr<Connection>> establish(const RouteKey& key) {
    const proxy::Route& route = key.proxy;
    Deadline connectDeadline = Clock::now() + kConnectLimit;
    // With a proxy, the TCP connection goes to the proxy, and the target is named later in the
    // proxy exchange.
    Result<Socket> socket = route.isDirect() ? dialTcp(key.host, key.port, connectDeadline)
                                             : dialTcp(route.host, route.port, connectDeadline);
    if (!socket) return socket.error();
    auto connection = std::make_unique<Connection>();
    std::unique_ptr<Stream> stream = std::make_unique<SocketStream>(std::move(*socket));

    // An HTTPS proxy gets its own TLS session first, under the proxy's host name and without ALPN;
    // everything after this runs inside it.
    if (route.kind == proxy::RouteKind::httpsProxy) {
        Result<std::unique_ptr<Stream>> tls = runTls(std::move(stream), route.host, false, nullptr);
        if (!tls) return tls.error();
        stream = std::move(*tls);
    }
    if (route.kind == proxy::RouteKind::httpProxy || route.kind == proxy::RouteKind::httpsProxy) {
        // Plain http through an HTTP or HTTPS proxy sends requests to the proxy itself, so no
        // tunnel is opened and no target TLS runs.
        if (key.scheme != "https") {
            connection->forwardProxy = true;
            connection->proxyFields = proxy::proxyAuthorizationFields(route);
            connection->stream = std::move(stream);
            return connection;
        }
        Result<std::unique_ptr<Stream>> tunnel = openTunnel(std::move(stream), key, connectDeadline);
        if (!tunnel) return tunnel.error();
        stream = std::move(*tunnel);
    } else if (route.kind == proxy::RouteKind::socks5Proxy) {
        Result<std::unique_ptr<Stream>> socks = openSocks5(std::move(stream), key, connectDeadline);
        if (!socks) return socks.error();
        stream = std::move(*socks);
    }

    // Target TLS offers h2 and http/1.1, and it runs over the tunnel or SOCKS stream when there is
    // one.
    if (key.scheme == "https") {
        std::string protocol;
        Result<std::unique_ptr<Stream>> tls = runTls(std::move(stream), key.host, true, &protocol);
        if (!tls) return tls.error();
        stream = std::move(*tls);
        if (protocol == "h2") {
            connection->http2 = std::make_unique<http2::ClientSession>();
            // Whatever the new session queued when it was created is sent at once, before any
            // request uses the connection.
            if (Failure failure = stream->write(connection->http2->takeOutput(), connectDeadline)) return *failure;
        }
    }
    connection->stream = std::move(stream);
    return connection;
}

Exchange exchange(Connection& connection, const http::Request& request, Deadline deadline) {
    return connection.http2 ? exchangeHttp2(connection, request, deadline)
                            : exchangeHttp1(connection, request, deadline);
}

}  // namespace qvel::transport
