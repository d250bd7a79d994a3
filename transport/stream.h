// A byte stream that the protocol code reads and writes with a deadline: a TCP socket,
// TLS over one, or TLS through a tunnel.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/result.h"
#include "http/transport.h"

namespace qvel::transport {

using http::Clock;
using http::Deadline;

class Stream {
public:
    virtual ~Stream() = default;
    // Reads at least one byte. Fails at the deadline, on an error and at the end of the
    // stream; after a failure the stream is unusable.
    virtual Result<std::size_t> read(char* buffer, std::size_t capacity, Deadline deadline) = 0;
    virtual Failure write(std::string_view bytes, Deadline deadline) = 0;
    // Closes at once; the peer sees the connection end.
    virtual void close() = 0;
};

}  // namespace qvel::transport
