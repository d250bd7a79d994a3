#include <gtest/gtest.h>

#include <string>

#include "tls/host_match.h"

namespace qvel::tls {
namespace {

CertificateNames san(std::vector<std::string> dns, std::vector<std::string> ips = {}) {
    CertificateNames names;
    names.hasSubjectAltName = true;
    names.dnsNames = std::move(dns);
    for (const std::string& ip : ips) names.ipAddresses.push_back(*ipLiteralBytes(ip));
    return names;
}

CertificateNames commonNameOnly(std::string name) {
    CertificateNames names;
    names.commonName = std::move(name);
    return names;
}

struct MatchCase {
    const char* host;
    CertificateNames names;
    bool matches;
};

TEST(HostMatch, FollowsTheComparisonRules) {
    const MatchCase cases[] = {
        {"www.example.com", san({"www.example.com"}), true},
        {"WWW.Example.COM", san({"www.example.com"}), true},
        {"www.example.com.", san({"www.example.com"}), true},
        {"www.example.com", san({"www.example.com."}), true},
        {"www.example.com", san({"*.example.com"}), true},
        {"a.b.example.com", san({"*.example.com"}), false},
        {"example.com", san({"*.example.com"}), false},
        {"www.example.com", san({"w*.example.com"}), false},
        {"www.example.com", san({"www.*.com"}), false},
        {"www.example.com", san({"example.com"}), false},
        {"www.example.com", san({"other.example.com", "www.example.com"}), true},
        // With a SAN extension the common name does not count.
        {"www.example.com", [] { auto n = san({"other.example.com"}); n.commonName = "www.example.com"; return n; }(),
         false},
        {"www.example.com", commonNameOnly("www.example.com"), true},
        {"www.example.com", commonNameOnly("*.example.com"), true},
        {"www.example.com", CertificateNames{}, false},
        // IP literals match only IP entries.
        {"127.0.0.1", san({"127.0.0.1"}), false},
        {"127.0.0.1", san({}, {"127.0.0.1"}), true},
        {"127.0.0.2", san({}, {"127.0.0.1"}), false},
        {"::1", san({}, {"0:0:0:0:0:0:0:1"}), true},
        {"[::1]", san({}, {"::1"}), true},
        {"::ffff:127.0.0.1", san({}, {"::ffff:7f00:1"}), true},
        {"127.0.0.1", commonNameOnly("127.0.0.1"), false},
    };
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(hostMatches(c.host, c.names), c.matches);
    }
}

TEST(HostMatch, ReadsIpLiterals) {
    EXPECT_EQ(ipLiteralBytes("10.0.0.1"), std::string("\x0a\x00\x00\x01", 4));
    EXPECT_EQ(ipLiteralBytes("::1")->size(), 16u);
    for (const char* notIp : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "a.b.c.d", ":::", "1::2::3",
                              "1:2:3:4:5:6:7:8:9", "12345::", "www.example.com"}) {
        SCOPED_TRACE(notIp);
        EXPECT_FALSE(ipLiteralBytes(notIp));
    }
}

}  // namespace
}  // namespace qvel::tls
