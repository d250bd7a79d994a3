// Descriptors and listening sockets shared by the loopback peers.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <utility>

#include "common/result.h"

namespace qvel::peers {

struct Endpoint;

// Owns one POSIX descriptor and closes it when dropped or replaced.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

enum class Blocking { yes, no };

// The socket address of the endpoint's literal IP address and port.
Result<sockaddr_storage> socketAddress(const Endpoint& endpoint, socklen_t& length);

// A TCP socket listening on the endpoint's literal IP address; an IPv6 one takes IPv6 only.
Result<Fd> listenOn(const Endpoint& endpoint, Blocking blocking = Blocking::yes, int backlog = 64);

// The port a socket is bound to, e.g. the one the system chose for port 0.
uint16_t boundPort(int socket);

}  // namespace qvel::peers
