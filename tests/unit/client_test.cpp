#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/client.h"

namespace qvel::http {
namespace {

using namespace std::chrono_literals;

Response makeResponse(int status, std::optional<std::string> location = std::nullopt) {
    Response response;
    response.status = status;
    response.fields.push_back(Field{"Server", "fake"});
    if (location) response.fields.push_back(Field{"Location", *location});
    return response;
}

// Answers from a script and records what the client asked. When the script runs out it
// answers 200. `waitPastDeadlineOnCall` makes the given call return only once its
// deadline has passed, as a slow server would.
class FakeTransport : public Transport {
public:
    std::deque<Result<Response>> script;
    std::vector<Request> requests;
    std::vector<Deadline> deadlines;
    std::optional<std::size_t> waitPastDeadlineOnCall;

    Result<Response> roundTrip(const Request& request, Deadline deadline) override {
        requests.push_back(request);
        deadlines.push_back(deadline);
        if (waitPastDeadlineOnCall == requests.size()) {
            // Bounded: the tests that use this set a deadline well under a second away.
            while (Clock::now() <= deadline) std::this_thread::sleep_for(1ms);
        }
        if (script.empty()) return makeResponse(200);
        Result<Response> next = std::move(script.front());
        script.pop_front();
        return next;
    }

    std::vector<std::string> urls() const {
        std::vector<std::string> list;
        for (const Request& request : requests) list.push_back(request.url.withoutUserInfo());
        return list;
    }
};

class ClientTest : public ::testing::Test {
protected:
    FakeTransport transport;

    Outcome head(std::string_view url, std::chrono::nanoseconds timeout = 1h) {
        return Client(transport, timeout).head(url);
    }
};

TEST_F(ClientTest, ReturnsAFinalResponseWithoutError) {
    for (int status : {200, 204, 300, 304, 305, 306, 404, 500}) {
        transport.script = {makeResponse(status, "/elsewhere")};
        transport.requests.clear();
        Outcome outcome = head("https://www.example.com");
        ASSERT_TRUE(outcome.response.has_value()) << status;
        EXPECT_EQ(outcome.response->status, status);
        EXPECT_EQ(outcome.response->field("Server"), "fake");
        EXPECT_FALSE(outcome.error.has_value()) << status;
        ASSERT_EQ(transport.requests.size(), 1u);
        const Request& request = transport.requests[0];
        EXPECT_EQ(request.method, "HEAD");
        EXPECT_EQ(request.url.withoutUserInfo(), "https://www.example.com");
        EXPECT_TRUE(request.fields.empty());
    }
}

TEST_F(ClientTest, TreatsRedirectStatusesByLocation) {
    enum class Expect { followed, finalResponse, noResponse };
    struct Case {
        int status;
        std::optional<std::string> location;
        Expect expect;
    };
    const std::vector<Case> cases = {
        {301, "/next", Expect::followed},       {302, "/next", Expect::followed},
        {303, "/next", Expect::followed},       {307, "/next", Expect::followed},
        {308, "/next", Expect::followed},       {301, std::nullopt, Expect::noResponse},
        {302, std::nullopt, Expect::noResponse}, {303, std::nullopt, Expect::noResponse},
        {301, "", Expect::noResponse},          {303, "", Expect::noResponse},
        {307, std::nullopt, Expect::finalResponse}, {308, std::nullopt, Expect::finalResponse},
        {307, "", Expect::finalResponse},       {308, "", Expect::finalResponse},
        {302, "http://exa mple/", Expect::noResponse}, {307, "/%zz", Expect::noResponse},
        {308, "mailto:x@example.com", Expect::noResponse}, {301, "ftp://host/", Expect::noResponse},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " Location " + c.location.value_or("(none)"));
        transport = FakeTransport{};
        transport.script = {makeResponse(c.status, c.location), makeResponse(200)};
        Outcome outcome = head("https://www.example.com/start");
        switch (c.expect) {
        case Expect::followed:
            ASSERT_EQ(transport.requests.size(), 2u);
            EXPECT_EQ(transport.requests[1].method, "HEAD");
            EXPECT_EQ(transport.requests[1].url.withoutUserInfo(), "https://www.example.com/next");
            ASSERT_TRUE(outcome.response.has_value());
            EXPECT_EQ(outcome.response->status, 200);
            EXPECT_FALSE(outcome.error.has_value());
            break;
        case Expect::finalResponse:
            EXPECT_EQ(transport.requests.size(), 1u);
            ASSERT_TRUE(outcome.response.has_value());
            EXPECT_EQ(outcome.response->status, c.status);
            EXPECT_FALSE(outcome.error.has_value());
            break;
        case Expect::noResponse:
            EXPECT_EQ(transport.requests.size(), 1u);
            EXPECT_FALSE(outcome.response.has_value());
            EXPECT_TRUE(outcome.error.has_value());
            break;
        }
    }
}

TEST_F(ClientTest, ResolvesLocationAgainstTheCurrentRequest) {
    transport.script = {
        makeResponse(302, "../d/./e?x=1#frag"),
        makeResponse(301, "//other.example:8443/p/../q"),
        makeResponse(308, "?only=query"),
        makeResponse(307, "http://THIRD.example"),
        makeResponse(200),
    };
    Outcome outcome = head("https://www.example.com/a/b/c");
    ASSERT_TRUE(outcome.response.has_value());
    EXPECT_EQ(outcome.response->status, 200);
    EXPECT_EQ(transport.urls(), (std::vector<std::string>{
                                    "https://www.example.com/a/b/c",
                                    "https://www.example.com/a/d/e?x=1",
                                    "https://other.example:8443/q",
                                    "https://other.example:8443/q?only=query",
                                    "http://third.example",
                                }));
    EXPECT_EQ(transport.requests[1].url.requestTarget(), "/a/d/e?x=1");
    EXPECT_EQ(transport.requests[4].url.requestTarget(), "/");
}

TEST_F(ClientTest, SendsRefererExceptFromHttpsToHttp) {
    struct Case {
        std::string from;
        std::string to;
        std::optional<std::string> referer;
    };
    const std::vector<Case> cases = {
        {"https://u:p@a.example/x?q#f", "https://b.example/", "https://a.example/x?q"},
        {"http://a.example:8080", "https://b.example/", "http://a.example:8080"},
        {"http://a.example/x", "http://b.example/", "http://a.example/x"},
        {"https://a.example/x", "http://b.example/", std::nullopt},
        {"https://a.example/x", "HTTP://b.example/", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from + " -> " + c.to);
        transport = FakeTransport{};
        transport.script = {makeResponse(302, c.to)};
        Outcome outcome = head(c.from);
        ASSERT_TRUE(outcome.response.has_value());
        ASSERT_EQ(transport.requests.size(), 2u);
        const Request& followUp = transport.requests[1];
        EXPECT_EQ(findField(followUp.fields, "Referer"), c.referer);
        EXPECT_FALSE(findField(followUp.fields, "Authorization").has_value());
    }
}

TEST_F(ClientTest, SendsBasicAuthorizationForUserInfo) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://user:pa%3Ass@b.example/", "Basic dXNlcjpwYTpzcw=="},  // user:pa:ss
        {"https://user@b.example/", "Basic dXNlcjo="},                  // user:
        {"https://Aladdin:open%20sesame@b.example/", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
    };
    for (const auto& [location, authorization] : cases) {
        SCOPED_TRACE(location);
        transport = FakeTransport{};
        transport.script = {makeResponse(303, location)};
        Outcome outcome = head("https://a.example/");
        ASSERT_EQ(transport.requests.size(), 2u);
        const Request& followUp = transport.requests[1];
        EXPECT_EQ(findField(followUp.fields, "Authorization"), authorization);
        EXPECT_EQ(findField(followUp.fields, "Referer"), "https://a.example/");
        EXPECT_EQ(followUp.url.withoutUserInfo(), "https://b.example/");
    }
}

TEST_F(ClientTest, FollowsAtMostTenRequests) {
    // Nine redirects, then 200 for the tenth request.
    for (int i = 1; i <= 9; ++i) transport.script.push_back(makeResponse(302, "/r" + std::to_string(i)));
    transport.script.push_back(makeResponse(200));
    Outcome answered = head("http://www.example.com/");
    EXPECT_EQ(transport.requests.size(), 10u);
    ASSERT_TRUE(answered.response.has_value());
    EXPECT_EQ(answered.response->status, 200);
    EXPECT_FALSE(answered.error.has_value());

    // The tenth answer is again a redirect: that response comes back with an error.
    transport = FakeTransport{};
    for (int i = 1; i <= 9; ++i) transport.script.push_back(makeResponse(302, "/r" + std::to_string(i)));
    transport.script.push_back(makeResponse(308, "/r10"));
    Outcome stopped = head("http://www.example.com/");
    EXPECT_EQ(transport.requests.size(), 10u);
    EXPECT_EQ(transport.requests.back().url.path, "/r9");
    ASSERT_TRUE(stopped.response.has_value());
    EXPECT_EQ(stopped.response->status, 308);
    EXPECT_EQ(stopped.response->field("Location"), "/r10");
    EXPECT_TRUE(stopped.error.has_value());

    // ... unless its Location does not parse, which fails without a response.
    transport = FakeTransport{};
    for (int i = 1; i <= 9; ++i) transport.script.push_back(makeResponse(302, "/r" + std::to_string(i)));
    transport.script.push_back(makeResponse(301, "http://[bad/"));
    Outcome unparsable = head("http://www.example.com/");
    EXPECT_EQ(transport.requests.size(), 10u);
    EXPECT_FALSE(unparsable.response.has_value());
    EXPECT_TRUE(unparsable.error.has_value());
}

TEST_F(ClientTest, SendsNothingForAnUnusableUrl) {
    for (std::string url : {"", "www.example.com", "https//www.example.com", "http://", "https://exa mple.com",
                            "ftp://www.example.com/", "https://www.example.com:99999", "https://[::1"}) {
        Outcome outcome = head(url);
        EXPECT_FALSE(outcome.response.has_value()) << url;
        EXPECT_TRUE(outcome.error.has_value()) << url;
    }
    EXPECT_TRUE(transport.requests.empty());
}

TEST_F(ClientTest, NeverReturnsARedirectWithATransportError) {
    transport.script = {makeResponse(301, "/next"), Result<Response>(makeError("connection refused"))};
    Outcome outcome = head("https://www.example.com");
    EXPECT_EQ(transport.requests.size(), 2u);
    EXPECT_FALSE(outcome.response.has_value());
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_EQ(outcome.error->text, "connection refused");
}

TEST_F(ClientTest, SharesOneDeadlineAcrossTheChain) {
    transport.script = {makeResponse(301, "/1"), makeResponse(302, "/2"), makeResponse(200)};
    Deadline before = Clock::now();
    Outcome outcome = head("https://www.example.com", 1h);
    Deadline after = Clock::now();
    ASSERT_TRUE(outcome.response.has_value());
    ASSERT_EQ(transport.deadlines.size(), 3u);
    EXPECT_EQ(transport.deadlines[1], transport.deadlines[0]);
    EXPECT_EQ(transport.deadlines[2], transport.deadlines[0]);
    EXPECT_GE(transport.deadlines[0], before + 1h);
    EXPECT_LE(transport.deadlines[0], after + 1h);
}

TEST_F(ClientTest, HasNoDeadlineWithoutATimeout) {
    for (std::chrono::nanoseconds timeout : {std::chrono::nanoseconds(0), std::chrono::nanoseconds::max()}) {
        transport = FakeTransport{};
        transport.script = {makeResponse(302, "/next")};
        Outcome outcome = head("https://www.example.com", timeout);
        ASSERT_TRUE(outcome.response.has_value());
        ASSERT_EQ(transport.deadlines.size(), 2u);
        EXPECT_EQ(transport.deadlines[0], Deadline::max());
        EXPECT_EQ(transport.deadlines[1], Deadline::max());
    }
}

TEST_F(ClientTest, StartsNoFollowUpOnceTheDeadlineHasPassed) {
    transport.script = {makeResponse(302, "/next"), makeResponse(200)};
    transport.waitPastDeadlineOnCall = 1;
    Outcome outcome = head("https://www.example.com", 200ms);
    EXPECT_EQ(transport.requests.size(), 1u);
    EXPECT_FALSE(outcome.response.has_value());
    EXPECT_TRUE(outcome.error.has_value());
}

}  // namespace
}  // namespace qvel::http
