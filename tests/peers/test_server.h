// A scriptable TLS/TCP server on loopback for the end-to-end tests: it answers HEAD requests
// over HTTP/1.1 or HTTP/2 as a Behaviour says, or misbehaves on purpose, and records what
// each client sent so a test can check it afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace qvel::peers {

using Milliseconds = std::chrono::milliseconds;

// Folder of the certificates made at build time; "<name>.pem" holds a leaf and its issuer.
std::string pkiDir();
std::string pkiFile(const std::string& fileName);

enum class Alpn { none, h2, http11 };

// How far a connection gets before the server stops taking part.
enum class Stage {
    answer,                  // handshake (when TLS), then answer each request
    silentBeforeHandshake,   // accept, then never send a byte
    silentAfterHandshake,    // complete the handshake, then never answer
    garbageBeforeHandshake,  // answer the first bytes received with Behaviour::garbage, raw
};

enum class Http2Ending { respond, resetStream, goAway };

struct Response {
    int status = 200;
    std::vector<std::string> headerLines;  // "Name: value", e.g. "Location: https://a.example.com/"
    Milliseconds delay{0};                 // before the first byte of the answer
    Milliseconds dripEvery{0};             // over HTTP/1.1: one byte of the answer at a time
    bool closeAfter = false;               // close the connection once the answer is out
    std::string raw;                       // over HTTP/1.1: sent verbatim in place of the answer
    Http2Ending http2 = Http2Ending::respond;
};

struct Behaviour {
    bool tls = true;
    std::string certificate = "www";  // pkiFile(certificate + ".pem") and ".key"
    Alpn alpn = Alpn::none;           // selected only when the client offers it
    int minTlsVersion = 0;            // TLS1_VERSION and so on; 0 leaves OpenSSL's default
    int maxTlsVersion = 0;
    Stage stage = Stage::answer;
    std::string garbage = "this is not what you asked for\r\n";
    std::map<std::string, Response> responses;  // by request target
    Response otherwise{.status = 404};
};

struct Field {
    std::string name;
    std::string value;
    bool operator==(const Field&) const = default;
};

struct Request {
    std::string protocol;  // "http/1.1" or "h2"
    std::string method;
    std::string target;
    std::vector<Field> fields;  // in the order received; over HTTP/2 the pseudo-headers come first
    std::string head;           // over HTTP/1.1 the bytes up to and including the empty line
};

struct Alert {
    int level = 0;
    int description = 0;  // 42 bad_certificate, 43 unsupported_certificate, 70 protocol_version, ...
};

struct Connection {
    std::string received;  // every byte the client sent, decrypted when TLS
    std::vector<Alert> alertsReceived;
    bool handshakeCompleted = false;
    bool sessionResumed = false;
    std::optional<std::vector<std::string>> alpnOffered;  // empty when the hello had no ALPN
    std::string alpnSelected;
    std::optional<std::string> serverName;  // SNI, when the hello carried one
    std::vector<Request> requests;
    bool closed = false;  // the server is done with it (peer closed, error, or own close)
};

struct Endpoint {
    std::string address = "127.0.0.1";  // or "::1"
    uint16_t port = 0;                  // 0: an ephemeral port
};

class TestServer {
public:
    static Result<std::unique_ptr<TestServer>> start(Behaviour behaviour, Endpoint endpoint = {});
    ~TestServer();  // closes every socket and joins every thread

    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    uint16_t port() const { return port_; }
    std::vector<Connection> connections() const;
    // Waits until `done` holds for the connections, at most `bound`; tells whether it held.
    bool waitUntil(const std::function<bool(const std::vector<Connection>&)>& done, Milliseconds bound) const;
    bool waitUntilAllClosed(Milliseconds bound) const;

    struct Impl;  // the per-connection work, in the .cpp

private:
    TestServer() = default;

    std::unique_ptr<Impl> impl_;
    uint16_t port_ = 0;
};

// Fields of a record, looked up without regard to case.
std::optional<std::string> fieldValue(const std::vector<Field>& fields, const std::string& name);

}  // namespace qvel::peers
