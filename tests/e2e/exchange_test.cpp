// The probe's exchange under Wine, seen from its peers: the HTTP/1.1 request on the wire,
// redirects, the time limit, connection set-up and TLS. The probed site is a test server on
// 127.0.0.1:443; redirects reach the other servers through a.example.com and b.example.com,
// which the hosts file maps to 127.0.0.1, at the ports that their "Location" names. The
// probe tool runs the launcher's own client where the kind of outcome matters.
#include <openssl/tls1.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "http/message.h"
#include "launcher/addresses.h"
#include "tests/e2e/probe.h"

namespace qvel::e2e {
namespace {

using namespace peers;
using std::chrono::milliseconds;
using Responses = std::map<std::string, Response>;

// Far above the 500 ms limit plus Wine's own start, far below the transport's own limits
// (10 s for a handshake, 30 s to connect): a launcher that waits for those shows.
constexpr milliseconds kPromptExit{3000};
// How long a test waits for a server to see what it expects.
constexpr milliseconds kServerBound{10000};

const std::string kUserAgent = "User-Agent: " + std::string(http::kUserAgent) + "\r\n";
const std::string kFirstHead = "HEAD / HTTP/1.1\r\nHost: www.example.com\r\n" + kUserAgent + "\r\n";
const std::string kProbedUrl = std::string(kProbeAddress) + "/";

std::string withPort(std::string text, uint16_t port) {
    for (size_t at; (at = text.find("{port}")) != std::string::npos;) {
        text.replace(at, 6, std::to_string(port));
    }
    return text;
}

Responses withPort(Responses responses, uint16_t port) {
    for (auto& [target, response] : responses) {
        for (std::string& line : response.headerLines) {
            line = withPort(line, port);
        }
    }
    return responses;
}

std::vector<std::string> targetsOf(const std::vector<Request>& requests) {
    std::vector<std::string> targets;
    for (const Request& request : requests) {
        targets.push_back(request.target);
    }
    return targets;
}

// ---- The HTTP/1.1 request on the wire -------------------------------------------------

struct WireCase {
    std::string name;
    Responses probed;  // www.example.com:443
    Responses other;   // a TLS server at an ephemeral port, "{port}" in the others' Locations
    Responses plain;   // plain HTTP on port 80
    // Every request head that each server received, in order ("{port}": the other's port).
    std::vector<std::string> probedHeads;
    std::vector<std::string> otherHeads;
    std::vector<std::string> plainHeads;
    size_t probedConnections = 1;
    std::optional<std::string> otherServerName;
};

void PrintTo(const WireCase& c, std::ostream* out) { *out << c.name; }

Response redirect(int status, const std::string& location, milliseconds delay = milliseconds(0)) {
    return {.status = status, .headerLines = {"Location: " + location}, .delay = delay};
}

std::string head(const std::string& target, const std::string& host, const std::string& sortedFields = "") {
    return "HEAD " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + kUserAgent + sortedFields + "\r\n";
}

class RequestOnTheWire : public ExchangeTest, public ::testing::WithParamInterface<WireCase> {};

TEST_P(RequestOnTheWire, EachServerReceivesExactlyTheseHeads) {
    const WireCase& c = GetParam();
    std::unique_ptr<TestServer> other;
    std::unique_ptr<TestServer> plain;
    uint16_t port = 0;
    if (!c.other.empty()) {
        other = serve({.responses = c.other});
        ASSERT_TRUE(other);
        port = other->port();
    }
    if (!c.plain.empty()) {
        plain = serve({.tls = false, .responses = c.plain}, {.port = 80});
        ASSERT_TRUE(plain);
    }
    std::unique_ptr<TestServer> probed = serve({.responses = withPort(c.probed, port)}, {.port = 443});
    ASSERT_TRUE(probed);

    launchOpening(Opens::publicAddress);

    auto check = [&](TestServer* server, const std::vector<std::string>& expected, const char* which) {
        if (!server) {
            return;
        }
        EXPECT_TRUE(server->waitUntilAllClosed(kServerBound)) << which;
        std::vector<std::string> heads;
        for (const Request& request : requestsOf(*server)) {
            heads.push_back(request.head);
        }
        std::vector<std::string> wanted;
        for (const std::string& text : expected) {
            wanted.push_back(withPort(text, port));
        }
        EXPECT_EQ(heads, wanted) << which;
    };
    check(probed.get(), c.probedHeads, "the probed server");
    check(other.get(), c.otherHeads, "the other TLS server");
    check(plain.get(), c.plainHeads, "the plain server");
    EXPECT_EQ(probed->connections().size(), c.probedConnections);
    if (other) {
        // Every request of the chain to one scheme, host and port shares a connection.
        std::vector<Connection> connections = other->connections();
        ASSERT_EQ(connections.size(), 1u);
        EXPECT_EQ(connections[0].serverName, c.otherServerName);
    }
}

const WireCase kWireCases[] = {
    {.name = "firstRequestHasThreeLines", .probed = {{"/", {.status = 200}}}, .probedHeads = {kFirstHead}},
    {.name = "followUpToAnotherHostNamesItsPort",
     .probed = {{"/", redirect(301, "https://a.example.com:{port}/next")}},
     .other = {{"/next", {.status = 200}}},
     .probedHeads = {kFirstHead},
     .otherHeads = {head("/next", "a.example.com:{port}", "Referer: https://www.example.com\r\n")},
     .otherServerName = "a.example.com"},
    {.name = "userInfoBecomesAuthorization",
     .probed = {{"/", redirect(302, "https://user:secret@b.example.com:{port}/auth")}},
     .other = {{"/auth", {.status = 200}}},
     .probedHeads = {kFirstHead},
     .otherHeads = {head("/auth", "b.example.com:{port}",
                         "Authorization: Basic dXNlcjpzZWNyZXQ=\r\nReferer: https://www.example.com\r\n")},
     .otherServerName = "b.example.com"},
    {.name = "refererLeavesUserInfoOut",
     .probed = {{"/", redirect(303, "https://u:p@a.example.com:{port}/one")}},
     .other = {{"/one", redirect(307, "/two")}, {"/two", {.status = 200}}},
     .probedHeads = {kFirstHead},
     .otherHeads = {head("/one", "a.example.com:{port}",
                         "Authorization: Basic dTpw\r\nReferer: https://www.example.com\r\n"),
                    head("/two", "a.example.com:{port}",
                         "Authorization: Basic dTpw\r\nReferer: https://a.example.com:{port}/one\r\n")},
     .otherServerName = "a.example.com"},
    {.name = "plainHttpFollowUpHasNoReferer",
     .probed = {{"/", redirect(308, "http://a.example.com/plain")}},
     .plain = {{"/plain", {.status = 200}}},
     .probedHeads = {kFirstHead},
     .plainHeads = {head("/plain", "a.example.com")}},
    {.name = "explicitDefaultPortStaysInHost",
     .probed = {{"/", redirect(301, "https://b.example.com:443/explicit")}, {"/explicit", {.status = 200}}},
     .probedHeads = {kFirstHead, head("/explicit", "b.example.com:443", "Referer: https://www.example.com\r\n")},
     .probedConnections = 2},
    {.name = "relativeLocationsOnTheSameConnection",
     .probed = {{"/", redirect(301, "/a/b/../c/./d")},
                {"/a/c/d", redirect(302, "../e?x=1")},
                {"/a/e?x=1", {.status = 200}}},
     .probedHeads = {kFirstHead, head("/a/c/d", "www.example.com", "Referer: https://www.example.com\r\n"),
                     head("/a/e?x=1", "www.example.com", "Referer: https://www.example.com/a/c/d\r\n")}},
};

INSTANTIATE_TEST_SUITE_P(Http1, RequestOnTheWire, ::testing::ValuesIn(kWireCases),
                         [](const ::testing::TestParamInfo<WireCase>& info) { return info.param.name; });

// ---- Redirect statuses and the chain's limit ---------------------------------------------

struct RedirectCase {
    std::string name;
    Responses responses;  // www.example.com:443
    Opens opens;
    std::optional<int> status;  // what the probe tool reports
    bool error;
    size_t requests;  // that one run makes, every one a HEAD
};

void PrintTo(const RedirectCase& c, std::ostream* out) { *out << c.name; }

// "/" redirects to "/r2", "/r2" to "/r3" and so on: request n asks for "/r<n>".
Responses chain(int requests, Response last, milliseconds delay = milliseconds(0)) {
    Responses responses;
    for (int n = 1; n < requests; ++n) {
        responses[n == 1 ? "/" : "/r" + std::to_string(n)] = redirect(302, "/r" + std::to_string(n + 1), delay);
    }
    responses["/r" + std::to_string(requests)] = last;
    return responses;
}

Responses redirectWith(int status, std::vector<std::string> headerLines) {
    return {{"/", {.status = status, .headerLines = std::move(headerLines)}}, {"/next", {.status = 200}}};
}

class Redirects : public ExchangeTest, public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(Redirects, FollowOrStopAsTheStatusAndLocationSay) {
    const RedirectCase& c = GetParam();
    std::unique_ptr<TestServer> server = serve({.responses = c.responses}, {.port = 443});
    ASSERT_TRUE(server);

    launchOpening(c.opens);
    EXPECT_TRUE(server->waitUntilAllClosed(kServerBound));
    std::vector<Request> launcherRequests = requestsOf(*server);

    std::optional<ProbeOutcome> outcome = probe(kProbedUrl);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->status, c.status);
    EXPECT_EQ(outcome->error, c.error) << outcome->errorText;
    EXPECT_TRUE(server->waitUntilAllClosed(kServerBound));

    std::vector<Request> all = requestsOf(*server);
    EXPECT_EQ(launcherRequests.size(), c.requests) << ::testing::PrintToString(targetsOf(launcherRequests));
    EXPECT_EQ(all.size(), 2 * c.requests) << ::testing::PrintToString(targetsOf(all));
    for (const Request& request : all) {
        EXPECT_EQ(request.method, "HEAD") << request.target;
    }
}

const RedirectCase kRedirectCases[] = {
    {"followed301", redirectWith(301, {"Location: /next"}), Opens::publicAddress, 200, false, 2},
    {"followed302", redirectWith(302, {"Location: /next"}), Opens::publicAddress, 200, false, 2},
    {"followed303", redirectWith(303, {"Location: /next"}), Opens::publicAddress, 200, false, 2},
    {"followed307", redirectWith(307, {"Location: /next"}), Opens::publicAddress, 200, false, 2},
    {"followed308", redirectWith(308, {"Location: /next"}), Opens::publicAddress, 200, false, 2},
    {"final307WithoutLocation", redirectWith(307, {}), Opens::fallbackAddress, 307, false, 1},
    {"final308WithoutLocation", redirectWith(308, {}), Opens::fallbackAddress, 308, false, 1},
    {"final307WithEmptyLocation", redirectWith(307, {"Location: "}), Opens::fallbackAddress, 307, false, 1},
    {"failed301WithoutLocation", redirectWith(301, {}), Opens::fallbackAddress, std::nullopt, true, 1},
    {"failed302WithoutLocation", redirectWith(302, {}), Opens::fallbackAddress, std::nullopt, true, 1},
    {"failed303WithoutLocation", redirectWith(303, {}), Opens::fallbackAddress, std::nullopt, true, 1},
    {"failed302WithEmptyLocation", redirectWith(302, {"Location: "}), Opens::fallbackAddress, std::nullopt, true, 1},
    {"failedUnparsableLocation", redirectWith(302, {"Location: https://[::1/next"}), Opens::fallbackAddress,
     std::nullopt, true, 1},
    {"tenthRequestAnswered200", chain(10, {.status = 200}), Opens::publicAddress, 200, false, 10},
    {"tenthResponseRedirectsAgain", chain(10, redirect(302, "/r11")), Opens::fallbackAddress, 302, true, 10},
};

INSTANTIATE_TEST_SUITE_P(Http1, Redirects, ::testing::ValuesIn(kRedirectCases),
                         [](const ::testing::TestParamInfo<RedirectCase>& info) { return info.param.name; });

// ---- The time limit -----------------------------------------------------------------

struct DeadlineCase {
    std::string name;
    std::vector<std::string> hosts;     // replace the hosts file when not empty
    std::optional<Behaviour> probed;    // on 127.0.0.1:443; nothing listens there without one
    std::vector<std::string> asked;     // targets the server must have received
    std::vector<std::string> notAsked;  // and those it must not have
};

void PrintTo(const DeadlineCase& c, std::ostream* out) { *out << c.name; }

class TimeLimit : public ExchangeTest, public ::testing::WithParamInterface<DeadlineCase> {};

TEST_P(TimeLimit, FallbackOpensPromptly) {
    const DeadlineCase& c = GetParam();
    if (!c.hosts.empty()) {
        ASSERT_FALSE(replaceHosts(c.hosts));
    }
    std::unique_ptr<TestServer> server;
    if (c.probed) {
        server = serve(*c.probed, {.port = 443});
        ASSERT_TRUE(server);
    }

    std::optional<Launch> launch = launchOpening(Opens::fallbackAddress);
    ASSERT_TRUE(launch);
    EXPECT_LT(launch->process.wallTime, kPromptExit);
    if (!server) {
        return;
    }
    EXPECT_TRUE(server->waitUntilAllClosed(kServerBound));
    std::vector<std::string> targets = targetsOf(requestsOf(*server));
    std::printf("the server was asked for %s\n", ::testing::PrintToString(targets).c_str());
    for (const std::string& target : c.asked) {
        EXPECT_NE(std::find(targets.begin(), targets.end(), target), targets.end()) << target;
    }
    for (const std::string& target : c.notAsked) {
        EXPECT_EQ(std::find(targets.begin(), targets.end(), target), targets.end()) << target;
    }
}

const DeadlineCase kDeadlineCases[] = {
    {.name = "connectionRefused"},
    {.name = "connectionNeverAnswered", .hosts = {"10.99.0.1 www.example.com"}},
    {.name = "headerDrippedSlowly",
     .probed = Behaviour{.responses = {{"/", {.status = 200, .dripEvery = milliseconds(100)}}}},
     .asked = {"/"}},
    {.name = "laterRequestOfTheChainTooLate",
     .probed = Behaviour{.responses = {{"/", redirect(302, "/slow")},
                                       {"/slow", {.status = 200, .delay = milliseconds(1500)}}}},
     .asked = {"/", "/slow"}},
    // Every request is quick; only the chain as a whole outlasts the limit.
    {.name = "chainOfQuickRedirectsOutlastsTheLimit",
     .probed = Behaviour{.responses = chain(10, {.status = 200}, milliseconds(100))},
     .asked = {"/", "/r2"},
     .notAsked = {"/r10"}},
};

INSTANTIATE_TEST_SUITE_P(Http1, TimeLimit, ::testing::ValuesIn(kDeadlineCases),
                         [](const ::testing::TestParamInfo<DeadlineCase>& info) { return info.param.name; });

using HeldProbe = ExchangeTest;

// The tool cannot end while held, so a close that the server sees meanwhile is the transport's.
TEST_F(HeldProbe, ConnectionThatCarriesTheRequestIsClosedAtTheLimit) {
    std::unique_ptr<TestServer> server = serve({.stage = Stage::silentAfterHandshake}, {.port = 443});
    ASSERT_TRUE(server);
    auto requestSent = [](const std::vector<Connection>& all) {
        return !all.empty() && all[0].received.rfind("HEAD / HTTP/1.1\r\n", 0) == 0;
    };
    auto closed = [](const std::vector<Connection>& all) { return all[0].closed; };
    bool sent = false;
    bool closedWhileHeld = false;
    milliseconds closedAfter{-1};
    Result<ProbeOutcome> outcome = runProbeHeld(kProbedUrl, milliseconds(500), [&] {
        sent = eventually(*server, requestSent, kServerBound);
        auto sentAt = std::chrono::steady_clock::now();
        closedWhileHeld = sent && eventually(*server, closed, kServerBound);
        closedAfter = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - sentAt);
    });
    ASSERT_TRUE(outcome.ok()) << outcome.error().text;
    std::printf("probe_tool: %s; the server saw the close %lld ms after the request\n", outcome->summary().c_str(),
                static_cast<long long>(closedAfter.count()));
    EXPECT_TRUE(sent);
    EXPECT_TRUE(closedWhileHeld);
    EXPECT_EQ(outcome->status, std::nullopt);
    EXPECT_TRUE(outcome->error);
}

// A set-up that the limit overtakes is not interrupted: it goes on in the background.
TEST_F(HeldProbe, HandshakeUnderWayIsNotInterruptedAtTheLimit) {
    // The limit has passed for sure this long after the connection arrived.
    constexpr milliseconds kPastTheLimit{1500};
    std::unique_ptr<TestServer> server = serve({.stage = Stage::silentBeforeHandshake}, {.port = 443});
    ASSERT_TRUE(server);
    auto accepted = [](const std::vector<Connection>& all) { return !all.empty(); };
    bool connected = false;
    bool openPastTheLimit = false;
    Result<ProbeOutcome> outcome = runProbeHeld(kProbedUrl, milliseconds(500), [&] {
        connected = eventually(*server, accepted, kServerBound);
        std::this_thread::sleep_for(kPastTheLimit);
        std::vector<Connection> connections = server->connections();
        openPastTheLimit = connected && connections.size() == 1 && !connections[0].closed;
    });
    ASSERT_TRUE(outcome.ok()) << outcome.error().text;
    std::printf("probe_tool: %s\n", outcome->summary().c_str());
    EXPECT_TRUE(connected);
    EXPECT_TRUE(openPastTheLimit);
    EXPECT_EQ(outcome->status, std::nullopt);
    EXPECT_TRUE(outcome->error);
    EXPECT_TRUE(server->waitUntilAllClosed(kServerBound));
}

// ---- Connection set-up ----------------------------------------------------------------

enum class Peer { server, unanswered, refusing };

struct SetUpCase {
    std::string name;
    std::string first;  // the addresses of c.example.com, in the resolver's order
    Peer atFirst;
    std::string second;
    Peer atSecond;
    bool answered;  // the probe gets the server's 200; else no response
};

void PrintTo(const SetUpCase& c, std::ostream* out) { *out << c.name; }

class ConnectionSetUp : public ExchangeTest, public ::testing::WithParamInterface<SetUpCase> {};

// Plain HTTP keeps the budget for the connection alone: 300 ms may pass before the second
// address is tried, and a handshake on top would leave a busy machine little margin.
TEST_P(ConnectionSetUp, TriesTheAddressesOfAHost) {
    const SetUpCase& c = GetParam();
    ASSERT_FALSE(addHosts({c.first + " c.example.com", c.second + " c.example.com"}));
    ASSERT_EQ(resolvedAddresses("c.example.com"), (std::vector<std::string>{c.first, c.second}))
        << "the resolver orders the addresses otherwise; the case needs another pair";

    const std::string& serverAddress = c.atFirst == Peer::server ? c.first : c.second;
    std::unique_ptr<TestServer> server =
        serve({.tls = false, .responses = {{"/", {.status = 200}}}}, {.address = serverAddress});
    ASSERT_TRUE(server);
    std::unique_ptr<UnansweredEndpoint> unanswered;
    for (auto [address, peer] : {std::pair{c.first, c.atFirst}, std::pair{c.second, c.atSecond}}) {
        if (peer == Peer::unanswered) {
            Result<std::unique_ptr<UnansweredEndpoint>> started =
                UnansweredEndpoint::start({.address = address, .port = server->port()});
            ASSERT_TRUE(started.ok()) << started.error().text;
            unanswered = std::move(started.value());
        }
    }

    std::optional<ProbeOutcome> outcome = probe("http://c.example.com:" + std::to_string(server->port()) + "/");
    ASSERT_TRUE(outcome);
    if (c.answered) {
        EXPECT_EQ(outcome->status, 200);
        EXPECT_FALSE(outcome->error) << outcome->errorText;
    } else {
        EXPECT_EQ(outcome->status, std::nullopt);
        EXPECT_TRUE(outcome->error);
        EXPECT_TRUE(server->connections().empty()) << "the second address was tried within the limit";
    }
}

// Wine asks the system's resolver, which sorts the addresses (RFC 3484): ::1 comes before
// 127.0.0.1, whatever the hosts file's order, and 127.0.0.1 before 127.0.0.2. An IPv4 address
// never comes before a loopback IPv6 one, so an IPv4 address that never answers cannot be
// put first in front of an IPv6 server.
const SetUpCase kSetUpCases[] = {
    {"otherFamilyAfterUnansweredFirst", "::1", Peer::unanswered, "127.0.0.1", Peer::server, true},
    {"otherFamilyAfterRefusedFirst", "::1", Peer::refusing, "127.0.0.1", Peer::server, true},
    {"sameFamilyUnansweredFirstIsKept", "127.0.0.1", Peer::unanswered, "127.0.0.2", Peer::server, false},
    {"sameFamilyRefusedFirstIsGivenUp", "127.0.0.1", Peer::refusing, "127.0.0.2", Peer::server, true},
};

INSTANTIATE_TEST_SUITE_P(Transport, ConnectionSetUp, ::testing::ValuesIn(kSetUpCases),
                         [](const ::testing::TestParamInfo<SetUpCase>& info) { return info.param.name; });

// ---- TLS --------------------------------------------------------------------------------

struct HandshakeCase {
    std::string name;
    Responses responses;
    int launches;
    size_t connections;
};

void PrintTo(const HandshakeCase& c, std::ostream* out) { *out << c.name; }

class FullHandshake : public ExchangeTest, public ::testing::WithParamInterface<HandshakeCase> {};

// A relay in front of the server records each client hello: a session ID or ticket from an
// earlier connection would offer the server a resumption.
TEST_P(FullHandshake, EveryConnectionHandshakesAfresh) {
    const HandshakeCase& c = GetParam();
    std::unique_ptr<TestServer> server = serve({.responses = c.responses});
    ASSERT_TRUE(server);
    Result<std::unique_ptr<RecordingRelay>> relay = RecordingRelay::start({.port = 443}, server->port());
    ASSERT_TRUE(relay.ok()) << relay.error().text;

    auto allClosed = [](const std::vector<Connection>& all) {
        return !all.empty() && std::all_of(all.begin(), all.end(), [](const Connection& one) { return one.closed; });
    };
    for (int run = 0; run < c.launches; ++run) {
        launchOpening(Opens::publicAddress);
        // The run has ended, so its connections close; the next run must not find one open.
        EXPECT_TRUE(eventually(*server, allClosed, kServerBound));
    }

    std::vector<Connection> connections = server->connections();
    ASSERT_EQ(connections.size(), c.connections);
    for (const Connection& connection : connections) {
        EXPECT_TRUE(connection.handshakeCompleted);
        EXPECT_FALSE(connection.sessionResumed);
        EXPECT_EQ(connection.serverName, "www.example.com");
        EXPECT_EQ(connection.alpnOffered, (std::vector<std::string>{"h2", "http/1.1"}));
    }
    std::vector<std::string> sent = (*relay)->clientBytes();
    ASSERT_EQ(sent.size(), c.connections);
    for (const std::string& bytes : sent) {
        std::optional<ClientHello> hello = parseClientHello(bytes);
        ASSERT_TRUE(hello) << "no client hello in " << bytes.size() << " bytes";
        std::printf("client hello: session ID of %zu bytes, session_ticket extension %s (%zu bytes)\n",
                    hello->sessionId.size(), hello->offersTicket ? "present" : "absent", hello->ticket.size());
        EXPECT_TRUE(hello->sessionId.empty());
        EXPECT_TRUE(hello->ticket.empty());
        EXPECT_EQ(hello->serverName, "www.example.com");
    }
}

const HandshakeCase kHandshakeCases[] = {
    {"twoRunsInARow", {{"/", {.status = 200}}}, 2, 2},
    // The server ends the first connection, so the chain's second request needs a new one.
    {"secondConnectionOfAChain",
     {{"/", {.status = 302, .headerLines = {"Location: /again", "Connection: close"}, .closeAfter = true}},
      {"/again", {.status = 200}}},
     1,
     2},
};

INSTANTIATE_TEST_SUITE_P(Tls, FullHandshake, ::testing::ValuesIn(kHandshakeCases),
                         [](const ::testing::TestParamInfo<HandshakeCase>& info) { return info.param.name; });

struct ServerNameCase {
    std::string name;
    std::string urlHost;
    std::string listenAddress;
    std::optional<std::string> hostsLine;
    std::optional<std::string> serverName;  // what the hello names
};

void PrintTo(const ServerNameCase& c, std::ostream* out) { *out << c.name; }

class ServerName : public ExchangeTest, public ::testing::WithParamInterface<ServerNameCase> {};

// The outcome is not looked at: Wine's chain policy reads no IP address entry, so a
// certificate fails there for an IP host, and its trailing dot is compared as a letter.
TEST_P(ServerName, HelloNamesTheHostUnlessItIsAnAddress) {
    const ServerNameCase& c = GetParam();
    if (c.hostsLine) {
        ASSERT_FALSE(addHosts({*c.hostsLine}));
    }
    std::unique_ptr<TestServer> server = serve({.responses = {{"/", {.status = 200}}}}, {.address = c.listenAddress});
    ASSERT_TRUE(server);
    std::optional<ProbeOutcome> outcome = probe("https://" + c.urlHost + ":" + std::to_string(server->port()) + "/");
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(server->waitUntilAllClosed(kServerBound));
    std::vector<Connection> connections = server->connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].serverName, c.serverName);
}

const ServerNameCase kServerNameCases[] = {
    {"ipv4Literal", "127.0.0.1", "127.0.0.1", std::nullopt, std::nullopt},
    {"ipv6Literal", "[::1]", "::1", std::nullopt, std::nullopt},
    {"trailingDotRemoved", "www.example.com.", "127.0.0.1", "127.0.0.1 www.example.com.", "www.example.com"},
};

INSTANTIATE_TEST_SUITE_P(Tls, ServerName, ::testing::ValuesIn(kServerNameCases),
                         [](const ::testing::TestParamInfo<ServerNameCase>& info) { return info.param.name; });

struct VersionCase {
    std::string name;
    int version;
};

void PrintTo(const VersionCase& c, std::ostream* out) { *out << c.name; }

class OlderTls : public ExchangeTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(OlderTls, ServerLimitedToItIsProbed) {
    const VersionCase& c = GetParam();
    std::unique_ptr<TestServer> server = serve(
        {.minTlsVersion = c.version, .maxTlsVersion = c.version, .responses = {{"/", {.status = 200}}}}, {.port = 443});
    ASSERT_TRUE(server);
    launchOpening(Opens::publicAddress);
    EXPECT_TRUE(server->waitUntilAllClosed(kServerBound));
    EXPECT_EQ(targetsOf(requestsOf(*server)), std::vector<std::string>{"/"});
}

const VersionCase kVersionCases[] = {{"tls10", TLS1_VERSION}, {"tls11", TLS1_1_VERSION}};

INSTANTIATE_TEST_SUITE_P(Tls, OlderTls, ::testing::ValuesIn(kVersionCases),
                         [](const ::testing::TestParamInfo<VersionCase>& info) { return info.param.name; });

struct TargetCertificateCase {
    std::string name;
    std::string certificate;  // of the redirect's target, a.example.com
};

void PrintTo(const TargetCertificateCase& c, std::ostream* out) { *out << c.name; }

class RedirectTarget : public ExchangeTest, public ::testing::WithParamInterface<TargetCertificateCase> {};

// The probed site is fine; the site its redirect names is not, and hears nothing.
TEST_P(RedirectTarget, CertificateIsVerifiedToo) {
    const TargetCertificateCase& c = GetParam();
    std::unique_ptr<TestServer> target = serve({.certificate = c.certificate, .responses = {{"/", {.status = 200}}}});
    ASSERT_TRUE(target);
    std::unique_ptr<TestServer> probed =
        serve({.responses = {{"/", redirect(302, "https://a.example.com:" + std::to_string(target->port()) + "/")}}},
              {.port = 443});
    ASSERT_TRUE(probed);

    launchOpening(Opens::fallbackAddress);
    EXPECT_TRUE(target->waitUntilAllClosed(kServerBound));
    std::vector<Connection> connections = target->connections();
    ASSERT_EQ(connections.size(), 1u) << "the redirect was not followed";
    EXPECT_TRUE(connections[0].received.empty()) << connections[0].received;
}

const TargetCertificateCase kTargetCertificateCases[] = {
    {"selfSigned", "self-signed"},
    {"issuedForAnotherHost", "other-host"},
};

INSTANTIATE_TEST_SUITE_P(Tls, RedirectTarget, ::testing::ValuesIn(kTargetCertificateCases),
                         [](const ::testing::TestParamInfo<TargetCertificateCase>& info) { return info.param.name; });

struct NameCase {
    std::string name;
    std::string commonName;  // of a leaf without Subject Alternative Name, from a trusted CA
};

void PrintTo(const NameCase& c, std::ostream* out) { *out << c.name; }

class OwnHostComparison : public ExchangeTest, public ::testing::WithParamInterface<NameCase> {};

// Names that some chain policies accept for www.example.com but that the client's own
// comparison does not ("*" only as a whole leftmost label): no request may go out, whichever
// of the two refuses.
TEST_P(OwnHostComparison, RefusesANameTheChainPolicyMayPass) {
    const NameCase& c = GetParam();
    Result<std::string> certificate = makeTrustedLeafWithoutAltName(c.commonName, standinDir());
    ASSERT_TRUE(certificate.ok()) << certificate.error().text;
    std::unique_ptr<TestServer> server =
        serve({.certificate = *certificate, .responses = {{"/", {.status = 200}}}}, {.port = 443});
    ASSERT_TRUE(server);

    launchOpening(Opens::fallbackAddress);
    std::optional<ProbeOutcome> outcome = probe(kProbedUrl);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->status, std::nullopt);
    EXPECT_TRUE(server->waitUntilAllClosed(kServerBound));
    for (const Connection& connection : server->connections()) {
        EXPECT_TRUE(connection.received.empty()) << connection.received;
    }
}

const NameCase kNameCases[] = {
    {"wildcardInsideALabel", "w*.example.com"},
    {"wildcardAsSecondLabel", "*.*.com"},
};

INSTANTIATE_TEST_SUITE_P(Tls, OwnHostComparison, ::testing::ValuesIn(kNameCases),
                         [](const ::testing::TestParamInfo<NameCase>& info) { return info.param.name; });

}  // namespace
}  // namespace qvel::e2e
