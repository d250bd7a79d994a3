// TCP connections on Winsock: the socket wrapper, name lookup and the connect race
// between address families.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <memory>
#include <string>
#include <string_view>

#include "transport/stream.h"

namespace qvel::transport {

class Socket {
public:
    Socket() = default;
    explicit Socket(SOCKET handle) : handle_(handle) {}
    Socket(Socket&& other) noexcept : handle_(other.release()) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { reset(); }

    SOCKET get() const { return handle_; }
    bool valid() const { return handle_ != INVALID_SOCKET; }
    SOCKET release();
    void reset();

private:
    SOCKET handle_ = INVALID_SOCKET;
};

class SocketStream final : public Stream {
public:
    explicit SocketStream(Socket socket) : socket_(std::move(socket)) {}
    Result<std::size_t> read(char* buffer, std::size_t capacity, Deadline deadline) override;
    Failure write(std::string_view bytes, Deadline deadline) override;
    void close() override { socket_.reset(); }

private:
    Socket socket_;
};

// Starts Winsock once a process; harmless to call often.
bool startWinsock();

// Waits until `socket` is readable (or writable) or the deadline passes.
enum class WaitResult { ready, timedOut, failed };
WaitResult waitForSocket(SOCKET socket, bool forWrite, Deadline deadline);

// Resolves `host` with the system resolver and connects to one of its addresses: the
// first address's family in order, the other family from 300 ms on (or once the first
// has failed), the first connection made wins. Each address of a family is given the
// time left until `connectDeadline` over the addresses left, at least 2 s.
Result<Socket> dialTcp(const std::string& host, unsigned short port, Deadline connectDeadline);

}  // namespace qvel::transport
