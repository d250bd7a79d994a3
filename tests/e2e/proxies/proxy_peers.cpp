/*
 * Runs two test proxy peers, an HTTP proxy (plain or TLS) and a SOCKS5 proxy, that accept
 * connections, record what each client sent and answer as their behaviour says. PeerCore owns the
 * listener, a wake pipe, an acceptor thread and one worker thread per connection. Each accepted
 * connection gets a record in a deque and a Link, through which its worker does every read and
 * write. A byte written to the wake pipe by stop() makes every poll in Link and relay return, so
 * the workers end and can be joined. Tunnelling answers dial the requested target and hand both
 * sockets to relay, which copies bytes both ways.
 */
#include "tests/e2e/proxies/proxy_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "tests/peers/openssl_util.h"
#include "tests/peers/posix_socket.h"

namespace qvel::e2e::proxies {

namespace {

using peers::Blocking;
using peers::Endpoint;
using peers::Fd;
using peers::Field;
using peers::Request;
using peers::SslCtxPtr;
using peers::SslPtr;

// A connection to the host a client asked for; loopback answers or refuses at once.
Fd dial(const std::string& host, uint16_t port) {
    // AF_UNSPEC lets getaddrinfo return both IPv4 and IPv6 addresses, which are tried in the order
    // it gives.
    addrinfo hints{.ai_flags = 0, .ai_family = AF_UNSPEC, .ai_socktype = SOCK_STREAM};
    addrinfo* results = nullptr;
    // A name that does not resolve gives an invalid Fd, which the callers answer with 502 or SOCKS
    // reply code 0x05.
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &results) != 0) {
        return Fd();
    }
    Fd connected;
    // Stops at the first address that connects; the rest of the list is never tried.
    for (addrinfo* at = results; at && connected.get() < 0; at = at->ai_next) {
        Fd socket(::socket(at->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // connect runs while the socket is still blocking. Only a connected socket is made
        // non-blocking, so that relay's recv on it can return EAGAIN instead of waiting.
        if (socket.get() >= 0 && ::connect(socket.get(), at->ai_addr, at->ai_addrlen) == 0) {
            fcntl(socket.get(), F_SETFL, fcntl(socket.get(), F_GETFL) | O_NONBLOCK);
            connected = std::move(socket);
        }
    }
    // Freed only after the loop, since `at` points into this list.
    freeaddrinfo(results);
    return connected;
}

// stopped covers both a readable wake pipe and a poll that failed with something other than EINTR.
enum class Wait { ready, stopped };

// Enough, on loopback with Nagle off, for each piece to reach the client in a read of its
// own; short, since the pieces come out of the launcher's 500 ms.
constexpr std::chrono::milliseconds kPieceGap{5};
// data: bytes were appended; nothing: the call would block; ended: the client closed the
// connection or an error occurred.
enum class Read { data, nothing, ended };

// One accepted connection, plain or TLS, on a non-blocking socket. Every wait also watches
// the peer's stop signal, so a stopping peer never hangs on a quiet client.
class Link {
public:
    // Link owns neither descriptor: the worker's Fd keeps the socket open and PeerCore keeps the
    // wake pipe.
    Link(int socket, int wake) : socket_(socket), wake_(wake) {}

    Wait wait(int fd, short events) const {
        pollfd fds[2] = {{fd, events, 0}, {wake_, POLLIN, 0}};
        // No timeout: only the watched events or the wake pipe end the wait, and EINTR just polls
        // again.
        while (::poll(fds, 2, -1) < 0) {
            if (errno != EINTR) {
                return Wait::stopped;
            }
        }
        // The wake pipe wins even when `fd` is ready at the same time.
        return fds[1].revents ? Wait::stopped : Wait::ready;
    }

    int socket() const { return socket_; }
    int wake() const { return wake_; }

    // False when the peer stopped during the pause.
    bool pause(std::chrono::milliseconds time) const {
        pollfd fd{wake_, POLLIN, 0};
        // poll gives 0 only when the whole time passed quietly; a readable wake pipe or a poll
        // error both give false.
        return ::poll(&fd, 1, static_cast<int>(time.count())) == 0;
    }

    // The pieces go out one by one without waiting for the socket to gather them.
    bool writeInPieces(std::string_view bytes, size_t pieceSize) {
        // A piece size of 0 sends everything in one write.
        if (pieceSize == 0) {
            return writeAll(bytes);
        }
        int on = 1;
        // TCP_NODELAY stops Nagle from holding a small piece back to merge it with the next one.
        setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // For 10 bytes and pieceSize 4 this sends 4, 4 and 2 bytes, with a 5 ms pause before each
        // piece but the first.
        for (size_t at = 0; at < bytes.size(); at += pieceSize) {
            if ((at > 0 && !pause(kPieceGap)) || !writeAll(bytes.substr(at, pieceSize))) {
                return false;
            }
        }
        return true;
    }

    bool acceptTls(SSL_CTX* ctx) {
        ssl_.reset(SSL_new(ctx));
        if (!ssl_) {
            return false;
        }
        // The socket is non-blocking, so SSL_accept returns WANT_READ or WANT_WRITE, and retry
        // polls for those.
        SSL_set_fd(ssl_.get(), socket_);
        return retry([&] { return SSL_accept(ssl_.get()); });
    }

    std::optional<std::string> serverName() const {
        // The SNI name the client sent; nullopt on a plain link or when the client sent none.
        const char* name = ssl_ ? SSL_get_servername(ssl_.get(), TLSEXT_NAMETYPE_host_name) : nullptr;
        return name ? std::optional<std::string>(name) : std::nullopt;
    }

    // Bytes that TLS has decrypted already, which a poll on the socket would not show.
    bool buffered() const { return ssl_ && SSL_pending(ssl_.get()) > 0; }

    // One attempt, without waiting.
    Read tryRead(std::string& into) {
        // 16384 bytes is the largest plaintext a single TLS record can carry.
        char buffer[16384];
        if (ssl_) {
            int got = SSL_read(ssl_.get(), buffer, sizeof buffer);
            if (got > 0) {
                into.append(buffer, static_cast<size_t>(got));
                return Read::data;
            }
            int error = SSL_get_error(ssl_.get(), got);
            // Any other error, a clean TLS close included, counts as ended.
            return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? Read::nothing : Read::ended;
        }
        ssize_t got = ::recv(socket_, buffer, sizeof buffer, 0);
        if (got > 0) {
            into.append(buffer, static_cast<size_t>(got));
            return Read::data;
        }
        // recv returns 0 when the client has closed; any errno other than EAGAIN or EINTR also
        // ends the link.
        return got < 0 && (errno == EAGAIN || errno == EINTR) ? Read::nothing : Read::ended;
    }

    // Waits for bytes and appends them; false once the client has gone or the peer stops.
    bool readSome(std::string& into) {
        while (true) {
            // tryRead comes first, so bytes that TLS already holds are taken without polling a
            // socket that may look quiet.
            Read read = tryRead(into);
            if (read != Read::nothing) {
                return read == Read::data;
            }
            if (wait(socket_, POLLIN) != Wait::ready) {
                return false;
            }
        }
    }

    bool readAtLeast(std::string& buffer, size_t count) {
        // `count` is the total size the buffer must reach, not a number of new bytes; whatever
        // arrives beyond it stays in the buffer.
        while (buffer.size() < count) {
            if (!readSome(buffer)) {
                return false;
            }
        }
        return true;
    }

    // Reads up to and including the empty line that ends a request head; the head leaves
    // `buffer`, whatever followed stays.
    std::optional<std::string> readHead(std::string& buffer) {
        size_t end;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!readSome(buffer)) {
                return std::nullopt;
            }
        }
        // For "GET / HTTP/1.1\r\nHost: x\r\n\r\nabc", the head includes the final CRLF pair and
        // "abc" stays in the buffer for the tunnel.
        std::string head = buffer.substr(0, end + 4);
        buffer.erase(0, end + 4);
        return head;
    }

    bool writeAll(std::string_view bytes) {
        if (!ssl_) {
            // A plain socket goes through sendAll, which waits on EAGAIN.
            return sendAll(socket_, bytes);
        }
        while (!bytes.empty()) {
            int wrote = 0;
            // `wrote` is set inside the lambda, so after a success the prefix that SSL_write
            // accepted is dropped and the loop sends the rest.
            if (!retry([&] { return wrote = SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size())); })) {
                return false;
            }
            bytes.remove_prefix(static_cast<size_t>(wrote));
        }
        return true;
    }

    bool sendAll(int fd, std::string_view bytes) const {
        while (!bytes.empty()) {
            // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a signal.
            ssize_t wrote = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (wrote > 0) {
                bytes.remove_prefix(static_cast<size_t>(wrote));
            } else if (wrote < 0 && (errno == EAGAIN || errno == EINTR)) {
                // A full send buffer waits for POLLOUT on `fd`, which can be the target socket,
                // while still watching the peer's wake pipe.
                if (wait(fd, POLLOUT) != Wait::ready) {
                    return false;
                }
            } else {
                // A return of 0 or any other errno ends the write.
                return false;
            }
        }
        return true;
    }

    // Takes part no further but keeps the connection open until the client goes.
    void hold() {
        std::string ignored;
        // Reads and discards until the client closes the connection or the peer stops.
        while (readSome(ignored)) {
            ignored.clear();
        }
    }

private:
    // Runs a non-blocking OpenSSL call until it succeeds, waiting on the socket as it asks.
    template <class Call>
    bool retry(Call call) {
        while (true) {
            int result = call();
            if (result > 0) {
                return true;
            }
            int error = SSL_get_error(ssl_.get(), result);
            // Errors other than WANT_READ and WANT_WRITE map to no events, so the call fails
            // without waiting.
            short events = error == SSL_ERROR_WANT_READ ? POLLIN : error == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
            if (events == 0 || wait(socket_, events) != Wait::ready) {
                return false;
            }
        }
    }

    int socket_;
    int wake_;
    SslPtr ssl_;
};

// Moves bytes both ways between the client and the target until either side ends.
void relay(Link& client, std::string pending, int target) {
    // `pending` holds bytes the client sent after its request, before the tunnel opened; the
    // target gets them first.
    if (!pending.empty() && !client.sendAll(target, pending)) {
        return;
    }
    while (true) {
        // When TLS already holds decrypted bytes, the poll is skipped, because the socket may show
        // nothing new.
        if (!client.buffered()) {
            pollfd fds[3] = {{client.socket(), POLLIN, 0}, {target, POLLIN, 0}, {client.wake(), POLLIN, 0}};
            if (::poll(fds, 3, -1) < 0 && errno != EINTR) {
                return;
            }
            // The peer is stopping; the caller's Fd closes the target.
            if (fds[2].revents) {
                return;
            }
        }
        std::string fromClient;
        // A read that would block leaves `fromClient` empty, and sending nothing succeeds, so the
        // loop carries on.
        if (client.tryRead(fromClient) == Read::ended || !client.sendAll(target, fromClient)) {
            return;
        }
        char buffer[16384];
        // The target socket is non-blocking, so when only the client woke the poll this recv gives
        // EAGAIN, which is passed over.
        ssize_t got = ::recv(target, buffer, sizeof buffer, 0);
        // 0 means the target closed, which ends the tunnel in both directions.
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
            return;
        }
        // Target bytes go back through writeAll, so on a TLS link they are encrypted.
        if (got > 0 && !client.writeAll(std::string_view(buffer, static_cast<size_t>(got)))) {
            return;
        }
    }
}

// The listener, the worker threads and the records that every peer needs. A record is
// made as a connection is accepted; the connection's worker fills it in.
template <class Record>
class PeerCore {
public:
    using Serve = std::function<void(Link&, size_t index)>;

    Failure listen(const Endpoint& endpoint) {
        // A client that has gone must end a connection, not the test program.
        ::signal(SIGPIPE, SIG_IGN);
        // The listener is non-blocking, so accept4 in acceptOne returns -1 at once when no
        // connection is queued.
        Result<Fd> listener = peers::listenOn(endpoint, Blocking::no);
        if (!listener) {
            return listener.error();
        }
        listener_ = std::move(listener.value());
        // Nothing ever reads from the pipe, so after stop writes its byte every later poll sees it
        // readable.
        int wake[2];
        if (::pipe2(wake, O_CLOEXEC) != 0) {
            return makeError(std::string("pipe2: ") + std::strerror(errno));
        }
        wakeRead_.reset(wake[0]);
        wakeWrite_.reset(wake[1]);
        // The port the kernel actually bound, read from the socket.
        port_ = peers::boundPort(listener_.get());
        return std::nullopt;
    }

    void run(Serve serve) {
        // serve_ is set before the acceptor starts, so every worker sees it.
        serve_ = std::move(serve);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    // Wakes every wait, then joins every thread; safe to call more than once.
    void stop() {
        // exchange returns the old value, so only the first call goes on to wake and join.
        if (stopping_.exchange(true)) {
            return;
        }
        char byte = 1;
        [[maybe_unused]] ssize_t ignored = ::write(wakeWrite_.get(), &byte, 1);
        // stopping_ is already true, so no acceptOne, in any thread, can add a worker after the
        // swap below.
        if (acceptor_.joinable()) {
            acceptor_.join();
        }
        // Joined without the lock, which a worker takes to fill in its record.
        std::vector<std::thread> workers;
        {
            std::lock_guard lock(mutex_);
            workers.swap(workers_);
        }
        for (std::thread& worker : workers) {
            // Each worker's last step is update, which takes mutex_, so joining under the lock
            // would deadlock.
            worker.join();
        }
    }

    uint16_t port() const { return port_; }

    template <class Change>
    void update(size_t index, Change change) {
        {
            std::lock_guard lock(mutex_);
            // The change runs under the mutex; the notification follows its release and wakes
            // waitUntilAllClosed.
            change(records_[index]);
        }
        changed_.notify_all();
    }

    std::vector<Record> records() {
        std::lock_guard lock(mutex_);
        // Accepts every connection still queued, so a client that has connected shows up as a
        // record even if the acceptor has not reached it yet.
        while (acceptOne()) {
        }
        // Copies, so callers can read the records without the lock.
        return {records_.begin(), records_.end()};
    }

    // True at once when there are no records, since all_of over nothing holds; false if some
    // record is still open when `bound` runs out.
    bool waitUntilAllClosed(peers::Milliseconds bound) {
        std::unique_lock lock(mutex_);
        while (acceptOne()) {
        }
        // The predicate is checked again on every notification and once more when the bound
        // expires.
        return changed_.wait_for(lock, bound, [&] {
            return std::all_of(records_.begin(), records_.end(), [](const Record& record) { return record.closed; });
        });
    }

private:
    // Called with the mutex held, so a connection is never accepted and not yet recorded.
    bool acceptOne() {
        if (stopping_) {
            return false;
        }
        // SOCK_NONBLOCK gives the EAGAIN that Link's reads and writes rely on.
        Fd socket(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (socket.get() < 0) {
            return false;
        }
        // The index is the record's place in the deque and stays valid, since records are only
        // appended.
        size_t index = records_.size();
        records_.emplace_back();
        // The Fd lives in the worker's lambda, so the socket stays open for as long as serve_
        // runs.
        workers_.emplace_back([this, index, fd = std::move(socket)]() mutable {
            Link link(fd.get(), wakeRead_.get());
            serve_(link, index);
            // Marked closed whenever serve_ returns, whether the client went or the peer stopped.
            update(index, [](Record& record) { record.closed = true; });
        });
        return true;
    }

    void acceptLoop() {
        while (!stopping_) {
            pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
                return;
            }
            if (fds[1].revents) {
                return;
            }
            // The lock makes accepting and recording one step, as seen by records() and
            // waitUntilAllClosed.
            std::lock_guard lock(mutex_);
            acceptOne();
        }
    }

    Fd listener_;
    // Pipe ends created in listen(); each Link polls wakeRead_.
    Fd wakeRead_;  // readable once the peer stops
    Fd wakeWrite_;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    Serve serve_;
    std::thread acceptor_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Records are appended under the mutex, and workers change them only through update.
    std::deque<Record> records_;  // a deque, so a record never moves while a worker fills it
    std::vector<std::thread> workers_;
};

// The first line is split at its first two spaces: "CONNECT a.example.com:443 HTTP/1.1" gives
// method CONNECT and target a.example.com:443. Every later line is split at its first colon.
Request parseHead(const std::string& head) {
    Request request{.protocol = "http/1.1", .head = head};
    size_t lineStart = 0;
    bool first = true;
    while (lineStart < head.size()) {
        size_t lineEnd = head.find("\r\n", lineStart);
        // The empty line that ends the head, or a line without CRLF, ends the parse.
        if (lineEnd == std::string::npos || lineEnd == lineStart) {
            break;
        }
        std::string line = head.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 2;
        if (first) {
            first = false;
            size_t space = line.find(' ');
            // With a single space the target runs to the end of the line.
            size_t second = space == std::string::npos ? std::string::npos : line.find(' ', space + 1);
            request.method = line.substr(0, space);
            if (space != std::string::npos) {
                request.target = line.substr(space + 1, second == std::string::npos ? second : second - space - 1);
            }
            continue;
        }
        size_t colon = line.find(':');
        // A line without a colon becomes a field whose name is the whole line and whose value is
        // empty; leading spaces and tabs are trimmed from values, trailing ones kept.
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        request.fields.push_back({line.substr(0, colon), value});
    }
    return request;
}

// The reason phrase is always "Status" and the body always empty; 407 adds a Basic challenge.
std::string statusReply(int status) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
    if (status == 407) {
        text += "Proxy-Authenticate: Basic realm=\"qvel\"\r\n";
    }
    return text + "Content-Length: 0\r\n\r\n";
}

// "host:port" of a CONNECT request, "[v6]:port" included.
std::optional<std::pair<std::string, uint16_t>> splitAuthority(const std::string& authority) {
    // rfind skips the colons inside an IPv6 literal: "[::1]:8080" gives host "::1" and port 8080.
    size_t colon = authority.rfind(':');
    if (colon == std::string::npos) {
        return std::nullopt;
    }
    std::string host = authority.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    // A port that is not a number parses as 0.
    unsigned long port = std::strtoul(authority.c_str() + colon + 1, nullptr, 10);
    return std::make_pair(host, static_cast<uint16_t>(port));
}

}  // namespace

struct HttpProxyPeer::Impl : PeerCore<ProxyConnection> {
    HttpProxyBehaviour behaviour;
    SslCtxPtr ctx;

    void serve(Link& link, size_t index) {
        if (ctx) {
            // The handshake result and the SNI are recorded before any request is read; a failed
            // handshake ends the connection.
            bool completed = link.acceptTls(ctx.get());
            update(index, [&](ProxyConnection& record) {
                record.handshakeCompleted = completed;
                record.serverName = link.serverName();
            });
            if (!completed) {
                return;
            }
        }
        std::string buffer;
        // Requests other than CONNECT get forwardStatus, and the loop reads the next head on the
        // same connection.
        while (std::optional<std::string> head = link.readHead(buffer)) {
            Request request = parseHead(*head);
            update(index, [&](ProxyConnection& record) { record.requests.push_back(request); });
            if (request.method != "CONNECT") {
                if (!link.writeAll(statusReply(behaviour.forwardStatus))) {
                    return;
                }
                continue;
            }
            // Whatever followed the CONNECT head is handed on as the tunnel's first client bytes.
            answerConnect(link, request.target, std::move(buffer));
            return;
        }
    }

    void answerConnect(Link& link, const std::string& authority, std::string pending) {
        switch (behaviour.answer) {
        case ConnectAnswer::tunnel: {
            std::optional<std::pair<std::string, uint16_t>> target = splitAuthority(authority);
            // An authority without a colon, or a host that cannot be reached, is answered with
            // 502.
            Fd upstream = target ? dial(target->first, target->second) : Fd();
            if (upstream.get() < 0) {
                link.writeAll(statusReply(502));
                return;
            }
            // tunnelReply is sent exactly as configured, in pieces if replyPieceSize is set;
            // relaying starts only when every piece went out.
            if (link.writeInPieces(behaviour.tunnelReply, behaviour.replyPieceSize)) {
                relay(link, std::move(pending), upstream.get());
            }
            return;
        }
        case ConnectAnswer::status: link.writeAll(statusReply(behaviour.status)); return;
        case ConnectAnswer::raw: link.writeAll(behaviour.raw); return;
        // Sends the configured bytes, then keeps the connection open without answering further.
        case ConnectAnswer::stall:
            if (link.writeAll(behaviour.raw)) {
                link.hold();
            }
            return;
        // Returning closes the connection without any reply.
        case ConnectAnswer::close: return;
        }
    }
};

Result<std::unique_ptr<HttpProxyPeer>> HttpProxyPeer::start(HttpProxyBehaviour behaviour, Endpoint endpoint) {
    auto impl = std::make_unique<Impl>();
    if (behaviour.tls) {
        // The TLS context is built before listening, so a certificate failure returns before any
        // socket exists.
        Result<SslCtxPtr> ctx = peers::serverContext(behaviour.certificate);
        if (!ctx) {
            return ctx.error();
        }
        impl->ctx = std::move(ctx.value());
    }
    impl->behaviour = std::move(behaviour);
    if (Failure failure = impl->listen(endpoint)) {
        return *failure;
    }
    // The destructor stops and joins every thread before impl_ is destroyed, so the raw pointer
    // outlives every call to it.
    Impl* raw = impl.get();
    impl->run([raw](Link& link, size_t index) { raw->serve(link, index); });
    std::unique_ptr<HttpProxyPeer> peer(new HttpProxyPeer());
    peer->impl_ = std::move(impl);
    return peer;
}

// stop() joins the acceptor and every worker before impl_ is released.
HttpProxyPeer::~HttpProxyPeer() { impl_->stop(); }

uint16_t HttpProxyPeer::port() const { return impl_->port(); }

std::vector<ProxyConnection> HttpProxyPeer::connections() const { return impl_->records(); }

bool HttpProxyPeer::waitUntilAllClosed(peers::Milliseconds bound) const { return impl_->waitUntilAllClosed(bound); }

namespace {

constexpr char kVersion = 0x05;
constexpr unsigned char kNoAuthentication = 0x00;
constexpr unsigned char kUserPassword = 0x02;
constexpr unsigned char kNoAcceptableMethod = 0xFF;

// Builds byte strings from unsigned values, so 0xFF needs no cast to char.
std::string bytes(std::initializer_list<unsigned char> values) { return std::string(values.begin(), values.end()); }

// VER REP RSV ATYP BND.ADDR BND.PORT, with an address of zeros in the form asked for.
std::string connectReply(unsigned char code, unsigned char addressType = 0x01) {
    // Address type 0x01 is IPv4, 0x03 a domain name and 0x04 IPv6, the same codes
    // readConnectRequest reads.
    std::string reply = bytes({0x05, code, 0x00, addressType});
    if (addressType == 0x03) {
        std::string name = "proxy.test";
        // The domain form is a length byte followed by the name: 10 and then "proxy.test".
        reply += static_cast<char>(name.size()) + name;
    } else {
        reply += std::string(addressType == 0x04 ? 16 : 4, '\0');
    }
    return reply + bytes({0x04, 0x38});  // port 1080
}

// Reads as unsigned, so a length byte above 127 does not turn negative.
unsigned char at(const std::string& text, size_t index) { return static_cast<unsigned char>(text[index]); }

}  // namespace

struct Socks5Peer::Impl : PeerCore<Socks5Connection> {
    Socks5Behaviour behaviour;

    bool reply(Link& link, const std::string& bytes) const {
        // Two pieces, the first rounded up: 10 bytes go as 5 and 5, 3 bytes as 2 and 1.
        return behaviour.repliesInPieces ? link.writeInPieces(bytes, (bytes.size() + 1) / 2)
                                         : link.writeAll(bytes);
    }

    void serve(Link& link, size_t index) {
        std::string buffer;
        // The greeting is VER NMETHODS METHODS: 05 02 00 02 has 2 methods and is 2 + 2 = 4 bytes.
        if (!link.readAtLeast(buffer, 2) || !link.readAtLeast(buffer, 2 + at(buffer, 1))) {
            return;
        }
        std::string greeting = buffer.substr(0, 2 + at(buffer, 1));
        buffer.erase(0, greeting.size());
        update(index, [&](Socks5Connection& record) { record.greeting = greeting; });

        // stall, garbage and noMethod answer right after the greeting, without checking its
        // version.
        switch (behaviour.answer) {
        case Socks5Answer::stall: link.hold(); return;
        case Socks5Answer::garbage: link.writeAll("HTTP/1.1 400 Bad Request\r\n\r\n"); return;
        case Socks5Answer::noMethod: link.writeAll(bytes({0x05, kNoAcceptableMethod})); return;
        case Socks5Answer::relay:
        case Socks5Answer::refuse: break;
        }
        // Any version other than 5 ends the connection without a reply.
        if (greeting[0] != kVersion || !negotiateMethod(link, index, greeting.substr(2), buffer)) {
            return;
        }
        std::optional<std::pair<std::string, uint16_t>> target = readConnectRequest(link, index, buffer);
        if (!target) {
            return;
        }
        // refuse reads the whole request first, then replies with replyCode and an IPv4 address of
        // zeros.
        if (behaviour.answer == Socks5Answer::refuse) {
            link.writeAll(connectReply(behaviour.replyCode));
            return;
        }
        Fd upstream = dial(target->first, target->second);
        if (upstream.get() < 0) {
            link.writeAll(connectReply(0x05));  // connection refused
            return;
        }
        // relayed is recorded once the target has connected, before the success reply goes out.
        update(index, [](Socks5Connection& record) { record.relayed = true; });
        if (reply(link, connectReply(0x00, behaviour.boundAddressType))) {
            relay(link, std::move(buffer), upstream.get());
        }
    }

    bool negotiateMethod(Link& link, size_t index, const std::string& methods, std::string& buffer) {
        // `required` holds the expected credentials; when it is empty the client must offer the
        // no-authentication method.
        unsigned char wanted = behaviour.required ? kUserPassword : kNoAuthentication;
        if (methods.find(static_cast<char>(wanted)) == std::string::npos) {
            link.writeAll(bytes({0x05, kNoAcceptableMethod}));
            return false;
        }
        if (!reply(link, bytes({0x05, wanted}))) {
            return false;
        }
        if (!behaviour.required) {
            return true;
        }
        // RFC 1929: VER ULEN UNAME PLEN PASSWD, answered with VER STATUS.
        if (!link.readAtLeast(buffer, 2) || !link.readAtLeast(buffer, 3 + at(buffer, 1))) {
            return false;
        }
        // For 01 03 'b' 'o' 'b' 02 'p' 'w', userLength is 3, the password length at index 5 is 2,
        // and the message is 3 + 3 + 2 = 8 bytes.
        size_t userLength = at(buffer, 1);
        if (!link.readAtLeast(buffer, 3 + userLength + at(buffer, 2 + userLength))) {
            return false;
        }
        Credentials offered{buffer.substr(2, userLength), buffer.substr(3 + userLength, at(buffer, 2 + userLength))};
        buffer.erase(0, 3 + userLength + offered.password.size());
        update(index, [&](Socks5Connection& record) { record.authentication = offered; });
        bool accepted = offered == *behaviour.required;
        // The status is sent on a mismatch too, but the function then returns false, so the
        // connection ends after 0x01.
        return reply(link, bytes({0x01, static_cast<unsigned char>(accepted ? 0x00 : 0x01)})) && accepted;
    }

    // VER CMD RSV ATYP DST.ADDR DST.PORT
    std::optional<std::pair<std::string, uint16_t>> readConnectRequest(Link& link, size_t index, std::string& buffer) {
        // Five bytes make the domain length at index 4 readable before the address length is
        // worked out.
        if (!link.readAtLeast(buffer, 5)) {
            return std::nullopt;
        }
        unsigned char type = at(buffer, 3);
        // An unknown address type gives length 0 and ends the connection without a reply.
        size_t addressLength = type == 0x01 ? 4 : type == 0x04 ? 16 : type == 0x03 ? 1 + at(buffer, 4) : 0;
        if (addressLength == 0 || !link.readAtLeast(buffer, 4 + addressLength + 2)) {
            return std::nullopt;
        }
        std::string host;
        if (type == 0x03) {
            // Skips the length byte: the name starts at index 5 and is addressLength - 1 bytes
            // long.
            host = buffer.substr(5, addressLength - 1);
        } else {
            char text[INET6_ADDRSTRLEN] = {};
            inet_ntop(type == 0x01 ? AF_INET : AF_INET6, buffer.data() + 4, text, sizeof text);
            host = text;
        }
        // The port is big-endian: bytes 0x01 0xBB give 443.
        auto port = static_cast<uint16_t>(at(buffer, 4 + addressLength) << 8 | at(buffer, 5 + addressLength));
        // The exact request bytes are recorded; whatever follows stays in the buffer and becomes
        // the tunnel's first client bytes.
        std::string request = buffer.substr(0, 4 + addressLength + 2);
        buffer.erase(0, request.size());
        update(index, [&](Socks5Connection& record) {
            record.request = request;
            record.addressType = type;
            record.host = host;
            record.port = port;
        });
        return std::make_pair(host, port);
    }
};

Result<std::unique_ptr<Socks5Peer>> Socks5Peer::start(Socks5Behaviour behaviour, Endpoint endpoint) {
    auto impl = std::make_unique<Impl>();
    // Unlike the HTTP peer, SOCKS5 links are always plain, so no TLS context is built.
    impl->behaviour = std::move(behaviour);
    if (Failure failure = impl->listen(endpoint)) {
        return *failure;
    }
    Impl* raw = impl.get();
    impl->run([raw](Link& link, size_t index) { raw->serve(link, index); });
    std::unique_ptr<Socks5Peer> peer(new Socks5Peer());
    peer->impl_ = std::move(impl);
    return peer;
}

Socks5Peer::~Socks5Peer() { impl_->stop(); }

uint16_t Socks5Peer::port() const { return impl_->port(); }

std::vector<Socks5Connection> Socks5Peer::connections() const { return impl_->records(); }

bool Socks5Peer::waitUntilAllClosed(peers::Milliseconds bound) const { return impl_->waitUntilAllClosed(bound); }

}  // namespace qvel::e2e::proxies
