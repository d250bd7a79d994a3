#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/punycode.h"
#include "http/url.h"

namespace qvel::http {
namespace {

using namespace std::string_literals;

struct ParsedCase {
    std::string input;
    std::string scheme;
    std::string host;
    std::string port;
    std::string path;
    bool hasQuery;
    std::string query;
};

TEST(ParseUrl, SplitsComponents) {
    const std::vector<ParsedCase> cases = {
        {"https://www.example.com", "https", "www.example.com", "", "", false, ""},
        {"HTTPS://WWW.Example.COM/A/B?Q=1#frag", "https", "www.example.com", "", "/A/B", true, "Q=1"},
        {"http://host:8080/x", "http", "host", "8080", "/x", false, ""},
        {"http://host:/x", "http", "host", "", "/x", false, ""},
        {"http://host/?", "http", "host", "", "/", true, ""},
        {"http://host?a=b", "http", "host", "", "", true, "a=b"},
        {"http://host#?notquery", "http", "host", "", "", false, ""},
        {"http://192.0.2.10", "http", "192.0.2.10", "", "", false, ""},
        {"http://[::1]:8443/", "http", "::1", "8443", "/", false, ""},
        {"http://[FE80::A:b]/", "http", "fe80::a:b", "", "/", false, ""},
        {"http://[::ffff:192.0.2.1]", "http", "::ffff:192.0.2.1", "", "", false, ""},
        // Paths and queries stay as written: escapes and dot segments untouched.
        {"http://host/a/../b/%7e%2F?x=%20", "http", "host", "", "/a/../b/%7e%2F", true, "x=%20"},
        {"http://host/a|b^c{d}\"<>", "http", "host", "", "/a|b^c{d}\"<>", false, ""},
        {"http://host/a:b@c?d/?e", "http", "host", "", "/a:b@c", true, "d/?e"},
        // Raw UTF-8 in a path or query is escaped, so the request line stays ASCII.
        {"http://host/\xc3\xbc?\xc3\xbc", "http", "host", "", "/%C3%BC", true, "%C3%BC"},
        {"http://Ex%41mple.COM/", "http", "example.com", "", "/", false, ""},
        {"http://b\xc3\xbc" "cher.example/", "http", "xn--bcher-kva.example", "", "/", false, ""},
        {"http://B%C3%BC" "cher.EXAMPLE/", "http", "xn--bcher-kva.example", "", "/", false, ""},
        {"http://www.\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.jp", "http", "www.xn--wgv71a119e.jp", "", "", false, ""},
        {"file:///etc/hosts", "file", "", "", "/etc/hosts", false, ""},
    };
    for (const ParsedCase& c : cases) {
        SCOPED_TRACE(c.input);
        Result<Url> url = parseUrl(c.input);
        ASSERT_TRUE(url.ok()) << url.error().text;
        EXPECT_EQ(url->scheme, c.scheme);
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->path, c.path);
        EXPECT_EQ(url->hasQuery, c.hasQuery);
        EXPECT_EQ(url->query, c.query);
        EXPECT_FALSE(url->hasUserInfo);
    }
}

TEST(ParseUrl, DecodesUserInfo) {
    Result<Url> url = parseUrl("http://us%65r:p%40ss:word@host/");
    ASSERT_TRUE(url.ok());
    EXPECT_TRUE(url->hasUserInfo);
    EXPECT_EQ(url->user, "user");
    EXPECT_TRUE(url->hasPassword);
    EXPECT_EQ(url->password, "p@ss:word");
    EXPECT_EQ(url->host, "host");

    // The last "@" ends the user information.
    url = parseUrl("http://a@b@host:81");
    ASSERT_TRUE(url.ok());
    EXPECT_EQ(url->user, "a@b");
    EXPECT_FALSE(url->hasPassword);
    EXPECT_EQ(url->host, "host");
    EXPECT_EQ(url->port, "81");

    url = parseUrl("http://@host/");
    ASSERT_TRUE(url.ok());
    EXPECT_TRUE(url->hasUserInfo);
    EXPECT_EQ(url->user, "");
}

TEST(ParseUrl, RejectsMalformedText) {
    const std::vector<std::string> cases = {
        "",
        "www.example.com",
        "/path",
        "//host/path",
        "http:foo",
        "1http://host/",
        "ht~tp://host/",
        "http://",
        "https:///x",
        "http://:80/",
        "http://user@/",
        " http://host/",
        "http://host/ ",
        "http://exa mple.com/",
        "http://host/a b",
        "http://host/a\tb",
        "http://host/a\r\nX: y",
        "http://host/a\0b"s,
        "http://host/\x7f",
        "http://host/%zz",
        "http://host/%4",
        "http://host/a%",
        "http://host/#%g0",
        "http://host:80a/",
        "http://host:-1/",
        "http://host:65536/",
        "http://host:99999999999999999999/",
        "http://host:80:80/",
        "http://[::1/",
        "http://[::g]/",
        "http://[1:2:3:4:5:6:7:8:9]/",
        "http://[::1%25eth0]/",
        "http://[v1.fe]/",
        "http://[::1]x/",
        "http://::1/",
        "http://ho%2Fst/",
        "http://ho%00st/",
        "http://ho%25st/",
        "http://ho<st/",
        "http://b%FCcher.example/",
        "http://\xc0\xaf.example/",
        "http://\xed\xa0\x80.example/",
        "http://\xc2\x80x.example/",
    };
    for (const std::string& input : cases) {
        EXPECT_FALSE(parseUrl(input).ok()) << "accepted: " << input;
    }
}

TEST(Url, WritesItsParts) {
    struct Case {
        std::string input;
        unsigned short port;
        std::string hostHeader;
        std::string target;
        std::string withoutUserInfo;
    };
    const std::vector<Case> cases = {
        {"https://www.example.com", 443, "www.example.com", "/", "https://www.example.com"},
        {"http://www.example.com", 80, "www.example.com", "/", "http://www.example.com"},
        {"http://u:p@Host:8080/a?b#c", 8080, "host:8080", "/a?b", "http://host:8080/a?b"},
        {"https://[::1]:8443/x?", 8443, "[::1]:8443", "/x?", "https://[::1]:8443/x?"},
        {"http://[::1]", 80, "[::1]", "/", "http://[::1]"},
        {"https://host:0080", 80, "host:0080", "/", "https://host:0080"},
        {"https://host?", 443, "host", "/?", "https://host?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        Result<Url> url = parseUrl(c.input);
        ASSERT_TRUE(url.ok()) << url.error().text;
        EXPECT_EQ(url->effectivePort(), c.port);
        EXPECT_EQ(url->hostHeader(), c.hostHeader);
        EXPECT_EQ(url->requestTarget(), c.target);
        EXPECT_EQ(url->withoutUserInfo(), c.withoutUserInfo);
    }
}

// The examples of RFC 3986 section 5.4, fragments dropped.
TEST(ResolveReference, FollowsTheRfcExamples) {
    Result<Url> base = parseUrl("http://a/b/c/d;p?q");
    ASSERT_TRUE(base.ok());
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q"},
        {"g#s", "http://a/b/c/g"},
        {"g?y#s", "http://a/b/c/g?y"},
        {";x", "http://a/b/c/;x"},
        {"g;x", "http://a/b/c/g;x"},
        {"g;x?y#s", "http://a/b/c/g;x?y"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../", "http://a/"},
        {"../../g", "http://a/g"},
        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"g?y/../x", "http://a/b/c/g?y/../x"},
        {"g#s/./x", "http://a/b/c/g"},
        {"g#s/../x", "http://a/b/c/g"},
    };
    for (const auto& [reference, expected] : cases) {
        Result<Url> resolved = resolveReference(base.value(), reference);
        ASSERT_TRUE(resolved.ok()) << reference << ": " << resolved.error().text;
        EXPECT_EQ(resolved->withoutUserInfo(), expected) << "reference: " << reference;
    }
}

TEST(ResolveReference, HandlesAbsoluteAndNetworkReferences) {
    Result<Url> base = parseUrl("https://u:p@www.example.com/dir/page?x");
    ASSERT_TRUE(base.ok());
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"HTTP://Other.Example:8080/a/../b?c", "http://other.example:8080/b?c"},
        {"//cdn.example/x/./y", "https://cdn.example/x/y"},
        {"http://[::1]/", "http://[::1]/"},
    };
    for (const auto& [reference, expected] : cases) {
        Result<Url> resolved = resolveReference(base.value(), reference);
        ASSERT_TRUE(resolved.ok()) << reference << ": " << resolved.error().text;
        EXPECT_EQ(resolved->withoutUserInfo(), expected);
        EXPECT_FALSE(resolved->hasUserInfo) << reference;
    }

    // A reference without authority keeps the base's, user information included.
    Result<Url> relative = resolveReference(base.value(), "other");
    ASSERT_TRUE(relative.ok());
    EXPECT_EQ(relative->withoutUserInfo(), "https://www.example.com/dir/other");
    EXPECT_EQ(relative->user, "u");
    EXPECT_EQ(relative->password, "p");

    Result<Url> utf8 = resolveReference(base.value(), "/\xc3\xbc");
    ASSERT_TRUE(utf8.ok());
    EXPECT_EQ(utf8->requestTarget(), "/%C3%BC");

    // A base with an empty path merges as if it were "/".
    Result<Url> bare = parseUrl("http://a");
    ASSERT_TRUE(bare.ok());
    Result<Url> merged = resolveReference(bare.value(), "g");
    ASSERT_TRUE(merged.ok());
    EXPECT_EQ(merged->withoutUserInfo(), "http://a/g");
}

TEST(ResolveReference, RejectsMalformedReferences) {
    Result<Url> base = parseUrl("http://a/b/c/d;p?q");
    ASSERT_TRUE(base.ok());
    const std::vector<std::string> cases = {
        "g:h",  // a scheme without an authority is no URL the client can follow
        "http:g",
        "mailto:someone@example.com",
        "1x:y",
        "a b",
        "/a\tb",
        "%zz",
        "http:///x",
        "//",
        "//host:port/",
        "//[::1/",
        "http://exa mple/",
    };
    for (const std::string& reference : cases) {
        EXPECT_FALSE(resolveReference(base.value(), reference).ok()) << "accepted: " << reference;
    }
}

TEST(IpLiterals, RecogniseTheirForms) {
    const std::vector<std::string> ipv4 = {"0.0.0.0", "255.255.255.255", "192.0.2.10", "127.0.0.1"};
    const std::vector<std::string> ipv6 = {
        "::", "::1", "1:2:3:4:5:6:7:8", "1::", "1:2:3:4:5:6:7::", "::2:3:4:5:6:7:8",
        "::ffff:192.0.2.1", "fe80::1:2", "1:2:3:4:5:6:1.2.3.4", "ABCD:ef01::",
    };
    const std::vector<std::string> neither = {
        "", "example.com", "256.1.1.1", "1.2.3", "1.2.3.4.5", "01.2.3.4", "1..2.3", "1.2.3.", "1.2.3.4 ",
        "0x7f.0.0.1", ":", ":::", "1:2:3:4:5:6:7:8:9", "1::2::3", "12345::", "1:2:3:4:5:6:7",
        "1:2:3:4:5:6:7:8::", "::1.2.3", "1.2.3.4::", "::1.2.3.4:1", "g::", "[::1]", "::1%eth0", ":1::",
    };
    for (const std::string& host : ipv4) {
        EXPECT_TRUE(isIpv4Literal(host)) << host;
        EXPECT_FALSE(isIpv6Literal(host)) << host;
        EXPECT_TRUE(isIpLiteral(host)) << host;
    }
    for (const std::string& host : ipv6) {
        EXPECT_TRUE(isIpv6Literal(host)) << host;
        EXPECT_FALSE(isIpv4Literal(host)) << host;
        EXPECT_TRUE(isIpLiteral(host)) << host;
    }
    for (const std::string& host : neither) EXPECT_FALSE(isIpLiteral(host)) << host;
}

// Sample strings of RFC 3492 section 7.1 and common host labels.
TEST(Punycode, EncodesKnownLabels) {
    const std::vector<std::pair<std::u32string, std::string>> cases = {
        {U"b\u00fccher", "bcher-kva"},
        {U"m\u00fcnchen", "mnchen-3ya"},
        {U"\u00fc", "tda"},
        {U"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631\u0628\u064A\u061F",
         "egbpdaj6bu4bxfgehfvwxn"},
        {U"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587", "ihqwcrb4cv8a8dqg056pqjye"},
        {U"3\u5E74B\u7D44\u91D1\u516B\u5148\u751F", "3B-ww4c5e180e575a65lsy2b"},
        {U"Maji\u3067Koi\u3059\u308B5\u79D2\u524D", "MajiKoi5-783gue6qz075azm5e"},
        {U"\u043F\u0440\u0438\u043C\u0435\u0440", "e1afmkfd"},
    };
    for (const auto& [input, expected] : cases) {
        Result<std::string> encoded = punycodeEncode(input);
        ASSERT_TRUE(encoded.ok());
        EXPECT_EQ(encoded.value(), expected);
    }
}

TEST(Punycode, ConvertsHostsPerLabel) {
    const std::vector<std::pair<std::string, std::string>> good = {
        {"example.com", "example.com"},
        {"b\xc3\xbc" "cher.example.", "xn--bcher-kva.example."},
        {"\xc3\xbc.\xc3\xbc", "xn--tda.xn--tda"},
        {"", ""},
    };
    for (const auto& [input, expected] : good) {
        Result<std::string> host = hostToAscii(input);
        ASSERT_TRUE(host.ok()) << input;
        EXPECT_EQ(host.value(), expected);
    }
    const std::vector<std::string> bad = {
        "\xff.example", "\xc3", "\xe6\x97", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
        "\xc2\x85",
    };
    for (const std::string& input : bad) EXPECT_FALSE(hostToAscii(input).ok()) << "accepted a bad label";
}

}  // namespace
}  // namespace qvel::http
