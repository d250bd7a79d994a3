// The test server itself, checked against independent clients (curl, openssl s_client) so
// that an end-to-end failure points at the launcher, not at the server.
#include "tests/peers/test_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace qvel::peers {
namespace {

using std::chrono::milliseconds;

// Matches the ten-second limit each client command and RawClient carries, so waiting on the server
// outlasts a client's own give-up.
constexpr milliseconds kBound{10000};

struct Ran {
    // Stays -1 when popen fails or when the command ends by a signal rather than an exit.
    int status = -1;
    std::string output;  // standard output and error together
};

// Every command carries its own time limit (curl --max-time, timeout), so none can hang.
Ran shell(const std::string& command) {
    Ran ran;
    // Appending 2>&1 sends the command's errors through the same pipe, so a failing client's
    // message lands in output and shows up in the assertion text.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) {
        return ran;
    }
    char buffer[4096];
    // fread returns 0 only at end of file or on error, that is once the command and everything
    // holding its output have closed the pipe.
    while (size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) {
        ran.output.append(buffer, got);
    }
    int status = ::pclose(pipe);
    // pclose yields a wait status; a normal exit gives the shell's exit code, anything else -1.
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

std::unique_ptr<TestServer> startServer(const Behaviour& behaviour, Endpoint endpoint = {}) {
    Result<std::unique_ptr<TestServer>> server = TestServer::start(behaviour, endpoint);
    // gtest evaluates the streamed message only when the expectation fails, so error() is read
    // only for a failed start; the caller then gets nullptr and its ASSERT_TRUE(server) stops the
    // test.
    EXPECT_TRUE(server.ok()) << server.error().text;
    return server.ok() ? std::move(server.value()) : nullptr;
}

std::string curl(const TestServer& server, const std::string& options, const std::vector<std::string>& paths) {
    std::string port = std::to_string(server.port());
    std::string command = "curl -sS -I --max-time 10 --cacert " + pkiFile("ca.pem") +
                          " --resolve www.example.com:" + port + ":127.0.0.1 " + options;
    for (const std::string& path : paths) {
        command += " https://www.example.com:" + port + path;
    }
    return command;
}

std::string sClient(const TestServer& server, const std::string& options) {
    // echo gives s_client one line and then end of file, so it quits after the handshake instead
    // of waiting for input; timeout bounds it to 10 seconds.
    return "echo | timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(server.port()) + " " + options;
}

class CurlRequired : public ::testing::Test {
protected:
    // Fails fast with a clear message when a client tool is absent, instead of every test failing
    // on its output.
    void SetUp() override {
        ASSERT_EQ(shell("curl --version").status, 0) << "these tests need curl";
        ASSERT_EQ(shell("openssl version").status, 0) << "these tests need openssl";
    }
};

using TestServerTest = CurlRequired;

TEST_F(TestServerTest, AnswersEachHttp1RequestOfAConnectionByItsTarget) {
    // Two scripted targets, and "/nowhere" falls through to Behaviour::otherwise and its 404.
    Behaviour behaviour{
        .responses = {{"/", {.headerLines = {"X-Test: yes"}}},
                      {"/moved", {.status = 302, .headerLines = {"Location: https://a.example.com/"}}}}};
    auto server = startServer(behaviour);
    ASSERT_TRUE(server);
    Ran ran = shell(curl(*server, "--http1.1", {"/", "/moved", "/nowhere"}));
    EXPECT_EQ(ran.status, 0) << ran.output;
    EXPECT_NE(ran.output.find("HTTP/1.1 200 OK\r\nX-Test: yes\r\n"), std::string::npos) << ran.output;
    EXPECT_NE(ran.output.find("HTTP/1.1 302 Found\r\nLocation: https://a.example.com/\r\n"), std::string::npos);
    EXPECT_NE(ran.output.find("HTTP/1.1 404 Not Found\r\n"), std::string::npos);

    // Waiting for the close makes the record complete; curl closes the connection when it exits.
    ASSERT_TRUE(server->waitUntilAllClosed(kBound));
    std::vector<Connection> connections = server->connections();
    ASSERT_EQ(connections.size(), 1u);
    const Connection& connection = connections[0];
    EXPECT_TRUE(connection.handshakeCompleted);
    EXPECT_EQ(connection.serverName, "www.example.com");
    // --http1.1 makes curl offer only http/1.1, and with Alpn::none the server selects nothing.
    EXPECT_EQ(connection.alpnOffered, std::vector<std::string>{"http/1.1"});
    EXPECT_EQ(connection.alpnSelected, "");
    ASSERT_EQ(connection.requests.size(), 3u);
    EXPECT_EQ(connection.requests[1].method, "HEAD");
    EXPECT_EQ(connection.requests[1].target, "/moved");
    const Request& first = connection.requests[0];
    EXPECT_EQ(first.protocol, "http/1.1");
    ASSERT_FALSE(first.fields.empty());
    // curl writes Host first, and its value carries the port because the port is not 443.
    EXPECT_EQ(first.fields[0], (Field{"Host", "www.example.com:" + std::to_string(server->port())}));
    EXPECT_EQ(first.head.rfind("HEAD / HTTP/1.1\r\n", 0), 0u);
    // HEAD requests carry no body, so the three heads together must be every byte the server
    // received.
    EXPECT_EQ(connection.received, first.head + connection.requests[1].head + connection.requests[2].head);
}

struct AlpnCase {
    std::string name;
    Alpn alpn;
    std::string selected;
    std::string statusLine;
};

class AlpnChoice : public CurlRequired, public ::testing::WithParamInterface<AlpnCase> {};

TEST_P(AlpnChoice, DecidesTheProtocolOfTheRequest) {
    // curl offers both h2 and http/1.1; the case's Alpn alone decides what the server selects, and
    // when nothing is selected curl falls back to HTTP/1.1.
    auto server = startServer({.alpn = GetParam().alpn, .responses = {{"/", {}}}});
    ASSERT_TRUE(server);
    Ran ran = shell(curl(*server, "--http2", {"/"}));
    EXPECT_EQ(ran.status, 0) << ran.output;
    // rfind with position 0 can only match at the start, so this checks that the output begins
    // with the status line.
    EXPECT_EQ(ran.output.rfind(GetParam().statusLine, 0), 0u) << ran.output;

    ASSERT_TRUE(server->waitUntilAllClosed(kBound));
    std::vector<Connection> connections = server->connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].alpnOffered, (std::vector<std::string>{"h2", "http/1.1"}));
    EXPECT_EQ(connections[0].alpnSelected, GetParam().selected);
    ASSERT_EQ(connections[0].requests.size(), 1u);
    EXPECT_EQ(connections[0].requests[0].protocol, GetParam().selected == "h2" ? "h2" : "http/1.1");
}

INSTANTIATE_TEST_SUITE_P(Choices, AlpnChoice,
                         ::testing::Values(AlpnCase{"none", Alpn::none, "", "HTTP/1.1 200"},
                                           AlpnCase{"http11", Alpn::http11, "http/1.1", "HTTP/1.1 200"},
                                           AlpnCase{"h2", Alpn::h2, "h2", "HTTP/2 200"}),
                         [](const ::testing::TestParamInfo<AlpnCase>& info) { return info.param.name; });

TEST_F(TestServerTest, RecordsTheHttp2HeaderBlockInOrder) {
    auto server =
        startServer({.alpn = Alpn::h2,
                     .responses = {{"/moved", {.status = 308, .headerLines = {"Location: https://b.example.com/x"}}}}});
    ASSERT_TRUE(server);
    Ran ran = shell(curl(*server, "--http2 -H 'X-Extra: 1'", {"/moved"}));
    EXPECT_EQ(ran.status, 0) << ran.output;
    // Over HTTP/2 curl prints no reason phrase, only a trailing space, and header names arrive
    // lowercase.
    EXPECT_NE(ran.output.find("HTTP/2 308 \r\nlocation: https://b.example.com/x\r\n"), std::string::npos) << ran.output;

    ASSERT_TRUE(server->waitUntilAllClosed(kBound));
    std::vector<Connection> connections = server->connections();
    ASSERT_EQ(connections.size(), 1u);
    ASSERT_EQ(connections[0].requests.size(), 1u);
    const Request& request = connections[0].requests[0];
    EXPECT_EQ(request.method, "HEAD");
    EXPECT_EQ(request.target, "/moved");
    std::vector<std::string> names;
    for (const Field& field : request.fields) {
        names.push_back(field.name);
    }
    // curl's own order: :method, :path, :scheme, :authority, then its fields as it writes them.
    EXPECT_EQ(names, (std::vector<std::string>{":method", ":path", ":scheme", ":authority", "user-agent", "accept",
                                               "x-extra"}));
    // fieldValue matches names without regard to case; :authority carries the port just as Host
    // does over HTTP/1.1.
    EXPECT_EQ(fieldValue(request.fields, ":authority"), "www.example.com:" + std::to_string(server->port()));
}

TEST_F(TestServerTest, CanResetTheStreamOrGoAwayOverHttp2) {
    auto server = startServer(
        {.alpn = Alpn::h2,
         .responses = {{"/reset", {.http2 = Http2Ending::resetStream}}, {"/away", {.http2 = Http2Ending::goAway}}}});
    ASSERT_TRUE(server);
    Ran reset = shell(curl(*server, "--http2", {"/reset"}));
    EXPECT_NE(reset.status, 0);
    // The reset is expected to carry INTERNAL_ERROR, which curl names in its message.
    EXPECT_NE(reset.output.find("INTERNAL_ERROR"), std::string::npos) << reset.output;
    Ran away = shell(curl(*server, "--http2", {"/away"}));
    EXPECT_NE(away.status, 0) << away.output;

    ASSERT_TRUE(server->waitUntilAllClosed(kBound));
    std::vector<Connection> connections = server->connections();
    // Each curl run opens its own connection, hence two records, each holding the one request that
    // the reset or the GOAWAY ended.
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_EQ(connections[0].requests.size(), 1u);
    EXPECT_EQ(connections[1].requests.size(), 1u);
}

TEST_F(TestServerTest, RecordsTheAlertOfAClientThatRefusesTheCertificate) {
    // The self-signed certificate is not issued by ca.pem, so the client rejects it and sends a
    // fatal alert before the handshake finishes.
    auto server = startServer({.certificate = "self-signed"});
    ASSERT_TRUE(server);
    Ran ran = shell(sClient(*server, "-verify_return_error -CAfile " + pkiFile("ca.pem")));
    EXPECT_NE(ran.status, 0);

    ASSERT_TRUE(server->waitUntilAllClosed(kBound));
    std::vector<Connection> connections = server->connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_FALSE(connections[0].handshakeCompleted);
    ASSERT_EQ(connections[0].alertsReceived.size(), 1u);
    // Level 2 is fatal.
    EXPECT_EQ(connections[0].alertsReceived[0].level, 2);
    EXPECT_EQ(connections[0].alertsReceived[0].description, 48);  // unknown_ca, OpenSSL's choice
    EXPECT_TRUE(connections[0].requests.empty());
}

TEST_F(TestServerTest, SpeaksOnlyTheVersionsItIsLimitedTo) {
    auto server = startServer({.minTlsVersion = TLS1_VERSION, .maxTlsVersion = TLS1_VERSION});
    ASSERT_TRUE(server);
    // SECLEVEL=0 lets the OpenSSL client still negotiate TLS 1.0; s_client prints "New, TLSv1.0,
    // Cipher is" after a completed full handshake.
    Ran old = shell(sClient(*server, "-tls1 -cipher DEFAULT@SECLEVEL=0"));
    EXPECT_NE(old.output.find("New, TLSv1.0, Cipher is"), std::string::npos) << old.output;
    Ran current = shell(sClient(*server, "-tls1_2"));
    // The server takes no version but TLS 1.0, so a client held to TLS 1.2 fails the handshake.
    EXPECT_NE(current.status, 0) << current.output;

    ASSERT_TRUE(server->waitUntilAllClosed(kBound));
    std::vector<Connection> connections = server->connections();
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_TRUE(connections[0].handshakeCompleted);
    EXPECT_FALSE(connections[1].handshakeCompleted);
}

TEST_F(TestServerTest, TellsAResumedSessionFromAFullHandshake) {
    auto server = startServer({});
    ASSERT_TRUE(server);
    std::string session = testing::TempDir() + "/qvel-peers-session.pem";
    // The first run saves its session to the file and the second offers it back; both are held to
    // TLS 1.2, where s_client reports the resumption as "Reused, TLSv1.2".
    shell(sClient(*server, "-tls1_2 -sess_out " + session));
    Ran second = shell(sClient(*server, "-tls1_2 -sess_in " + session));
    // Removed before the assertion, so a failure leaves no file behind.
    std::remove(session.c_str());
    EXPECT_NE(second.output.find("Reused, TLSv1.2"), std::string::npos) << second.output;

    ASSERT_TRUE(server->waitUntilAllClosed(kBound));
    std::vector<Connection> connections = server->connections();
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_FALSE(connections[0].sessionResumed);
    EXPECT_TRUE(connections[1].sessionResumed);
}

TEST_F(TestServerTest, ListensOnIpv6WithoutServerNameForAnAddress) {
    auto server = startServer({}, {.address = "::1"});
    ASSERT_TRUE(server);
    std::string url = "https://[::1]:" + std::to_string(server->port()) + "/";
    // Connecting to an address literal, curl sends no SNI, so no server name should be recorded;
    // with no responses scripted, the request gets the 404 of Behaviour::otherwise.
    Ran ran = shell("curl -sS -I --max-time 10 --cacert " + pkiFile("ca.pem") + " " + url);
    EXPECT_NE(ran.output.find("HTTP/1.1 404"), std::string::npos) << ran.output;

    ASSERT_TRUE(server->waitUntilAllClosed(kBound));
    std::vector<Connection> connections = server->connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].serverName, std::nullopt);
    EXPECT_EQ(connections[0].requests.size(), 1u);
}

TEST_F(TestServerTest, ServesPlainTcpAndClosesWhenTold) {
    // /drip sends its answer one byte per millisecond, /close ends the connection after answering,
    // and /raw sends bytes that are no HTTP response.
    auto server = startServer({.tls = false,
                               .responses = {{"/drip", {.status = 204, .dripEvery = milliseconds(1)}},
                                             {"/close", {.closeAfter = true}},
                                             {"/raw", {.raw = "not http at all\r\n\r\n"}}}});
    ASSERT_TRUE(server);
    std::string base = "http://127.0.0.1:" + std::to_string(server->port());
    // /drip and /close share the first connection; after /close, curl opens a second connection
    // for /.
    Ran ran = shell("curl -sS -I --max-time 10 " + base + "/drip " + base + "/close " + base + "/");
    EXPECT_NE(ran.output.find("HTTP/1.1 204 No Content\r\n"), std::string::npos) << ran.output;
    EXPECT_NE(ran.output.find("HTTP/1.1 404"), std::string::npos) << ran.output;
    Ran raw = shell("curl -sS -I --max-time 10 " + base + "/raw");
    // curl cannot parse the raw answer and fails; this run makes the third connection.
    EXPECT_NE(raw.status, 0) << raw.output;

    ASSERT_TRUE(server->waitUntilAllClosed(kBound));
    std::vector<Connection> connections = server->connections();
    ASSERT_EQ(connections.size(), 3u);  // "/close" ended the first connection
    EXPECT_EQ(connections[0].requests.size(), 2u);
    EXPECT_EQ(connections[1].requests.size(), 1u);
    EXPECT_EQ(connections[1].requests[0].target, "/");
}

// A raw client socket, for the cases where no ordinary client would do.
class RawClient {
public:
    // A blocking IPv4 socket to loopback; a failed connect is only recorded, for the test to
    // assert on.
    explicit RawClient(uint16_t port) : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // With the 10-second receive timeout, a recv that gets nothing returns an error, which
        // ends receive() instead of hanging on a silent server.
        timeval timeout{10, 0};
        ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        connected_ = ::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { ::close(socket_); }
    bool connected() const { return connected_; }
    bool send(const std::string& bytes) {
        // A single send call, which counts as success only when it took every byte.
        return ::send(socket_, bytes.data(), bytes.size(), 0) == ssize_t(bytes.size());
    }
    // What arrives until `count` bytes have come, the server closes, or 10 seconds pass.
    std::string receive(size_t count = SIZE_MAX) {
        std::string all;
        char buffer[1024];
        ssize_t got;
        // Each recv asks for no more than is still missing, so bytes past count stay unread; the
        // loop ends on 0 (server closed) or -1 (timeout or error).
        while (all.size() < count &&
               (got = ::recv(socket_, buffer, std::min(sizeof buffer, count - all.size()), 0)) > 0) {
            all.append(buffer, static_cast<size_t>(got));
        }
        return all;
    }

private:
    int socket_;
    bool connected_ = false;
};

TEST(TestServerRaw, AnswersTheFirstBytesWithGarbageWhenTold) {
    // The server replies to the first bytes with the garbage, raw and without TLS, so the client
    // reads it as plain text.
    auto server = startServer({.stage = Stage::garbageBeforeHandshake, .garbage = "nonsense"});
    ASSERT_TRUE(server);
    RawClient client(server->port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("hello"));
    // Asking for exactly 8 bytes, the length of "nonsense", returns as soon as they arrive rather
    // than waiting for a close.
    EXPECT_EQ(client.receive(8), "nonsense");
}

TEST(TestServerRaw, StopsWhileClientsWait) {
    auto silent = startServer({.stage = Stage::silentBeforeHandshake});
    // A ten-minute delay, which destroying the server must not wait out.
    auto slow = startServer({.tls = false, .responses = {{"/", {.delay = milliseconds(600000)}}}});
    ASSERT_TRUE(silent && slow);
    RawClient waitingForHandshake(silent->port());
    RawClient waitingForAnswer(slow->port());
    ASSERT_TRUE(waitingForHandshake.connected() && waitingForAnswer.connected());
    ASSERT_TRUE(waitingForAnswer.send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Waiting until the request is recorded puts the slow server inside its delay before it is
    // stopped.
    ASSERT_TRUE(slow->waitUntil(
        [](const std::vector<Connection>& all) { return !all.empty() && !all[0].requests.empty(); }, kBound));
    // Likewise, the silent server must have accepted its connection before it is stopped.
    ASSERT_TRUE(silent->waitUntil([](const std::vector<Connection>& all) { return !all.empty(); }, kBound));

    // Both servers must end now, in the middle of their waits, and close their clients.
    silent.reset();
    // Each reset runs the destructor, which closes the client sockets; the servers sent nothing,
    // so each receive() sees end of file with nothing read.
    slow.reset();
    EXPECT_EQ(waitingForHandshake.receive(), "");
    EXPECT_EQ(waitingForAnswer.receive(), "");
}

}  // namespace
}  // namespace qvel::peers
