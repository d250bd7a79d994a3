/*
 * Turns a literal IPv4 or IPv6 address and port into a socket address, opens a listening TCP
 * socket on it, and reads back the port that was bound. Fd owns each descriptor, so every failure
 * path closes what it opened.
 */
#include "tests/peers/posix_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/peers/test_server.h"

namespace qvel::peers {

// A negative value means no descriptor; the current one is closed only if valid, then replaced, so
// reset() with no argument empties the Fd.
void Fd::reset(int fd) {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

// Tries IPv4 first, then IPv6, with no name lookup, so a host name such as "localhost" is
// rejected. `length` receives the size of the family's own struct, which bind needs.
Result<sockaddr_storage> socketAddress(const Endpoint& endpoint, socklen_t& length) {
    sockaddr_storage storage{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, endpoint.address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(endpoint.port);
        length = sizeof *v4;
    } else if (inet_pton(AF_INET6, endpoint.address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(endpoint.port);
        length = sizeof *v6;
    } else {
        return makeError("not an IP address: " + endpoint.address);
    }
    return storage;
}

Result<Fd> listenOn(const Endpoint& endpoint, Blocking blocking, int backlog) {
    socklen_t length = 0;
    Result<sockaddr_storage> address = socketAddress(endpoint, length);
    if (!address) return address.error();
    // Non-blocking is chosen per call; close-on-exec is always set.
    int type = SOCK_STREAM | SOCK_CLOEXEC | (blocking == Blocking::no ? SOCK_NONBLOCK : 0);
    Fd socket(::socket(address->ss_family, type, 0));
    int on = 1;
    // SO_REUSEADDR lets a test bind a port still in TIME_WAIT; IPV6_V6ONLY keeps an IPv6 listener
    // from also taking IPv4 connections. The error text uses errno from whichever call failed
    // first.
    if (socket.get() < 0 || setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        (address->ss_family == AF_INET6 && setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) ||
        bind(socket.get(), reinterpret_cast<sockaddr*>(&address.value()), length) != 0 ||
        listen(socket.get(), backlog) != 0) {
        return makeError("cannot listen on " + endpoint.address + " port " + std::to_string(endpoint.port) + ": " +
                         std::strerror(errno));
    }
    return socket;
}

// Reads the bound address back with getsockname; any family other than IPv4 is read as IPv6.
uint16_t boundPort(int socket) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                              : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
}

}  // namespace qvel::peers
