// The client hands each request of a chain to a transport, which owns routes and
// connections. The transport waits for a response header at most until the deadline.
#pragma once

#include <chrono>

#include "common/result.h"
#include "http/message.h"

namespace qvel::http {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

class Transport {
public:
    virtual ~Transport() = default;
    // Sends one request and returns its final (non-1xx) response header. Gives up with
    // an error when the deadline passes first; a set-up under way then goes on in the
    // background, while a connection that already carries the request is closed.
    virtual Result<Response> roundTrip(const Request& request, Deadline deadline) = 0;
};

// The process's shared default transport (defined by the platform layer).
Transport& defaultTransport();

}  // namespace qvel::http
