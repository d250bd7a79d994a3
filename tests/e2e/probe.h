// What the exchange tests need beyond launching qvel.exe: the probe tool (the launcher's own
// client and transport, which reports which of the three kinds of outcome came back), peers
// that never answer a connection or that record a client's raw bytes, readers of a TLS client
// hello and of HTTP/2 frames, and control of the namespace's name lookup.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "tests/e2e/launch.h"
#include "tests/peers/test_server.h"
#include "tests/peers/wine_runner.h"

namespace qvel::e2e {

struct ProbeOutcome {
    peers::WineOutcome process;
    std::optional<int> status;  // empty: no response
    bool error = false;
    std::string errorText;
    long long toolMs = -1;        // the exchange's duration as the tool measured it
    std::string summary() const;  // "status=302 error=yes ms=12"
};

// Runs probe_tool.exe once for `url` with the given overall limit, without proxy variables.
Result<ProbeOutcome> runProbe(const std::string& url, std::chrono::milliseconds limit = std::chrono::milliseconds(500));

// The same, but the tool cannot write its report until `whileHeld` has returned: its standard
// output is a full pipe, so it blocks once its exchange is over, and whatever its transport
// left open then stays open while `whileHeld` looks at the peers.
Result<ProbeOutcome> runProbeHeld(const std::string& url, std::chrono::milliseconds limit,
                                  const std::function<void()>& whileHeld);

// A listener whose accept queue is full, so the kernel drops every further SYN: a client's
// connection attempt is neither accepted nor refused.
class UnansweredEndpoint {
public:
    static Result<std::unique_ptr<UnansweredEndpoint>> start(const peers::Endpoint& endpoint);
    ~UnansweredEndpoint();
    UnansweredEndpoint(const UnansweredEndpoint&) = delete;
    UnansweredEndpoint& operator=(const UnansweredEndpoint&) = delete;

private:
    UnansweredEndpoint() = default;
    std::vector<int> sockets_;  // the listener and the connections that fill its queue
};

// Relays every connection made to it to 127.0.0.1:targetPort and records, per connection,
// the bytes that the client sent (raw: a TLS client hello can be read from them).
class RecordingRelay {
public:
    static Result<std::unique_ptr<RecordingRelay>> start(const peers::Endpoint& endpoint, uint16_t targetPort);
    ~RecordingRelay();  // closes every socket and joins every thread
    RecordingRelay(const RecordingRelay&) = delete;
    RecordingRelay& operator=(const RecordingRelay&) = delete;

    std::vector<std::string> clientBytes() const;

    struct Impl;

private:
    RecordingRelay() = default;
    std::unique_ptr<Impl> impl_;
};

struct ClientHello {
    std::string sessionId;
    bool offersTicket = false;  // the session_ticket extension is present
    std::string ticket;         // its content: empty when no ticket is presented
    std::optional<std::string> serverName;
};

// Reads the client hello at the start of a TLS connection's raw client bytes.
std::optional<ClientHello> parseClientHello(const std::string& bytes);

struct Http2Frame {
    uint8_t type = 0;  // 0x1 HEADERS, 0x3 RST_STREAM, 0x0 DATA, ...
    uint8_t flags = 0;
    uint32_t stream = 0;
    std::string payload;
};

inline constexpr uint8_t kHttp2Data = 0x0;
inline constexpr uint8_t kHttp2Headers = 0x1;
inline constexpr uint8_t kHttp2RstStream = 0x3;
inline constexpr uint8_t kHttp2EndStream = 0x1;

// The frames that an HTTP/2 client sent after its connection preface.
std::vector<Http2Frame> http2Frames(const std::string& clientBytes);

// Replaces the namespace's hosts file with the localhost lines and `lines`.
Failure replaceHosts(const std::vector<std::string>& lines);
// The addresses that the resolver gives for `host`, in its order (Wine asks the same one).
std::vector<std::string> resolvedAddresses(const std::string& host);

// Makes a CA that the test's Wine prefix trusts from now on, and a leaf of it for
// `commonName`, without a Subject Alternative Name; gives the leaf's name for
// peers::Behaviour::certificate. The files go in `folder`.
Result<std::string> makeTrustedLeafWithoutAltName(const std::string& commonName, const std::string& folder);

enum class Opens { publicAddress, fallbackAddress };

// The fixture of the exchange tests; besides the probed host, a.example.com and b.example.com
// map to 127.0.0.1, so redirects can name other servers by their ports.
class ExchangeTest : public LauncherTest {
protected:
    void SetUp() override;

    // A server, or a test failure and null.
    std::unique_ptr<peers::TestServer> serve(peers::Behaviour behaviour, peers::Endpoint endpoint = {});
    // Runs the launcher and checks what every run must give: exit status 0 and `opens` opened.
    std::optional<Launch> launchOpening(Opens opens);
    // Runs the probe tool and prints its report.
    std::optional<ProbeOutcome> probe(const std::string& url);
};

// Waits until `done` holds, at most `bound`. Polls, since TestServer::waitUntil does not
// wake up for a new connection.
bool eventually(const peers::TestServer& server, const std::function<bool(const std::vector<peers::Connection>&)>& done,
                std::chrono::milliseconds bound);

// Every request that the server received, connection after connection.
std::vector<peers::Request> requestsOf(const peers::TestServer& server);

}  // namespace qvel::e2e
