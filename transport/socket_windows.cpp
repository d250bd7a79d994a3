/*
 * Opens TCP sockets that child processes cannot inherit, resolves host names, races connection
 * attempts across the IPv4 and IPv6 address lists, and reads and writes sockets under deadlines.
 * Every socket from openSocket is non-blocking. So reads, writes and connects that cannot finish
 * at once report WSAEWOULDBLOCK, and the code then waits with select, either in waitForSocket or
 * in dialTcp's own loop. dialTcp starts Winsock, resolves the host and splits the addresses into
 * two ConnectChains by family. It then loops: it starts the fallback chain when due, waits on
 * every socket still connecting, and moves a chain to its next address when an attempt fails or
 * runs out of time.
 */
#include "transport/socket_windows.h"

#include <mstcpip.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "process/inheritance_lock.h"
#include "process/text_windows.h"

#ifndef WSA_FLAG_NO_HANDLE_INHERIT
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#endif

namespace qvel::transport {
namespace {

using namespace std::chrono_literals;

// How long the first family has alone before the other family's addresses are also tried.
constexpr auto kFallbackDelay = 300ms;
// Floor on the time one address gets, so a long address list does not leave each attempt too short
// to connect.
constexpr auto kMinimumAddressShare = 2s;
// Used as both the idle time before the first keep-alive probe and the interval between probes.
constexpr DWORD kKeepAlivePeriodMs = 30'000;

Error socketError(const char* operation, int code) {
    return makeError(std::string(operation) + ": " + process::systemErrorText(static_cast<unsigned long>(code)));
}

// Created so that no process the launcher starts can inherit it. Where the system does
// not know the flag, the second step runs under the lock that the process start holds
// while it hands out inheritable handles.
Result<Socket> openSocket(int family) {
    SOCKET handle = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (handle == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
        process::HandleInheritanceGuard guard;
        handle = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
        if (handle != INVALID_SOCKET) SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
    }
    if (handle == INVALID_SOCKET) return socketError("socket", WSAGetLastError());
    Socket socket{handle};
    u_long nonBlocking = 1;
    // Non-blocking mode is required: connect, recv and send here rely on WSAEWOULDBLOCK and select
    // instead of blocking past a deadline.
    ioctlsocket(socket.get(), FIONBIO, &nonBlocking);
    BOOL on = TRUE;
    setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    setsockopt(socket.get(), SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
    // Turns keep-alive on with 30 000 ms for both the idle time and the probe interval, so a dead
    // peer on an idle connection is eventually detected.
    tcp_keepalive keepAlive{1, kKeepAlivePeriodMs, kKeepAlivePeriodMs};
    DWORD returned = 0;
    WSAIoctl(socket.get(), SIO_KEEPALIVE_VALS, &keepAlive, sizeof keepAlive, nullptr, 0, &returned, nullptr, nullptr);
    return socket;
}

// One resolved address, copied out of the resolver's list so it stays valid after FreeAddrInfoW;
// family tells openSocket which kind of socket to create.
struct Address {
    sockaddr_storage storage{};
    int length = 0;
    int family = 0;
};

Result<std::vector<Address>> resolve(const std::string& host, unsigned short port) {
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    ADDRINFOW* found = nullptr;
    int status = GetAddrInfoW(process::widen(host).c_str(), process::widen(std::to_string(port)).c_str(), &hints, &found);
    if (status != 0) return socketError(("lookup " + host).c_str(), status);
    std::vector<Address> addresses;
    for (ADDRINFOW* entry = found; entry != nullptr; entry = entry->ai_next) {
        // Only IPv4 and IPv6 entries are kept, in the resolver's order; the first kept entry
        // decides dialTcp's primary family.
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
        Address address;
        std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
        address.length = static_cast<int>(entry->ai_addrlen);
        address.family = entry->ai_family;
        addresses.push_back(address);
    }
    FreeAddrInfoW(found);
    // Reached when the lookup succeeded but returned no IPv4 or IPv6 entry.
    if (addresses.empty()) return makeError("lookup " + host + ": no addresses");
    return addresses;
}

// One family's addresses, tried one after the other.
struct ConnectChain {
    std::vector<Address> addresses;
    // Index of the next untried address; it is advanced before each attempt, so an address that
    // fails is never tried again.
    std::size_t next = 0;
    // The socket whose connect is in progress; invalid while no attempt is pending.
    Socket inFlight;
    // When the in-flight attempt's share of time ends and the chain moves on.
    Clock::time_point giveUpAt{};
    // Set on the first startNext, so dialTcp starts the fallback chain only once.
    bool started = false;
    Error lastError{"no address"};

    bool exhausted() const { return !inFlight.valid() && next >= addresses.size(); }

    // Starts connecting to the next address that does not fail at once.
    void startNext(Deadline connectDeadline) {
        started = true;
        while (!inFlight.valid() && next < addresses.size()) {
            const Address& address = addresses[next];
            // Counts the current address as well. For example, with 10 s left and 4 addresses left
            // the share is 2.5 s; with 10 addresses left it would be 1 s, which is raised to 2 s.
            std::size_t left = addresses.size() - next++;
            Clock::time_point now = Clock::now();
            auto remaining = connectDeadline - now;
            auto share = std::max<Clock::duration>(remaining / static_cast<long>(left), kMinimumAddressShare);
            // Clamped to the time remaining, so no address is given time past connectDeadline.
            giveUpAt = now + std::min<Clock::duration>(share, remaining);
            Result<Socket> socket = openSocket(address.family);
            if (!socket) {
                lastError = socket.error();
                continue;
            }
            // A non-blocking connect normally reports WSAEWOULDBLOCK while it is under way; any
            // other error is recorded and the loop goes on to the next address.
            if (connect(socket->get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0 ||
                WSAGetLastError() == WSAEWOULDBLOCK) {
                inFlight = std::move(*socket);
            } else {
                lastError = socketError("connect", WSAGetLastError());
            }
        }
    }

    // Closes the failed attempt and starts the next address in the same chain.
    void fail(Error error, Deadline connectDeadline) {
        lastError = std::move(error);
        inFlight.reset();
        startNext(connectDeadline);
    }
};

long long microsecondsUntil(Clock::time_point when) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(when - Clock::now());
    // The +1 rounds up, so a wait does not end a fraction of a microsecond early and spin. For
    // example, 0.4 µs left truncates to 0 and becomes 1. Past times give 0.
    return std::max<long long>(left.count() + 1, 0);
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        // The old handle is closed before the other handle is taken, and the self-check keeps a
        // socket from closing itself.
        reset();
        handle_ = other.release();
    }
    return *this;
}

SOCKET Socket::release() {
    SOCKET handle = handle_;
    handle_ = INVALID_SOCKET;
    return handle;
}

void Socket::reset() {
    if (handle_ != INVALID_SOCKET) closesocket(handle_);
    handle_ = INVALID_SOCKET;
}

bool startWinsock() {
    // The static initialisation runs once even with several threads; its result, success or
    // failure, is cached and never retried.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

WaitResult waitForSocket(SOCKET socket, bool forWrite, Deadline deadline) {
    while (true) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(socket, &set);
        fd_set failed;
        FD_ZERO(&failed);
        FD_SET(socket, &failed);
        timeval timeout{};
        timeval* limit = nullptr;
        // Deadline::max() means no timeout, so limit stays null and select waits indefinitely.
        if (deadline != Deadline::max()) {
            long long left = microsecondsUntil(deadline);
            if (Clock::now() >= deadline) return WaitResult::timedOut;
            timeout.tv_sec = static_cast<long>(left / 1'000'000);
            timeout.tv_usec = static_cast<long>(left % 1'000'000);
            limit = &timeout;
        }
        // Winsock ignores select's first argument. A failed operation shows up in the exception
        // set, which is why that set is also watched.
        int count = select(0, forWrite ? nullptr : &set, forWrite ? &set : nullptr, &failed, limit);
        if (count == SOCKET_ERROR) return WaitResult::failed;
        // A count of 0 means the timeout elapsed; the loop then sees the deadline has passed and
        // reports timedOut.
        if (count > 0) return FD_ISSET(socket, &failed) ? WaitResult::failed : WaitResult::ready;
    }
}

Result<std::size_t> SocketStream::read(char* buffer, std::size_t capacity, Deadline deadline) {
    while (true) {
        // The size is capped at 2^30 so the conversion to int cannot overflow; a 0 return means
        // the peer ended the connection in an orderly way.
        int received = recv(socket_.get(), buffer, static_cast<int>(std::min<std::size_t>(capacity, 1 << 30)), 0);
        if (received > 0) return static_cast<std::size_t>(received);
        if (received == 0) return makeError("connection closed by peer");
        int code = WSAGetLastError();
        if (code != WSAEWOULDBLOCK) return socketError("read", code);
        WaitResult waited = waitForSocket(socket_.get(), false, deadline);
        if (waited == WaitResult::timedOut) return makeError("read: deadline passed");
        if (waited == WaitResult::failed) return socketError("read", WSAGetLastError());
    }
}

Failure SocketStream::write(std::string_view bytes, Deadline deadline) {
    while (!bytes.empty()) {
        // A partial send removes what was sent, and the loop goes on until every byte is written.
        int sent = send(socket_.get(), bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30)), 0);
        if (sent > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        int code = WSAGetLastError();
        if (code != WSAEWOULDBLOCK) return socketError("write", code);
        WaitResult waited = waitForSocket(socket_.get(), true, deadline);
        if (waited == WaitResult::timedOut) return makeError("write: deadline passed");
        if (waited == WaitResult::failed) return socketError("write", WSAGetLastError());
    }
    return std::nullopt;
}

Result<Socket> dialTcp(const std::string& host, unsigned short port, Deadline connectDeadline) {
    if (!startWinsock()) return makeError("Winsock could not be started");
    Result<std::vector<Address>> addresses = resolve(host, port);
    if (!addresses) return addresses.error();

    ConnectChain chains[2];
    int primaryFamily = addresses->front().family;
    // chains[0] holds the first address's family and chains[1] holds the other family, each in
    // resolver order.
    for (const Address& address : *addresses) chains[address.family == primaryFamily ? 0 : 1].addresses.push_back(address);
    ConnectChain& primary = chains[0];
    ConnectChain& fallback = chains[1];
    Clock::time_point fallbackAt = Clock::now() + kFallbackDelay;
    primary.startNext(connectDeadline);

    while (true) {
        Clock::time_point now = Clock::now();
        // The fallback chain starts once, either when its delay has passed or as soon as the
        // primary chain has no address left.
        if (!fallback.started && !fallback.addresses.empty() && (now >= fallbackAt || primary.exhausted()))
            fallback.startNext(connectDeadline);
        if (primary.exhausted() && (fallback.exhausted() || fallback.addresses.empty()))
            return (fallback.started ? fallback : primary).lastError;
        if (now >= connectDeadline) return makeError("connect: timed out");

        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        // Wakes at the earliest of the overall deadline, the fallback start and any attempt's
        // give-up time.
        Clock::time_point wakeAt = connectDeadline;
        if (!fallback.started && !fallback.addresses.empty()) wakeAt = std::min(wakeAt, fallbackAt);
        for (ConnectChain& chain : chains) {
            if (!chain.inFlight.valid()) continue;
            FD_SET(chain.inFlight.get(), &writable);
            FD_SET(chain.inFlight.get(), &failed);
            wakeAt = std::min(wakeAt, chain.giveUpAt);
        }
        long long left = microsecondsUntil(wakeAt);
        timeval timeout{static_cast<long>(left / 1'000'000), static_cast<long>(left % 1'000'000)};
        // With no socket to watch, the loop sleeps until wakeAt instead of calling select with
        // empty sets.
        if (writable.fd_count == 0) {
            Sleep(static_cast<DWORD>((left + 999) / 1000));
            continue;
        }
        if (select(0, nullptr, &writable, &failed, &timeout) == SOCKET_ERROR)
            return socketError("select", WSAGetLastError());

        for (ConnectChain& chain : chains) {
            if (!chain.inFlight.valid()) continue;
            SOCKET handle = chain.inFlight.get();
            if (FD_ISSET(handle, &writable) || FD_ISSET(handle, &failed)) {
                int code = 0;
                int length = sizeof code;
                // SO_ERROR holds the outcome of the non-blocking connect.
                getsockopt(handle, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&code), &length);
                if (code == 0 && FD_ISSET(handle, &writable)) return std::move(chain.inFlight);
                // A socket reported as failed but with no error code is treated as refused.
                chain.fail(socketError("connect", code != 0 ? code : WSAECONNREFUSED), connectDeadline);
            } else if (Clock::now() >= chain.giveUpAt) {
                chain.fail(makeError("connect: address timed out"), connectDeadline);
            }
        }
    }
}

}  // namespace qvel::transport
