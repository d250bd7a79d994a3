/*
 * Tests for ClientSession, an HTTP/2 client that sends HEAD requests and collects response heads.
 * The first half pairs it with Server, nghttp2's server session driven in memory, and exchange()
 * moves bytes with takeOutput/receive on one side and feed/drain on the other until both are
 * quiet. The second half builds frames by hand with frame, headers, settings and literal, and
 * reads the client's output back with framesIn, goawayCode, resetCode and windowGranted.
 * RawServerTest leaves request stream 1 open after the server's empty SETTINGS and discards
 * earlier output, so each case sees only what its own bytes cause. Parameterised suites cover
 * connection errors, stream errors and what may follow a complete response head.
 */
#include "http2/client_session.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qvel::http2 {
namespace {

constexpr std::string_view kUserAgent = "qvel/1.0.1";
using Fields = std::vector<std::pair<std::string, std::string>>;

// ---------------------------------------------------------------------------------
// An independent server: nghttp2's server session, driven in memory.

class Server {
public:
    // Every callback gets this Server as user data; nghttp2 keeps its own copy of the callbacks,
    // so the callbacks object can be deleted at once. The SETTINGS frame is only queued here and
    // leaves on the first drain.
    explicit Server(std::vector<nghttp2_settings_entry> settings = {}) {
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, onBeginFrame);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrameReceived);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onStreamClose);
        nghttp2_session_server_new(&session_, callbacks, this);
        nghttp2_session_callbacks_del(callbacks);
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
    }
    ~Server() { nghttp2_session_del(session_); }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Called once a request's header block has ended its stream; answers 200 unless replaced.
    std::function<void(int32_t)> onRequest = [this](int32_t streamId) { respond(streamId, 200); };

    // The status goes first, as HTTP/2 needs pseudo-headers ahead of regular fields. With no body
    // the response is submitted without a data provider, so its HEADERS ends the stream; otherwise
    // readBody supplies bodySize octets later.
    void respond(int32_t streamId, int status, const Fields& fields = {}, size_t bodySize = 0) {
        Fields all = {{":status", std::to_string(status)}};
        all.insert(all.end(), fields.begin(), fields.end());
        std::vector<nghttp2_nv> nva = toNva(all);
        // The data source is left empty because readBody looks up the remaining count by stream id
        // in bodyLeft_.
        nghttp2_data_provider body{};
        body.read_callback = readBody;
        bodyLeft_[streamId] = bodySize;
        ASSERT_EQ(nghttp2_submit_response(session_, streamId, nva.data(), nva.size(), bodySize > 0 ? &body : nullptr),
                  0);
    }

    // Sent as HEADERS without END_STREAM, so the stream stays open for the final response that
    // respond() submits afterwards.
    void informational(int32_t streamId, int status) {
        Fields fields = {{":status", std::to_string(status)}};
        std::vector<nghttp2_nv> nva = toNva(fields);
        ASSERT_GE(nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, streamId, nullptr, nva.data(), nva.size(),
                                         nullptr),
                  0);
    }

    nghttp2_session* session() { return session_; }

    // Returns the number of octets nghttp2 consumed, or a negative error; exchange() requires the
    // whole input to be consumed.
    ssize_t feed(std::string_view bytes) {
        return nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }

    // mem_send returns 0 once nothing is queued and a negative value on error; the data it points
    // at is valid only until the next call, so each chunk is copied at once.
    std::string drain() {
        std::string out;
        const uint8_t* data = nullptr;
        for (ssize_t n; (n = nghttp2_session_mem_send(session_, &data)) > 0;) {
            out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
        }
        return out;
    }

    // headers holds every field of the stream's request block in arrival order, pseudo-headers
    // included; endStream comes from the HEADERS flags.
    struct Request {
        Fields headers;
        bool endStream = false;
    };
    std::map<int32_t, Request> requests;
    // Each frame header is recorded as its frame begins, which is how sawFrameType finds
    // CONTINUATION frames although the block arrives as one HEADERS.
    std::vector<nghttp2_frame_hd> framesSeen;
    // Error code per closed stream; a stream missing here has not been closed.
    std::map<int32_t, uint32_t> streamClosedWith;
    int settingsAcks = 0;
    int pingAcks = 0;

private:
    // The entries point into the strings of fields, so fields must outlive the submit call;
    // const_cast is needed because nghttp2_nv takes non-const pointers.
    static std::vector<nghttp2_nv> toNva(const Fields& fields) {
        std::vector<nghttp2_nv> nva;
        for (const auto& [name, value] : fields) {
            nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                           reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                           NGHTTP2_NV_FLAG_NONE});
        }
        return nva;  // nghttp2 copies the fields on submission
    }

    static Server& self(void* user) { return *static_cast<Server*>(user); }

    static int onBeginFrame(nghttp2_session*, const nghttp2_frame_hd* header, void* user) {
        self(user).framesSeen.push_back(*header);
        return 0;
    }

    // The frame-received callback fires once the whole header block is in, so onHeader has filled
    // the request's headers before onRequest runs. Only a request block that ends the stream
    // triggers onRequest.
    static int onFrameReceived(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        Server& server = self(user);
        const nghttp2_frame_hd& hd = frame->hd;
        if (hd.type == NGHTTP2_SETTINGS && (hd.flags & NGHTTP2_FLAG_ACK)) {
            ++server.settingsAcks;
        } else if (hd.type == NGHTTP2_PING && (hd.flags & NGHTTP2_FLAG_ACK)) {
            ++server.pingAcks;
        } else if (hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            bool endStream = hd.flags & NGHTTP2_FLAG_END_STREAM;
            // operator[] creates the entry if no header had done so.
            server.requests[hd.stream_id].endStream = endStream;
            if (endStream) {
                server.onRequest(hd.stream_id);
            }
        }
        return 0;
    }

    static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLength,
                        const uint8_t* value, size_t valueLength, uint8_t, void* user) {
        self(user).requests[frame->hd.stream_id].headers.emplace_back(
            std::string(reinterpret_cast<const char*>(name), nameLength),
            std::string(reinterpret_cast<const char*>(value), valueLength));
        return 0;
    }

    static int onStreamClose(nghttp2_session*, int32_t streamId, uint32_t errorCode, void* user) {
        self(user).streamClosedWith[streamId] = errorCode;
        return 0;
    }

    // Called by nghttp2 whenever it may send more DATA; length is at most what flow control and
    // frame size allow at that moment. Each call fills up to that many 'b' octets and sets EOF
    // once the count reaches zero.
    static ssize_t readBody(nghttp2_session*, int32_t streamId, uint8_t* buffer, size_t length, uint32_t* flags,
                           nghttp2_data_source*, void* user) {
        size_t& left = self(user).bodyLeft_[streamId];
        size_t n = std::min(length, left);
        std::memset(buffer, 'b', n);
        left -= n;
        if (left == 0) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
        }
        return static_cast<ssize_t>(n);
    }

    nghttp2_session* session_ = nullptr;
    // Written by respond() and counted down by readBody, per stream id.
    std::map<int32_t, size_t> bodyLeft_;
};

// Passes bytes both ways until neither side has anything more to say.
void exchange(ClientSession& client, Server& server) {
    // Each round sends the client's output to the server and the server's output to the client; a
    // round in which neither side had anything ends the loop. The cap of 64 rounds turns endless
    // chatter into a test failure.
    for (int round = 0; round < 64; ++round) {
        std::string toServer = client.takeOutput();
        if (!toServer.empty()) {
            // A short count or a negative error from nghttp2 fails the test here.
            ASSERT_EQ(server.feed(toServer), static_cast<ssize_t>(toServer.size()));
        }
        std::string toClient = server.drain();
        if (!toClient.empty()) {
            // receive's result is not checked here; tests ask the session afterwards.
            client.receive(toClient);
        }
        if (toServer.empty() && toClient.empty()) {
            return;
        }
    }
    FAIL() << "the two sides kept talking";
}

// response() fails when the stream failed, and holds an empty optional while the stream still
// waits. Either way a default ResponseHead is returned so the caller's comparisons fail too.
ResponseHead responseOf(const ClientSession& client, uint32_t streamId) {
    auto response = client.response(streamId);
    if (!response) {
        ADD_FAILURE() << "stream " << streamId << " failed: " << response.error().text;
        return {};
    }
    if (!response->has_value()) {
        ADD_FAILURE() << "stream " << streamId << " still waits";
        return {};
    }
    return **response;
}

bool sawFrameType(const Server& server, uint8_t type) {
    return std::any_of(server.framesSeen.begin(), server.framesSeen.end(),
                       [&](const nghttp2_frame_hd& hd) { return hd.type == type; });
}

class SessionWithServerTest : public testing::Test {
protected:
    uint32_t submit(std::string_view path, const Fields& fields = {}) {
        // Every request from this helper goes to the authority "example.org"; on refusal it
        // returns 0, which no client stream id can be.
        auto id = client.submitHead("example.org", path, fields, kUserAgent);
        EXPECT_TRUE(id) << id.error().text;
        return id ? *id : 0;
    }

    ClientSession client;
    Server server;
};

// The server must see :authority, :method, :path and :scheme in that order, then the caller's
// fields in the order given with lower-cased names, unlike the HTTP/1.1 writer's sorting, and
// user-agent last. The scheme is https even with port 8443.
TEST_F(SessionWithServerTest, ServerReadsTheHeaderBlockInItsFixedOrder) {
    auto id = client.submitHead("example.org:8443", "/a/b?q=1",
                                {{"Referer", "https://example.org/"}, {"Authorization", "Basic dTpw"}}, kUserAgent);
    ASSERT_TRUE(id);
    // The first client stream is always 1.
    EXPECT_EQ(*id, 1u);
    exchange(client, server);

    ASSERT_EQ(server.requests.count(1), 1u);
    const Server::Request& request = server.requests[1];
    EXPECT_TRUE(request.endStream);
    EXPECT_EQ(request.headers, (Fields{{":authority", "example.org:8443"},
                                       {":method", "HEAD"},
                                       {":path", "/a/b?q=1"},
                                       {":scheme", "https"},
                                       {"referer", "https://example.org/"},
                                       {"authorization", "Basic dTpw"},
                                       {"user-agent", std::string(kUserAgent)}}));
    EXPECT_EQ(responseOf(client, 1).status, 200);
    EXPECT_FALSE(client.failed());
    // The stream must close cleanly at the server, not be reset.
    EXPECT_EQ(server.streamClosedWith[1], static_cast<uint32_t>(NGHTTP2_NO_ERROR));
}

// The server's constructor SETTINGS must be acknowledged exactly once, and the PING queued before
// any exchange gets one acknowledgement.
TEST_F(SessionWithServerTest, SettingsAcknowledgedAndPingAnswered) {
    ASSERT_EQ(nghttp2_submit_ping(server.session(), NGHTTP2_FLAG_NONE, nullptr), 0);
    exchange(client, server);
    EXPECT_EQ(server.settingsAcks, 1);
    EXPECT_EQ(server.pingAcks, 1);
    EXPECT_FALSE(client.failed());
}

TEST_F(SessionWithServerTest, RedirectAndFollowUpShareTheConnection) {
    server.onRequest = [this](int32_t streamId) {
        // headers[2] is :path because of the fixed pseudo-header order checked above.
        if (server.requests[streamId].headers[2].second == "/") {
            server.respond(streamId, 301, {{"location", "https://example.org/next"}, {"server", "test"}});
        } else {
            server.respond(streamId, 200, {{"location", "https://example.org/other"}, {"server", "test"}});
        }
    };
    EXPECT_EQ(submit("/"), 1u);
    exchange(client, server);
    ResponseHead first = responseOf(client, 1);
    EXPECT_EQ(first.status, 301);
    EXPECT_EQ(first.field("location"), "https://example.org/next");

    // The follow-up gets stream 3 on the same session, so the connection is reused rather than
    // replaced.
    EXPECT_EQ(submit("/next", {{"Referer", "https://example.org/"}}), 3u);
    exchange(client, server);
    ResponseHead second = responseOf(client, 3);  // "server" now comes from the dynamic table
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.field("location"), "https://example.org/other");
    EXPECT_EQ(second.field("server"), "test");
    EXPECT_EQ(server.requests[3].headers[2], (std::pair<std::string, std::string>{":path", "/next"}));
    // Stream 5 is assigned at submit time, without any exchange.
    EXPECT_EQ(submit("/again"), 5u);
}

// 20000 octets exceed the default frame size of 16384, so both the request and the response block
// must be split into HEADERS plus CONTINUATION.
TEST_F(SessionWithServerTest, LargeHeaderBlocksTravelInContinuationFrames) {
    // Octets with codes of eight bits or more stay as they are, so the blocks stay large.
    std::string referer = "https://example.org/" + std::string(20000, 'X');
    std::string location = "https://example.org/" + std::string(20000, 'Z');
    // Captures by reference; the lambda only runs inside exchange(), while location is alive.
    server.onRequest = [&](int32_t streamId) { server.respond(streamId, 302, {{"location", location}}); };
    submit("/", {{"referer", referer}});
    exchange(client, server);
    EXPECT_TRUE(sawFrameType(server, NGHTTP2_CONTINUATION));
    // headers[4] is the referer, right after the four pseudo-headers.
    EXPECT_EQ(server.requests[1].headers[4].second, referer);
    EXPECT_TRUE(server.requests[1].endStream);
    EXPECT_EQ(responseOf(client, 1).field("location"), location);
}

// The first exchange delivers the server's larger frame size before the submit, so the 20000-octet
// referer fits in a single HEADERS frame.
TEST(SessionServerSettingsTest, LargerFrameSizeOfTheServerIsUsed) {
    Server server({{NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 65536}});
    ClientSession client;
    exchange(client, server);
    ASSERT_TRUE(client.submitHead("example.org", "/", {{"referer", std::string(20000, 'X')}}, kUserAgent));
    exchange(client, server);
    EXPECT_FALSE(sawFrameType(server, NGHTTP2_CONTINUATION));
    EXPECT_EQ(responseOf(client, 1).status, 200);
}

// With a header table size of 0 from the server, two requests must still succeed and get ids 1 and
// 3.
TEST(SessionServerSettingsTest, ServerTableSizeOfZeroNeedsNothingFurther) {
    Server server({{NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, 0}});
    ClientSession client;
    exchange(client, server);
    for (uint32_t expected : {1u, 3u}) {
        auto id = client.submitHead("example.org", "/", {{"referer", "https://example.org/x"}}, kUserAgent);
        ASSERT_TRUE(id);
        EXPECT_EQ(*id, expected);
        exchange(client, server);
        EXPECT_EQ(responseOf(client, expected).status, 200);
    }
    EXPECT_FALSE(client.failed());
}

// With one concurrent stream allowed, stream 1 blocks further submits until its response has come;
// onRequest does nothing so the test answers by hand.
TEST(SessionServerSettingsTest, ConcurrentStreamLimitHoldsBackTheNextRequest) {
    Server server({{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1}});
    server.onRequest = [](int32_t) {};
    ClientSession client;
    exchange(client, server);
    ASSERT_TRUE(client.submitHead("example.org", "/", {}, kUserAgent));
    EXPECT_FALSE(client.canSubmit());
    EXPECT_FALSE(client.submitHead("example.org", "/", {}, kUserAgent));
    server.respond(1, 200);
    exchange(client, server);
    EXPECT_EQ(responseOf(client, 1).status, 200);
    EXPECT_TRUE(client.canSubmit());
}

// A REFUSED_STREAM reset fails stream 1 only; its error text names the code, and the next request
// on stream 3 is answered normally.
TEST_F(SessionWithServerTest, ServerResetFailsOnlyThatStream) {
    server.onRequest = [this](int32_t streamId) {
        if (streamId == 1) {
            nghttp2_submit_rst_stream(server.session(), NGHTTP2_FLAG_NONE, streamId, NGHTTP2_REFUSED_STREAM);
        } else {
            server.respond(streamId, 200);
        }
    };
    submit("/");
    exchange(client, server);
    auto first = client.response(1);
    ASSERT_FALSE(first);
    EXPECT_NE(first.error().text.find("REFUSED_STREAM"), std::string::npos) << first.error().text;
    EXPECT_FALSE(client.failed());
    EXPECT_EQ(submit("/"), 3u);
    exchange(client, server);
    EXPECT_EQ(responseOf(client, 3).status, 200);
}

// The GOAWAY's last stream id is 1, so stream 3 fails while stream 1 still waits and later gets
// its 204. No new request may start after a GOAWAY, yet with NO_ERROR the session does not count
// as failed.
TEST_F(SessionWithServerTest, GoawayFailsLaterStreamsAndKeepsEarlierOnes) {
    server.onRequest = [](int32_t) {};
    submit("/");
    submit("/");
    exchange(client, server);
    ASSERT_EQ(nghttp2_submit_goaway(server.session(), NGHTTP2_FLAG_NONE, 1, NGHTTP2_NO_ERROR, nullptr, 0), 0);
    exchange(client, server);
    EXPECT_FALSE(client.response(3));
    ASSERT_TRUE(client.response(1));
    EXPECT_FALSE(client.response(1)->has_value());
    EXPECT_FALSE(client.canSubmit());
    EXPECT_FALSE(client.submitHead("example.org", "/", {}, kUserAgent));

    server.respond(1, 204);
    exchange(client, server);
    EXPECT_EQ(responseOf(client, 1).status, 204);
    EXPECT_FALSE(client.failed());
}

// The 100 and 103 heads on the stream are dropped; only the final 308 is reported.
TEST_F(SessionWithServerTest, InformationalResponsesAreSkipped) {
    server.onRequest = [this](int32_t streamId) {
        server.informational(streamId, 100);
        server.informational(streamId, 103);
        server.respond(streamId, 308, {{"location", "/moved"}});
    };
    submit("/");
    exchange(client, server);
    ResponseHead head = responseOf(client, 1);
    EXPECT_EQ(head.status, 308);
    EXPECT_EQ(head.field("location"), "/moved");
}

// 300000 octets exceed the default windows of 65535, so the server finishes and closes the stream
// only if the client keeps granting window for the body it never reads.
TEST_F(SessionWithServerTest, ContentOnAHeadResponseNeverStallsTheServer) {
    server.onRequest = [this](int32_t streamId) { server.respond(streamId, 200, {}, 300000); };
    submit("/");
    exchange(client, server);
    EXPECT_EQ(responseOf(client, 1).status, 200);
    ASSERT_EQ(server.streamClosedWith.count(1), 1u) << "the server could not finish sending";
    EXPECT_EQ(server.streamClosedWith[1], static_cast<uint32_t>(NGHTTP2_NO_ERROR));
    EXPECT_FALSE(client.failed());
}

// resetStream fails the stream locally at once with a "cancelled" error; the server sees CANCEL
// after the next exchange, and the stream no longer counts against submits.
TEST_F(SessionWithServerTest, ResetStreamCancelsItAtTheServer) {
    server.onRequest = [](int32_t) {};
    submit("/");
    exchange(client, server);
    client.resetStream(1);
    auto cancelled = client.response(1);
    ASSERT_FALSE(cancelled);
    EXPECT_NE(cancelled.error().text.find("cancelled"), std::string::npos);
    exchange(client, server);
    EXPECT_EQ(server.streamClosedWith[1], static_cast<uint32_t>(NGHTTP2_CANCEL));
    EXPECT_TRUE(client.canSubmit());
}

// ---------------------------------------------------------------------------------
// A server written frame by frame, for what a well-behaved server never sends.

std::string u32(uint32_t value) {
    // Four octets, most significant first.
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

// The 9-octet frame header: a 24-bit payload length, type, flags and a 32-bit stream id written as
// given, reserved bit included; payloads must be shorter than 2^24 octets.
std::string frame(uint8_t type, uint8_t flags, uint32_t streamId, std::string_view payload) {
    std::string out = {static_cast<char>(payload.size() >> 16), static_cast<char>(payload.size() >> 8),
                       static_cast<char>(payload.size()), static_cast<char>(type), static_cast<char>(flags)};
    return out + u32(streamId) + std::string(payload);
}

constexpr uint8_t kData = 0, kHeaders = 1, kPriority = 2, kRst = 3, kSettings = 4, kPushPromise = 5, kPing = 6,
                  kGoaway = 7, kWindowUpdate = 8, kContinuation = 9;
// END_STREAM and ACK share 0x1; which one is meant depends on the frame type.
constexpr uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4, kPadded = 0x8, kPriorityFlag = 0x20;

// Each entry is six octets, a 16-bit identifier then a 32-bit value; an empty list gives an empty
// SETTINGS frame on stream 0.
std::string settings(const std::vector<std::pair<uint16_t, uint32_t>>& values) {
    std::string payload;
    for (const auto& [id, value] : values) {
        payload += std::string{static_cast<char>(id >> 8), static_cast<char>(id)} + u32(value);
    }
    return frame(kSettings, 0, 0, payload);
}

// By default the block is complete but the stream stays open; callers add kEndStream or clear
// kEndHeaders as needed.
std::string headers(uint32_t streamId, std::string_view block, uint8_t flags = kEndHeaders) {
    return frame(kHeaders, flags, streamId, block);
}

// A literal field without indexing, with a literal name (both shorter than 127 octets).
std::string literal(std::string_view name, std::string_view value) {
    // A zero first octet selects HPACK's literal form without indexing and with a new name; each
    // length is one octet with the Huffman bit clear.
    return std::string(1, '\0') + static_cast<char>(name.size()) + std::string(name) +
           static_cast<char>(value.size()) + std::string(value);
}

const std::string kStatus200 = "\x88";
// A PING with eight octets of data on stream 0, not an acknowledgement.
const std::string kPing8 = frame(kPing, 0, 0, "12345678");

struct WireFrame {
    uint8_t type;
    uint8_t flags;
    uint32_t streamId;
    std::string payload;
};

std::vector<WireFrame> framesIn(std::string_view bytes) {
    // The client's output starts with the connection preface, which is not a frame and is skipped.
    if (bytes.substr(0, kClientPreface.size()) == kClientPreface) {
        bytes.remove_prefix(kClientPreface.size());
    }
    std::vector<WireFrame> frames;
    // Fewer than 9 octets left means no complete frame header; the check after the loop reports
    // such leftovers. The stream id is masked to drop the reserved bit.
    while (bytes.size() >= 9) {
        size_t length = (static_cast<uint8_t>(bytes[0]) << 16) | (static_cast<uint8_t>(bytes[1]) << 8) |
                        static_cast<uint8_t>(bytes[2]);
        frames.push_back({static_cast<uint8_t>(bytes[3]), static_cast<uint8_t>(bytes[4]),
                          readUint32(bytes, 5) & 0x7fffffff, std::string(bytes.substr(9, length))});
        bytes.remove_prefix(9 + length);
    }
    EXPECT_TRUE(bytes.empty()) << "output ends inside a frame";
    return frames;
}

std::optional<uint32_t> goawayCode(const std::string& output) {
    for (const WireFrame& f : framesIn(output)) {
        if (f.type == kGoaway) {
            // A GOAWAY payload holds the last stream id first, then the error code at offset 4.
            // Only the first GOAWAY found is reported.
            return readUint32(f.payload, 4);
        }
    }
    return std::nullopt;
}

std::optional<uint32_t> resetCode(const std::string& output, uint32_t streamId) {
    for (const WireFrame& f : framesIn(output)) {
        if (f.type == kRst && f.streamId == streamId) {
            // A RST_STREAM payload is just the error code.
            return readUint32(f.payload, 0);
        }
    }
    return std::nullopt;
}

// Sums every WINDOW_UPDATE increment for the stream; stream 0 gives the connection's total, and 0
// means none was sent.
uint32_t windowGranted(const std::string& output, uint32_t streamId) {
    uint32_t total = 0;
    for (const WireFrame& f : framesIn(output)) {
        if (f.type == kWindowUpdate && f.streamId == streamId) {
            total += readUint32(f.payload, 0);
        }
    }
    return total;
}

// One request on stream 1, the server's SETTINGS received and our output taken.
class RawServerTest : public testing::Test {
protected:
    void SetUp() override {
        // The request is submitted before any server frame arrives; receive returns a Failure that
        // is empty when all went well.
        auto id = session.submitHead("example.org", "/", {}, kUserAgent);
        ASSERT_TRUE(id);
        ASSERT_EQ(*id, 1u);
        ASSERT_FALSE(session.receive(settings({})));
        // Drops the preface, the client's SETTINGS, the request and the SETTINGS acknowledgement,
        // so tests see only new output.
        session.takeOutput();
    }

    ClientSession session;
};

// Test names from the cases' descriptions.
template <class Case>
std::string caseName(const testing::TestParamInfo<Case>& info) {
    // Letters and digits are kept and each run of other characters becomes one underscore, never a
    // leading one; the index keeps names unique. "SETTINGS_ENABLE_PUSH 1", case 19, becomes
    // "SETTINGS_ENABLE_PUSH_1_19".
    std::string name;
    for (const char* c = info.param.what; *c != '\0'; ++c) {
        bool alphanumeric = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9');
        if (alphanumeric) {
            name += *c;
        } else if (!name.empty() && name.back() != '_') {
            name += '_';
        }
    }
    return name + "_" + std::to_string(info.index);
}

// One input that must end the whole connection; code is expected both in the failure text, through
// errorCodeName, and in the GOAWAY sent.
struct ConnectionErrorCase {
    const char* what;
    std::string bytes;
    ErrorCode code;
};

class ConnectionErrorTest : public RawServerTest, public testing::WithParamInterface<ConnectionErrorCase> {};

TEST_P(ConnectionErrorTest, EndsTheConnectionWithGoaway) {
    const ConnectionErrorCase& c = GetParam();
    Failure failure = session.receive(c.bytes);
    ASSERT_TRUE(failure) << c.what;
    // The failure text must name the error code.
    EXPECT_NE(failure->text.find(errorCodeName(c.code)), std::string::npos) << failure->text;
    EXPECT_TRUE(session.failed());
    EXPECT_EQ(goawayCode(session.takeOutput()), static_cast<uint32_t>(c.code)) << failure->text;
    EXPECT_FALSE(session.response(1));
    EXPECT_FALSE(session.canSubmit());
    EXPECT_FALSE(session.submitHead("example.org", "/", {}, kUserAgent));
    // Once failed, the session reports failure for any further input and sends nothing more.
    EXPECT_TRUE(session.receive(headers(1, kStatus200)));
    EXPECT_EQ(session.takeOutput(), "") << "one GOAWAY, then silence";
}

std::string continuationFlood() {
    // A HEADERS frame without END_HEADERS followed by 200 empty CONTINUATION frames, none ending
    // the block.
    std::string bytes = headers(1, kStatus200, 0);
    for (int i = 0; i < 200; ++i) {
        bytes += frame(kContinuation, 0, 1, "");
    }
    return bytes;
}

std::string oversizedHeaderBlock() {
    // Five frames of 16384 octets each, 81920 in all, none ending the block; each frame is within
    // the default frame size, only the block as a whole is too large.
    std::string bytes = headers(1, std::string(16384, '\x88'), 0);
    for (int i = 0; i < 4; ++i) {
        bytes += frame(kContinuation, 0, 1, std::string(16384, '\x88'));
    }
    return bytes;
}

// SetUp has opened stream 1, so streams 3 and 5 are idle and stream 2 would be the server's. In
// the SETTINGS window case, stream 1's window starts at 65535 and the WINDOW_UPDATE raises it to
// 2^31-1; a new initial size of 65536 then adds one more, to 2^31.
const ConnectionErrorCase kConnectionErrors[] = {
    {"frame larger than our maximum", std::string("\x00\x40\x01\x00\x00\x00\x00\x00\x01", 9),
     ErrorCode::kFrameSizeError},
    {"header block that never ends", continuationFlood(), ErrorCode::kEnhanceYourCalm},
    {"header block beyond the size limit", oversizedHeaderBlock(), ErrorCode::kEnhanceYourCalm},
    {"DATA on stream 0", frame(kData, 0, 0, "x"), ErrorCode::kProtocolError},
    {"HEADERS on stream 0", headers(0, kStatus200), ErrorCode::kProtocolError},
    {"PRIORITY on stream 0", frame(kPriority, 0, 0, u32(1) + "\x10"), ErrorCode::kProtocolError},
    {"RST_STREAM on stream 0", frame(kRst, 0, 0, u32(8)), ErrorCode::kProtocolError},
    {"WINDOW_UPDATE of 0 on the connection", frame(kWindowUpdate, 0, 0, u32(0)), ErrorCode::kProtocolError},
    {"SETTINGS on a stream", frame(kSettings, 0, 1, ""), ErrorCode::kProtocolError},
    {"PING on a stream", frame(kPing, 0, 1, "12345678"), ErrorCode::kProtocolError},
    {"GOAWAY on a stream", frame(kGoaway, 0, 1, u32(0) + u32(0)), ErrorCode::kProtocolError},
    {"SETTINGS of 5 octets", frame(kSettings, 0, 0, "12345"), ErrorCode::kFrameSizeError},
    {"SETTINGS acknowledgement with a payload", frame(kSettings, kAck, 0, std::string("\0\x01\0\0\0\0", 6)),
     ErrorCode::kFrameSizeError},
    {"PING of 7 octets", frame(kPing, 0, 0, "1234567"), ErrorCode::kFrameSizeError},
    {"RST_STREAM of 3 octets", frame(kRst, 0, 1, std::string(3, '\0')), ErrorCode::kFrameSizeError},
    {"WINDOW_UPDATE of 3 octets", frame(kWindowUpdate, 0, 0, std::string("\0\0\x01", 3)), ErrorCode::kFrameSizeError},
    {"GOAWAY of 7 octets", frame(kGoaway, 0, 0, std::string(7, '\0')), ErrorCode::kFrameSizeError},
    {"PRIORITY of 4 octets", frame(kPriority, 0, 1, u32(0)), ErrorCode::kFrameSizeError},
    {"HEADERS too short for its priority", frame(kHeaders, kEndHeaders | kPriorityFlag, 1, "\0\0"),
     ErrorCode::kFrameSizeError},
    {"SETTINGS_ENABLE_PUSH 1", settings({{2, 1}}), ErrorCode::kProtocolError},
    {"SETTINGS_ENABLE_PUSH 2", settings({{2, 2}}), ErrorCode::kProtocolError},
    {"SETTINGS_INITIAL_WINDOW_SIZE 2^31", settings({{4, 0x80000000u}}), ErrorCode::kFlowControlError},
    {"SETTINGS_MAX_FRAME_SIZE 16383", settings({{5, 16383}}), ErrorCode::kProtocolError},
    {"SETTINGS_MAX_FRAME_SIZE 2^24", settings({{5, 1u << 24}}), ErrorCode::kProtocolError},
    {"connection window beyond 2^31-1", frame(kWindowUpdate, 0, 0, u32(0x7fffffff)), ErrorCode::kFlowControlError},
    {"stream window pushed beyond 2^31-1 by SETTINGS",
     frame(kWindowUpdate, 0, 1, u32(0x7fffffff - 65535)) + settings({{4, 65536}}), ErrorCode::kFlowControlError},
    {"PUSH_PROMISE", frame(kPushPromise, kEndHeaders, 1, u32(2) + "\x82"), ErrorCode::kProtocolError},
    {"HEADERS on a stream we did not open", headers(3, kStatus200), ErrorCode::kProtocolError},
    {"HEADERS on a server stream", headers(2, kStatus200), ErrorCode::kProtocolError},
    {"DATA on a stream we did not open", frame(kData, 0, 3, "x"), ErrorCode::kProtocolError},
    {"RST_STREAM on a stream we did not open", frame(kRst, 0, 5, u32(8)), ErrorCode::kProtocolError},
    {"WINDOW_UPDATE on a stream we did not open", frame(kWindowUpdate, 0, 3, u32(1)), ErrorCode::kProtocolError},
    {"CONTINUATION without HEADERS", frame(kContinuation, kEndHeaders, 1, kStatus200), ErrorCode::kProtocolError},
    {"PING inside a header block", headers(1, kStatus200, 0) + kPing8, ErrorCode::kProtocolError},
    {"GOAWAY inside a header block", headers(1, kStatus200, 0) + frame(kGoaway, 0, 0, u32(1) + u32(0)),
     ErrorCode::kProtocolError},
    {"CONTINUATION of another stream", headers(1, kStatus200, 0) + frame(kContinuation, kEndHeaders, 3, ""),
     ErrorCode::kProtocolError},
    {"padding as long as the frame", frame(kHeaders, kEndHeaders | kPadded, 1, std::string("\x03\x88\0", 3)),
     ErrorCode::kProtocolError},
    {"padded DATA without a pad length", frame(kData, kPadded, 1, ""), ErrorCode::kProtocolError},
    {"stream depending on itself", frame(kHeaders, kEndHeaders | kPriorityFlag, 1, u32(1) + "\x10\x88"),
     ErrorCode::kProtocolError},
    {"PRIORITY making a stream depend on itself", frame(kPriority, 0, 1, u32(1) + "\x10"), ErrorCode::kProtocolError},
    {"HPACK index 0", headers(1, "\x80"), ErrorCode::kCompressionError},
    {"HPACK index past the table", headers(1, "\xbe"), ErrorCode::kCompressionError},
    {"HPACK table size beyond our limit", headers(1, "\x3f\xe2\x1f\x88"), ErrorCode::kCompressionError},
    {"HPACK table size update after a field", headers(1, "\x88\x20"), ErrorCode::kCompressionError},
    {"HPACK Huffman padding of eight bits", headers(1, "\x08\x81\xff"), ErrorCode::kCompressionError},
    {"HPACK block cut short", headers(1, "\x08\x05" "20"), ErrorCode::kCompressionError},
    {"HEADERS after the server reset the stream", frame(kRst, 0, 1, u32(2)) + headers(1, kStatus200),
     ErrorCode::kStreamClosed},
};

// caseName turns each case's description into its test name.
INSTANTIATE_TEST_SUITE_P(BadInput, ConnectionErrorTest, testing::ValuesIn(kConnectionErrors),
                         caseName<ConnectionErrorCase>);

TEST(SessionPrefaceTest, ServerMustStartWithSettings) {
    // The server's first frame must be SETTINGS; a PING, a SETTINGS acknowledgement or a HEADERS
    // first each get a PROTOCOL_ERROR GOAWAY.
    for (const std::string& first : {kPing8, frame(kSettings, kAck, 0, ""), headers(1, kStatus200)}) {
        ClientSession session;
        ASSERT_TRUE(session.submitHead("example.org", "/", {}, kUserAgent));
        EXPECT_TRUE(session.receive(first));
        EXPECT_EQ(goawayCode(session.takeOutput()), static_cast<uint32_t>(ErrorCode::kProtocolError));
    }
}

TEST(SessionPrefaceTest, OurPrefaceAndSettingsComeFirst) {
    ClientSession session;
    // Taken before any request, so it holds only what the session sends on creation: the preface
    // and exactly one SETTINGS frame.
    std::string output = session.takeOutput();
    ASSERT_EQ(output.substr(0, kClientPreface.size()), kClientPreface);
    std::vector<WireFrame> frames = framesIn(output);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, kSettings);
    EXPECT_EQ(frames[0].payload, std::string("\0\x02\0\0\0\0\0\x06\0\x01\0\0", 12))
        << "ENABLE_PUSH 0, header list 64 KiB";
}

// One input that must fail stream 1 alone while the connection lives on.
struct StreamErrorCase {
    const char* what;
    std::string bytes;
    std::optional<ErrorCode> reset;  // none when the stream had already ended
};

class StreamErrorTest : public RawServerTest, public testing::WithParamInterface<StreamErrorCase> {};

TEST_P(StreamErrorTest, FailsTheStreamAndKeepsTheConnection) {
    const StreamErrorCase& c = GetParam();
    // A stream error is not a Failure of receive and does not mark the session failed.
    ASSERT_FALSE(session.receive(c.bytes)) << c.what;
    EXPECT_FALSE(session.failed());
    auto outcome = session.response(1);
    ASSERT_FALSE(outcome) << c.what;
    std::string output = session.takeOutput();
    // A stream error must never produce a GOAWAY.
    EXPECT_EQ(goawayCode(output), std::nullopt);
    if (c.reset) {
        EXPECT_EQ(resetCode(output, 1), static_cast<uint32_t>(*c.reset)) << outcome.error().text;
    } else {
        EXPECT_EQ(resetCode(output, 1), std::nullopt) << outcome.error().text;
    }

    // The connection, HPACK state included, still serves the next request.
    ASSERT_TRUE(session.canSubmit());
    // The next stream id comes from submitHead, since SetUp already used stream 1.
    auto next = session.submitHead("example.org", "/", {}, kUserAgent);
    ASSERT_TRUE(next);
    ASSERT_FALSE(session.receive(headers(*next, "\x48\x03" "204", kEndHeaders | kEndStream)));
    EXPECT_EQ(responseOf(session, *next).status, 204);
}

std::string oversizedHeaderList() {
    // One HEADERS frame of about 3040 octets, well within a frame, whose decoded header list the
    // case name places beyond 64 KiB.
    std::string block = "\x88\x40\x05x-big\x7f\xb9\x16" + std::string(3000, 'v');
    return headers(1, block + std::string(30, '\xbe'));
}

// Besides bad :status values, ordering and field syntax, this covers DATA before a final head. The
// last four cases end or reset the stream themselves, so the client must fail the stream without
// sending RST_STREAM.
const StreamErrorCase kStreamErrors[] = {
    {"no :status", headers(1, literal("location", "/x")), ErrorCode::kProtocolError},
    {":status not a number", headers(1, literal(":status", "abc")), ErrorCode::kProtocolError},
    {":status of two digits", headers(1, literal(":status", "20")), ErrorCode::kProtocolError},
    {":status of four digits", headers(1, literal(":status", "2000")), ErrorCode::kProtocolError},
    {":status 600", headers(1, literal(":status", "600")), ErrorCode::kProtocolError},
    {":status 101", headers(1, literal(":status", "101")), ErrorCode::kProtocolError},
    {":status twice", headers(1, "\x88\x88"), ErrorCode::kProtocolError},
    {":status after a regular field", headers(1, literal("server", "x") + kStatus200), ErrorCode::kProtocolError},
    {"request pseudo-header", headers(1, kStatus200 + literal(":path", "/")), ErrorCode::kProtocolError},
    {"unknown pseudo-header", headers(1, kStatus200 + literal(":foo", "x")), ErrorCode::kProtocolError},
    {"upper-case name", headers(1, kStatus200 + literal("Location", "/x")), ErrorCode::kProtocolError},
    {"empty name", headers(1, kStatus200 + literal("", "x")), ErrorCode::kProtocolError},
    {"blank in a name", headers(1, kStatus200 + literal("a b", "x")), ErrorCode::kProtocolError},
    {"colon in a regular name", headers(1, kStatus200 + literal("a:b", "x")), ErrorCode::kProtocolError},
    {"connection-specific field", headers(1, kStatus200 + literal("connection", "close")), ErrorCode::kProtocolError},
    {"transfer-encoding", headers(1, kStatus200 + literal("transfer-encoding", "chunked")),
     ErrorCode::kProtocolError},
    {"CR LF in a value", headers(1, kStatus200 + literal("location", "/a\r\nx: y")), ErrorCode::kProtocolError},
    {"NUL in a value", headers(1, kStatus200 + literal("location", std::string("/a\0b", 4))),
     ErrorCode::kProtocolError},
    {"value starting with a blank", headers(1, kStatus200 + literal("location", " /a")), ErrorCode::kProtocolError},
    {"header list beyond 64 KiB", oversizedHeaderList(), ErrorCode::kProtocolError},
    {"DATA before the response header", frame(kData, 0, 1, "x"), ErrorCode::kProtocolError},
    {"DATA after an informational response", headers(1, literal(":status", "103")) + frame(kData, 0, 1, "x"),
     ErrorCode::kProtocolError},
    {"stream window beyond 2^31-1", frame(kWindowUpdate, 0, 1, u32(0x7fffffff)), ErrorCode::kFlowControlError},
    {"WINDOW_UPDATE of 0 on the stream", frame(kWindowUpdate, 0, 1, u32(0)), ErrorCode::kProtocolError},
    {"informational response ending the stream", headers(1, literal(":status", "100"), kEndHeaders | kEndStream),
     std::nullopt},
    {"malformed response ending the stream", headers(1, literal("location", "/x"), kEndHeaders | kEndStream),
     std::nullopt},
    {"DATA ending the stream before any response", frame(kData, kEndStream, 1, ""), std::nullopt},
    {"server reset", frame(kRst, 0, 1, u32(0xb)), std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(BadInput, StreamErrorTest, testing::ValuesIn(kStreamErrors), caseName<StreamErrorCase>);

// deadlineResetFirst makes the client reset stream 1 itself before the bytes arrive; reset and
// goaway are the codes expected in the client's output, if any.
struct AfterResponseCase {
    const char* what;
    bool deadlineResetFirst;
    std::string bytes;
    std::optional<ErrorCode> reset;
    std::optional<ErrorCode> goaway;
};

class AfterResponseTest : public RawServerTest, public testing::WithParamInterface<AfterResponseCase> {};

TEST_P(AfterResponseTest, ResponseStaysWhateverFollows) {
    const AfterResponseCase& c = GetParam();
    // The head is complete but the stream is still open, so the case bytes can continue, end or
    // break the stream.
    ASSERT_FALSE(session.receive(headers(1, "\x8d" + literal("location", "/x"))));  // 404, stream left open
    if (c.deadlineResetFirst) {
        session.resetStream(1);
    }
    // receive fails exactly when the case expects a GOAWAY, that is, a connection error.
    EXPECT_EQ(static_cast<bool>(session.receive(c.bytes)), c.goaway.has_value()) << c.what;
    ResponseHead head = responseOf(session, 1);
    EXPECT_EQ(head.status, 404) << c.what;
    EXPECT_EQ(head.field("location"), "/x");
    // Turns an expected ErrorCode into the raw value the frame helpers return.
    auto expected = [](std::optional<ErrorCode> code) {
        return code ? std::optional<uint32_t>(static_cast<uint32_t>(*code)) : std::nullopt;
    };
    std::string output = session.takeOutput();
    EXPECT_EQ(resetCode(output, 1), expected(c.reset)) << c.what;
    EXPECT_EQ(goawayCode(output), expected(c.goaway)) << c.what;
}

// An empty DATA frame that ends stream 1 from the server side.
const std::string kEnd = frame(kData, kEndStream, 1, "");

// Trailers that end the stream are accepted, even one carrying a pseudo-header, while a second
// block without END_STREAM resets the stream. After a deadline reset the CANCEL in the output is
// the client's own reset and late frames add nothing; frames after the stream has ended are a
// connection error, STREAM_CLOSED.
const AfterResponseCase kAfterResponse[] = {
    {"server reset", false, frame(kRst, 0, 1, u32(2)), std::nullopt, std::nullopt},
    {"valid trailers", false, headers(1, literal("x-t", "1"), kEndHeaders | kEndStream), std::nullopt, std::nullopt},
    {"trailers with a pseudo-header", false, headers(1, kStatus200, kEndHeaders | kEndStream), std::nullopt,
     std::nullopt},
    {"second header block without END_STREAM", false, headers(1, literal("x-t", "1")), ErrorCode::kProtocolError,
     std::nullopt},
    {"content", false, frame(kData, 0, 1, "body") + frame(kData, kEndStream, 1, "more"), std::nullopt, std::nullopt},
    {"late frames after a deadline reset", true, headers(1, literal("x-t", "1"), kEndHeaders | kEndStream) + kEnd,
     ErrorCode::kCancel, std::nullopt},
    {"GOAWAY naming no stream", false, frame(kGoaway, 0, 0, u32(0) + u32(0)), std::nullopt, std::nullopt},
    {"HEADERS after the stream ended", false, kEnd + headers(1, kStatus200), std::nullopt, ErrorCode::kStreamClosed},
    {"DATA after the stream ended", false, kEnd + kEnd, std::nullopt, ErrorCode::kStreamClosed},
    {"connection error", false, frame(kData, 0, 0, "x"), std::nullopt, ErrorCode::kProtocolError},
};

INSTANTIATE_TEST_SUITE_P(Cases, AfterResponseTest, testing::ValuesIn(kAfterResponse), caseName<AfterResponseCase>);

TEST_F(RawServerTest, ResetStreamDropsLateFramesButKeepsTheTable) {
    session.resetStream(1);
    // The reset goes out as RST_STREAM with CANCEL and the stream fails locally.
    EXPECT_EQ(resetCode(session.takeOutput(), 1), static_cast<uint32_t>(ErrorCode::kCancel));
    EXPECT_FALSE(session.response(1));
    session.resetStream(1);
    // A second reset of the same stream sends nothing.
    EXPECT_EQ(session.takeOutput(), "") << "a stream is reset once";

    // The late response adds ":status 302" to the table; the next response refers to it.
    ASSERT_FALSE(session.receive(headers(1, "\x48\x03" "302") + frame(kData, kEndStream, 1, "late")));
    EXPECT_FALSE(session.response(1));
    auto next = session.submitHead("example.org", "/", {}, kUserAgent);
    ASSERT_TRUE(next);
    ASSERT_FALSE(session.receive(headers(*next, "\xbe", kEndHeaders | kEndStream)));
    EXPECT_EQ(responseOf(session, *next).status, 302);
}

// Drops a GOAWAY or a RST_STREAM before each frame of a response and at its end. A RST_STREAM
// before the head makes the HEADERS that follows arrive on a reset stream, a connection error,
// hence "c"; between head and DATA the head has already arrived, hence "R"; after the end it
// changes nothing. Anything inside the split header block is a connection error.
TEST_F(RawServerTest, GoawayOrResetAtEveryPointOfAResponse) {
    const std::vector<std::string> response = {
        kPing8,
        headers(1, kStatus200 + literal("location", "/next"), 0),
        frame(kContinuation, kEndHeaders, 1, literal("server", "x")),
        frame(kData, kEndStream, 1, ""),
    };
    struct Interruption {
        const char* what;
        std::string frame;
        // Per position 0..4 (before each frame, then at the end): 'r' response, 's' stream
        // failed with the connection alive, 'c' connection failed without response,
        // 'R' connection failed after the response had come.
        std::string expected;
    };
    for (const Interruption& interruption : std::vector<Interruption>{
             {"GOAWAY keeping stream 1", frame(kGoaway, 0, 0, u32(1) + u32(0)), "rrcrr"},
             {"GOAWAY dropping stream 1", frame(kGoaway, 0, 0, u32(0) + u32(2)), "sscrr"},
             {"RST_STREAM", frame(kRst, 0, 1, u32(2)), "cccRr"},
         }) {
        for (size_t position = 0; position <= response.size(); ++position) {
            ClientSession client;
            ASSERT_TRUE(client.submitHead("example.org", "/", {}, kUserAgent));
            std::string bytes = settings({});
            for (size_t i = 0; i < response.size(); ++i) {
                // The interruption goes right before response[position]; position equal to
                // response.size() appends it after the last frame.
                bytes += (i == position ? interruption.frame : "") + response[i];
            }
            if (position == response.size()) {
                bytes += interruption.frame;
            }
            client.receive(bytes);
            auto outcome = client.response(1);
            bool hasResponse = outcome && outcome->has_value();
            // Maps the outcome to the letters explained in Interruption's comment.
            char seen = hasResponse ? (client.failed() ? 'R' : 'r') : (client.failed() ? 'c' : 's');
            EXPECT_EQ(seen, interruption.expected[position]) << interruption.what << " at " << position;
            if (hasResponse) {
                EXPECT_EQ((*outcome)->field("location"), "/next");
            }
        }
    }
}

// Each 16384-octet DATA frame is granted back on both the connection and the stream, 5 × 16384 =
// 81920 each, although the content is never read.
TEST_F(RawServerTest, EveryOctetOfContentIsHandedBack) {
    ASSERT_FALSE(session.receive(headers(1, kStatus200)));
    for (int i = 0; i < 5; ++i) {
        ASSERT_FALSE(session.receive(frame(kData, 0, 1, std::string(16384, 'x'))));
    }
    std::string output = session.takeOutput();
    EXPECT_EQ(windowGranted(output, 0), 5u * 16384);
    EXPECT_EQ(windowGranted(output, 1), 5u * 16384);

    // Padding counts too; the end of the stream needs no more stream window.
    ASSERT_FALSE(session.receive(frame(kData, kPadded | kEndStream, 1, std::string("\x05" "abcd\0\0\0\0\0", 10))));
    output = session.takeOutput();
    EXPECT_EQ(windowGranted(output, 0), 10u);
    EXPECT_EQ(windowGranted(output, 1), 0u);
    EXPECT_EQ(responseOf(session, 1).status, 200);
}

TEST_F(RawServerTest, UnknownFramesAndPaddingAreAccepted) {
    // Unknown frame types on stream 0 and stream 1, PRIORITY on stream 1 and on idle stream 7, an
    // unknown setting, acknowledgements of SETTINGS and PING, and a HEADERS frame with padding and
    // priority must all be accepted.
    std::string bytes = frame(0xfa, 0, 0, "abc") + frame(0xfa, 0xff, 1, "") + frame(kPriority, 0, 1, u32(3) + "\x10") +
                        frame(kPriority, 0, 7, u32(1) + "\x10") + settings({{0x99, 7}, {1, 0}, {6, 100}}) +
                        frame(kSettings, kAck, 0, "") + frame(kPing, kAck, 0, "12345678");
    bytes += frame(kHeaders, kEndHeaders | kPadded | kPriorityFlag | kEndStream, 1,
                   std::string("\x02\0\0\0\0\x10\x88\0\0", 9));
    ASSERT_FALSE(session.receive(bytes));
    EXPECT_EQ(responseOf(session, 1).status, 200);
    std::vector<WireFrame> sent = framesIn(session.takeOutput());
    // Acknowledgements are never answered, so the only reply is the acknowledgement of the
    // SETTINGS frame.
    ASSERT_EQ(sent.size(), 1u) << "only the SETTINGS acknowledgement";
    EXPECT_EQ(sent[0].type, kSettings);
    EXPECT_EQ(sent[0].flags, kAck);
}

TEST_F(RawServerTest, PingIsAnsweredWithItsData) {
    ASSERT_FALSE(session.receive(kPing8));
    std::vector<WireFrame> sent = framesIn(session.takeOutput());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, kPing);
    EXPECT_EQ(sent[0].flags, kAck);
    // The PING reply carries the same eight octets, with the ACK flag.
    EXPECT_EQ(sent[0].payload, "12345678");
}

TEST_F(RawServerTest, UnreadAnswersAreBounded) {
    std::string pings;
    // Each PING needs a 17-octet acknowledgement, so 70000 of them would queue 1190000 octets of
    // answers that are never taken.
    for (int i = 0; i < 70000; ++i) {
        pings += kPing8;
    }
    Failure failure = session.receive(pings);
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->text.find("ENHANCE_YOUR_CALM"), std::string::npos);
    // Output stops near kMaxPendingOutput; the 64 octets allow for the last frames queued before
    // the limit was noticed.
    EXPECT_LE(session.takeOutput().size(), kMaxPendingOutput + 64);
}

TEST(SessionChunkingTest, OctetByOctetEqualsAllAtOnce) {
    // Covers SETTINGS, PING, a header block split across two CONTINUATION frames, and padded DATA
    // ending the stream.
    std::string bytes = settings({{4, 100000}}) + kPing8 + headers(1, "\x48\x03" "301", 0) +
                        frame(kContinuation, 0, 1, literal("location", "/" + std::string(100, 'l'))) +
                        frame(kContinuation, kEndHeaders, 1, "") +
                        frame(kData, kEndStream | kPadded, 1, std::string("\x02x\0\0", 4));
    ClientSession whole;
    ClientSession pieces;
    for (ClientSession* session : {&whole, &pieces}) {
        ASSERT_TRUE(session->submitHead("example.org", "/", {}, kUserAgent));
    }
    ASSERT_FALSE(whole.receive(bytes));
    for (char c : bytes) {
        ASSERT_FALSE(pieces.receive(std::string_view(&c, 1)));
    }
    // Both sessions must have queued the same octets, acknowledgements and window updates
    // included.
    EXPECT_EQ(whole.takeOutput(), pieces.takeOutput());
    ResponseHead head = responseOf(pieces, 1);
    EXPECT_EQ(head.status, 301);
    EXPECT_EQ(head.field("location"), "/" + std::string(100, 'l'));
    EXPECT_EQ(responseOf(whole, 1).fields, head.fields);
}

TEST(SessionSubmitTest, StreamIdsAreOddAndIncreasing) {
    ClientSession session;
    // Ids are odd and rise by 2 at each submit, without any server involved.
    for (uint32_t expected : {1u, 3u, 5u, 7u}) {
        auto id = session.submitHead("example.org", "/", {}, kUserAgent);
        ASSERT_TRUE(id);
        EXPECT_EQ(*id, expected);
    }
    // Stream 9 was never opened, so response() fails for it.
    EXPECT_FALSE(session.response(9));
}

TEST(SessionSubmitTest, RefusesWhatCannotBeSent) {
    struct Case {
        const char* what;
        std::string authority;
        std::string path;
        Fields fields;
        std::string userAgent;
    };
    // Each case has one flaw: an empty or blank-holding authority, a path that is empty, relative
    // or holds a blank, a bad field name, a pseudo-header or connection-specific field among the
    // fields, or a line break in a value or the user agent.
    for (const Case& c : std::vector<Case>{
             {"empty authority", "", "/", {}, "ua"},
             {"blank in the authority", "a b", "/", {}, "ua"},
             {"empty path", "example.org", "", {}, "ua"},
             {"relative path", "example.org", "x", {}, "ua"},
             {"blank in the path", "example.org", "/a b", {}, "ua"},
             {"name with a blank", "example.org", "/", {{"x y", "1"}}, "ua"},
             {"empty name", "example.org", "/", {{"", "1"}}, "ua"},
             {"pseudo-header among the fields", "example.org", "/", {{":method", "GET"}}, "ua"},
             {"connection-specific field", "example.org", "/", {{"Connection", "close"}}, "ua"},
             {"line break in a value", "example.org", "/", {{"referer", "a\r\nb"}}, "ua"},
             {"line break in the user agent", "example.org", "/", {}, "ua\n"},
         }) {
        ClientSession session;
        // Taking the preface first lets the next check see only what the refused submit queued.
        std::string preface = session.takeOutput();
        EXPECT_FALSE(session.submitHead(c.authority, c.path, c.fields, c.userAgent)) << c.what;
        EXPECT_EQ(session.takeOutput(), "") << c.what;
        auto id = session.submitHead("example.org", "/", {}, "ua");
        ASSERT_TRUE(id);
        // A refused submit uses up no stream id, so the next one still gets 1.
        EXPECT_EQ(*id, 1u) << c.what;
    }
}

}  // namespace
}  // namespace qvel::http2
