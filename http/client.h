// The HTTP client: owns the overall time limit and the redirect policy.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "http/message.h"
#include "http/transport.h"

namespace qvel::http {

// One of three kinds: a response and no error; no response and an error; or, when the
// redirect policy stops a chain at its limit, the last redirect response and an error.
struct Outcome {
    std::optional<Response> response;
    Failure error;
};

class Client {
public:
    // `timeout` covers the whole exchange, redirects included; zero (or less) means no limit.
    Client(Transport& transport, std::chrono::nanoseconds timeout) : transport_(transport), timeout_(timeout) {}

    Outcome head(std::string_view url);

private:
    Transport& transport_;
    std::chrono::nanoseconds timeout_;
};

}  // namespace qvel::http
