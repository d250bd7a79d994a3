// The launcher under Wine with its proxy taken from the environment. A test server on
// 127.0.0.1:443 plays the probed site; between the two stand real squid and dante, or
// proxies of our own that record every byte or misbehave on purpose. Every case checks the
// launcher's exit status and the address that it opened, and what the proxy and the site
// received on the way.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>

#include "http/message.h"
#include "launcher/addresses.h"
#include "tests/e2e/launch.h"
#include "tests/e2e/proxies/proxy_peers.h"
#include "tests/e2e/proxies/real_proxies.h"

namespace qvel::e2e {
namespace {

using namespace peers;
using namespace proxies;
using std::chrono::milliseconds;

// Far below the transport's own limits (10 s for a handshake, 30 s to connect), so a launcher
// that waits for one of those instead of its overall limit shows.
constexpr milliseconds kPromptExit{3000};
// Once the launcher has ended its sockets close; a peer then has the whole story.
constexpr milliseconds kSettle{10000};

// A TLS proxy's name: the "www" certificate names it too, and the hosts file maps it to an
// address of its own, so a proxy there may use port 443 beside the site.
constexpr char kTlsProxyHost[] = "c.example.com";
constexpr char kTlsProxyAddress[] = "127.0.0.2";
// The host of plain "http" redirect targets.
constexpr char kPlainHost[] = "a.example.com";

// The tables below name the probed host and its neighbours as the hosts file and the test
// certificates do.
constexpr char kProbeHost[] = "www.example.com";

enum class Opens { publicAddress, fallbackAddress };

std::string probeAuthority() { return std::string(kProbeHost) + ":443"; }

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// Tables name the proxy's port "{port}", which is known only when a case runs.
std::string expand(std::string text, uint16_t port) {
    replaceAll(text, "{port}", std::to_string(port));
    return text;
}

Environment expand(const Environment& environment, uint16_t port) {
    Environment expanded;
    for (const auto& [name, value] : environment) {
        expanded.emplace_back(name, value ? std::optional<std::string>(expand(*value, port)) : std::nullopt);
    }
    return expanded;
}

std::string base64(const std::string& text) {
    std::string encoded(4 * ((text.size() + 2) / 3) + 1, '\0');
    int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                 reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    encoded.resize(static_cast<size_t>(length));
    return encoded;
}

Behaviour answering(int status) { return {.responses = {{"/", {.status = status}}}}; }

Behaviour redirectingTo(const std::string& location) {
    return {.responses = {{"/", {.status = 302, .headerLines = {"Location: " + location}}}}};
}

std::string plainRedirectTarget() { return std::string("http://") + kPlainHost + "/next"; }

bool sawProbe(const std::vector<Connection>& connections) {
    return std::any_of(connections.begin(), connections.end(), [](const Connection& connection) {
        return std::any_of(connection.requests.begin(), connection.requests.end(),
                           [](const Request& request) { return request.method == "HEAD" && request.target == "/"; });
    });
}

bool anyHandshake(const std::vector<Connection>& connections) {
    return std::any_of(connections.begin(), connections.end(),
                       [](const Connection& connection) { return connection.handshakeCompleted; });
}

std::vector<std::string> fieldNames(const Request& request) {
    std::vector<std::string> names;
    for (const Field& field : request.fields) {
        names.push_back(field.name);
    }
    return names;
}

std::vector<Request> requestsOf(const std::vector<ProxyConnection>& connections) {
    std::vector<Request> requests;
    for (const ProxyConnection& connection : connections) {
        requests.insert(requests.end(), connection.requests.begin(), connection.requests.end());
    }
    return requests;
}

std::string describe(const std::vector<ProxyConnection>& connections) {
    std::string text;
    for (const ProxyConnection& connection : connections) {
        text += "\n  connection:";
        for (const Request& request : connection.requests) {
            text += "\n    " + request.head;
        }
    }
    return text.empty() ? " none" : text;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += "\n  " + line;
    }
    return text;
}

// The shape of every case: the site on 127.0.0.1:443, the launcher run once with a proxy
// environment, and checks of what it opened and of what the site saw.
class ProxyTest : public LauncherTest {
protected:
    void SetUp() override {
        LauncherTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ASSERT_EQ(hostOf(kProbeAddress), kProbeHost) << "the cases here are written for that probed host";
        ASSERT_FALSE(addHosts({std::string("127.0.0.1 ") + kPlainHost,
                               std::string(kTlsProxyAddress) + " " + kTlsProxyHost}));
    }

    void startSite(Behaviour behaviour = answering(200)) {
        Result<std::unique_ptr<TestServer>> started = TestServer::start(std::move(behaviour), {.port = 443});
        ASSERT_TRUE(started.ok()) << started.error().text;
        site_ = std::move(started.value());
    }

    // Runs the launcher and checks that it ended with status 0 after opening `opens`.
    Launch runExpecting(const Environment& environment, Opens opens) {
        Result<Launch> launch = this->launch(environment);
        if (!launch.ok()) {
            ADD_FAILURE() << launch.error().text;
            return {};
        }
        std::printf("qvel.exe ended after %lld ms\n", static_cast<long long>(launch->process.wallTime.count()));
        RecordProperty("wall_time_ms", static_cast<int>(launch->process.wallTime.count()));
        EXPECT_FALSE(launch->process.killed);
        EXPECT_EQ(launch->process.exitCode, 0) << "stderr: " << launch->process.err;
        std::string expected = startOf(opens == Opens::publicAddress ? kPublicAddress : kFallbackAddress);
        EXPECT_EQ(launch->commandLine.value_or("(the interpreter was not started)"), expected);
        return std::move(*launch);
    }

    // What the site saw, once the launcher's connections to it have ended.
    std::vector<Connection> siteConnections() {
        if (!site_) {
            return {};
        }
        EXPECT_TRUE(site_->waitUntilAllClosed(kSettle));
        return site_->connections();
    }

    // The site took the probe for "/" through whatever route, and never saw a proxy's
    // credentials.
    void expectProbeAtSite() {
        std::vector<Connection> connections = siteConnections();
        EXPECT_TRUE(sawProbe(connections));
        expectNoProxyCredentialsAtSite(connections);
    }

    void expectNoProxyCredentialsAtSite(const std::vector<Connection>& connections) {
        for (const Connection& connection : connections) {
            for (const Request& request : connection.requests) {
                EXPECT_FALSE(fieldValue(request.fields, "Proxy-Authorization")) << request.head;
                EXPECT_FALSE(fieldValue(request.fields, "Authorization")) << request.head;
            }
        }
    }

    // No connection to the site was completed: no TLS handshake, no request.
    void expectNothingAtSite() {
        std::vector<Connection> connections = siteConnections();
        EXPECT_FALSE(anyHandshake(connections));
        EXPECT_FALSE(sawProbe(connections));
    }

    std::unique_ptr<TestServer> site_;
};

// A CONNECT for the probed site as the launcher writes it: the request line, "Host" and
// "User-Agent", then "Proxy-Authorization" when the proxy's URL carries user information.
void expectConnectForProbe(const Request& request, const std::optional<std::string>& credentials) {
    EXPECT_EQ(request.method, "CONNECT");
    EXPECT_EQ(request.target, probeAuthority());
    EXPECT_EQ(request.head.substr(0, request.head.find("\r\n")), "CONNECT " + probeAuthority() + " HTTP/1.1");
    std::vector<std::string> names{"Host", "User-Agent"};
    if (credentials) {
        names.push_back("Proxy-Authorization");
    }
    EXPECT_EQ(fieldNames(request), names) << request.head;
    EXPECT_EQ(fieldValue(request.fields, "Host"), probeAuthority());
    EXPECT_EQ(fieldValue(request.fields, "User-Agent"), std::string(http::kUserAgent));
    if (credentials) {
        EXPECT_EQ(fieldValue(request.fields, "Proxy-Authorization"), "Basic " + base64(*credentials));
    }
}

// ---------------------------------------------------------------------------------------
// squid: CONNECT tunnels, with and without basic authentication, and squid as an "https"
// proxy. squid's access log tells what it made of each request.

const Credentials kSquidUser{"qvel", "p@ss:w0rd"};
// The same credentials in a proxy URL: "@" encoded, the password's ":" as it stands.
constexpr char kSquidUserInfo[] = "qvel:p%40ss:w0rd@";

struct SquidCase {
    std::string name;
    SquidOptions squid;
    Environment environment;
    Opens opens;
    std::string logged;  // squid's verdict on the CONNECT, as in its access log
    Alpn siteAlpn = Alpn::none;
};

void PrintTo(const SquidCase& c, std::ostream* out) { *out << c.name; }

SquidOptions squidWithAuth() { return {.basicAuth = kSquidUser}; }
SquidOptions squidOverTls(std::optional<Credentials> auth = std::nullopt) {
    return {.basicAuth = std::move(auth), .tls = true, .address = kTlsProxyAddress};
}

const std::string kTunnelled = "TCP_TUNNEL/200";
const std::string kDenied = "TCP_DENIED/407";

const SquidCase kSquidCases[] = {
    {"httpsProxyVariable", {}, {{"HTTPS_PROXY", "http://127.0.0.1:{port}"}}, Opens::publicAddress, kTunnelled},
    {"lowerCaseName", {}, {{"https_proxy", "http://127.0.0.1:{port}"}}, Opens::publicAddress, kTunnelled},
    {"mixedCaseName", {}, {{"Https_Proxy", "http://127.0.0.1:{port}"}}, Opens::publicAddress, kTunnelled},
    {"noScheme", {}, {{"HTTPS_PROXY", "127.0.0.1:{port}"}}, Opens::publicAddress, kTunnelled},
    {"http2InsideTheTunnel",
     {},
     {{"HTTPS_PROXY", "http://127.0.0.1:{port}"}},
     Opens::publicAddress,
     kTunnelled,
     Alpn::h2},
    {"httpProxyVariableWhenHttpsProxyEmpty",
     {},
     {{"HTTPS_PROXY", ""}, {"HTTP_PROXY", "http://127.0.0.1:{port}"}},
     Opens::publicAddress,
     kTunnelled},
    {"lowerCaseHttpProxyVariable", {}, {{"http_proxy", "http://127.0.0.1:{port}"}}, Opens::publicAddress, kTunnelled},
    {"requestMethodChangesNothingForHttpsProxy",
     {},
     {{"HTTPS_PROXY", "http://127.0.0.1:{port}"}, {"HTTP_PROXY", "http://127.0.0.1:9"}, {"REQUEST_METHOD", "GET"}},
     Opens::publicAddress,
     kTunnelled},
    {"rightCredentials",
     squidWithAuth(),
     {{"HTTPS_PROXY", std::string("http://") + kSquidUserInfo + "127.0.0.1:{port}"}},
     Opens::publicAddress,
     kTunnelled},
    {"rightCredentialsInHttpProxyVariable",
     squidWithAuth(),
     {{"HTTP_PROXY", std::string("http://") + kSquidUserInfo + "127.0.0.1:{port}"}},
     Opens::publicAddress,
     kTunnelled},
    {"noCredentials", squidWithAuth(), {{"HTTPS_PROXY", "http://127.0.0.1:{port}"}}, Opens::fallbackAddress, kDenied},
    {"wrongPassword",
     squidWithAuth(),
     {{"HTTPS_PROXY", "http://qvel:wrong@127.0.0.1:{port}"}},
     Opens::fallbackAddress,
     kDenied},
    {"userWithoutPassword",
     squidWithAuth(),
     {{"HTTPS_PROXY", "http://qvel@127.0.0.1:{port}"}},
     Opens::fallbackAddress,
     kDenied},
    {"httpsProxy",
     squidOverTls(),
     {{"HTTPS_PROXY", std::string("https://") + kTlsProxyHost + ":{port}"}},
     Opens::publicAddress,
     kTunnelled},
    {"httpsProxyWithCredentials",
     squidOverTls(kSquidUser),
     {{"HTTPS_PROXY", std::string("https://") + kSquidUserInfo + kTlsProxyHost + ":{port}"}},
     Opens::publicAddress,
     kTunnelled},
    {"httpsProxyWrongPassword",
     squidOverTls(kSquidUser),
     {{"HTTPS_PROXY", std::string("https://qvel:wrong@") + kTlsProxyHost + ":{port}"}},
     Opens::fallbackAddress,
     kDenied},
};

class SquidProxy : public ProxyTest, public ::testing::WithParamInterface<SquidCase> {};

TEST_P(SquidProxy, TunnelsOrRefusesAsSquidDecides) {
    const SquidCase& c = GetParam();
    if (std::optional<std::string> absent = squidMissing()) {
        GTEST_SKIP() << *absent;
    }
    Behaviour site = answering(200);
    site.alpn = c.siteAlpn;
    startSite(site);
    Result<std::unique_ptr<proxies::Squid>> squid = proxies::Squid::start(c.squid);
    ASSERT_TRUE(squid.ok()) << squid.error().text;

    runExpecting(expand(c.environment, (*squid)->port()), c.opens);

    Result<std::vector<std::string>> log = (*squid)->stopAndReadAccessLog();
    ASSERT_TRUE(log.ok()) << log.error().text;
    std::printf("squid's access log:%s\n", joined(*log).c_str());
    auto connects = std::count_if(log->begin(), log->end(), [](const std::string& line) {
        return line.find(" CONNECT " + probeAuthority() + " ") != std::string::npos;
    });
    EXPECT_EQ(connects, 1) << "one tunnel request, no retry";
    bool verdict = std::any_of(log->begin(), log->end(), [&](const std::string& line) {
        return line.find(" CONNECT " + probeAuthority() + " ") != std::string::npos &&
               line.find(" " + c.logged + " ") != std::string::npos;
    });
    EXPECT_TRUE(verdict) << "no CONNECT logged with " << c.logged;
    if (c.opens == Opens::publicAddress) {
        expectProbeAtSite();
    } else {
        expectNothingAtSite();
    }
    if (c.siteAlpn == Alpn::h2) {
        std::vector<Connection> connections = siteConnections();
        ASSERT_EQ(connections.size(), 1u);
        ASSERT_EQ(connections[0].requests.size(), 1u);
        EXPECT_EQ(connections[0].requests[0].protocol, "h2");
    }
}

INSTANTIATE_TEST_SUITE_P(Proxy, SquidProxy, ::testing::ValuesIn(kSquidCases),
                         [](const ::testing::TestParamInfo<SquidCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// Which variable names the proxy, and "REQUEST_METHOD": a proxy of ours that tunnels and
// records tells whether the launcher came to it at all.

enum class Reaches {
    proxy,   // the probe went through the proxy
    direct,  // the probe went to the site, not to the proxy
    none,    // no connection to the proxy nor to the site
};

struct VariableCase {
    std::string name;
    Environment environment;
    Reaches reaches;
    Opens opens;
};

void PrintTo(const VariableCase& c, std::ostream* out) { *out << c.name; }

const VariableCase kVariableCases[] = {
    {"httpProxyVariable", {{"HTTP_PROXY", "http://127.0.0.1:{port}"}}, Reaches::proxy, Opens::publicAddress},
    {"httpProxyVariableWhenHttpsProxyEmpty",
     {{"HTTPS_PROXY", ""}, {"HTTP_PROXY", "http://127.0.0.1:{port}"}},
     Reaches::proxy,
     Opens::publicAddress},
    {"emptyRequestMethod",
     {{"HTTP_PROXY", "http://127.0.0.1:{port}"}, {"REQUEST_METHOD", ""}},
     Reaches::proxy,
     Opens::publicAddress},
    {"noProxyAppliesToHttpProxyVariable",
     {{"HTTP_PROXY", "http://127.0.0.1:{port}"}, {"NO_PROXY", "example.com"}},
     Reaches::direct,
     Opens::publicAddress},
    {"requestMethodRefusesHttpProxyVariable",
     {{"HTTPS_PROXY", ""}, {"HTTP_PROXY", "http://127.0.0.1:{port}"}, {"REQUEST_METHOD", "GET"}},
     Reaches::none,
     Opens::fallbackAddress},
    {"requestMethodRefusesLowerCaseHttpProxyVariable",
     {{"http_proxy", "http://127.0.0.1:{port}"}, {"REQUEST_METHOD", "POST"}},
     Reaches::none,
     Opens::fallbackAddress},
    {"lowerCaseRequestMethod",
     {{"HTTP_PROXY", "http://127.0.0.1:{port}"}, {"request_method", "GET"}},
     Reaches::none,
     Opens::fallbackAddress},
    {"requestMethodRefusesSocksProxyFromHttpProxyVariable",
     {{"HTTP_PROXY", "socks5://127.0.0.1:{port}"}, {"REQUEST_METHOD", "HEAD"}},
     Reaches::none,
     Opens::fallbackAddress},
    // The refusal comes before "NO_PROXY" is looked at.
    {"requestMethodRefusesBeforeNoProxyCounts",
     {{"HTTP_PROXY", "http://127.0.0.1:{port}"}, {"REQUEST_METHOD", "GET"}, {"NO_PROXY", "*"}},
     Reaches::none,
     Opens::fallbackAddress},
    {"requestMethodChangesNothingForHttpsProxy",
     {{"HTTPS_PROXY", "http://127.0.0.1:{port}"}, {"REQUEST_METHOD", "GET"}},
     Reaches::proxy,
     Opens::publicAddress},
};

class ProxyVariable : public ProxyTest, public ::testing::WithParamInterface<VariableCase> {};

TEST_P(ProxyVariable, DecidesWhetherTheProxyIsUsed) {
    const VariableCase& c = GetParam();
    startSite();
    Result<std::unique_ptr<HttpProxyPeer>> proxy = HttpProxyPeer::start({});
    ASSERT_TRUE(proxy.ok()) << proxy.error().text;

    runExpecting(expand(c.environment, (*proxy)->port()), c.opens);

    EXPECT_TRUE((*proxy)->waitUntilAllClosed(kSettle));
    std::vector<ProxyConnection> connections = (*proxy)->connections();
    std::printf("what the proxy saw:%s\n", describe(connections).c_str());
    if (c.reaches != Reaches::proxy) {
        EXPECT_TRUE(connections.empty()) << "the launcher connected to the proxy";
        if (c.reaches == Reaches::direct) {
            expectProbeAtSite();
        } else {
            EXPECT_TRUE(siteConnections().empty()) << "the launcher went direct instead";
        }
        return;
    }
    std::vector<Request> requests = requestsOf(connections);
    ASSERT_EQ(requests.size(), 1u);
    expectConnectForProbe(requests[0], std::nullopt);
    expectProbeAtSite();
}

INSTANTIATE_TEST_SUITE_P(Proxy, ProxyVariable, ::testing::ValuesIn(kVariableCases),
                         [](const ::testing::TestParamInfo<VariableCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// "NO_PROXY": the proxy refuses every tunnel, so the site answers 200 only to a launcher
// that went direct.

struct NoProxyCase {
    std::string name;
    std::string variable;
    std::string value;
    bool direct;
};

void PrintTo(const NoProxyCase& c, std::ostream* out) { *out << c.name; }

const NoProxyCase kNoProxyCases[] = {
    {"star", "NO_PROXY", "*", true},
    {"starAmongOthers", "NO_PROXY", "other.test,*", false},
    {"starWithBlanks", "NO_PROXY", " * ", false},
    {"parentDomain", "NO_PROXY", "example.com", true},
    {"parentDomainWithLeadingDot", "NO_PROXY", ".example.com", true},
    {"host", "NO_PROXY", "www.example.com", true},
    {"hostWithLeadingDot", "NO_PROXY", ".www.example.com", true},
    {"longerName", "NO_PROXY", "www.example.comx", false},
    {"sameLastLettersWithoutDotBoundary", "NO_PROXY", "ample.com", false},
    {"sameLastLettersWithLeadingDot", "NO_PROXY", ".ample.com", false},
    {"siblingHost", "NO_PROXY", "app.example.com", false},
    {"subdomainOfHost", "NO_PROXY", "x.www.example.com", false},
    {"entryWithOtherPort", "NO_PROXY", "example.com:8443", true},
    {"entryWithSamePort", "NO_PROXY", ".example.com:443", true},
    {"upperCase", "NO_PROXY", "EXAMPLE.COM", true},
    {"mixedCase", "NO_PROXY", "Www.Example.Com", true},
    {"blanksAndEmptyEntries", "NO_PROXY", " other.test ,, example.com ,", true},
    {"otherDomainsOnly", "NO_PROXY", "other.test,example.org", false},
    {"empty", "NO_PROXY", "", false},
    {"lowerCaseName", "no_proxy", "example.com", true},
    {"mixedCaseName", "No_Proxy", "*", true},
};

class NoProxy : public ProxyTest, public ::testing::WithParamInterface<NoProxyCase> {};

TEST_P(NoProxy, SendsTheProbeDirectOrThroughTheProxy) {
    const NoProxyCase& c = GetParam();
    startSite();
    Result<std::unique_ptr<HttpProxyPeer>> proxy =
        HttpProxyPeer::start({.answer = ConnectAnswer::status, .status = 403});
    ASSERT_TRUE(proxy.ok()) << proxy.error().text;
    uint16_t port = (*proxy)->port();

    runExpecting({{"HTTPS_PROXY", expand("http://127.0.0.1:{port}", port)}, {c.variable, c.value}},
                 c.direct ? Opens::publicAddress : Opens::fallbackAddress);

    EXPECT_TRUE((*proxy)->waitUntilAllClosed(kSettle));
    std::vector<ProxyConnection> connections = (*proxy)->connections();
    std::printf("what the proxy saw:%s\n", describe(connections).c_str());
    if (c.direct) {
        EXPECT_TRUE(connections.empty());
        expectProbeAtSite();
    } else {
        std::vector<Request> requests = requestsOf(connections);
        ASSERT_EQ(requests.size(), 1u);
        expectConnectForProbe(requests[0], std::nullopt);
        expectNothingAtSite();
    }
}

INSTANTIATE_TEST_SUITE_P(Proxy, NoProxy, ::testing::ValuesIn(kNoProxyCases),
                         [](const ::testing::TestParamInfo<NoProxyCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// How a proxy value names the proxy: scheme and port left out.

struct AddressCase {
    std::string name;
    std::string value;
    Endpoint endpoint;  // where the proxy listens; port 0 stands for any, named as "{port}"
    bool tls = false;
};

void PrintTo(const AddressCase& c, std::ostream* out) { *out << c.name; }

const AddressCase kAddressCases[] = {
    {"hostAndPortWithoutScheme", "127.0.0.1:{port}", {}},
    {"nameAndPortWithoutScheme", std::string(kTlsProxyHost) + ":{port}", {.address = kTlsProxyAddress}},
    {"hostWithoutSchemeOrPort", "127.0.0.1", {.port = 80}},
    {"httpWithoutPort", "http://127.0.0.1", {.port = 80}},
    {"httpsWithoutPort", std::string("https://") + kTlsProxyHost, {.address = kTlsProxyAddress, .port = 443}, true},
    {"trailingSlash", "http://127.0.0.1:{port}/", {}},
    {"ipv6Literal", "http://[::1]:{port}", {.address = "::1"}},
};

class ProxyAddress : public ProxyTest, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(ProxyAddress, NamesTheProxyThatTheLauncherTunnelsThrough) {
    const AddressCase& c = GetParam();
    startSite();
    Result<std::unique_ptr<HttpProxyPeer>> proxy = HttpProxyPeer::start({.tls = c.tls}, c.endpoint);
    ASSERT_TRUE(proxy.ok()) << proxy.error().text;

    runExpecting({{"HTTPS_PROXY", expand(c.value, (*proxy)->port())}}, Opens::publicAddress);

    EXPECT_TRUE((*proxy)->waitUntilAllClosed(kSettle));
    std::vector<ProxyConnection> connections = (*proxy)->connections();
    std::printf("what the proxy saw:%s\n", describe(connections).c_str());
    std::vector<Request> requests = requestsOf(connections);
    ASSERT_EQ(requests.size(), 1u);
    expectConnectForProbe(requests[0], std::nullopt);
    expectProbeAtSite();
}

INSTANTIATE_TEST_SUITE_P(Proxy, ProxyAddress, ::testing::ValuesIn(kAddressCases),
                         [](const ::testing::TestParamInfo<AddressCase>& info) { return info.param.name; });

// Proxy values that cannot be read, and proxies that cannot be reached: the probe fails,
// and never falls back to going direct. The blackholed addresses never answer, so only the
// launcher's own limit ends those.
struct OutOfReachCase {
    std::string name;
    std::string value;
};

void PrintTo(const OutOfReachCase& c, std::ostream* out) { *out << c.name; }

const OutOfReachCase kOutOfReachCases[] = {
    {"portNotDigits", "http://127.0.0.1:8o8o"},
    {"portOutOfRange", "http://127.0.0.1:65536"},
    {"socksPortNotDigits", "socks5://127.0.0.1:1o80"},
    {"portWithSign", "127.0.0.1:+80"},
    {"nothingListening", "http://127.0.0.1:9"},
    {"unknownName", "http://proxy.invalid:3128"},
    {"blackholed", "http://10.99.0.1:3128"},
    {"blackholedHttpsProxy", "https://10.99.0.1"},
    {"blackholedSocksProxy", "socks5://10.99.0.1"},
};

class ProxyOutOfReach : public ProxyTest, public ::testing::WithParamInterface<OutOfReachCase> {};

TEST_P(ProxyOutOfReach, FailsTheProbeWithoutGoingDirect) {
    startSite();
    Launch launch = runExpecting({{"HTTPS_PROXY", GetParam().value}}, Opens::fallbackAddress);
    EXPECT_LT(launch.process.wallTime, kPromptExit);
    EXPECT_TRUE(siteConnections().empty()) << "the launcher went direct instead";
}

INSTANTIATE_TEST_SUITE_P(Proxy, ProxyOutOfReach, ::testing::ValuesIn(kOutOfReachCases),
                         [](const ::testing::TestParamInfo<OutOfReachCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// "https" proxies of ours: TLS with the proxy, verified against the proxy's name, then the
// tunnel inside it.

struct TlsProxyCase {
    std::string name;
    std::string certificate;
    std::string value;
    std::string address;
    Opens opens;
};

void PrintTo(const TlsProxyCase& c, std::ostream* out) { *out << c.name; }

const std::string kTlsProxyValue = std::string("https://") + kTlsProxyHost + ":{port}";

const TlsProxyCase kTlsProxyCases[] = {
    {"trusted", "www", kTlsProxyValue, kTlsProxyAddress, Opens::publicAddress},
    {"ecdsaKey", "ecdsa", "https://www.example.com:{port}", "127.0.0.1", Opens::publicAddress},
    {"untrustedIssuer", "untrusted", "https://www.example.com:{port}", "127.0.0.1", Opens::fallbackAddress},
    {"selfSigned", "self-signed", "https://www.example.com:{port}", "127.0.0.1", Opens::fallbackAddress},
    {"expired", "expired", "https://www.example.com:{port}", "127.0.0.1", Opens::fallbackAddress},
    {"issuedForAnotherName", "other-host", kTlsProxyValue, kTlsProxyAddress, Opens::fallbackAddress},
    {"issuedForTheSiteNotTheProxy", "ecdsa", kTlsProxyValue, kTlsProxyAddress, Opens::fallbackAddress},
};

class TlsProxy : public ProxyTest, public ::testing::WithParamInterface<TlsProxyCase> {};

TEST_P(TlsProxy, TunnelsOnlyThroughAVerifiedProxy) {
    const TlsProxyCase& c = GetParam();
    startSite();
    Result<std::unique_ptr<HttpProxyPeer>> proxy =
        HttpProxyPeer::start({.tls = true, .certificate = c.certificate}, {.address = c.address});
    ASSERT_TRUE(proxy.ok()) << proxy.error().text;

    runExpecting({{"HTTPS_PROXY", expand(c.value, (*proxy)->port())}}, c.opens);

    EXPECT_TRUE((*proxy)->waitUntilAllClosed(kSettle));
    std::vector<ProxyConnection> connections = (*proxy)->connections();
    std::printf("what the proxy saw:%s\n", describe(connections).c_str());
    if (c.opens == Opens::fallbackAddress) {
        // Refused during the handshake, before the client's Finished: no CONNECT went out.
        for (const ProxyConnection& connection : connections) {
            EXPECT_FALSE(connection.handshakeCompleted);
            EXPECT_TRUE(connection.requests.empty());
        }
        expectNothingAtSite();
        return;
    }
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_TRUE(connections[0].handshakeCompleted);
    std::string proxyHost = c.value.substr(std::string("https://").size());
    proxyHost = proxyHost.substr(0, proxyHost.find(':'));
    EXPECT_EQ(connections[0].serverName, proxyHost) << "the hello names the proxy";
    ASSERT_EQ(connections[0].requests.size(), 1u);
    expectConnectForProbe(connections[0].requests[0], std::nullopt);
    expectProbeAtSite();
}

INSTANTIATE_TEST_SUITE_P(Proxy, TlsProxy, ::testing::ValuesIn(kTlsProxyCases),
                         [](const ::testing::TestParamInfo<TlsProxyCase>& info) { return info.param.name; });

TEST_F(ProxyTest, SilentTlsProxyIsGivenUpAtTheLimit) {
    startSite();
    Result<std::unique_ptr<TestServer>> proxy =
        TestServer::start({.stage = Stage::silentBeforeHandshake}, {.address = kTlsProxyAddress});
    ASSERT_TRUE(proxy.ok()) << proxy.error().text;

    Launch launch = runExpecting(
        {{"HTTPS_PROXY", std::string("https://") + kTlsProxyHost + ":" + std::to_string((*proxy)->port())}},
        Opens::fallbackAddress);

    EXPECT_LT(launch.process.wallTime, kPromptExit);
    EXPECT_EQ((*proxy)->connections().size(), 1u);
    expectNothingAtSite();
}

// ---------------------------------------------------------------------------------------
// The credentials of the proxy URL: sent to the proxy, as Basic, last; never to the site.

struct CredentialsCase {
    std::string name;
    std::string userInfo;  // in the proxy URL, "@" included
    std::optional<std::string> sent;  // "user:password" as the proxy receives it
    bool tls = false;
};

void PrintTo(const CredentialsCase& c, std::ostream* out) { *out << c.name; }

const CredentialsCase kCredentialsCases[] = {
    {"userAndPassword", "qvel:s3cret@", "qvel:s3cret"},
    {"percentEncoded", "qv%65l:p%40ss%3Aw%20rd@", "qvel:p@ss:w rd"},
    {"colonInPassword", "qvel:a:b@", "qvel:a:b"},
    {"userOnly", "qvel@", "qvel:"},
    {"emptyPassword", "qvel:@", "qvel:"},
    {"none", "", std::nullopt},
    {"insideTls", "qvel:s3cret@", "qvel:s3cret", true},
};

class ProxyCredentials : public ProxyTest, public ::testing::WithParamInterface<CredentialsCase> {};

TEST_P(ProxyCredentials, GoToTheProxyOnly) {
    const CredentialsCase& c = GetParam();
    startSite();
    Endpoint endpoint{.address = c.tls ? kTlsProxyAddress : "127.0.0.1"};
    Result<std::unique_ptr<HttpProxyPeer>> proxy = HttpProxyPeer::start({.tls = c.tls}, endpoint);
    ASSERT_TRUE(proxy.ok()) << proxy.error().text;
    std::string host = c.tls ? kTlsProxyHost : "127.0.0.1";
    std::string value = (c.tls ? "https://" : "http://") + c.userInfo + host + ":{port}";

    runExpecting({{"HTTPS_PROXY", expand(value, (*proxy)->port())}}, Opens::publicAddress);

    EXPECT_TRUE((*proxy)->waitUntilAllClosed(kSettle));
    std::vector<Request> requests = requestsOf((*proxy)->connections());
    ASSERT_EQ(requests.size(), 1u);
    expectConnectForProbe(requests[0], c.sent);
    expectProbeAtSite();
}

INSTANTIATE_TEST_SUITE_P(Proxy, ProxyCredentials, ::testing::ValuesIn(kCredentialsCases),
                         [](const ::testing::TestParamInfo<CredentialsCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// HTTP proxies that do not open the tunnel, or open it oddly.

struct ConnectReplyCase {
    std::string name;
    HttpProxyBehaviour proxy;
    Opens opens;
    bool stalls = false;  // the launcher must give up on its own limit
};

void PrintTo(const ConnectReplyCase& c, std::ostream* out) { *out << c.name; }

HttpProxyBehaviour replying(int status) { return {.answer = ConnectAnswer::status, .status = status}; }
HttpProxyBehaviour sending(std::string raw) { return {.answer = ConnectAnswer::raw, .raw = std::move(raw)}; }
HttpProxyBehaviour tunnellingAfter(std::string reply) { return {.tunnelReply = std::move(reply)}; }

const ConnectReplyCase kConnectReplyCases[] = {
    {"http10Reply", tunnellingAfter("HTTP/1.0 200 Connection established\r\n\r\n"), Opens::publicAddress},
    {"replyInPieces", {.replyPieceSize = 20}, Opens::publicAddress},
    {"replyWithFields",
     tunnellingAfter("HTTP/1.1 200 OK\r\nProxy-Agent: test\r\nVia: 1.1 test\r\n\r\n"),
     Opens::publicAddress},
    {"status201ThenTunnel", tunnellingAfter("HTTP/1.1 201 Created\r\n\r\n"), Opens::fallbackAddress},
    {"status204ThenTunnel", tunnellingAfter("HTTP/1.1 204 No Content\r\n\r\n"), Opens::fallbackAddress},
    {"status301", replying(301), Opens::fallbackAddress},
    {"status302", replying(302), Opens::fallbackAddress},
    {"status400", replying(400), Opens::fallbackAddress},
    {"status403", replying(403), Opens::fallbackAddress},
    {"status404", replying(404), Opens::fallbackAddress},
    {"status407", replying(407), Opens::fallbackAddress},
    {"status500", replying(500), Opens::fallbackAddress},
    {"status502", replying(502), Opens::fallbackAddress},
    {"status503", replying(503), Opens::fallbackAddress},
    {"garbage", sending("this is not HTTP\r\n\r\n"), Opens::fallbackAddress},
    {"statusNotDigits", sending("HTTP/1.1 2OO OK\r\n\r\n"), Opens::fallbackAddress},
    {"closeInsideHeader", sending("HTTP/1.1 200 Connection established\r\n"), Opens::fallbackAddress},
    {"closeAtOnce", {.answer = ConnectAnswer::close}, Opens::fallbackAddress},
    {.name = "stall", .proxy = {.answer = ConnectAnswer::stall}, .opens = Opens::fallbackAddress, .stalls = true},
    {.name = "stallInsideHeader",
     .proxy = {.answer = ConnectAnswer::stall, .raw = "HTTP/1.1 200 Connection established\r\n"},
     .opens = Opens::fallbackAddress,
     .stalls = true},
};

class ConnectReply : public ProxyTest, public ::testing::WithParamInterface<ConnectReplyCase> {};

TEST_P(ConnectReply, OpensTheTunnelOnlyOnStatus200) {
    const ConnectReplyCase& c = GetParam();
    startSite();
    Result<std::unique_ptr<HttpProxyPeer>> proxy = HttpProxyPeer::start(c.proxy);
    ASSERT_TRUE(proxy.ok()) << proxy.error().text;

    Launch launch = runExpecting({{"HTTPS_PROXY", expand("http://127.0.0.1:{port}", (*proxy)->port())}}, c.opens);

    if (c.stalls) {
        EXPECT_LT(launch.process.wallTime, kPromptExit);
    }
    EXPECT_TRUE((*proxy)->waitUntilAllClosed(kSettle));
    std::vector<Request> requests = requestsOf((*proxy)->connections());
    ASSERT_EQ(requests.size(), 1u) << "one CONNECT, no retry";
    expectConnectForProbe(requests[0], std::nullopt);
    if (c.opens == Opens::publicAddress) {
        expectProbeAtSite();
    } else {
        expectNothingAtSite();
    }
}

INSTANTIATE_TEST_SUITE_P(Proxy, ConnectReply, ::testing::ValuesIn(kConnectReplyCases),
                         [](const ::testing::TestParamInfo<ConnectReplyCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// dante: SOCKS5 without authentication and with user name and password.

const Credentials kDanteUser{"qveltest", "s3cret"};

struct DanteCase {
    std::string name;
    DanteOptions dante;
    std::string variable;
    std::string value;
    bool siteListens;
    Opens opens;
    std::string logged;  // in dante's log: its verdict on the request; empty when none is logged
};

// dante logs an opened session with "[", a closed or refused one with "]".
const std::string kSessionOpened = "pass(1): tcp/connect [: ";

void PrintTo(const DanteCase& c, std::ostream* out) { *out << c.name; }

const DanteCase kDanteCases[] = {
    {"noAuthentication",
     {},
     "HTTPS_PROXY",
     "socks5://127.0.0.1:{port}",
     true,
     Opens::publicAddress,
     kSessionOpened},
    {"httpProxyVariable", {}, "HTTP_PROXY", "socks5://127.0.0.1:{port}", true, Opens::publicAddress, kSessionOpened},
    {"lowerCaseName", {}, "https_proxy", "socks5://127.0.0.1:{port}", true, Opens::publicAddress, kSessionOpened},
    {"userAndPassword",
     {.user = kDanteUser},
     "HTTPS_PROXY",
     "socks5://qveltest:s3cret@127.0.0.1:{port}",
     true,
     Opens::publicAddress,
     kSessionOpened + "username%qveltest@"},
    {"wrongPassword",
     {.user = kDanteUser},
     "HTTPS_PROXY",
     "socks5://qveltest:wrong@127.0.0.1:{port}",
     true,
     Opens::fallbackAddress,
     ""},
    {"noCredentialsWhereRequired",
     {.user = kDanteUser},
     "HTTPS_PROXY",
     "socks5://127.0.0.1:{port}",
     true,
     Opens::fallbackAddress,
     ""},
    {"ruleRefuses",
     {.blockEverything = true},
     "HTTPS_PROXY",
     "socks5://127.0.0.1:{port}",
     true,
     Opens::fallbackAddress,
     "block(1): tcp/connect ]: "},
    {"siteRefuses",
     {},
     "HTTPS_PROXY",
     "socks5://127.0.0.1:{port}",
     false,
     Opens::fallbackAddress,
     "Connection refused"},
    {"defaultPort",
     {.port = 1080},
     "HTTPS_PROXY",
     "socks5://127.0.0.1",
     true,
     Opens::publicAddress,
     kSessionOpened + "127.0.0.1.",
     },
};

class DanteProxy : public ProxyTest, public ::testing::WithParamInterface<DanteCase> {};

TEST_P(DanteProxy, ConnectsThroughSocks5OrFails) {
    const DanteCase& c = GetParam();
    if (std::optional<std::string> absent = danteMissing()) {
        GTEST_SKIP() << *absent;
    }
    if (c.siteListens) {
        startSite();
    }
    Result<std::unique_ptr<proxies::Dante>> dante = proxies::Dante::start(c.dante);
    ASSERT_TRUE(dante.ok()) << dante.error().text;

    runExpecting({{c.variable, expand(c.value, (*dante)->port())}}, c.opens);

    if (c.opens == Opens::publicAddress) {
        expectProbeAtSite();
    } else {
        expectNothingAtSite();
    }
    std::string log = (*dante)->log();
    std::printf("dante's log:\n%s\n", log.c_str());
    if (!c.logged.empty()) {
        EXPECT_NE(log.find(c.logged), std::string::npos) << "dante logged no \"" << c.logged << "\"";
    }
    if (c.opens == Opens::fallbackAddress) {
        EXPECT_EQ(log.find(kSessionOpened), std::string::npos) << "dante opened a session";
    }
}

INSTANTIATE_TEST_SUITE_P(Proxy, DanteProxy, ::testing::ValuesIn(kDanteCases),
                         [](const ::testing::TestParamInfo<DanteCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// SOCKS5 as our own peer sees it: the methods offered, the credentials, and the connect
// request naming the site by its name.

struct SocksRequestCase {
    std::string name;
    Socks5Behaviour proxy;
    std::string userInfo;
    std::string greeting;
};

void PrintTo(const SocksRequestCase& c, std::ostream* out) { *out << c.name; }

const std::string kOffersNoAuthentication{"\x05\x01\x00", 3};
const std::string kOffersPasswordToo{"\x05\x02\x00\x02", 4};

const SocksRequestCase kSocksRequestCases[] = {
    {"withoutCredentials", {}, "", kOffersNoAuthentication},
    {"withCredentials", {.required = Credentials{"qvel", "p@ss:w0rd"}}, "qvel:p%40ss:w0rd@", kOffersPasswordToo},
    {"userWithoutPassword", {.required = Credentials{"qvel", ""}}, "qvel@", kOffersPasswordToo},
    // Credentials that the sub-negotiation cannot carry are not offered at all.
    {"emptyUser", {}, ":s3cret@", kOffersNoAuthentication},
    {"userOf256Bytes", {}, std::string(256, 'u') + ":s3cret@", kOffersNoAuthentication},
    {"passwordOf256Bytes", {}, "qvel:" + std::string(256, 'p') + "@", kOffersNoAuthentication},
    {"longestCredentials",
     {.required = Credentials{std::string(255, 'u'), std::string(255, 'p')}},
     std::string(255, 'u') + ":" + std::string(255, 'p') + "@",
     kOffersPasswordToo},
    // The success reply's length depends on the form of its bound address.
    {"boundAddressIsName", {.boundAddressType = 0x03}, "", kOffersNoAuthentication},
    {"boundAddressIsIpv6", {.boundAddressType = 0x04}, "", kOffersNoAuthentication},
    {"repliesInPieces",
     {.required = Credentials{"qvel", "s3cret"}, .boundAddressType = 0x04, .repliesInPieces = true},
     "qvel:s3cret@",
     kOffersPasswordToo},
};

class Socks5Request : public ProxyTest, public ::testing::WithParamInterface<SocksRequestCase> {};

TEST_P(Socks5Request, NamesTheSiteByItsName) {
    const SocksRequestCase& c = GetParam();
    startSite();
    Result<std::unique_ptr<Socks5Peer>> proxy = Socks5Peer::start(c.proxy);
    ASSERT_TRUE(proxy.ok()) << proxy.error().text;

    runExpecting({{"HTTPS_PROXY", expand("socks5://" + c.userInfo + "127.0.0.1:{port}", (*proxy)->port())}},
                 Opens::publicAddress);

    EXPECT_TRUE((*proxy)->waitUntilAllClosed(kSettle));
    std::vector<Socks5Connection> connections = (*proxy)->connections();
    ASSERT_EQ(connections.size(), 1u);
    const Socks5Connection& connection = connections[0];
    EXPECT_EQ(connection.greeting, c.greeting);
    EXPECT_EQ(connection.authentication, c.proxy.required);
    std::string host = kProbeHost;
    std::string expected = std::string("\x05\x01\x00\x03", 4) + static_cast<char>(host.size()) + host + "\x01\xbb";
    EXPECT_EQ(connection.request, expected) << "CONNECT, a domain name, port 443";
    EXPECT_EQ(connection.addressType, 3);
    EXPECT_EQ(connection.host, host);
    EXPECT_EQ(connection.port, 443);
    EXPECT_TRUE(connection.relayed);
    expectProbeAtSite();
}

INSTANTIATE_TEST_SUITE_P(Proxy, Socks5Request, ::testing::ValuesIn(kSocksRequestCases),
                         [](const ::testing::TestParamInfo<SocksRequestCase>& info) { return info.param.name; });

struct SocksRefusalCase {
    std::string name;
    Socks5Behaviour proxy;
    std::string userInfo;
    bool stalls = false;
};

void PrintTo(const SocksRefusalCase& c, std::ostream* out) { *out << c.name; }

Socks5Behaviour refusingWith(uint8_t code) { return {.answer = Socks5Answer::refuse, .replyCode = code}; }

const Credentials kSocksUser{"qvel", "s3cret"};

const SocksRefusalCase kSocksRefusalCases[] = {
    {"generalFailure", refusingWith(0x01), ""},
    {"notAllowedByRuleset", refusingWith(0x02), ""},
    {"networkUnreachable", refusingWith(0x03), ""},
    {"hostUnreachable", refusingWith(0x04), ""},
    {"connectionRefused", refusingWith(0x05), ""},
    {"ttlExpired", refusingWith(0x06), ""},
    {"commandNotSupported", refusingWith(0x07), ""},
    {"addressTypeNotSupported", refusingWith(0x08), ""},
    {"unassignedCode", refusingWith(0x09), ""},
    {"noAcceptableMethod", {.answer = Socks5Answer::noMethod}, ""},
    {"passwordRequiredButNoneGiven", {.required = kSocksUser}, ""},
    {"wrongPassword", {.required = kSocksUser}, "qvel:wrong@"},
    {"garbage", {.answer = Socks5Answer::garbage}, ""},
    {.name = "stall", .proxy = {.answer = Socks5Answer::stall}, .userInfo = "", .stalls = true},
};

class Socks5Refusal : public ProxyTest, public ::testing::WithParamInterface<SocksRefusalCase> {};

TEST_P(Socks5Refusal, LeadsToTheFallbackAddress) {
    const SocksRefusalCase& c = GetParam();
    startSite();
    Result<std::unique_ptr<Socks5Peer>> proxy = Socks5Peer::start(c.proxy);
    ASSERT_TRUE(proxy.ok()) << proxy.error().text;

    Launch launch = runExpecting(
        {{"HTTPS_PROXY", expand("socks5://" + c.userInfo + "127.0.0.1:{port}", (*proxy)->port())}},
        Opens::fallbackAddress);

    if (c.stalls) {
        EXPECT_LT(launch.process.wallTime, kPromptExit);
    }
    EXPECT_TRUE((*proxy)->waitUntilAllClosed(kSettle));
    std::vector<Socks5Connection> connections = (*proxy)->connections();
    ASSERT_EQ(connections.size(), 1u) << "one negotiation, no retry";
    EXPECT_FALSE(connections[0].relayed);
    expectNothingAtSite();
}

INSTANTIATE_TEST_SUITE_P(Proxy, Socks5Refusal, ::testing::ValuesIn(kSocksRefusalCases),
                         [](const ::testing::TestParamInfo<SocksRefusalCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// A redirect to plain "http": the proxy of the "HTTP_PROXY" variable gets the request itself,
// with the absolute URL as its target.

class PlainRedirect : public ProxyTest {
protected:
    void SetUp() override {
        ProxyTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        startSite(redirectingTo(plainRedirectTarget()));
    }

    static std::unique_ptr<HttpProxyPeer> startProxy(HttpProxyBehaviour behaviour = {}, Endpoint endpoint = {}) {
        Result<std::unique_ptr<HttpProxyPeer>> proxy = HttpProxyPeer::start(std::move(behaviour), endpoint);
        EXPECT_TRUE(proxy.ok()) << proxy.error().text;
        return proxy.ok() ? std::move(proxy.value()) : nullptr;
    }

    static std::vector<Request> requestsAt(HttpProxyPeer& proxy) {
        EXPECT_TRUE(proxy.waitUntilAllClosed(kSettle));
        std::vector<ProxyConnection> connections = proxy.connections();
        std::printf("what the proxy saw:%s\n", describe(connections).c_str());
        return requestsOf(connections);
    }
};

// The follow-up as a proxy receives it: "HEAD", the absolute URL, "Host" and "User-Agent",
// then "Proxy-Authorization" when the proxy URL has credentials; no "Referer" after https.
void expectAbsoluteFormHead(const Request& request, const std::optional<std::string>& credentials) {
    EXPECT_EQ(request.head.substr(0, request.head.find("\r\n")), "HEAD " + plainRedirectTarget() + " HTTP/1.1");
    std::vector<std::string> names{"Host", "User-Agent"};
    if (credentials) {
        names.push_back("Proxy-Authorization");
    }
    EXPECT_EQ(fieldNames(request), names) << request.head;
    EXPECT_EQ(fieldValue(request.fields, "Host"), kPlainHost);
    EXPECT_EQ(fieldValue(request.fields, "User-Agent"), std::string(http::kUserAgent));
    if (credentials) {
        EXPECT_EQ(fieldValue(request.fields, "Proxy-Authorization"), "Basic " + base64(*credentials));
    }
}

struct ForwardCase {
    std::string name;
    int status;  // the proxy's answer to the follow-up
    Opens opens;
};

void PrintTo(const ForwardCase& c, std::ostream* out) { *out << c.name; }

class PlainRedirectThroughProxy : public PlainRedirect, public ::testing::WithParamInterface<ForwardCase> {};

TEST_P(PlainRedirectThroughProxy, SendsTheAbsoluteUrlAndCredentialsLast) {
    std::unique_ptr<HttpProxyPeer> proxy = startProxy({.forwardStatus = GetParam().status});
    ASSERT_TRUE(proxy);

    runExpecting({{"HTTPS_PROXY", ""}, {"HTTP_PROXY", expand("http://qvel:s3cret@127.0.0.1:{port}", proxy->port())}},
                 GetParam().opens);

    std::vector<Request> requests = requestsAt(*proxy);
    ASSERT_EQ(requests.size(), 2u);
    expectConnectForProbe(requests[0], "qvel:s3cret");
    expectAbsoluteFormHead(requests[1], "qvel:s3cret");
    expectProbeAtSite();
}

INSTANTIATE_TEST_SUITE_P(Proxy, PlainRedirectThroughProxy,
                         ::testing::Values(ForwardCase{"answered200", 200, Opens::publicAddress},
                                           ForwardCase{"answered503", 503, Opens::fallbackAddress}),
                         [](const ::testing::TestParamInfo<ForwardCase>& info) { return info.param.name; });

TEST_F(PlainRedirect, TakesTheHttpProxyVariableWhileTheProbeTakesTheHttpsOne) {
    std::unique_ptr<HttpProxyPeer> tunnelling = startProxy();
    std::unique_ptr<HttpProxyPeer> forwarding = startProxy();
    ASSERT_TRUE(tunnelling && forwarding);

    runExpecting({{"HTTPS_PROXY", expand("http://127.0.0.1:{port}", tunnelling->port())},
                  {"HTTP_PROXY", expand("http://qvel:s3cret@127.0.0.1:{port}", forwarding->port())}},
                 Opens::publicAddress);

    std::vector<Request> tunnelled = requestsAt(*tunnelling);
    ASSERT_EQ(tunnelled.size(), 1u);
    expectConnectForProbe(tunnelled[0], std::nullopt);
    std::vector<Request> forwarded = requestsAt(*forwarding);
    ASSERT_EQ(forwarded.size(), 1u);
    expectAbsoluteFormHead(forwarded[0], "qvel:s3cret");
    expectProbeAtSite();
}

TEST_F(PlainRedirect, GoesDirectWithoutHttpProxyVariable) {
    std::unique_ptr<HttpProxyPeer> tunnelling = startProxy();
    ASSERT_TRUE(tunnelling);
    Result<std::unique_ptr<TestServer>> plain =
        TestServer::start({.tls = false, .responses = {{"/next", {.status = 200}}}}, {.port = 80});
    ASSERT_TRUE(plain.ok()) << plain.error().text;

    runExpecting({{"HTTPS_PROXY", expand("http://qvel:s3cret@127.0.0.1:{port}", tunnelling->port())}},
                 Opens::publicAddress);

    std::vector<Request> tunnelled = requestsAt(*tunnelling);
    ASSERT_EQ(tunnelled.size(), 1u);
    expectConnectForProbe(tunnelled[0], "qvel:s3cret");
    EXPECT_TRUE((*plain)->waitUntilAllClosed(kSettle));
    std::vector<Connection> direct = (*plain)->connections();
    ASSERT_EQ(direct.size(), 1u);
    ASSERT_EQ(direct[0].requests.size(), 1u);
    EXPECT_EQ(direct[0].requests[0].target, "/next") << "origin form when direct";
    expectNoProxyCredentialsAtSite(direct);
    expectProbeAtSite();
}

TEST_F(PlainRedirect, FailsWhenRequestMethodForbidsTheHttpProxyVariable) {
    std::unique_ptr<HttpProxyPeer> tunnelling = startProxy();
    std::unique_ptr<HttpProxyPeer> forwarding = startProxy();
    ASSERT_TRUE(tunnelling && forwarding);

    runExpecting({{"HTTPS_PROXY", expand("http://127.0.0.1:{port}", tunnelling->port())},
                  {"HTTP_PROXY", expand("http://127.0.0.1:{port}", forwarding->port())},
                  {"REQUEST_METHOD", "GET"}},
                 Opens::fallbackAddress);

    EXPECT_EQ(requestsAt(*tunnelling).size(), 1u);
    EXPECT_TRUE(forwarding->connections().empty());
    expectProbeAtSite();
}

TEST_F(PlainRedirect, GoesThroughSocks5InOriginForm) {
    Result<std::unique_ptr<Socks5Peer>> proxy = Socks5Peer::start({});
    ASSERT_TRUE(proxy.ok()) << proxy.error().text;
    Result<std::unique_ptr<TestServer>> plain =
        TestServer::start({.tls = false, .responses = {{"/next", {.status = 200}}}}, {.port = 80});
    ASSERT_TRUE(plain.ok()) << plain.error().text;

    runExpecting({{"HTTP_PROXY", expand("socks5://127.0.0.1:{port}", (*proxy)->port())}}, Opens::publicAddress);

    EXPECT_TRUE((*proxy)->waitUntilAllClosed(kSettle));
    std::vector<Socks5Connection> connections = (*proxy)->connections();
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_EQ(connections[0].host + ":" + std::to_string(connections[0].port), probeAuthority());
    EXPECT_EQ(connections[1].addressType, 3);
    EXPECT_EQ(connections[1].host + ":" + std::to_string(connections[1].port), std::string(kPlainHost) + ":80");
    EXPECT_TRUE((*plain)->waitUntilAllClosed(kSettle));
    std::vector<Connection> forwarded = (*plain)->connections();
    ASSERT_EQ(forwarded.size(), 1u);
    ASSERT_EQ(forwarded[0].requests.size(), 1u);
    EXPECT_EQ(forwarded[0].requests[0].head.substr(0, forwarded[0].requests[0].head.find("\r\n")),
              "HEAD /next HTTP/1.1");
    expectNoProxyCredentialsAtSite(forwarded);
    expectProbeAtSite();
}

TEST_F(PlainRedirect, GoesThroughAnHttpsProxyInsideTls) {
    std::unique_ptr<HttpProxyPeer> proxy = startProxy({.tls = true}, {.address = kTlsProxyAddress});
    ASSERT_TRUE(proxy);

    std::string value = std::string("https://qvel:s3cret@") + kTlsProxyHost + ":{port}";
    runExpecting({{"HTTP_PROXY", expand(value, proxy->port())}},
                 Opens::publicAddress);

    std::vector<Request> requests = requestsAt(*proxy);
    ASSERT_EQ(requests.size(), 2u);
    expectConnectForProbe(requests[0], "qvel:s3cret");
    expectAbsoluteFormHead(requests[1], "qvel:s3cret");
    expectProbeAtSite();
}

TEST_F(PlainRedirect, GoesThroughSquidToThePlainSite) {
    if (std::optional<std::string> absent = squidMissing()) {
        GTEST_SKIP() << *absent;
    }
    Result<std::unique_ptr<TestServer>> plain =
        TestServer::start({.tls = false, .responses = {{"/next", {.status = 200}}}}, {.port = 80});
    ASSERT_TRUE(plain.ok()) << plain.error().text;
    Result<std::unique_ptr<proxies::Squid>> squid = proxies::Squid::start({.basicAuth = kSquidUser});
    ASSERT_TRUE(squid.ok()) << squid.error().text;

    std::string value = std::string("http://") + kSquidUserInfo + "127.0.0.1:{port}";
    runExpecting({{"HTTP_PROXY", expand(value, (*squid)->port())}},
                 Opens::publicAddress);

    Result<std::vector<std::string>> log = (*squid)->stopAndReadAccessLog();
    ASSERT_TRUE(log.ok()) << log.error().text;
    std::printf("squid's access log:%s\n", joined(*log).c_str());
    EXPECT_TRUE(std::any_of(log->begin(), log->end(), [](const std::string& line) {
        return line.find(" HEAD " + plainRedirectTarget() + " qvel ") != std::string::npos;
    }));
    EXPECT_TRUE((*plain)->waitUntilAllClosed(kSettle));
    std::vector<Connection> forwarded = (*plain)->connections();
    ASSERT_EQ(forwarded.size(), 1u);
    ASSERT_EQ(forwarded[0].requests.size(), 1u);
    EXPECT_EQ(forwarded[0].requests[0].method, "HEAD");
    EXPECT_EQ(forwarded[0].requests[0].target, "/next");
    expectNoProxyCredentialsAtSite(forwarded);
    expectProbeAtSite();
}


// ---------------------------------------------------------------------------------------
// Redirects choose their route afresh: another https host gets a tunnel of its own unless
// "NO_PROXY" names it, the same host reuses the tunnel, and a loopback target goes direct.

struct HttpsRedirectCase {
    std::string name;
    std::string location;
    std::string noProxy;
    std::vector<std::string> tunnels;  // the CONNECT targets, in order
    size_t siteConnections;
};

void PrintTo(const HttpsRedirectCase& c, std::ostream* out) { *out << c.name; }

const HttpsRedirectCase kHttpsRedirectCases[] = {
    {"sameHostReusesTheTunnel", "/other", "", {"www.example.com:443"}, 1},
    {"otherHostGetsATunnelOfItsOwn",
     "https://a.example.com/other",
     "",
     {"www.example.com:443", "a.example.com:443"},
     2},
    {"noProxyNamesTheOtherHost", "https://a.example.com/other", "a.example.com", {"www.example.com:443"}, 2},
};

class HttpsRedirectRoute : public ProxyTest, public ::testing::WithParamInterface<HttpsRedirectCase> {};

TEST_P(HttpsRedirectRoute, IsChosenForEachRequest) {
    const HttpsRedirectCase& c = GetParam();
    Behaviour site = redirectingTo(c.location);
    site.responses["/other"] = {.status = 200};
    startSite(site);
    Result<std::unique_ptr<HttpProxyPeer>> proxy = HttpProxyPeer::start({});
    ASSERT_TRUE(proxy.ok()) << proxy.error().text;

    runExpecting({{"HTTPS_PROXY", expand("http://127.0.0.1:{port}", (*proxy)->port())}, {"NO_PROXY", c.noProxy}},
                 Opens::publicAddress);

    EXPECT_TRUE((*proxy)->waitUntilAllClosed(kSettle));
    std::vector<ProxyConnection> connections = (*proxy)->connections();
    std::printf("what the proxy saw:%s\n", describe(connections).c_str());
    std::vector<std::string> tunnels;
    for (const Request& request : requestsOf(connections)) {
        tunnels.push_back(request.method + " " + request.target);
    }
    std::vector<std::string> expected;
    for (const std::string& target : c.tunnels) {
        expected.push_back("CONNECT " + target);
    }
    EXPECT_EQ(tunnels, expected);
    std::vector<Connection> atSite = siteConnections();
    EXPECT_EQ(atSite.size(), c.siteConnections);
    size_t followUps = 0;
    for (const Connection& connection : atSite) {
        followUps += std::count_if(connection.requests.begin(), connection.requests.end(),
                                   [](const Request& request) { return request.target == "/other"; });
    }
    EXPECT_EQ(followUps, 1u);
    EXPECT_TRUE(sawProbe(atSite));
}

INSTANTIATE_TEST_SUITE_P(Proxy, HttpsRedirectRoute, ::testing::ValuesIn(kHttpsRedirectCases),
                         [](const ::testing::TestParamInfo<HttpsRedirectCase>& info) { return info.param.name; });

struct LoopbackCase {
    std::string name;
    std::string location;
    std::string serverAddress;  // where the plain site of the follow-up listens
};

void PrintTo(const LoopbackCase& c, std::ostream* out) { *out << c.name; }

const LoopbackCase kLoopbackCases[] = {
    {"localhost", "http://localhost/next", "127.0.0.1"},
    {"ipv4Loopback", "http://127.0.0.1/next", "127.0.0.1"},
    {"otherIpv4Loopback", "http://127.0.0.2/next", "127.0.0.2"},
    {"ipv6Loopback", "http://[::1]/next", "::1"},
};

class RedirectToLoopback : public ProxyTest, public ::testing::WithParamInterface<LoopbackCase> {};

TEST_P(RedirectToLoopback, GoesDirectDespiteTheProxy) {
    const LoopbackCase& c = GetParam();
    startSite(redirectingTo(c.location));
    Result<std::unique_ptr<TestServer>> plain = TestServer::start(
        {.tls = false, .responses = {{"/next", {.status = 200}}}}, {.address = c.serverAddress, .port = 80});
    ASSERT_TRUE(plain.ok()) << plain.error().text;
    // A follow-up that reached the proxy would get 503 and open the fallback address.
    Result<std::unique_ptr<HttpProxyPeer>> proxy = HttpProxyPeer::start({.forwardStatus = 503});
    ASSERT_TRUE(proxy.ok()) << proxy.error().text;

    runExpecting({{"HTTPS_PROXY", ""}, {"HTTP_PROXY", expand("http://127.0.0.1:{port}", (*proxy)->port())}},
                 Opens::publicAddress);

    EXPECT_TRUE((*proxy)->waitUntilAllClosed(kSettle));
    std::vector<Request> requests = requestsOf((*proxy)->connections());
    ASSERT_EQ(requests.size(), 1u);
    expectConnectForProbe(requests[0], std::nullopt);
    EXPECT_TRUE((*plain)->waitUntilAllClosed(kSettle));
    std::vector<Connection> direct = (*plain)->connections();
    ASSERT_EQ(direct.size(), 1u);
    ASSERT_EQ(direct[0].requests.size(), 1u);
    EXPECT_EQ(direct[0].requests[0].target, "/next");
    expectProbeAtSite();
}

INSTANTIATE_TEST_SUITE_P(Proxy, RedirectToLoopback, ::testing::ValuesIn(kLoopbackCases),
                         [](const ::testing::TestParamInfo<LoopbackCase>& info) { return info.param.name; });

}  // namespace
}  // namespace qvel::e2e
