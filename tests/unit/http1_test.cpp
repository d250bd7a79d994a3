/*
 * Unit tests for the HTTP/1.1 request writer and the incremental response-header parser.
 * requestFor builds a Request from a parsed URL plus extra fields, and the writeRequest tests
 * compare the exact bytes written. Most parser tests go through parseBothWays, which gives the
 * text whole to the caller's parser and octet by octet to a fresh one, so each case also checks
 * that the result does not depend on how the input is split. The parser cases cover field
 * extraction, rejection of malformed lines, obsolete folding, skipping of interim responses, and
 * limits on header size and interim count.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/http1.h"

namespace qvel::http {
namespace {

using namespace std::string_literals;

using State = ResponseParser::State;

// EXPECT_TRUE records a failure without stopping, so on a bad URL the request keeps its default
// url and the test's own comparisons fail as well.
Request requestFor(const std::string& url, std::vector<Field> fields = {}) {
    Request request;
    Result<Url> parsed = parseUrl(url);
    EXPECT_TRUE(parsed.ok()) << url;
    if (parsed) request.url = parsed.value();
    // Fields are kept in the order given; the writer does its own ordering, as the sorting test
    // shows.
    request.fields = std::move(fields);
    return request;
}

// The expected text requires the default method to be HEAD and requestTarget to give "/" for a URL
// with no path; no fields beyond Host and User-Agent may be added.
TEST(WriteRequest, SendsExactlyRequestLineHostAndUserAgent) {
    Request request = requestFor("https://www.example.com");
    EXPECT_EQ(writeRequest(request, request.url.requestTarget()),
              "HEAD / HTTP/1.1\r\n"
              "Host: www.example.com\r\n"
              "User-Agent: qvel/1.0.1\r\n"
              "\r\n");
}

// The Host line keeps the IPv6 brackets and the non-default port, and the target carries path and
// query unchanged.
TEST(WriteRequest, NamesPortAndIpv6HostAsTheUrlDoes) {
    Request request = requestFor("https://[::1]:8443/a/b?c=d");
    EXPECT_EQ(writeRequest(request, request.url.requestTarget()),
              "HEAD /a/b?c=d HTTP/1.1\r\n"
              "Host: [::1]:8443\r\n"
              "User-Agent: qvel/1.0.1\r\n"
              "\r\n");
}

// Caller fields come out ordered by name ignoring case (authorization, Referer, X-a, X-A, x-b),
// and X-a stays ahead of X-A as in the input, so equal names keep their order; the trailing
// Proxy-Authorization is appended after them, outside that ordering.
TEST(WriteRequest, SortsFieldsByNameThenAppendsTrailingFields) {
    Request request = requestFor("http://b\xc3\xbc" "cher.example/x",
                                 {{"Referer", "https://a/"}, {"x-b", "2"}, {"authorization", "Basic Og=="},
                                  {"X-a", "1"}, {"X-A", "3"}});
    // The second argument replaces the request target, so an absolute URL gives an absolute-form
    // request line while Host still names only the host, in the spelling the target uses.
    EXPECT_EQ(writeRequest(request, "http://xn--bcher-kva.example/x", {{"Proxy-Authorization", "Basic eDp5"}}),
              "HEAD http://xn--bcher-kva.example/x HTTP/1.1\r\n"
              "Host: xn--bcher-kva.example\r\n"
              "User-Agent: qvel/1.0.1\r\n"
              "authorization: Basic Og==\r\n"
              "Referer: https://a/\r\n"
              "X-a: 1\r\n"
              "X-A: 3\r\n"
              "x-b: 2\r\n"
              "Proxy-Authorization: Basic eDp5\r\n"
              "\r\n");
}

// Feeds `text` in one piece, then again byte by byte, and expects the same result.
State parseBothWays(const std::string& text, ResponseParser& whole) {
    // The caller's parser gets the whole text so the test can inspect it afterwards; the
    // octet-by-octet parser only serves the comparison.
    State state = whole.feed(text);
    ResponseParser bytewise;
    // The view points at the loop variable and is valid only for this one call.
    for (char c : text) bytewise.feed(std::string_view(&c, 1));
    // Only state, consumed count, status and the number of fields are compared between the two
    // parsers, not field contents.
    EXPECT_EQ(bytewise.state(), state);
    EXPECT_EQ(bytewise.consumed(), whole.consumed());
    EXPECT_EQ(bytewise.response().status, whole.response().status);
    EXPECT_EQ(bytewise.response().fields.size(), whole.response().fields.size());
    return state;
}

TEST(ResponseParser, ReadsStatusAndFields) {
    // The values test trimming of spaces and tabs on both sides, an empty value, and inner blanks
    // that must survive; the trailing body text shows that parsing stops at the blank line.
    const std::string header =
        "HTTP/1.1 301 Moved Permanently\r\n"
        "Location:   /next  \r\n"
        "Content-Length: 1234\r\n"
        "X-Empty:\r\n"
        "x-tab:\tv a l\t\r\n"
        "\r\n";
    ResponseParser parser;
    ASSERT_EQ(parseBothWays(header + "BODY THAT IS NEVER READ", parser), State::done);
    // consumed counts only the header, not the body octets fed after it.
    EXPECT_EQ(parser.consumed(), header.size());
    const Response& response = parser.response();
    EXPECT_EQ(response.status, 301);
    // Names keep the case they were sent in, while field() looks them up ignoring case.
    ASSERT_EQ(response.fields.size(), 4u);
    EXPECT_EQ(response.fields[0].name, "Location");
    EXPECT_EQ(response.field("location"), "/next");
    EXPECT_EQ(response.field("X-EMPTY"), "");
    EXPECT_EQ(response.field("X-Tab"), "v a l");
    // field() returns an optional, so an absent field differs from the empty X-Empty value.
    EXPECT_FALSE(response.field("Missing").has_value());
}

TEST(ResponseParser, AcceptsStatusLineForms) {
    // Accepted forms: HTTP/1.0, no reason phrase, an empty reason, a tab and non-ASCII octets in
    // the reason, status up to 599, bare LF line ends, and LF mixed with CRLF.
    const std::vector<std::pair<std::string, int>> cases = {
        {"HTTP/1.1 200 OK\r\n\r\n", 200},
        {"HTTP/1.0 204 No Content\r\n\r\n", 204},
        {"HTTP/1.1 200\r\n\r\n", 200},
        {"HTTP/1.1 200 \r\n\r\n", 200},
        {"HTTP/1.1 404 Not\tFound \xe9t\xe9\r\n\r\n", 404},
        {"HTTP/1.1 599 Whatever\r\n\r\n", 599},
        {"HTTP/1.1 200 OK\n\n", 200},
        {"HTTP/1.1 200 OK\nA: b\r\n\n", 200},
    };
    for (const auto& [text, status] : cases) {
        ResponseParser parser;
        EXPECT_EQ(parseBothWays(text, parser), State::done) << text;
        EXPECT_EQ(parser.response().status, status) << text;
        EXPECT_EQ(parser.consumed(), text.size()) << text;
    }
}

TEST(ResponseParser, RejectsMalformedHeaders) {
    // Rejected: a leading blank line, a missing or doubled space, a status that is not exactly
    // three digits or is below 100, any version but 1.0 and 1.1, a lower-case protocol name, a
    // fold right after the status line, a field without colon or name, a blank before the colon, a
    // non-token name, a stray CR, NUL or DEL in a value, a bad blank line, and a 101 response,
    // which fails rather than being skipped as interim.
    const std::vector<std::string> cases = {
        "\r\nHTTP/1.1 200 OK\r\n\r\n",
        "HTTP/1.1 200OK\r\n\r\n",
        "HTTP/1.1  200 OK\r\n\r\n",
        "HTTP/1.1 20 OK\r\n\r\n",
        "HTTP/1.1 2000 OK\r\n\r\n",
        "HTTP/1.1 2x0 OK\r\n\r\n",
        "HTTP/1.1 099 Low\r\n\r\n",
        "HTTP/2 200\r\n\r\n",
        "HTTP/1.2 200 OK\r\n\r\n",
        "HTTP/1.10 200 OK\r\n\r\n",
        "http/1.1 200 OK\r\n\r\n",
        "ICY 200 OK\r\n\r\n",
        "HTTP/1.1 200 OK\r\n Folded: first\r\n\r\n",
        "HTTP/1.1 200 OK\r\nNo colon\r\n\r\n",
        "HTTP/1.1 200 OK\r\n: empty name\r\n\r\n",
        "HTTP/1.1 200 OK\r\nName : space before colon\r\n\r\n",
        "HTTP/1.1 200 OK\r\nNa(me: x\r\n\r\n",
        "HTTP/1.1 200 OK\r\nA: b\rc\r\n\r\n",
        "HTTP/1.1 200 OK\r\nA: b\r\r\n\r\n",
        "HTTP/1.1 200 OK\r\nA: b\0c\r\n\r\n"s,
        "HTTP/1.1 200 OK\r\nA: b\x7f\r\n\r\n",
        "HTTP/1.1 200 OK\r\n\r\r\n",
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n",
    };
    for (const std::string& text : cases) {
        ResponseParser parser;
        EXPECT_EQ(parseBothWays(text, parser), State::failed) << text;
        // Every failure must come with a message.
        EXPECT_FALSE(parser.error().text.empty());
    }
}

TEST(ResponseParser, JoinsObsoleteFoldsWithOneBlank) {
    ResponseParser parser;
    // The fold " \t/b " joins with a single blank and loses its trailing blank, and a fold line
    // holding only a tab adds nothing, giving "/a /b".
    ASSERT_EQ(parseBothWays("HTTP/1.1 302 Found\r\nLocation: /a\r\n \t/b \r\n\t\r\nX: y\r\n\r\n", parser), State::done);
    EXPECT_EQ(parser.response().field("Location"), "/a /b");
    EXPECT_EQ(parser.response().field("X"), "y");
}

TEST(ResponseParser, SkipsInterimResponses) {
    const std::string header =
        "HTTP/1.1 100 Continue\r\n\r\n"
        "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n"
        "HTTP/1.1 200 OK\r\nServer: test\r\n\r\n";
    ResponseParser parser;
    // The 100 and 103 responses are dropped with their fields; the 500 after the final 200 is
    // never read, and consumed ends at the 200's blank line.
    ASSERT_EQ(parseBothWays(header + "HTTP/1.1 500 Next\r\n\r\n", parser), State::done);
    EXPECT_EQ(parser.response().status, 200);
    ASSERT_EQ(parser.response().fields.size(), 1u);
    EXPECT_EQ(parser.response().fields[0].name, "Server");
    EXPECT_EQ(parser.consumed(), header.size());
}

TEST(ResponseParser, WaitsForTheEndOfTheHeader) {
    ResponseParser parser;
    // Until the blank line is complete the parser answers needMore; the lone "\r" is not yet the
    // end.
    EXPECT_EQ(parser.feed("HTTP/1.1 200 OK\r\nA: b\r\n"), State::needMore);
    EXPECT_EQ(parser.feed("\r"), State::needMore);
    EXPECT_EQ(parser.feed("\nrest"), State::done);
    // 25 is the length of "HTTP/1.1 200 OK\r\n" (17) plus "A: b\r\n" (6) plus "\r\n" (2); "rest"
    // is not counted.
    EXPECT_EQ(parser.consumed(), 25u);
    // Once done, further bytes change nothing.
    EXPECT_EQ(parser.feed("HTTP/1.1 500 x\r\n\r\n"), State::done);
    EXPECT_EQ(parser.consumed(), 25u);
    EXPECT_EQ(parser.response().status, 200);
}

// A header of `size` bytes in all: one long field fills what the status line leaves.
std::string headerOfSize(std::size_t size) {
    const std::string start = "HTTP/1.1 200 OK\r\nX: ";
    // start is 20 octets and the final "\r\n\r\n" 4, so size must be at least 24 or the
    // subtraction wraps; for size 30 the field gets 6 'a's.
    return start + std::string(size - start.size() - 4, 'a') + "\r\n\r\n";
}

TEST(ResponseParser, BoundsTheHeaderSize) {
    ResponseParser atLimit;
    // The limit is inclusive: a header of exactly kMaxResponseHeaderBytes passes, one octet more
    // fails.
    EXPECT_EQ(parseBothWays(headerOfSize(kMaxResponseHeaderBytes), atLimit), State::done);
    ResponseParser overLimit;
    EXPECT_EQ(parseBothWays(headerOfSize(kMaxResponseHeaderBytes + 1), overLimit), State::failed);

    // A header that never ends fails once the limit is passed, whatever the chunks.
    ResponseParser endless;
    std::size_t fed = 0;
    endless.feed("HTTP/1.1 200 OK\r\n");
    // The loop stops at four times the limit so a parser that never fails cannot spin forever; the
    // check after it requires failure within one chunk past the limit.
    while (endless.state() == State::needMore && fed < 4 * kMaxResponseHeaderBytes) {
        endless.feed(std::string(1000, 'z'));
        fed += 1000;
    }
    EXPECT_EQ(endless.state(), State::failed);
    EXPECT_LE(fed, kMaxResponseHeaderBytes + 1000);
}

TEST(ResponseParser, BoundsInterimResponses) {
    std::string interim;
    // Exactly kMaxInterimResponses interim responses are allowed; the extra 103 in the second
    // input makes it fail.
    for (int i = 0; i < kMaxInterimResponses; ++i) interim += "HTTP/1.1 100 Continue\r\n\r\n";
    ResponseParser atLimit;
    EXPECT_EQ(parseBothWays(interim + "HTTP/1.1 200 OK\r\n\r\n", atLimit), State::done);
    ResponseParser overLimit;
    EXPECT_EQ(parseBothWays(interim + "HTTP/1.1 103 Hints\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", overLimit),
              State::failed);
}

}  // namespace
}  // namespace qvel::http
