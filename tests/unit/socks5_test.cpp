// The SOCKS5 client as the proxy sees it: the bytes it sends, and how it takes every
// reply, whole or in pieces.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>

#include "proxy/socks5.h"

namespace qvel::proxy {
namespace {

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

Route socksRoute(std::string user = "", std::string password = "") {
    Route route;
    route.kind = RouteKind::socks5Proxy;
    route.host = "proxy.test";
    route.port = 1080;
    route.hasUserInfo = !user.empty() || !password.empty();
    route.user = std::move(user);
    route.password = std::move(password);
    return route;
}

Socks5Client startClient(const Route& route, std::string_view host = "www.example.com", unsigned short port = 443) {
    Result<Socks5Client> client = Socks5Client::start(route, host, port);
    EXPECT_TRUE(client.ok()) << (client.ok() ? "" : client.error().text);
    return std::move(client).value();
}

const std::string kNoAuthChosen = bytes({5, 0});
const std::string kPasswordChosen = bytes({5, 2});
const std::string kPasswordAccepted = bytes({1, 0});
const std::string kSucceededIpv4 = bytes({5, 0, 0, 1, 192, 0, 2, 7, 0x1f, 0x90});
const std::string kConnectToExample =
    bytes({5, 1, 0, 3, 15}) + "www.example.com" + bytes({0x01, 0xbb});

TEST(Socks5Client, WithoutCredentialsOffersOnlyNoAuthenticationThenConnects) {
    Socks5Client client = startClient(socksRoute());
    EXPECT_EQ(client.takeOutput(), bytes({5, 1, 0}));
    EXPECT_EQ(client.takeOutput(), "");

    Result<Socks5Progress> chosen = client.receive(kNoAuthChosen);
    ASSERT_TRUE(chosen.ok());
    EXPECT_EQ(chosen->state, Socks5State::needMore);
    EXPECT_EQ(client.takeOutput(), kConnectToExample);

    Result<Socks5Progress> reply = client.receive(kSucceededIpv4);
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply->state, Socks5State::connected);
    EXPECT_EQ(reply->consumed, kSucceededIpv4.size());
    EXPECT_EQ(client.takeOutput(), "");
}

TEST(Socks5Client, WithCredentialsSendsThemWhenTheProxyAsks) {
    Socks5Client client = startClient(socksRoute("user", "secret"));
    EXPECT_EQ(client.takeOutput(), bytes({5, 2, 0, 2}));

    ASSERT_TRUE(client.receive(kPasswordChosen).ok());
    EXPECT_EQ(client.takeOutput(), bytes({1, 4}) + "user" + bytes({6}) + "secret");

    ASSERT_TRUE(client.receive(kPasswordAccepted).ok());
    EXPECT_EQ(client.takeOutput(), kConnectToExample);

    Result<Socks5Progress> reply = client.receive(kSucceededIpv4);
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply->state, Socks5State::connected);
}

TEST(Socks5Client, WithCredentialsAcceptsAProxyThatWantsNone) {
    Socks5Client client = startClient(socksRoute("user", "secret"));
    client.takeOutput();
    ASSERT_TRUE(client.receive(kNoAuthChosen).ok());
    EXPECT_EQ(client.takeOutput(), kConnectToExample);
}

TEST(Socks5Client, OffersThePasswordMethodOnlyForFieldsThatFitInOneByte) {
    struct Case {
        std::string user;
        std::string password;
        std::string greeting;
    };
    const std::string offersBoth = bytes({5, 2, 0, 2});
    const std::string offersNone = bytes({5, 1, 0});
    const Case cases[] = {
        {"u", "", offersBoth},
        {std::string(255, 'u'), std::string(255, 'p'), offersBoth},
        {std::string(256, 'u'), "p", offersNone},
        {"u", std::string(256, 'p'), offersNone},
        {"", "p", offersNone},
    };
    for (const Case& c : cases) {
        Socks5Client client = startClient(socksRoute(c.user, c.password));
        EXPECT_EQ(client.takeOutput(), c.greeting) << c.user.size() << " " << c.password.size();
    }
}

TEST(Socks5Client, NamesTheTargetByAddressOrName) {
    struct Case {
        const char* host;
        unsigned short port;
        std::string request;
    };
    const Case cases[] = {
        {"192.0.2.1", 8443, bytes({5, 1, 0, 1, 192, 0, 2, 1, 0x20, 0xfb})},
        {"2001:db8::1", 443, bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xbb})},
        {"::ffff:192.0.2.1", 1, bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1, 0, 1})},
        {"a", 65535, bytes({5, 1, 0, 3, 1, 'a', 0xff, 0xff})},
        {"xn--bcher-kva.example", 443, bytes({5, 1, 0, 3, 21}) + "xn--bcher-kva.example" + bytes({1, 0xbb})},
    };
    for (const Case& c : cases) {
        Socks5Client client = startClient(socksRoute(), c.host, c.port);
        client.takeOutput();
        ASSERT_TRUE(client.receive(kNoAuthChosen).ok());
        EXPECT_EQ(client.takeOutput(), c.request) << c.host;
    }
}

TEST(Socks5Client, HostNamesMustFitInOneByte) {
    std::string longest(255, 'a');
    Socks5Client client = startClient(socksRoute(), longest);
    client.takeOutput();
    ASSERT_TRUE(client.receive(kNoAuthChosen).ok());
    EXPECT_EQ(client.takeOutput(), bytes({5, 1, 0, 3, 255}) + longest + bytes({1, 0xbb}));

    EXPECT_FALSE(Socks5Client::start(socksRoute(), std::string(256, 'a'), 443).ok());
    EXPECT_FALSE(Socks5Client::start(socksRoute(), "", 443).ok());
}

TEST(Socks5Client, RefusesRoutesThatAreNotSocks) {
    Route route = socksRoute();
    route.kind = RouteKind::httpProxy;
    EXPECT_FALSE(Socks5Client::start(route, "www.example.com", 443).ok());
    EXPECT_FALSE(Socks5Client::start(Route{}, "www.example.com", 443).ok());
}

// Feeds the replies up to the connect reply, then `reply`.
Result<Socks5Progress> connectReply(const std::string& reply) {
    Socks5Client client = startClient(socksRoute());
    EXPECT_TRUE(client.receive(kNoAuthChosen).ok());
    return client.receive(reply);
}

TEST(Socks5Client, EveryReplyCodeButSuccessFailsAndIsNamed) {
    for (int code = 1; code <= 255; ++code) {
        Result<Socks5Progress> progress = connectReply(bytes({5, code, 0, 1, 0, 0, 0, 0, 0, 0}));
        ASSERT_FALSE(progress.ok()) << code;
        EXPECT_NE(progress.error().text.find("reply " + std::to_string(code) + " "), std::string::npos)
            << progress.error().text;
    }
    Result<Socks5Progress> refused = connectReply(bytes({5, 5}));
    ASSERT_FALSE(refused.ok()) << "a refusal must not wait for the rest of the reply";
    EXPECT_NE(refused.error().text.find("connection refused"), std::string::npos);
}

TEST(Socks5Client, BoundAddressesOfEachTypeAreSkipped) {
    const std::string cases[] = {
        bytes({5, 0, 0, 1, 10, 0, 0, 1, 0, 80}),
        bytes({5, 0, 0, 3, 7}) + "p.local" + bytes({0, 80}),
        bytes({5, 0, 0, 3, 0, 0, 80}),
        bytes({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}),
    };
    for (const std::string& reply : cases) {
        const std::string tunnel = "\x16\x03\x03";
        Result<Socks5Progress> progress = connectReply(reply + tunnel);
        ASSERT_TRUE(progress.ok()) << progress.error().text;
        EXPECT_EQ(progress->state, Socks5State::connected);
        EXPECT_EQ(progress->consumed, reply.size());
    }
}

TEST(Socks5Client, MalformedRepliesFail) {
    struct Case {
        const char* what;
        std::string methodReply;
        std::string connectReply;
    };
    const Case cases[] = {
        {"method reply of version 4", bytes({4, 0}), ""},
        {"no acceptable method", bytes({5, 0xff}), ""},
        {"password method not offered", bytes({5, 2}), ""},
        {"GSSAPI method not offered", bytes({5, 1}), ""},
        {"connect reply of version 4", kNoAuthChosen, bytes({4, 0, 0, 1, 0, 0, 0, 0, 0, 0})},
        {"address type 0", kNoAuthChosen, bytes({5, 0, 0, 0})},
        {"address type 2", kNoAuthChosen, bytes({5, 0, 0, 2, 0, 0, 0, 0, 0, 0})},
        {"address type 5", kNoAuthChosen, bytes({5, 0, 0, 5, 0, 0, 0, 0, 0, 0})},
    };
    for (const Case& c : cases) {
        Socks5Client client = startClient(socksRoute());
        Result<Socks5Progress> progress = client.receive(c.methodReply + c.connectReply);
        EXPECT_FALSE(progress.ok()) << c.what;
        EXPECT_FALSE(client.receive(kSucceededIpv4).ok()) << "after a failure: " << c.what;
    }
}

TEST(Socks5Client, RefusedCredentialsFail) {
    for (const std::string& reply : {bytes({1, 1}), bytes({1, 0xff}), bytes({5, 0})}) {
        Socks5Client client = startClient(socksRoute("user", "secret"));
        ASSERT_TRUE(client.receive(kPasswordChosen).ok());
        client.takeOutput();
        EXPECT_FALSE(client.receive(reply).ok());
        EXPECT_EQ(client.takeOutput(), "") << "no connect request after a refusal";
    }
}

TEST(Socks5Client, EndsAfterConnecting) {
    Socks5Client client = startClient(socksRoute());
    ASSERT_TRUE(client.receive(kNoAuthChosen + kSucceededIpv4).ok());
    EXPECT_FALSE(client.receive("more").ok());
}

// The whole exchange from the proxy, followed by bytes of the tunnel.
struct Script {
    const char* what;
    Route route;
    std::string fromProxy;
    std::size_t negotiationLength;
};

std::vector<Script> scripts() {
    const std::string tunnel = "\x16\x03\x01\x00";
    std::string plain = kNoAuthChosen + kSucceededIpv4;
    std::string withPassword = kPasswordChosen + kPasswordAccepted + bytes({5, 0, 0, 3, 3}) + "p.x" + bytes({0, 1});
    std::string ipv6 = kNoAuthChosen + bytes({5, 0, 0, 4, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0, 1});
    return {
        {"no authentication", socksRoute(), plain + tunnel, plain.size()},
        {"password", socksRoute("user", "secret"), withPassword + tunnel, withPassword.size()},
        {"IPv6 bound address", socksRoute(), ipv6 + tunnel, ipv6.size()},
        {"nothing beyond the reply", socksRoute(), plain, plain.size()},
    };
}

TEST(Socks5Client, RepliesSplitAtEveryByteGiveTheSameResult) {
    for (const Script& script : scripts()) {
        for (std::size_t split = 0; split <= script.fromProxy.size(); ++split) {
            Socks5Client client = startClient(script.route);
            Result<Socks5Progress> first = client.receive(std::string_view(script.fromProxy).substr(0, split));
            ASSERT_TRUE(first.ok()) << script.what << " split " << split;
            std::size_t consumed = first->consumed;
            if (first->state == Socks5State::needMore) {
                Result<Socks5Progress> second = client.receive(std::string_view(script.fromProxy).substr(split));
                ASSERT_TRUE(second.ok()) << script.what << " split " << split;
                ASSERT_EQ(second->state, Socks5State::connected) << script.what << " split " << split;
                consumed += second->consumed;
            }
            EXPECT_EQ(consumed, script.negotiationLength) << script.what << " split " << split;
        }
    }
}

TEST(Socks5Client, RepliesFedOneByteAtATime) {
    for (const Script& script : scripts()) {
        Socks5Client client = startClient(script.route);
        std::size_t fed = 0;
        bool connected = false;
        while (fed < script.fromProxy.size() && !connected) {
            Result<Socks5Progress> progress = client.receive(script.fromProxy.substr(fed, 1));
            ASSERT_TRUE(progress.ok()) << script.what << " at " << fed;
            ASSERT_EQ(progress->consumed, 1u);
            connected = progress->state == Socks5State::connected;
            ++fed;
        }
        EXPECT_TRUE(connected) << script.what;
        EXPECT_EQ(fed, script.negotiationLength) << script.what;
    }
}

TEST(Socks5Client, ShortRepliesWaitForMore) {
    Socks5Client client = startClient(socksRoute());
    ASSERT_TRUE(client.receive(kNoAuthChosen).ok());
    Result<Socks5Progress> progress = client.receive(kSucceededIpv4.substr(0, kSucceededIpv4.size() - 1));
    ASSERT_TRUE(progress.ok());
    EXPECT_EQ(progress->state, Socks5State::needMore);
}

}  // namespace
}  // namespace qvel::proxy
