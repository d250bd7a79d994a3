// The probe over HTTP/2, under Wine: a test server on 127.0.0.1:443 selects a protocol by
// ALPN and records the request's fields in the order they came; the frames themselves are
// read from the bytes the client sent.
#include <algorithm>
#include <cstdio>
#include <set>

#include "http/message.h"
#include "tests/e2e/probe.h"

namespace qvel::e2e {
namespace {

using namespace peers;
using std::chrono::milliseconds;

// kPromptExit is the most time the launcher may take in the Ending cases. kServerBound caps how
// long a test waits for the server's connections to close.
constexpr milliseconds kPromptExit{3000};
constexpr milliseconds kServerBound{10000};

// The client must offer exactly these ALPN protocols in this order, whatever the server then
// selects.
const std::vector<std::string> kOfferedProtocols{"h2", "http/1.1"};
const Field kUserAgentField{"user-agent", std::string(http::kUserAgent)};

// The expected fields are compared in order, so the client must send the four pseudo-headers in
// this sequence, with HEAD as the method.
std::vector<Field> pseudoHeaders(const std::string& path) {
    return {{":authority", "www.example.com"}, {":method", "HEAD"}, {":path", path}, {":scheme", "https"}};
}

// The frames are parsed from the raw bytes the client sent and filtered by type, keeping the order
// in which they arrived.
std::vector<Http2Frame> framesOf(const Connection& connection, uint8_t type) {
    std::vector<Http2Frame> frames = http2Frames(connection.received);
    frames.erase(
        std::remove_if(frames.begin(), frames.end(), [&](const Http2Frame& frame) { return frame.type != type; }),
        frames.end());
    return frames;
}

// Each request is one header block that ends its stream, on a stream of its own; none has a body.
void expectHeaderBlocksEndingStreams(const Connection& connection, size_t requests) {
    std::vector<Http2Frame> headers = framesOf(connection, kHttp2Headers);
    ASSERT_EQ(headers.size(), requests);
    // A set of stream ids makes a reused stream show up as a count smaller than requests. No DATA
    // frames may appear because HEAD requests carry no body.
    std::set<uint32_t> streams;
    for (const Http2Frame& frame : headers) {
        EXPECT_TRUE(frame.flags & kHttp2EndStream) << "HEADERS on stream " << frame.stream;
        streams.insert(frame.stream);
    }
    EXPECT_EQ(streams.size(), requests);
    EXPECT_TRUE(framesOf(connection, kHttp2Data).empty());
}

// ---- Which protocol the probe speaks --------------------------------------------------

struct ProtocolCase {
    std::string name;
    // selected is the server's ALPN answer, status is its reply to "/", opens is the address the
    // launcher is expected to open, and protocol is the one the request must arrive in.
    Alpn selected;
    int status;
    Opens opens;
    std::string protocol;  // the request arrives as
};

// gtest calls PrintTo when printing a parameter in failure output, so each case shows only its
// name.
void PrintTo(const ProtocolCase& c, std::ostream* out) { *out << c.name; }

class Protocol : public ExchangeTest, public ::testing::WithParamInterface<ProtocolCase> {};

TEST_P(Protocol, FollowsTheServersChoice) {
    const ProtocolCase& c = GetParam();
    std::unique_ptr<TestServer> server =
        serve({.alpn = c.selected, .responses = {{"/", {.status = c.status}}}}, {.port = 443});
    ASSERT_TRUE(server);

    launchOpening(c.opens);
    EXPECT_TRUE(server->waitUntilAllClosed(kServerBound));
    std::vector<Connection> connections = server->connections();
    ASSERT_EQ(connections.size(), 1u);
    const Connection& connection = connections[0];
    EXPECT_EQ(connection.alpnOffered, kOfferedProtocols);
    ASSERT_EQ(connection.requests.size(), 1u);
    const Request& request = connection.requests[0];
    EXPECT_EQ(request.protocol, c.protocol);
    // Over h2 the whole field list is checked, pseudo-headers first and user-agent last. Otherwise
    // the exact HTTP/1.1 head bytes are checked instead.
    if (c.protocol == "h2") {
        std::vector<Field> expected = pseudoHeaders("/");
        expected.push_back(kUserAgentField);
        EXPECT_EQ(request.fields, expected);
        expectHeaderBlocksEndingStreams(connection, 1);
    } else {
        EXPECT_EQ(request.head, "HEAD / HTTP/1.1\r\nHost: www.example.com\r\nUser-Agent: " +
                                    std::string(http::kUserAgent) + "\r\n\r\n");
    }
}

// The 204 case expects the fallback address while the 200 cases expect the public one. When the
// server selects no protocol, the client must still speak http/1.1.
const ProtocolCase kProtocolCases[] = {
    {"h2Status200", Alpn::h2, 200, Opens::publicAddress, "h2"},
    {"h2Status204", Alpn::h2, 204, Opens::fallbackAddress, "h2"},
    {"serverSelectsHttp11", Alpn::http11, 200, Opens::publicAddress, "http/1.1"},
    {"serverSelectsNoProtocol", Alpn::none, 200, Opens::publicAddress, "http/1.1"},
};

INSTANTIATE_TEST_SUITE_P(Alpn, Protocol, ::testing::ValuesIn(kProtocolCases),
                         [](const ::testing::TestParamInfo<ProtocolCase>& info) { return info.param.name; });

// ---- A redirect on the same connection --------------------------------------------------

using Http2 = ExchangeTest;

// The Location's user information becomes "authorization", never part of ":authority".
TEST_F(Http2, RedirectToTheSameHostTakesANewStream) {
    std::unique_ptr<TestServer> server =
        serve({.alpn = Alpn::h2,
               .responses = {{"/", {.status = 302, .headerLines = {"Location: https://u:p@www.example.com/next"}}},
                             {"/next", {.status = 200}}}},
              {.port = 443});
    ASSERT_TRUE(server);

    launchOpening(Opens::publicAddress);
    EXPECT_TRUE(server->waitUntilAllClosed(kServerBound));
    std::vector<Connection> connections = server->connections();
    ASSERT_EQ(connections.size(), 1u);
    // Both requests travel on the single connection, each on its own stream.
    ASSERT_EQ(connections[0].requests.size(), 2u);
    expectHeaderBlocksEndingStreams(connections[0], 2);

    std::vector<Field> fields = connections[0].requests[1].fields;
    // That makes 7 fields: 4 pseudo-headers, authorization, referer and user-agent.
    ASSERT_EQ(fields.size(), 7u) << ::testing::PrintToString(fields);
    std::vector<Field> pseudo(fields.begin(), fields.begin() + 4);
    EXPECT_EQ(pseudo, pseudoHeaders("/next"));
    // The request's own fields come in no fixed order, between those and "user-agent".
    std::vector<Field> own(fields.begin() + 4, fields.end() - 1);
    std::sort(own.begin(), own.end(), [](const Field& a, const Field& b) { return a.name < b.name; });
    // authorization carries Basic credentials taken from the Location's user information. referer
    // is the first request's origin, with no path.
    EXPECT_EQ(own, (std::vector<Field>{{"authorization", "Basic dTpw"}, {"referer", "https://www.example.com"}}));
    EXPECT_EQ(fields.back(), kUserAgentField);
}

// ---- The server gives up, or says nothing --------------------------------------------------

struct EndingCase {
    std::string name;
    Behaviour server;
    bool streamReset;  // the client must reset the request's stream at the limit
};

void PrintTo(const EndingCase& c, std::ostream* out) { *out << c.name; }

class Ending : public ExchangeTest, public ::testing::WithParamInterface<EndingCase> {};

// Whatever the server does, the launcher must open the fallback address before kPromptExit. The
// server must also have seen exactly one h2 connection with one HEADERS frame.
TEST_P(Ending, FallbackOpensPromptly) {
    const EndingCase& c = GetParam();
    std::unique_ptr<TestServer> server = serve(c.server, {.port = 443});
    ASSERT_TRUE(server);

    std::optional<Launch> launch = launchOpening(Opens::fallbackAddress);
    ASSERT_TRUE(launch);
    EXPECT_LT(launch->process.wallTime, kPromptExit);
    EXPECT_TRUE(server->waitUntilAllClosed(kServerBound));
    std::vector<Connection> connections = server->connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].alpnSelected, "h2");
    std::vector<Http2Frame> headers = framesOf(connections[0], kHttp2Headers);
    ASSERT_EQ(headers.size(), 1u) << "the request was not sent";
    // A reset is checked only when the server stayed silent. It must be the client's single
    // RST_STREAM, sent on the same stream as the request.
    if (c.streamReset) {
        std::vector<Http2Frame> resets = framesOf(connections[0], kHttp2RstStream);
        ASSERT_EQ(resets.size(), 1u);
        EXPECT_EQ(resets[0].stream, headers[0].stream);
    }
}

// Cases where the server resets the stream or sends GOAWAY need no client reset. The silent cases
// do, including a reply delayed by 1500 ms, which the test treats as silence.
const EndingCase kEndingCases[] = {
    {"serverResetsTheStream",
     {.alpn = Alpn::h2, .responses = {{"/", {.status = 200, .http2 = Http2Ending::resetStream}}}},
     false},
    {"serverGoesAway", {.alpn = Alpn::h2, .responses = {{"/", {.status = 200, .http2 = Http2Ending::goAway}}}}, false},
    {"serverSilentAfterTheHandshake", {.alpn = Alpn::h2, .stage = Stage::silentAfterHandshake}, true},
    {"serverSilentAfterItsSettings",
     {.alpn = Alpn::h2, .responses = {{"/", {.status = 200, .delay = milliseconds(1500)}}}},
     true},
};

INSTANTIATE_TEST_SUITE_P(Http2, Ending, ::testing::ValuesIn(kEndingCases),
                         [](const ::testing::TestParamInfo<EndingCase>& info) { return info.param.name; });

}  // namespace
}  // namespace qvel::e2e
