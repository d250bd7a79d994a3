// Small proxies of our own for the end-to-end tests, on loopback: an HTTP proxy (plain or
// behind TLS) and a SOCKS5 proxy. Each either relays honestly to the host that the client
// names or misbehaves on purpose, and records what the client sent so a test can check the
// bytes that a real proxy would only act on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "tests/peers/test_server.h"

namespace qvel::e2e::proxies {

struct Credentials {
    std::string user;
    std::string password;
    bool operator==(const Credentials&) const = default;
};

// What the HTTP proxy does with a CONNECT request.
enum class ConnectAnswer {
    tunnel,  // HttpProxyBehaviour::tunnelReply, then relay bytes to the host and port named
    status,  // a reply with HttpProxyBehaviour::status, then close
    raw,     // HttpProxyBehaviour::raw verbatim, then close
    stall,   // send HttpProxyBehaviour::raw (may be empty), then nothing more; hold the connection
    close,   // close at once
};

struct HttpProxyBehaviour {
    bool tls = false;                  // an "https" proxy: TLS with the client comes first
    std::string certificate = "www";   // peers::pkiFile(certificate + ".pem") and ".key"
    ConnectAnswer answer = ConnectAnswer::tunnel;
    std::string tunnelReply = "HTTP/1.1 200 Connection established\r\n\r\n";
    // When not 0, the tunnel reply goes out in pieces of this many bytes, a moment apart, so
    // the client has to put it together from several reads.
    size_t replyPieceSize = 0;
    int status = 200;
    std::string raw;
    // A request in absolute form (a plain "http" URL sent to the proxy) is answered by the
    // proxy itself with this status, as a caching proxy may do.
    int forwardStatus = 200;
};

struct ProxyConnection {
    bool handshakeCompleted = false;         // TLS proxies only
    std::optional<std::string> serverName;   // the SNI of the client's hello
    std::vector<peers::Request> requests;    // each request head, in the order received
    bool closed = false;
};

class HttpProxyPeer {
public:
    static Result<std::unique_ptr<HttpProxyPeer>> start(HttpProxyBehaviour behaviour, peers::Endpoint endpoint = {});
    ~HttpProxyPeer();  // closes every socket and joins every thread

    HttpProxyPeer(const HttpProxyPeer&) = delete;
    HttpProxyPeer& operator=(const HttpProxyPeer&) = delete;

    uint16_t port() const;
    // Every connection that a client has made so far, those not yet accepted included, so a
    // test that has seen its client end can tell "none" from "not yet".
    std::vector<ProxyConnection> connections() const;
    // Waits, at most `bound`, until the proxy is done with every connection (the client
    // went, or the proxy closed); tells whether it is.
    bool waitUntilAllClosed(peers::Milliseconds bound) const;

    struct Impl;

private:
    HttpProxyPeer() = default;
    std::unique_ptr<Impl> impl_;
};

// What the SOCKS5 proxy does once it has the greeting.
enum class Socks5Answer {
    relay,          // choose a method, check the credentials when asked to, connect, relay
    refuse,         // as relay, but answer the connect request with Socks5Behaviour::replyCode
    noMethod,       // "no acceptable methods" (0xFF)
    garbage,        // bytes that are no SOCKS5 reply, then close
    stall,          // never answer the greeting
};

struct Socks5Behaviour {
    Socks5Answer answer = Socks5Answer::relay;
    // With credentials the proxy insists on the user name and password method (RFC 1929)
    // and refuses others; without, it takes "no authentication".
    std::optional<Credentials> required;
    uint8_t replyCode = 0x01;  // for refuse
    // The form of the bound address in the success reply: 1 IPv4, 3 a name, 4 IPv6; the
    // reply's length follows from it.
    uint8_t boundAddressType = 0x01;
    bool repliesInPieces = false;  // every reply in two halves, a moment apart
};

struct Socks5Connection {
    std::string greeting;                       // VER NMETHODS METHODS, as received
    std::optional<Credentials> authentication;  // what the client sent in the sub-negotiation
    std::string request;                        // the connect request, as received
    uint8_t addressType = 0;                    // 1 IPv4, 3 domain name, 4 IPv6
    std::string host;                           // the name, or the address as text
    uint16_t port = 0;
    bool relayed = false;  // the proxy reached the target and answered success
    bool closed = false;
};

class Socks5Peer {
public:
    static Result<std::unique_ptr<Socks5Peer>> start(Socks5Behaviour behaviour, peers::Endpoint endpoint = {});
    ~Socks5Peer();

    Socks5Peer(const Socks5Peer&) = delete;
    Socks5Peer& operator=(const Socks5Peer&) = delete;

    uint16_t port() const;
    std::vector<Socks5Connection> connections() const;  // as HttpProxyPeer's
    bool waitUntilAllClosed(peers::Milliseconds bound) const;

    struct Impl;

private:
    Socks5Peer() = default;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qvel::e2e::proxies
