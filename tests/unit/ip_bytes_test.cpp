/*
 * Checks the IPv4 and IPv6 text readers against tables of accepted and rejected forms, comparing
 * the parsed bytes for accepted ones. It also checks that the literal predicates accept exactly
 * the texts the readers parse.
 */
#include <gtest/gtest.h>

#include "http/ip_bytes.h"
#include "http/url.h"

namespace qvel::http {
namespace {

// One table row: the text, whether the reader must accept it, and the expected 16 bytes in network
// order, left zeroed and never compared for rejected rows.
struct Ipv6Case {
    const char* text;
    bool valid;
    Ipv6Bytes bytes;
};

TEST(IpBytes, Ipv6TextForms) {
    const Ipv6Case cases[] = {
        {"::", true, {}},
        {"::1", true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"1::", true, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"1:2:3:4:5:6:7:8", true, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
        {"1:2:3:4:5:6::8", true, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 0, 0, 8}},
        {"FFFF::abcd", true, {0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd}},
        {"1:2:3:4:5:6:1.2.3.4", true, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 1, 2, 3, 4}},
        {"1:2:3:4:5:6:7:8:9", false, {}},
        {"1:2:3:4:5:6:7", false, {}},
        {"1:2:3:4:5:6:7::8", false, {}},
        {"1::2::3", false, {}},
        {":1", false, {}},
        {"1:", false, {}},
        {":::", false, {}},
        {"12345::", false, {}},
        {"g::", false, {}},
        {"1.2.3.4::", false, {}},
        {"::1.2.3", false, {}},
        {"::256.1.1.1", false, {}},
        {"fe80::1%25eth0", false, {}},
        {"", false, {}},
    };
    for (const Ipv6Case& c : cases) {
        std::optional<Ipv6Bytes> parsed = ipv6Bytes(c.text);
        EXPECT_EQ(parsed.has_value(), c.valid) << c.text;
        // Bytes are compared only when parsing and expectation agree, so a wrong acceptance or
        // rejection fails once, on the check above, and not again here.
        if (parsed && c.valid) EXPECT_EQ(*parsed, c.bytes) << c.text;
    }
}

TEST(IpBytes, Ipv4TextForms) {
    EXPECT_EQ(ipv4Bytes("192.0.2.255"), (Ipv4Bytes{192, 0, 2, 255}));
    // Rejected forms cover wrong octet counts, empty octets, values over 255, more than three
    // digits, leading zeros such as "01" or "00", a trailing blank and letters.
    for (const char* text : {"1.2.3", "1.2.3.4.5", "1.2.3.256", "1..3.4", "1.2.3.4 ", "a.b.c.d", "1.2.3.1234", "01.2.3.4", "1.2.3.00", ""}) {
        EXPECT_FALSE(ipv4Bytes(text).has_value()) << text;
    }
}

TEST(IpBytes, LiteralChecksAgreeWithTheReaders) {
    // The list mixes texts each reader accepts and rejects, so the equalities test agreement in
    // both directions.
    for (const char* text : {"127.0.0.1", "::1", "01.2.3.4", "1.2.3", "::ffff:1.2.3.4", "fe80::1%25eth0", "example.com"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(isIpv4Literal(text), ipv4Bytes(text).has_value());
        EXPECT_EQ(isIpv6Literal(text), ipv6Bytes(text).has_value());
    }
}

}  // namespace
}  // namespace qvel::http
