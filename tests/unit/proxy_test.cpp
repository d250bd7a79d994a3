// The choice of route: which variable names the proxy, when a request goes direct
// anyway, and how a proxy value is read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/url.h"
#include "proxy/route.h"

namespace qvel::proxy {
namespace {

http::Url url(const std::string& text) {
    Result<http::Url> parsed = http::parseUrl(text);
    EXPECT_TRUE(parsed.ok()) << text;
    return parsed.ok() ? parsed.value() : http::Url{};
}

ProxyEnvironment environment(std::string httpsProxy, std::string httpProxy, std::string noProxy = "",
                             std::string requestMethod = "") {
    ProxyEnvironment env{std::move(httpsProxy), std::move(httpProxy), std::move(noProxy), {}};
    env.requestMethod = [requestMethod] { return requestMethod; };
    return env;
}

// "direct", "error", or "<kind> host port" for the route chosen.
std::string describe(const Result<Route>& route) {
    if (!route) return "error";
    if (route->isDirect()) return "direct";
    const char* kinds[] = {"direct", "http", "https", "socks5"};
    return std::string(kinds[static_cast<int>(route->kind)]) + " " + route->host + " " + std::to_string(route->port);
}

struct RouteCase {
    const char* target;
    ProxyEnvironment env;
    const char* expected;
};

void expectRoutes(const std::vector<RouteCase>& cases) {
    for (const RouteCase& c : cases) {
        EXPECT_EQ(describe(chooseRoute(url(c.target), c.env)), c.expected)
            << c.target << " HTTPS_PROXY=" << c.env.httpsProxy << " HTTP_PROXY=" << c.env.httpProxy
            << " NO_PROXY=" << c.env.noProxy;
    }
}

TEST(ChooseRoute, HttpsTargetsPreferTheHttpsVariableAndHttpTargetsUseOnlyTheHttpOne) {
    expectRoutes({
        {"https://www.example.com/", environment("a.test:1", "b.test:2"), "http a.test 1"},
        {"https://www.example.com/", environment("", "b.test:2"), "http b.test 2"},
        {"https://www.example.com/", environment("", ""), "direct"},
        {"http://www.example.com/", environment("a.test:1", ""), "direct"},
        {"http://www.example.com/", environment("a.test:1", "b.test:2"), "http b.test 2"},
        {"http://www.example.com/", environment("", ""), "direct"},
    });
}

TEST(ChooseRoute, RequestMethodRefusesOnlyTheHttpVariable) {
    expectRoutes({
        {"https://www.example.com/", environment("", "b.test:2", "", "GET"), "error"},
        {"http://www.example.com/", environment("a.test:1", "b.test:2", "", "GET"), "error"},
        {"https://www.example.com/", environment("a.test:1", "b.test:2", "", "GET"), "http a.test 1"},
        {"https://www.example.com/", environment("", "b.test:2", "", ""), "http b.test 2"},
        // No proxy value at all: nothing to refuse.
        {"https://www.example.com/", environment("", "", "", "GET"), "direct"},
        // The refusal comes before the hosts that go direct are looked at.
        {"https://localhost/", environment("", "b.test:2", "", "POST"), "error"},
        {"https://www.example.com/", environment("", "b.test:2", "*", "POST"), "error"},
    });
}

TEST(ChooseRoute, RequestMethodIsReadEachTimeTheHttpVariableIsAboutToBeUsed) {
    int reads = 0;
    ProxyEnvironment env = environment("", "b.test:2");
    env.requestMethod = [&reads] {
        ++reads;
        return std::string(reads == 1 ? "" : "GET");
    };
    EXPECT_EQ(describe(chooseRoute(url("https://www.example.com/"), env)), "http b.test 2");
    EXPECT_EQ(describe(chooseRoute(url("https://www.example.com/"), env)), "error");
    env.httpsProxy = "a.test:1";
    EXPECT_EQ(describe(chooseRoute(url("https://www.example.com/"), env)), "http a.test 1");
    EXPECT_EQ(reads, 2);
}

TEST(ChooseRoute, MissingRequestMethodReaderCountsAsUnset) {
    ProxyEnvironment env{"", "b.test:2", "", {}};
    EXPECT_EQ(describe(chooseRoute(url("https://www.example.com/"), env)), "http b.test 2");
}

TEST(ChooseRoute, LoopbackTargetsGoDirect) {
    ProxyEnvironment env = environment("a.test:1", "b.test:2");
    expectRoutes({
        {"https://localhost/", env, "direct"},
        {"https://LocalHost:8443/", env, "direct"},
        {"http://localhost/", env, "direct"},
        {"https://127.0.0.1/", env, "direct"},
        {"https://127.255.0.9:8443/", env, "direct"},
        {"https://[::1]/", env, "direct"},
        {"https://[0:0:0:0:0:0:0:1]/", env, "direct"},
        {"https://128.0.0.1/", env, "http a.test 1"},
        {"https://[::2]/", env, "http a.test 1"},
        {"https://localhost.example.com/", env, "http a.test 1"},
        {"https://127.0.0.1.example.com/", env, "http a.test 1"},
    });
}

TEST(ChooseRoute, NoProxyDecidesBeforeTheProxyValueIsRead) {
    expectRoutes({
        {"https://www.example.com/", environment("a.test:1", "", "example.com"), "direct"},
        {"https://www.example.com/", environment("a.test:1", "", "*"), "direct"},
        {"https://www.example.com/", environment("a.test:1", "", "*,other.test"), "http a.test 1"},
        {"https://www.example.com/", environment("a.test:1", "", "other.test"), "http a.test 1"},
        // A value that cannot be read does not matter for a host that goes direct.
        {"https://www.example.com/", environment("http://a.test:x", "", "example.com"), "direct"},
        {"https://localhost/", environment("http://a.test:x", ""), "direct"},
        {"https://www.example.com/", environment("http://a.test:x", "", "other.test"), "error"},
    });
}

TEST(ChooseRoute, ValuesThatHoldOnlyBlanksStillCountAsSet) {
    expectRoutes({
        {"https://www.example.com/", environment(" ", "b.test:2"), "error"},
    });
}

struct NoProxyCase {
    const char* host;
    const char* noProxy;
    bool matches;
};

TEST(NoProxyMatches, Entries) {
    const NoProxyCase cases[] = {
        // The whole value "*" and "*" as one entry among others.
        {"www.example.com", "*", true},
        {"www.example.com", "*,other.test", false},
        {"www.example.com", "other.test, *", false},
        {"www.example.com", " * ", false},
        // Equal hosts, case.
        {"example.com", "example.com", true},
        {"example.com", "EXAMPLE.Com", true},
        {"EXAMPLE.com", "example.com", true},
        {"example.com", "www.example.com", false},
        // Without a leading dot: the host itself and names below it, on a dot boundary.
        {"www.example.com", "example.com", true},
        {"a.b.example.com", "example.com", true},
        {"wwwexample.com", "example.com", false},
        {"example.com.evil.test", "example.com", false},
        // With a leading dot: also the bare domain, and any host ending with the entry.
        {"www.example.com", ".example.com", true},
        {"example.com", ".example.com", true},
        {"wwwexample.com", ".example.com", false},
        // Ports never count.
        {"www.example.com", "example.com:8443", true},
        {"www.example.com", ".example.com:443", true},
        {"www.example.com", "www.example.com:1", true},
        {"www.example.com", ":8443", false},
        // Blanks, tabs and empty entries.
        {"www.example.com", " other.test ,\texample.com\t", true},
        {"www.example.com", ",,example.com,,", true},
        {"www.example.com", "", false},
        {"www.example.com", " , ,", false},
        {"www.example.com", "ex ample.com", false},
        // IP literals compare as text; brackets and a port around an IPv6 entry go.
        {"10.1.2.3", "10.1.2.3", true},
        {"10.1.2.3", "10.1.2.3:8080", true},
        {"10.1.2.3", "10.1.2.4", false},
        {"2001:db8::1", "2001:db8::1", true},
        {"2001:db8::1", "[2001:db8::1]", true},
        {"2001:db8::1", "[2001:db8::1]:443", true},
        {"2001:db8::1", "2001:db8::", false},
        {"2001:db8::1", "1", false},
    };
    for (const NoProxyCase& c : cases) {
        EXPECT_EQ(noProxyMatches(c.host, c.noProxy), c.matches) << c.host << " / " << c.noProxy;
    }
}

struct ValueCase {
    const char* value;
    const char* expected;
};

TEST(ReadProxyValue, SchemesAndDefaultPorts) {
    const ValueCase cases[] = {
        {"http://proxy.test", "http proxy.test 80"},
        {"http://proxy.test:3128/", "http proxy.test 3128"},
        {"https://proxy.test", "https proxy.test 443"},
        {"HTTPS://Proxy.Test:8443", "https proxy.test 8443"},
        {"socks5://proxy.test", "socks5 proxy.test 1080"},
        {"socks5://proxy.test:1081", "socks5 proxy.test 1081"},
        {"http://[::1]:3128", "http ::1 3128"},
        // No scheme, or one of no proxy kind: an HTTP proxy.
        {"proxy.test", "http proxy.test 80"},
        {"proxy.test:3128", "http proxy.test 3128"},
        {"localhost:3128", "http localhost 3128"},
        {"10.0.0.1:3128", "http 10.0.0.1 3128"},
        {"[::1]:3128", "http ::1 3128"},
        {"socks4:1080", "http socks4 1080"},
        {"http:8080", "http http 8080"},
    };
    for (const ValueCase& c : cases) {
        EXPECT_EQ(describe(readProxyValue(c.value)), c.expected) << c.value;
    }
}

TEST(ReadProxyValue, UnreadableValuesAndPortsFail) {
    const char* values[] = {
        "",
        " ",
        "proxy.test:3128 ",
        "http://proxy .test",
        "http://proxy.test:abc",
        "proxy.test:abc",
        "proxy.test:-1",
        "proxy.test:+80",
        "http://proxy.test:0x50",
        "http://proxy.test:99999",
        "socks5://proxy.test:1080a",
        "http://",
        "socks5://",
        "socks5://:1080",
    };
    for (const char* value : values) {
        EXPECT_EQ(describe(readProxyValue(value)), "error") << '"' << value << '"';
    }
}

TEST(ReadProxyValue, UserInformationIsDecoded) {
    Result<Route> both = readProxyValue("http://us%40er:pa%3Ass@proxy.test:3128");
    ASSERT_TRUE(both.ok());
    EXPECT_TRUE(both->hasUserInfo);
    EXPECT_EQ(both->user, "us@er");
    EXPECT_EQ(both->password, "pa:ss");

    Result<Route> userOnly = readProxyValue("socks5://user@proxy.test");
    ASSERT_TRUE(userOnly.ok());
    EXPECT_TRUE(userOnly->hasUserInfo);
    EXPECT_EQ(userOnly->user, "user");
    EXPECT_EQ(userOnly->password, "");

    Result<Route> none = readProxyValue("proxy.test:3128");
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->hasUserInfo);
}

}  // namespace
}  // namespace qvel::proxy
