/*
 * Runs a loopback HTTP test server on its own threads and records what each client does. start
 * builds an optional TLS context and a listener, then an acceptor thread polls the listener and a
 * wake pipe, appending a Connection record and spawning a worker for each accepted socket. A
 * worker talks through a Channel, optionally completes a TLS handshake, and then serves HTTP/1.1,
 * or HTTP/2 through nghttp2 when ALPN agreed on h2, all as the Behaviour asks. Every change to a
 * record goes through Impl::update under one mutex, which wakes waitUntil. Destruction sets the
 * stop flag, writes to the wake pipe so every poll returns, and joins the acceptor before the
 * workers.
 */
#include "tests/peers/test_server.h"

#include <fcntl.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "tests/peers/openssl_util.h"
#include "tests/peers/posix_socket.h"

namespace qvel::peers {

namespace {

// ASCII lower-casing for case-insensitive field names; each char goes through unsigned char so
// tolower never sees a negative value.
std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Strips spaces and tabs from both ends, and an all-blank string gives an empty one; for example,
// "  text/plain " gives "text/plain".
std::string trimmed(const std::string& text) {
    size_t first = text.find_first_not_of(" \t");
    size_t last = text.find_last_not_of(" \t");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// Splits at the first colon only, trimming the value but not the name; for example, "Host: a:8080"
// gives "Host" and "a:8080". A line without a colon becomes a name with an empty value.
Field splitField(const std::string& line) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) {
        return {line, ""};
    }
    return {line.substr(0, colon), trimmed(line.substr(colon + 1))};
}

// Unlisted codes get a generic phrase; the numeric status is what carries the meaning.
const char* reasonPhrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 404: return "Not Found";
    case 407: return "Proxy Authentication Required";
    default: return "Status";
    }
}

// A non-empty raw response is sent verbatim, so a test can send any bytes at all. Otherwise it
// writes the status line and the configured header lines, adding a zero length unless a
// Content-Length line (matched case-insensitively) is already there.
std::string http1Answer(const Response& response) {
    if (!response.raw.empty()) {
        return response.raw;
    }
    std::string text = "HTTP/1.1 " + std::to_string(response.status) + " " + reasonPhrase(response.status) + "\r\n";
    bool hasLength = false;
    for (const std::string& line : response.headerLines) {
        text += line + "\r\n";
        hasLength = hasLength || lowered(splitField(line).name) == "content-length";
    }
    // Without a length a client may wait for the end of the connection to end the body.
    if (!hasLength) {
        text += "Content-Length: 0\r\n";
    }
    return text + "\r\n";
}

// Takes a head ending in the blank line and stops at the first empty or unterminated line. The
// request line splits at its first two spaces, so "GET /a HTTP/1.1" gives method "GET" and target
// "/a". With no space at all, the whole line is the method and the target keeps its default.
Request parseHttp1Head(const std::string& head) {
    Request request{.protocol = "http/1.1", .head = head};
    size_t lineStart = 0;
    bool first = true;
    while (lineStart < head.size()) {
        size_t lineEnd = head.find("\r\n", lineStart);
        if (lineEnd == std::string::npos || lineEnd == lineStart) {
            break;
        }
        std::string line = head.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 2;
        if (first) {
            first = false;
            size_t space = line.find(' ');
            // With no first space this searches from the end of the line and gets npos; with only
            // one space, npos makes the target run to the end of the line.
            size_t secondSpace = line.find(' ', space == std::string::npos ? line.size() : space + 1);
            request.method = line.substr(0, space);
            if (space != std::string::npos) {
                request.target = line.substr(space + 1, secondSpace - space - 1);
            }
            continue;
        }
        request.fields.push_back(splitField(line));
    }
    return request;
}

}  // namespace

// The directory make_pki wrote into, fixed at compile time by QVEL_PKI_DIR.
std::string pkiDir() { return QVEL_PKI_DIR; }
std::string pkiFile(const std::string& fileName) { return pkiDir() + "/" + fileName; }

// Name matching ignores case, and the first matching field wins; nullopt means absent, which is
// distinct from a field present with an empty value.
std::optional<std::string> fieldValue(const std::vector<Field>& fields, const std::string& name) {
    for (const Field& field : fields) {
        if (lowered(field.name) == lowered(name)) {
            return field.value;
        }
    }
    return std::nullopt;
}

// State shared by the acceptor thread, every worker thread and the TestServer's query methods.
struct TestServer::Impl {
    Behaviour behaviour;
    SslCtxPtr ctx;
    Fd listener;
    Fd wakeRead;  // becomes readable (and stays so) once the server stops
    // The destructor writes one byte here; nothing reads it back, so the read end stays readable
    // for every later poll.
    Fd wakeWrite;
    // Read by all threads without the mutex, which is why it is atomic.
    std::atomic<bool> stopping{false};

    // Guards records and workers; mutable so that const queries can lock it.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::deque<Connection> records;  // a deque, so a record never moves while a thread fills it
    std::vector<std::thread> workers;
    std::thread acceptor;

    // Applies the change under the lock and notifies after releasing it, so a woken waitUntil can
    // take the mutex at once. Workers address their record by index.
    template <class Change>
    void update(size_t index, Change change) {
        {
            std::lock_guard lock(mutex);
            change(records[index]);
        }
        changed.notify_all();
    }

    // ALPN is decided inside the handshake callback, so the value is read back from the record
    // under the lock.
    std::string selectedProtocol(size_t index) const {
        std::lock_guard lock(mutex);
        return records[index].alpnSelected;
    }

    void acceptLoop();
    void serve(Fd socket, size_t index);
};

namespace {

// Handed to OpenSSL's callbacks through the SSL object's app data.
struct TlsContext {
    // Points back at the server and this connection's record; it lives on serve's stack for the
    // whole connection.
    TestServer::Impl* server;
    size_t index;
};

TlsContext* tlsContextOf(SSL* ssl) { return static_cast<TlsContext*>(SSL_get_app_data(ssl)); }

// Records only alerts the client sends (writeP is 0). An alert record is two bytes, level then
// description, so anything shorter is ignored.
void onMessage(int writeP, int, int contentType, const void* bytes, size_t length, SSL* ssl, void*) {
    if (writeP || contentType != SSL3_RT_ALERT || length < 2) {
        return;
    }
    const auto* alert = static_cast<const unsigned char*>(bytes);
    TlsContext* context = tlsContextOf(ssl);
    context->server->update(context->index, [&](Connection& record) {
        record.alertsReceived.push_back({alert[0], alert[1]});
    });
}

// Records the SNI host name when the client sends one. The handshake always proceeds, so a missing
// or unexpected name never fails it.
int onServerName(SSL* ssl, int*, void*) {
    if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) {
        TlsContext* context = tlsContextOf(ssl);
        context->server->update(context->index, [&](Connection& record) { record.serverName = name; });
    }
    return SSL_TLSEXT_ERR_OK;
}

// Walks the client's wire-format list, where each name is preceded by its length byte (for example
// 2 'h' '2' then 8 'h' 't' ...). It records every offered name and selects the one the Behaviour
// wants if offered. When nothing agrees, including when the Behaviour wants no ALPN, the record
// gets an empty selection.
int onAlpn(SSL* ssl, const unsigned char** selected, unsigned char* selectedLength, const unsigned char* offered,
           unsigned int offeredLength, void*) {
    TlsContext* context = tlsContextOf(ssl);
    Alpn wanted = context->server->behaviour.alpn;
    std::string choice = wanted == Alpn::h2 ? "h2" : wanted == Alpn::http11 ? "http/1.1" : "";
    std::vector<std::string> protocols;
    for (unsigned int at = 0; at < offeredLength; at += 1 + offered[at]) {
        // Clamps a length byte that runs past the end, so a malformed list never reads beyond
        // offeredLength.
        unsigned int length = std::min<unsigned int>(offered[at], offeredLength - at - 1);
        protocols.emplace_back(reinterpret_cast<const char*>(offered + at + 1), length);
        if (!choice.empty() && protocols.back() == choice) {
            // Points into the client's list, which outlives this call.
            *selected = offered + at + 1;
            *selectedLength = static_cast<unsigned char>(length);
        }
    }
    bool agreed = !choice.empty() && std::find(protocols.begin(), protocols.end(), choice) != protocols.end();
    context->server->update(context->index, [&](Connection& record) {
        record.alpnOffered = protocols;
        record.alpnSelected = agreed ? choice : "";
    });
    // NOACK lets the handshake continue without ALPN instead of ending it with an alert.
    return agreed ? SSL_TLSEXT_ERR_OK : SSL_TLSEXT_ERR_NOACK;
}

// Builds the TLS context for one Behaviour: optional version limits, the configured certificate,
// and the ALPN and SNI callbacks. A version of 0 means no limit on that side.
Result<SslCtxPtr> makeContext(const Behaviour& behaviour) {
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) {
        return makeError("SSL_CTX_new: " + opensslErrors());
    }
    // OpenSSL refuses TLS 1.0 and 1.1 at its default security level.
    bool oldVersions = (behaviour.minTlsVersion && behaviour.minTlsVersion < TLS1_2_VERSION) ||
                       (behaviour.maxTlsVersion && behaviour.maxTlsVersion < TLS1_2_VERSION);
    if (oldVersions) {
        // Level 0 together with @SECLEVEL=0 in the cipher string is what lets TLS 1.0 and 1.1 be
        // negotiated.
        SSL_CTX_set_security_level(ctx.get(), 0);
        SSL_CTX_set_cipher_list(ctx.get(), "DEFAULT:@SECLEVEL=0");
    }
    if ((behaviour.minTlsVersion && !SSL_CTX_set_min_proto_version(ctx.get(), behaviour.minTlsVersion)) ||
        (behaviour.maxTlsVersion && !SSL_CTX_set_max_proto_version(ctx.get(), behaviour.maxTlsVersion))) {
        return makeError("cannot limit the TLS versions: " + opensslErrors());
    }
    if (Failure failure = useCertificate(ctx.get(), behaviour.certificate)) {
        return *failure;
    }
    // Both callbacks get no user argument here; they find the server and record through the SSL
    // object's app data, which serve sets.
    SSL_CTX_set_alpn_select_cb(ctx.get(), onAlpn, nullptr);
    SSL_CTX_set_tlsext_servername_callback(ctx.get(), onServerName);
    return ctx;
}

enum class Wait { ready, timedOut, stopped };

// One accepted socket, plain or TLS. Every wait also watches the server's stop signal, so
// a stopping server never hangs on a quiet client.
class Channel {
public:
    // The socket is borrowed; serve's Fd owns it and closes it after the Channel is gone.
    Channel(TestServer::Impl& server, size_t index, int socket) : server_(server), index_(index), socket_(socket) {}

    // Polls the socket and the wake pipe together, with -1 meaning no timeout. A stop wins over
    // readiness, and any nonzero poll result, including -1, counts as ready.
    Wait wait(short events, Milliseconds timeout = Milliseconds(-1)) {
        pollfd fds[2] = {{socket_, events, 0}, {server_.wakeRead.get(), POLLIN, 0}};
        int result = ::poll(fds, 2, static_cast<int>(timeout.count()));
        if (server_.stopping || fds[1].revents) {
            return Wait::stopped;
        }
        return result == 0 ? Wait::timedOut : Wait::ready;
    }

    // Sleeps by waiting for no events; a non-positive time skips the wait. Hangup and error are
    // reported even with no events requested, so a client that has gone, or a stopping server,
    // ends the pause with false.
    bool pause(Milliseconds time) { return time.count() <= 0 || wait(0, time) == Wait::timedOut; }

    // Reads raw bytes from the socket, whatever they are.
    bool readRaw(std::string& into) {
        char buffer[4096];
        while (wait(POLLIN) == Wait::ready) {
            ssize_t got = ::recv(socket_, buffer, sizeof buffer, 0);
            if (got > 0) {
                into.append(buffer, static_cast<size_t>(got));
                return true;
            }
            if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                return false;
            }
        }
        return false;
    }

    // Once set, ssl_ makes readSome and writeAll go through TLS instead of the raw socket.
    bool handshake(SSL* ssl) {
        ssl_ = ssl;
        return retry([&] { return SSL_accept(ssl_); });
    }

    // Reads the next application bytes (decrypted when TLS), records and appends them.
    bool readSome(std::string& into) {
        std::string chunk;
        if (ssl_) {
            char buffer[4096];
            int got = 0;
            if (!retry([&] { return got = SSL_read(ssl_, buffer, sizeof buffer); })) {
                return false;
            }
            chunk.assign(buffer, static_cast<size_t>(got));
        } else if (!readRaw(chunk)) {
            return false;
        }
        server_.update(index_, [&](Connection& record) { record.received += chunk; });
        into += chunk;
        return true;
    }

    // Loops until every byte is out. On the plain path it waits for POLLOUT each round, and a
    // negative result with EAGAIN or EINTR counts as 0 bytes sent.
    bool writeAll(const std::string& bytes) {
        for (size_t sent = 0; sent < bytes.size();) {
            size_t left = bytes.size() - sent;
            if (ssl_) {
                int wrote = 0;
                if (!retry([&] { return wrote = SSL_write(ssl_, bytes.data() + sent, static_cast<int>(left)); })) {
                    return false;
                }
                sent += static_cast<size_t>(wrote);
                continue;
            }
            if (wait(POLLOUT) != Wait::ready) {
                return false;
            }
            ssize_t wrote = ::send(socket_, bytes.data() + sent, left, MSG_NOSIGNAL);
            if (wrote < 0 && errno != EAGAIN && errno != EINTR) {
                return false;
            }
            sent += static_cast<size_t>(std::max<ssize_t>(wrote, 0));
        }
        return true;
    }

    // Reads and records until the client closes or the server stops.
    void drain() {
        std::string ignored;
        while (readSome(ignored)) {
        }
    }

    // Sends a TLS close_notify; a plain connection does nothing here and is closed when serve's Fd
    // goes out of scope.
    void closeNotify() {
        if (ssl_) {
            SSL_shutdown(ssl_);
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
            int error = SSL_get_error(ssl_, result);
            short events = error == SSL_ERROR_WANT_READ ? POLLIN : error == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
            if (events == 0 || wait(events) != Wait::ready) {
                return false;
            }
        }
    }

    TestServer::Impl& server_;
    size_t index_;
    int socket_;
    SSL* ssl_ = nullptr;
};

// Matches the exact target string, query included, so "/a?x" does not match "/a"; anything
// unmatched gets `otherwise`.
const Response& responseFor(const Behaviour& behaviour, const std::string& target) {
    auto found = behaviour.responses.find(target);
    return found == behaviour.responses.end() ? behaviour.otherwise : found->second;
}

// Serves HTTP/1.1 requests one after another on a buffer kept across them, so requests already
// read are answered in order. Each request is recorded before the delay, so a test can see it
// arrive while the answer is held back.
void serveHttp1(TestServer::Impl& server, size_t index, Channel& channel) {
    std::string buffer;
    while (true) {
        size_t end;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!channel.readSome(buffer)) {
                return;
            }
        }
        Request request = parseHttp1Head(buffer.substr(0, end + 4));
        buffer.erase(0, end + 4);
        const Response& response = responseFor(server.behaviour, request.target);
        server.update(index, [&](Connection& record) { record.requests.push_back(std::move(request)); });
        if (!channel.pause(response.delay)) {
            return;
        }
        std::string answer = http1Answer(response);
        // Dripping writes one byte at a time with a pause after each, and a client that goes away
        // or a stop ends it early.
        if (response.dripEvery.count() > 0) {
            for (char byte : answer) {
                if (!channel.writeAll(std::string(1, byte)) || !channel.pause(response.dripEvery)) {
                    return;
                }
            }
        } else if (!channel.writeAll(answer)) {
            return;
        }
        // Sends close_notify and returns; serve then returns and the socket is closed.
        if (response.closeAfter) {
            channel.closeNotify();
            return;
        }
    }
}

// An HTTP/2 connection driven by nghttp2 over a Channel: the session's output is gathered
// in `outgoing` by the send callback and flushed after each step.
class Http2Server {
public:
    Http2Server(TestServer::Impl& server, size_t index, Channel& channel)
        : server_(server), index_(index), channel_(channel) {}
    ~Http2Server() { nghttp2_session_del(session_); }

    // Each round answers the streams whose requests have ended, flushes, stops if a GOAWAY was
    // sent, and otherwise reads and feeds more input. The first flush sends the server SETTINGS
    // before anything is read. The loop also ends once nghttp2 wants neither to read nor to write.
    void run() {
        if (!start()) {
            return;
        }
        std::string input;
        while (answerReadyStreams() && flush()) {
            if (finished_) {
                channel_.closeNotify();
                return;
            }
            if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
                return;
            }
            input.clear();
            if (!channel_.readSome(input)) {
                return;
            }
            // Feeding input runs the callbacks below, which fill pending_ and ready_; those
            // streams are answered at the top of the next round.
            if (nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(input.data()), input.size()) < 0) {
                flush();  // a GOAWAY that nghttp2 queued for the client's mistake
                return;
            }
        }
    }

private:
    // Creates a server session with this object as the callbacks' user data. The callbacks object
    // is freed right after creation, whether or not creation succeeded. An empty SETTINGS frame is
    // queued as the server's preface.
    bool start() {
        nghttp2_session_callbacks* callbacks = nullptr;
        if (nghttp2_session_callbacks_new(&callbacks) != 0) {
            return false;
        }
        nghttp2_session_callbacks_set_send_callback(callbacks, onSend);
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, onBeginHeaders);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrame);
        int created = nghttp2_session_server_new(&session_, callbacks, this);
        nghttp2_session_callbacks_del(callbacks);
        return created == 0 && nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0) == 0;
    }

    // nghttp2_session_send pushes every queued frame through onSend into outgoing_, which is then
    // written in one go and cleared.
    bool flush() {
        if (nghttp2_session_send(session_) != 0) {
            return false;
        }
        bool sent = channel_.writeAll(outgoing_);
        outgoing_.clear();
        return sent;
    }

    // Answers completed requests in the order their streams ended, moving each request out of
    // pending_ into the shared record before applying its delay.
    bool answerReadyStreams() {
        while (!ready_.empty()) {
            int32_t stream = ready_.front();
            ready_.erase(ready_.begin());
            Request request = std::move(pending_[stream]);
            pending_.erase(stream);
            const Response& response = responseFor(server_.behaviour, request.target);
            server_.update(index_, [&](Connection& record) { record.requests.push_back(std::move(request)); });
            if (!channel_.pause(response.delay)) {
                return false;
            }
            answer(stream, response);
        }
        return true;
    }

    // Responses carry headers only: there is no data provider, so the HEADERS frame ends the
    // stream.
    void answer(int32_t stream, const Response& response) {
        if (response.http2 == Http2Ending::resetStream) {
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream, NGHTTP2_INTERNAL_ERROR);
            return;
        }
        if (response.http2 == Http2Ending::goAway) {
            // Names the streams answered before as the last processed, so this one was not.
            nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, lastAnswered_, NGHTTP2_NO_ERROR, nullptr, 0);
            finished_ = true;
            return;
        }
        std::vector<std::pair<std::string, std::string>> fields{{":status", std::to_string(response.status)}};
        for (const std::string& line : response.headerLines) {
            Field field = splitField(line);
            // HTTP/2 requires lower-case field names, so configured names are lowered while values
            // pass through as written.
            fields.emplace_back(lowered(field.name), field.value);
        }
        std::vector<nghttp2_nv> nva;
        // nva borrows the strings held in `fields`, which stay alive past the submit call.
        for (auto& [name, value] : fields) {
            nva.push_back({reinterpret_cast<uint8_t*>(name.data()), reinterpret_cast<uint8_t*>(value.data()),
                           name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
        }
        nghttp2_submit_response(session_, stream, nva.data(), nva.size(), nullptr);
        lastAnswered_ = stream;
        // A GOAWAY after the response; finished_ makes run send close_notify once this is flushed.
        if (response.closeAfter) {
            nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, lastAnswered_, NGHTTP2_NO_ERROR, nullptr, 0);
            finished_ = true;
        }
    }

    static Http2Server& self(void* data) { return *static_cast<Http2Server*>(data); }

    // Never blocks: every byte is accepted into outgoing_ and written later by flush.
    static ssize_t onSend(nghttp2_session*, const uint8_t* data, size_t length, int, void* user) {
        self(user).outgoing_.append(reinterpret_cast<const char*>(data), length);
        return static_cast<ssize_t>(length);
    }

    // Only a request HEADERS frame opens a pending entry, so trailers do not reset a request
    // already being collected.
    static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            self(user).pending_[frame->hd.stream_id] = Request{.protocol = "h2"};
        }
        return 0;
    }

    // Keeps every field, pseudo-headers included, in the order received, and also copies :method
    // and :path into the request's own members.
    static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLength,
                        const uint8_t* value, size_t valueLength, uint8_t, void* user) {
        auto found = self(user).pending_.find(frame->hd.stream_id);
        if (found == self(user).pending_.end()) {
            return 0;
        }
        Request& request = found->second;
        Field field{std::string(reinterpret_cast<const char*>(name), nameLength),
                    std::string(reinterpret_cast<const char*>(value), valueLength)};
        if (field.name == ":method") {
            request.method = field.value;
        } else if (field.name == ":path") {
            request.target = field.value;
        }
        request.fields.push_back(std::move(field));
        return 0;
    }

    // A request is complete when END_STREAM arrives on HEADERS or DATA. Body bytes are not
    // collected into the request, though they are still in the record's received bytes.
    static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        bool requestEnds = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                           (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
        if (requestEnds && self(user).pending_.count(frame->hd.stream_id)) {
            self(user).ready_.push_back(frame->hd.stream_id);
        }
        return 0;
    }

    TestServer::Impl& server_;
    size_t index_;
    Channel& channel_;
    nghttp2_session* session_ = nullptr;
    std::string outgoing_;
    // Requests whose headers are still arriving, keyed by stream id.
    std::map<int32_t, Request> pending_;
    // Stream ids whose requests have ended, oldest first.
    std::vector<int32_t> ready_;
    // The stream answered last; 0 before any, so an early GOAWAY reports that no stream was
    // processed.
    int32_t lastAnswered_ = 0;
    bool finished_ = false;
};

}  // namespace

// Stages are checked in order. A silent plain server records what it reads; a silent TLS server
// only waits for the close; a garbage server answers the client's first bytes with the configured
// garbage. Everything else optionally completes TLS and then serves a protocol.
void TestServer::Impl::serve(Fd socket, size_t index) {
    Channel channel(*this, index, socket.get());
    if (behaviour.stage == Stage::silentBeforeHandshake && !behaviour.tls) {
        channel.drain();
        return;
    }
    if (behaviour.stage == Stage::silentBeforeHandshake) {
        // What arrives is a client hello at most; it is read only to notice the close.
        std::string ignored;
        while (channel.readRaw(ignored)) {
            ignored.clear();
        }
        return;
    }
    if (behaviour.stage == Stage::garbageBeforeHandshake) {
        std::string first;
        if (channel.readRaw(first) && channel.writeAll(behaviour.garbage)) {
            // Reads until the client closes, only so the connection is not dropped first.
            while (channel.readRaw(first)) {
            }
        }
        return;
    }
    SslPtr ssl;
    TlsContext context{this, index};
    if (behaviour.tls) {
        ssl.reset(SSL_new(ctx.get()));
        if (!ssl) {
            return;
        }
        // The app data must be in place before the handshake, since the ALPN, SNI and message
        // callbacks run inside SSL_accept.
        SSL_set_app_data(ssl.get(), &context);
        SSL_set_msg_callback(ssl.get(), onMessage);
        SSL_set_fd(ssl.get(), socket.get());
        bool completed = channel.handshake(ssl.get());
        update(index, [&](Connection& record) {
            record.handshakeCompleted = completed;
            // Resumption is recorded only for a completed handshake.
            record.sessionResumed = completed && SSL_session_reused(ssl.get());
        });
        if (!completed) {
            return;  // a client's alert has been recorded on the way in
        }
    }
    if (behaviour.stage == Stage::silentAfterHandshake) {
        channel.drain();
    } else if (ssl && selectedProtocol(index) == "h2") {
        Http2Server(*this, index, channel).run();
    } else {
        serveHttp1(*this, index, channel);
    }
}

// Accepts until stopped. A poll failure other than EINTR ends accepting, and a failed accept is
// skipped. Accepted sockets are non-blocking because Channel relies on poll together with EAGAIN
// and OpenSSL's WANT_READ and WANT_WRITE.
void TestServer::Impl::acceptLoop() {
    while (!stopping) {
        pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wakeRead.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
            return;
        }
        if (stopping || fds[1].revents) {
            return;
        }
        Fd socket(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (socket.get() < 0) {
            continue;
        }
        // The lock covers adding both the record and its worker, so the index is the record's
        // position and the destructor's join sees every worker.
        std::lock_guard lock(mutex);
        size_t index = records.size();
        records.emplace_back();
        // The worker owns the socket, which closes when serve returns; only then is the record
        // marked closed.
        workers.emplace_back([this, index, fd = std::move(socket)]() mutable {
            serve(std::move(fd), index);
            update(index, [](Connection& record) { record.closed = true; });
        });
    }
}

// The TLS context is built before binding, so a bad certificate fails without opening a port. The
// behaviour is moved into Impl only after makeContext has read it. The acceptor gets a raw
// pointer, which stays valid because the destructor joins it before Impl is freed.
Result<std::unique_ptr<TestServer>> TestServer::start(Behaviour behaviour, Endpoint endpoint) {
    // OpenSSL writes with plain write(): a client that has gone must end a connection, not the
    // test program.
    ::signal(SIGPIPE, SIG_IGN);
    auto impl = std::make_unique<Impl>();
    if (behaviour.tls) {
        Result<SslCtxPtr> ctx = makeContext(behaviour);
        if (!ctx) {
            return ctx.error();
        }
        impl->ctx = std::move(ctx.value());
    }
    impl->behaviour = std::move(behaviour);
    Result<Fd> listener = listenOn(endpoint);
    if (!listener) {
        return listener.error();
    }
    impl->listener = std::move(listener.value());
    int wake[2];
    // The wake pipe lets one write interrupt the acceptor's and every worker's poll at once.
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        return makeError(std::string("pipe2: ") + std::strerror(errno));
    }
    impl->wakeRead.reset(wake[0]);
    impl->wakeWrite.reset(wake[1]);
    std::unique_ptr<TestServer> server(new TestServer());
    server->port_ = boundPort(impl->listener.get());
    Impl* raw = impl.get();
    impl->acceptor = std::thread([raw] { raw->acceptLoop(); });
    server->impl_ = std::move(impl);
    return server;
}

TestServer::~TestServer() {
    // stopping is set before the byte is written, so any thread that wakes sees it.
    impl_->stopping = true;
    char byte = 1;
    [[maybe_unused]] ssize_t ignored = ::write(impl_->wakeWrite.get(), &byte, 1);
    impl_->acceptor.join();
    // The acceptor has ended, so the list of workers no longer grows.
    for (std::thread& worker : impl_->workers) {
        worker.join();
    }
}

// A snapshot copied under the lock; later changes do not show up in it.
std::vector<Connection> TestServer::connections() const {
    std::lock_guard lock(impl_->mutex);
    return {impl_->records.begin(), impl_->records.end()};
}

// The predicate runs under the lock on a fresh copy each time update notifies. The result is false
// if `bound` passes while it still fails.
bool TestServer::waitUntil(const std::function<bool(const std::vector<Connection>&)>& done, Milliseconds bound) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(
        lock, bound, [&] { return done(std::vector<Connection>(impl_->records.begin(), impl_->records.end())); });
}

bool TestServer::waitUntilAllClosed(Milliseconds bound) const {
    return waitUntil(
        [](const std::vector<Connection>& all) {
            // With no connections yet, all_of over an empty list is true, so this returns at once.
            return std::all_of(all.begin(), all.end(), [](const Connection& c) { return c.closed; });
        },
        bound);
}

}  // namespace qvel::peers
