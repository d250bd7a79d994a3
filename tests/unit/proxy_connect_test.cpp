// The CONNECT tunnel as an HTTP proxy sees it, and the credentials of a plain "http"
// request sent to a proxy.
#include <gtest/gtest.h>

#include <string>

#include "http/message.h"
#include "http/url.h"
#include "proxy/connect.h"
#include "proxy/route.h"

namespace qvel::proxy {
namespace {

Route proxyFrom(const char* value) {
    Result<Route> route = readProxyValue(value);
    EXPECT_TRUE(route.ok()) << value;
    return route.ok() ? route.value() : Route{};
}

std::string authorityOf(const char* target) {
    Result<http::Url> url = http::parseUrl(target);
    EXPECT_TRUE(url.ok()) << target;
    return url.ok() ? connectAuthority(url.value()) : "";
}

const std::string kUserAgentLine = "User-Agent: " + std::string(http::kUserAgent) + "\r\n";

TEST(ConnectRequest, NamesTheTargetsHostAndPort) {
    EXPECT_EQ(authorityOf("https://www.example.com/"), "www.example.com:443");
    EXPECT_EQ(authorityOf("https://www.example.com:8443/a?b"), "www.example.com:8443");
    EXPECT_EQ(authorityOf("https://user:pw@www.example.com/"), "www.example.com:443");
    EXPECT_EQ(authorityOf("https://[2001:db8::1]/"), "[2001:db8::1]:443");
    EXPECT_EQ(authorityOf("https://[::1]:8443/"), "[::1]:8443");
    EXPECT_EQ(authorityOf("https://192.0.2.1/"), "192.0.2.1:443");
}

TEST(ConnectRequest, WithoutCredentials) {
    EXPECT_EQ(writeConnectRequest("www.example.com:443", proxyFrom("http://proxy.test:3128")),
              "CONNECT www.example.com:443 HTTP/1.1\r\n"
              "Host: www.example.com:443\r\n" +
                  kUserAgentLine + "\r\n");
}

TEST(ConnectRequest, WithCredentials) {
    struct Case {
        const char* proxy;
        const char* credentials;
    };
    const Case cases[] = {
        {"http://user:pass@proxy.test", "dXNlcjpwYXNz"},                 // "user:pass"
        {"https://user@proxy.test", "dXNlcjo="},                         // "user:"
        {"http://:pass@proxy.test", "OnBhc3M="},                         // ":pass"
        {"http://us%3Aer:p%40ss%20w@proxy.test", "dXM6ZXI6cEBzcyB3"},    // "us:er:p@ss w"
    };
    for (const Case& c : cases) {
        EXPECT_EQ(writeConnectRequest("[::1]:8443", proxyFrom(c.proxy)),
                  "CONNECT [::1]:8443 HTTP/1.1\r\n"
                  "Host: [::1]:8443\r\n" +
                      kUserAgentLine + "Proxy-Authorization: Basic " + c.credentials + "\r\n\r\n")
            << c.proxy;
    }
}

TEST(ProxyAuthorizationFields, OnlyForHttpProxiesWithUserInformation) {
    std::vector<http::Field> fields = proxyAuthorizationFields(proxyFrom("http://user:pass@proxy.test"));
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields[0].name, "Proxy-Authorization");
    EXPECT_EQ(fields[0].value, "Basic dXNlcjpwYXNz");
    EXPECT_EQ(proxyAuthorizationFields(proxyFrom("https://user@proxy.test")).size(), 1u);

    EXPECT_TRUE(proxyAuthorizationFields(proxyFrom("http://proxy.test")).empty());
    EXPECT_TRUE(proxyAuthorizationFields(proxyFrom("socks5://user:pass@proxy.test")).empty());
    EXPECT_TRUE(proxyAuthorizationFields(Route{}).empty());
}

const std::string kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
const std::string kTlsBytes = "\x16\x03\x03\x00\x02";

TEST(ConnectReplyReader, StatusTwoHundredOpensTheTunnel) {
    const std::string replies[] = {
        kEstablished,
        "HTTP/1.0 200 OK\r\nProxy-Agent: test\r\n\r\n",
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n",
    };
    for (const std::string& reply : replies) {
        ConnectReplyReader reader;
        Result<TunnelProgress> progress = reader.receive(reply + kTlsBytes);
        ASSERT_TRUE(progress.ok()) << reply << progress.error().text;
        EXPECT_EQ(progress->state, TunnelState::open);
        EXPECT_EQ(progress->consumed, reply.size());
    }
}

TEST(ConnectReplyReader, EveryOtherReplyFails) {
    const char* replies[] = {
        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n\r\n",
        "HTTP/1.1 201 Created\r\n\r\n",
        "HTTP/1.1 204 No Content\r\n\r\n",
        "HTTP/1.1 302 Found\r\nLocation: https://elsewhere.test/\r\n\r\n",
        "HTTP/1.1 403 Forbidden\r\n\r\n",
        "HTTP/1.1 502 Bad Gateway\r\n\r\n",
        "SSH-2.0-OpenSSH\r\n\r\n",
        "\x05\xff\r\n\r\n",  // a SOCKS5 proxy refusing every method
    };
    for (const char* reply : replies) {
        ConnectReplyReader reader;
        EXPECT_FALSE(reader.receive(reply).ok()) << reply;
    }
}

TEST(ConnectReplyReader, RefusalTextNamesTheStatusOnly) {
    ConnectReplyReader reader;
    Result<TunnelProgress> progress =
        reader.receive("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n\r\n");
    ASSERT_FALSE(progress.ok());
    EXPECT_NE(progress.error().text.find("407"), std::string::npos);
    EXPECT_EQ(progress.error().text.find("realm"), std::string::npos);
}

TEST(ConnectReplyReader, ReplySplitAtEveryByte) {
    const std::string stream = "HTTP/1.1 200 Connection established\r\nVia: 1.1 p\r\n\r\n" + kTlsBytes;
    const std::size_t replyLength = stream.size() - kTlsBytes.size();
    for (std::size_t split = 0; split <= stream.size(); ++split) {
        ConnectReplyReader reader;
        Result<TunnelProgress> first = reader.receive(std::string_view(stream).substr(0, split));
        ASSERT_TRUE(first.ok()) << split;
        std::size_t consumed = first->consumed;
        if (first->state == TunnelState::needMore) {
            Result<TunnelProgress> second = reader.receive(std::string_view(stream).substr(split));
            ASSERT_TRUE(second.ok()) << split;
            ASSERT_EQ(second->state, TunnelState::open) << split;
            consumed += second->consumed;
        }
        EXPECT_EQ(consumed, replyLength) << split;
    }
}

TEST(ConnectReplyReader, EndsAfterTheReply) {
    ConnectReplyReader opened;
    ASSERT_TRUE(opened.receive(kEstablished).ok());
    EXPECT_FALSE(opened.receive(kEstablished).ok());

    ConnectReplyReader refused;
    EXPECT_FALSE(refused.receive("HTTP/1.1 407 No\r\n\r\n").ok());
    EXPECT_FALSE(refused.receive(kEstablished).ok());
}

}  // namespace
}  // namespace qvel::proxy
