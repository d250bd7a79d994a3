/*
 * Drives the exchange tests from the Linux side. It runs the Windows probe tool under Wine and
 * parses its report, optionally with the tool's output held on a full pipe while a callback runs.
 * It also keeps a listener whose accept queue stays full, and runs a TCP relay that records each
 * client's bytes for the TLS ClientHello and HTTP/2 frame parsers. It rewrites hosts and resolves
 * names, and makes a throwaway CA and leaf that the Wine prefix is told to trust. ExchangeTest
 * layers extra hosts on LauncherTest's SetUp and wraps launching, serving and probing in non-fatal
 * failures.
 */
#include "tests/e2e/probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "launcher/addresses.h"
#include "tests/peers/posix_socket.h"

// environmentWithout copies this process's variables from this array.
extern char** environ;

namespace qvel::e2e {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Bound for a whole tool run; runProbeHeld kills the tool's process group once this passes.
constexpr milliseconds kToolBound{30000};
// Output that Wine's own helpers might still hold open after the tool ended is read this long.
constexpr milliseconds kDrainAfterExit{2000};
// The HTTP/2 connection preface; http2Frames strips it before reading frames.
constexpr char kHttp2Preface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The probe tool is built in the same x86_64 build as trust_ca.exe (tests/e2e/windows/).
fs::path probeToolPath() {
    // The tool lies three folders above trust_ca.exe, under tools/probe_tool.exe. An empty
    // QVEL_E2E_TRUST_CA gives an empty path, which checkTool reports as missing.
    fs::path trustCa = QVEL_E2E_TRUST_CA;
    if (trustCa.empty()) {
        return {};
    }
    return trustCa.parent_path().parent_path().parent_path() / "tools" / "probe_tool.exe";
}

// The proxy variables of the test's own environment must not route the probe.
std::vector<std::pair<std::string, std::optional<std::string>>> toolEnvironment() {
    // Each name is paired with nullopt to mark it for removal. runProbeHeld uses only the names,
    // through environmentWithout.
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    for (const char* name :
         {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"}) {
        environment.emplace_back(name, std::nullopt);
    }
    return environment;
}

Failure checkTool() {
    fs::path tool = probeToolPath();
    if (tool.empty() || !fs::exists(tool)) {
        return makeError("probe_tool.exe is missing (" + tool.string() + "): build the x86_64 tests");
    }
    return std::nullopt;
}

// Reads "status=<code|none> error=<yes|no> ms=<n>" and "error-text=..." lines.
void parseReport(const std::string& out, ProbeOutcome& outcome) {
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // A carriage return left at the end of a CRLF line would otherwise stay in the last value
        // or in the error text.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.rfind("error-text=", 0) == 0) {
            outcome.errorText = line.substr(std::strlen("error-text="));
            continue;
        }
        std::istringstream words(line);
        std::string word;
        while (words >> word) {
            size_t equals = word.find('=');
            std::string key = word.substr(0, equals);
            std::string value = equals == std::string::npos ? "" : word.substr(equals + 1);
            if (key == "status" && value != "none") {
                outcome.status = std::atoi(value.c_str());
            } else if (key == "error") {
                outcome.error = value == "yes";
            } else if (key == "ms") {
                outcome.toolMs = std::atoll(value.c_str());
            }
        }
    }
}

// Fills a pipe to the last byte, so that the next write to it blocks.
size_t fillPipe(int writeEnd) {
    // Writes 4096-byte pages without blocking until the pipe refuses one, then single bytes until
    // it refuses those too, so no room is left. Blocking mode is restored afterwards. The count
    // returned lets the reader cut the filler off before parsing the tool's own output.
    int flags = fcntl(writeEnd, F_GETFL);
    fcntl(writeEnd, F_SETFL, flags | O_NONBLOCK);
    size_t written = 0;
    const std::string page(4096, '.');
    for (size_t chunk : {page.size(), size_t{1}}) {
        ssize_t wrote;
        while ((wrote = ::write(writeEnd, page.data(), chunk)) > 0) {
            written += static_cast<size_t>(wrote);
        }
    }
    fcntl(writeEnd, F_SETFL, flags);
    return written;
}

// The pointers end in null, as argv and envp must. texts must outlive them and must not change
// size while they are in use.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// The match is on "NAME=", so removing "NO_PROXY" drops "NO_PROXY=x" but keeps "NO_PROXY2=x".
// Every other entry of this process's environment is kept in order.
std::vector<std::string> environmentWithout(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& removed) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        bool drop = std::any_of(removed.begin(), removed.end(),
                                [&](const auto& variable) { return text.rfind(variable.first + "=", 0) == 0; });
        if (!drop) {
            entries.push_back(std::move(text));
        }
    }
    return entries;
}

milliseconds since(Clock::time_point start) { return std::chrono::duration_cast<milliseconds>(Clock::now() - start); }

using peers::Fd;
using peers::socketAddress;

Result<Fd> listenOn(const peers::Endpoint& endpoint, int backlog) {
    return peers::listenOn(endpoint, peers::Blocking::yes, backlog);
}

// Starts a non-blocking connect and waits up to wait for the socket to become writable. made is
// true only when it did and SO_ERROR is zero. A refused connection returns an error, while a
// timeout returns the still-pending socket with made false, so callers must check made as well as
// the result.
Result<Fd> connectWithin(const peers::Endpoint& endpoint, milliseconds wait, bool& made) {
    socklen_t length = 0;
    Result<sockaddr_storage> address = socketAddress(endpoint, length);
    if (!address) {
        return address.error();
    }
    Fd socket(::socket(address->ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) {
        return makeError(std::string("socket: ") + std::strerror(errno));
    }
    ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address.value()), length);
    pollfd fd{socket.get(), POLLOUT, 0};
    made = false;
    // poll returns 1 once the connect has finished, whether it succeeded or not; 0 means the wait
    // passed first.
    if (::poll(&fd, 1, static_cast<int>(wait.count())) == 1) {
        int error = 0;
        socklen_t size = sizeof error;
        getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0) {
            return makeError("connect to " + endpoint.address + ": " + std::strerror(error));
        }
        made = true;
    }
    return socket;
}

}  // namespace

// Uses the tool's own report format, plus the error text in parentheses when there is one.
std::string ProbeOutcome::summary() const {
    return "status=" + (status ? std::to_string(*status) : std::string("none")) + " error=" + (error ? "yes" : "no") +
           " ms=" + std::to_string(toolMs) + (errorText.empty() ? "" : " (" + errorText + ")");
}

// Passes the URL and the limit in milliseconds as arguments and parses the tool's standard output.
// A nonzero exit code is left for the caller to judge.
Result<ProbeOutcome> runProbe(const std::string& url, milliseconds limit) {
    if (Failure missing = checkTool()) {
        return *missing;
    }
    Result<peers::WineOutcome> run = peers::runWine({.program = probeToolPath().string(),
                                                     .arguments = {url, std::to_string(limit.count())},
                                                     .environment = toolEnvironment(),
                                                     .bound = kToolBound});
    if (!run) {
        return run.error();
    }
    ProbeOutcome outcome{.process = std::move(run.value())};
    parseReport(outcome.process.out, outcome);
    return outcome;
}

// Starts the tool with its standard output on a pipe that is already full, so the tool blocks once
// it writes there while whileHeld runs. Afterwards the pipe is drained: the filler comes out first
// and is cut off by count before parsing. The tool gets its own process group so that a kill at
// kToolBound reaches every process in it.
Result<ProbeOutcome> runProbeHeld(const std::string& url, milliseconds limit, const std::function<void()>& whileHeld) {
    if (Failure missing = checkTool()) {
        return *missing;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return makeError(std::string("pipe2: ") + std::strerror(errno));
    }
    Fd readEnd(ends[0]);
    Fd writeEnd(ends[1]);
    // The pipe is filled before spawning, so the tool can get nothing written before whileHeld
    // runs.
    size_t filler = fillPipe(writeEnd.get());

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // dup2 clears close-on-exec on descriptor 1, so the child keeps the write end even though the
    // pipe was made with O_CLOEXEC.
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child the leader of a new group whose id is its pid, which kill(-child)
    // then addresses.
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<std::string> arguments{peers::kWineLoader, probeToolPath().string(), url,
                                       std::to_string(limit.count())};
    std::vector<std::string> environment = environmentWithout(toolEnvironment());
    std::vector<char*> argv = pointersTo(arguments);
    std::vector<char*> envp = pointersTo(environment);
    Clock::time_point start = Clock::now();
    pid_t child = -1;
    int spawned = posix_spawn(&child, peers::kWineLoader, &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        return makeError(std::string("cannot start ") + peers::kWineLoader + ": " + std::strerror(spawned));
    }
    // Once the parent's copy is closed, read returns 0 when every process holding the tool's
    // output has closed it. Without this, the drain loop could end only on its time bounds.
    writeEnd.reset();

    whileHeld();

    ProbeOutcome outcome;
    std::string out;
    bool ended = false;
    Clock::time_point endedAt{};
    // Polls the read end in 5 ms steps and reaps the child without blocking. After kToolBound
    // without an exit the whole group is killed. Once the child has exited, reading goes on for at
    // most kDrainAfterExit, or until end of file closes the read end.
    while (readEnd.get() >= 0) {
        if (!ended && since(start) > kToolBound) {
            ::kill(-child, SIGKILL);
            outcome.process.killed = true;
        }
        if (ended && since(endedAt) > kDrainAfterExit) {
            break;
        }
        pollfd fd{readEnd.get(), POLLIN, 0};
        if (::poll(&fd, 1, 5) == 1) {
            char buffer[16384];
            ssize_t got = ::read(readEnd.get(), buffer, sizeof buffer);
            if (got > 0) {
                out.append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                readEnd.reset();
            }
        }
        int status = 0;
        if (!ended && ::waitpid(child, &status, WNOHANG) == child) {
            ended = true;
            endedAt = Clock::now();
            // A tool ended by a signal reports -1 rather than an exit code.
            outcome.process.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
    }
    // The read end can close before waitpid has seen the exit; this blocking wait reaps the child
    // in that case.
    if (!ended) {
        int status = 0;
        ::waitpid(child, &status, 0);
        outcome.process.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    outcome.process.wallTime = since(start);
    // The filler was in the pipe before the tool wrote anything, so it is the first filler bytes
    // read. Output no longer than the filler counts as none.
    outcome.process.out = out.size() > filler ? out.substr(filler) : std::string();
    parseReport(outcome.process.out, outcome);
    return outcome;
}

// Listens with a backlog of 0 and connects to itself without ever accepting, until a connection
// does not complete within kConnectWait. From then on, new clients of this endpoint get no answer.
// The completed connections stay open in sockets_ next to the listener, and the destructor closes
// them all. If kMostFillers connections all complete, an error is returned instead.
Result<std::unique_ptr<UnansweredEndpoint>> UnansweredEndpoint::start(const peers::Endpoint& endpoint) {
    // Long enough for a connection on loopback, short enough to keep the set-up quick.
    constexpr milliseconds kConnectWait{300};
    constexpr int kMostFillers = 8;
    Result<Fd> listener = listenOn(endpoint, 0);
    if (!listener) {
        return listener.error();
    }
    std::unique_ptr<UnansweredEndpoint> unanswered(new UnansweredEndpoint());
    // release hands the descriptor to sockets_, so it stays open until the destructor closes it.
    unanswered->sockets_.push_back(listener->release());
    for (int filler = 0; filler < kMostFillers; ++filler) {
        bool made = false;
        Result<Fd> socket = connectWithin(endpoint, kConnectWait, made);
        if (!socket) {
            return socket.error();
        }
        if (!made) {
            return unanswered;  // this SYN was dropped: the queue is full
        }
        unanswered->sockets_.push_back(socket->release());
    }
    return makeError("the accept queue of " + endpoint.address + " does not fill up");
}

UnansweredEndpoint::~UnansweredEndpoint() {
    for (int socket : sockets_) {
        ::close(socket);
    }
}

// State shared by the acceptor thread, one worker per accepted client, and the owning
// RecordingRelay. records[i] holds the bytes that client i sent. The mutex guards both records and
// workers.
struct RecordingRelay::Impl {
    uint16_t targetPort = 0;
    Fd listener;
    Fd wakeRead;  // readable once the relay stops
    Fd wakeWrite;
    mutable std::mutex mutex;
    std::deque<std::string> records;
    std::vector<std::thread> workers;
    std::thread acceptor;

    // Blocks in poll on the listener and the wake pipe. A byte on the wake pipe, or a poll error
    // other than EINTR, ends the loop. Each accepted client gets an empty record slot and a worker
    // thread that owns its socket; a failed accept is skipped.
    void acceptLoop() {
        while (true) {
            pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wakeRead.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
                return;
            }
            if (fds[1].revents) {
                return;
            }
            Fd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (client.get() < 0) {
                continue;
            }
            std::lock_guard lock(mutex);
            // The index is taken under the same lock as emplace_back, so it names the slot just
            // added.
            size_t index = records.size();
            records.emplace_back();
            workers.emplace_back([this, index, fd = std::move(client)]() mutable { relay(std::move(fd), index); });
        }
    }

    // Copies both ways until either side closes or the relay stops.
    void relay(Fd client, size_t index) {
        bool made = false;
        Result<Fd> server = connectWithin({.address = "127.0.0.1", .port = targetPort}, milliseconds(5000), made);
        if (!server || !made) {
            return;
        }
        int flags = fcntl(server->get(), F_GETFL);
        // connectWithin leaves the socket non-blocking. Clearing that flag makes send wait for
        // room instead of failing with EAGAIN.
        fcntl(server->get(), F_SETFL, flags & ~O_NONBLOCK);
        char buffer[16384];
        while (true) {
            pollfd fds[3] = {{client.get(), POLLIN, 0}, {server->get(), POLLIN, 0}, {wakeRead.get(), POLLIN, 0}};
            if (::poll(fds, 3, -1) < 0 && errno != EINTR) {
                return;
            }
            if (fds[2].revents) {
                return;
            }
            for (int side = 0; side < 2; ++side) {
                if (!fds[side].revents) {
                    continue;
                }
                ssize_t got = ::recv(fds[side].fd, buffer, sizeof buffer, 0);
                // Zero means that side closed; the relay then stops in both directions.
                if (got <= 0) {
                    return;
                }
                if (side == 0) {
                    std::lock_guard lock(mutex);
                    records[index].append(buffer, static_cast<size_t>(got));
                }
                // A short or failed send ends the relay, since the bytes cannot be resent in
                // order.
                if (::send(fds[1 - side].fd, buffer, static_cast<size_t>(got), MSG_NOSIGNAL) != got) {
                    return;
                }
            }
        }
    }
};

// Creates the listener with a backlog of 64 and the wake pipe before starting the acceptor thread,
// which gets a raw pointer to Impl. impl_ keeps Impl alive until the destructor has joined every
// thread.
Result<std::unique_ptr<RecordingRelay>> RecordingRelay::start(const peers::Endpoint& endpoint, uint16_t targetPort) {
    ::signal(SIGPIPE, SIG_IGN);
    auto impl = std::make_unique<Impl>();
    impl->targetPort = targetPort;
    Result<Fd> listener = listenOn(endpoint, 64);
    if (!listener) {
        return listener.error();
    }
    impl->listener = std::move(listener.value());
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        return makeError(std::string("pipe2: ") + std::strerror(errno));
    }
    impl->wakeRead.reset(wake[0]);
    impl->wakeWrite.reset(wake[1]);
    std::unique_ptr<RecordingRelay> relay(new RecordingRelay());
    Impl* raw = impl.get();
    impl->acceptor = std::thread([raw] { raw->acceptLoop(); });
    relay->impl_ = std::move(impl);
    return relay;
}

RecordingRelay::~RecordingRelay() {
    char byte = 1;
    // Nothing reads the byte, so the wake pipe stays readable, and the acceptor and every worker
    // return at their next poll.
    [[maybe_unused]] ssize_t ignored = ::write(impl_->wakeWrite.get(), &byte, 1);
    // The acceptor is joined first, so no worker can be added while the workers vector is walked
    // without the lock.
    impl_->acceptor.join();
    for (std::thread& worker : impl_->workers) {
        worker.join();
    }
}

std::vector<std::string> RecordingRelay::clientBytes() const {
    // A copy taken under the lock, one string per accepted connection in accept order; a
    // connection still open can keep growing after the copy.
    std::lock_guard lock(impl_->mutex);
    return {impl_->records.begin(), impl_->records.end()};
}

namespace {

// Big-endian reads over a byte string that never run past its end; the string must outlive it.
class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}
    // at_ never passes the end, so the subtraction cannot wrap.
    bool has(size_t count) const { return bytes_.size() - at_ >= count; }
    // Reads width bytes, most significant first, stopping at the end; the bytes 01 02 read with
    // width 2 give 258.
    size_t number(size_t width) {
        size_t value = 0;
        for (size_t i = 0; i < width && at_ < bytes_.size(); ++i) {
            value = value << 8 | static_cast<unsigned char>(bytes_[at_++]);
        }
        return value;
    }
    std::string take(size_t count) {
        // Clamped to what is left, so take never reads past the end but may return fewer bytes
        // than asked.
        count = std::min(count, bytes_.size() - at_);
        std::string taken(bytes_.substr(at_, count));
        at_ += count;
        return taken;
    }
    // A vector of `width`-byte length prefix and its content.
    std::optional<std::string> prefixed(size_t width) {
        // For the bytes 00 02 'a' 'b', prefixed(2) gives "ab". The result is nullopt when the
        // prefix, or the content it announces, is cut short.
        if (!has(width)) {
            return std::nullopt;
        }
        size_t length = number(width);
        if (!has(length)) {
            return std::nullopt;
        }
        return take(length);
    }

private:
    std::string_view bytes_;
    size_t at_ = 0;
};

constexpr size_t kServerNameExtension = 0;
constexpr size_t kSessionTicketExtension = 35;

// The session-ticket extension is recorded whole, so an empty one still counts as offered. For
// server_name, the first entry is used only when its type byte is 0, a host name; otherwise
// serverName stays unset.
void readExtension(size_t type, const std::string& data, ClientHello& hello) {
    Reader reader(data);
    if (type == kSessionTicketExtension) {
        hello.offersTicket = true;
        hello.ticket = data;
    } else if (type == kServerNameExtension) {
        std::string list = reader.prefixed(2).value_or("");
        Reader names(list);
        if (names.has(1) && names.number(1) == 0) {
            hello.serverName = names.prefixed(2);
        }
    }
}

}  // namespace

// Concatenates the payloads of the leading handshake records (type 22), then reads one handshake
// message. That message must be type 1 with a 3-byte length, then version, random, session id,
// cipher suites, compression methods and extensions. The result is nullopt when the first message
// is not a ClientHello or a required field is cut short. A hello without extensions yields only
// sessionId, and bytes after the hello are ignored.
std::optional<ClientHello> parseClientHello(const std::string& bytes) {
    // The hello may be split over several handshake records.
    std::string handshake;
    Reader records(bytes);
    while (records.has(5) && records.number(1) == 22) {
        // Skips the record's version.
        records.number(2);
        std::optional<std::string> fragment = records.prefixed(2);
        if (!fragment) {
            break;
        }
        handshake += *fragment;
    }
    Reader reader(handshake);
    if (!reader.has(4) || reader.number(1) != 1) {
        return std::nullopt;
    }
    std::optional<std::string> body = reader.prefixed(3);
    if (!body) {
        return std::nullopt;
    }
    Reader hello(*body);
    ClientHello result;
    hello.number(2);  // the version
    hello.take(32);   // the random
    std::optional<std::string> sessionId = hello.prefixed(1);
    std::optional<std::string> suites = hello.prefixed(2);
    std::optional<std::string> compressions = hello.prefixed(1);
    if (!sessionId || !suites || !compressions) {
        return std::nullopt;
    }
    result.sessionId = *sessionId;
    std::string extensionBytes = hello.prefixed(2).value_or("");
    Reader extensions(extensionBytes);
    // Fewer than 4 bytes left ends the loop, dropping a partial header. A declared length that
    // overruns the list makes the whole hello nullopt.
    while (extensions.has(4)) {
        size_t type = extensions.number(2);
        std::optional<std::string> data = extensions.prefixed(2);
        if (!data) {
            return std::nullopt;
        }
        readExtension(type, *data, result);
    }
    return result;
}

// Each frame has a 9-byte header: a 3-byte length, then type, flags and a 4-byte stream id whose
// top bit is masked off. Parsing stops at the first frame whose payload is not all present, so
// bytes recorded mid-frame yield only the complete frames. The preface is stripped only when the
// bytes start with it.
std::vector<Http2Frame> http2Frames(const std::string& clientBytes) {
    std::string_view bytes = clientBytes;
    if (bytes.rfind(kHttp2Preface, 0) == 0) {
        bytes.remove_prefix(std::strlen(kHttp2Preface));
    }
    std::vector<Http2Frame> frames;
    Reader reader(bytes);
    while (reader.has(9)) {
        Http2Frame frame;
        size_t length = reader.number(3);
        frame.type = static_cast<uint8_t>(reader.number(1));
        frame.flags = static_cast<uint8_t>(reader.number(1));
        frame.stream = static_cast<uint32_t>(reader.number(4) & 0x7fffffff);
        if (!reader.has(length)) {
            break;
        }
        frame.payload = reader.take(length);
        frames.push_back(std::move(frame));
    }
    return frames;
}

// Unlike addHosts, this rewrites the file with only the localhost lines. The probe and public
// hosts from LauncherTest::SetUp are gone unless lines names them again.
Failure replaceHosts(const std::vector<std::string>& lines) {
    const char* path = std::getenv("QVEL_E2E_HOSTS");
    if (!path || !*path) {
        return makeError("QVEL_E2E_HOSTS is not set: run through in-namespace.sh");
    }
    std::ofstream hosts(path, std::ios::trunc);
    hosts << "127.0.0.1 localhost\n::1 localhost\n";
    for (const std::string& line : lines) {
        hosts << line << "\n";
    }
    if (!hosts.good()) {
        return makeError("cannot write the namespace's hosts file");
    }
    return std::nullopt;
}

// Returns each address as text in the order getaddrinfo lists them, IPv4 and IPv6 alike. A failed
// lookup gives an empty list. Fixing the socket type keeps one entry per address rather than one
// per socket type.
std::vector<std::string> resolvedAddresses(const std::string& host) {
    addrinfo hints{.ai_flags = 0, .ai_family = AF_UNSPEC, .ai_socktype = SOCK_STREAM};
    addrinfo* results = nullptr;
    std::vector<std::string> addresses;
    if (getaddrinfo(host.c_str(), "443", &hints, &results) != 0) {
        return addresses;
    }
    for (addrinfo* entry = results; entry; entry = entry->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* address = entry->ai_family == AF_INET
                                  ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_addr)
                                  : &reinterpret_cast<sockaddr_in6*>(entry->ai_addr)->sin6_addr;
        inet_ntop(entry->ai_family, address, text, sizeof text);
        addresses.emplace_back(text);
    }
    freeaddrinfo(results);
    return addresses;
}

namespace {

// Deleters that let Key and Cert free their OpenSSL objects on every return path.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// The context names the issuer and the subject so that an extension such as authorityKeyIdentifier
// can take the issuer's key identifier. X509_add_ext adds a copy, so the extension is freed here.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    bool added = extension && X509_add_ext(cert, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

// A certificate for `commonName` valid from yesterday for a year, signed by `issuer`
// (itself when null).
Cert makeCertificate(const std::string& commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool ca) {
    Cert cert(X509_new());
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the 16-byte serial positive once it is encoded as an integer.
    serial[0] &= 0x7f;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
    BN_free(number);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                               -1, 0);
    // With no issuer, signer is the certificate itself, whose subject was just set, so a
    // self-signed CA gets an issuer equal to its subject.
    X509* signer = issuer ? issuer : cert.get();
    // The chain stops at the first step that fails. A CA gets keyCertSign and cRLSign, with no
    // extended key usage or authority key identifier. A leaf gets serverAuth and an authority key
    // identifier taken from the signer. No subjectAltName is added, so a leaf names its host only
    // in its common name.
    bool ok = X509_set_version(cert.get(), X509_VERSION_3) &&
              X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600) &&
              X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600) &&
              X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) && X509_set_pubkey(cert.get(), key) &&
              addExtension(cert.get(), signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
              addExtension(cert.get(), signer, NID_key_usage,
                           ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment") &&
              (ca || addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth")) &&
              addExtension(cert.get(), signer, NID_subject_key_identifier, "hash") &&
              (ca || addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always")) &&
              X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0;
    return ok ? std::move(cert) : nullptr;
}

}  // namespace

// Makes a new CA and leaf on each call and writes own-leaf.pem (leaf, then CA), own-leaf.key and
// own-ca.der into folder. It then runs trust_ca.exe under Wine on the CA file so that the prefix
// trusts it. A later call with the same folder overwrites these files. The returned name is
// own-leaf's path relative to pkiDir.
Result<std::string> makeTrustedLeafWithoutAltName(const std::string& commonName, const std::string& folder) {
    Key caKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
    Key leafKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
    if (!caKey || !leafKey) {
        return makeError("cannot make RSA keys");
    }
    Cert ca = makeCertificate("qvel exchange test CA", caKey.get(), nullptr, nullptr, true);
    Cert leaf = ca ? makeCertificate(commonName, leafKey.get(), ca.get(), caKey.get(), false) : nullptr;
    if (!leaf) {
        return makeError("cannot make the certificates for " + commonName);
    }
    fs::path base = fs::path(folder) / "own-leaf";
    fs::path der = fs::path(folder) / "own-ca.der";
    FILE* chain = std::fopen((base.string() + ".pem").c_str(), "wb");
    FILE* key = std::fopen((base.string() + ".key").c_str(), "wb");
    FILE* caDer = std::fopen(der.c_str(), "wb");
    bool written = chain && key && caDer && PEM_write_X509(chain, leaf.get()) == 1 &&
                   PEM_write_X509(chain, ca.get()) == 1 &&
                   PEM_write_PrivateKey(key, leafKey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
                   i2d_X509_fp(caDer, ca.get()) == 1;
    // Every file that was opened is closed before the result is checked, whether or not the writes
    // succeeded.
    for (FILE* file : {chain, key, caDer}) {
        if (file) {
            std::fclose(file);
        }
    }
    if (!written) {
        return makeError("cannot write the certificates in " + folder);
    }
    Result<peers::WineOutcome> trusted =
        peers::runWine({.program = QVEL_E2E_TRUST_CA, .arguments = {peers::winePath(der.string())}});
    if (!trusted) {
        return trusted.error();
    }
    if (trusted->exitCode != 0) {
        return makeError("trust_ca failed: " + trusted->err);
    }
    // The servers find a certificate by its name under the build's certificate folder.
    return fs::relative(base, peers::pkiDir()).string();
}

// The hosts are added only after the base SetUp, whose truncation of the hosts file would erase
// them, and not at all when the base skipped or failed.
void ExchangeTest::SetUp() {
    LauncherTest::SetUp();
    if (!IsSkipped() && !HasFatalFailure()) {
        ASSERT_FALSE(addHosts({"127.0.0.1 a.example.com b.example.com"}));
    }
}

// Returns null after recording a non-fatal failure, so the caller must check the pointer before
// using it.
std::unique_ptr<peers::TestServer> ExchangeTest::serve(peers::Behaviour behaviour, peers::Endpoint endpoint) {
    std::string where = endpoint.address + " port " + std::to_string(endpoint.port);
    Result<std::unique_ptr<peers::TestServer>> started = peers::TestServer::start(std::move(behaviour), endpoint);
    if (!started) {
        ADD_FAILURE() << "cannot start a server on " << where << ": " << started.error().text;
        return nullptr;
    }
    return std::move(started.value());
}

// Uses EXPECT and ADD_FAILURE rather than ASSERT, so the test can go on to check its servers. The
// result is nullopt only when the launch could not run at all.
std::optional<Launch> ExchangeTest::launchOpening(Opens opens) {
    Result<Launch> launch = this->launch();
    if (!launch) {
        ADD_FAILURE() << launch.error().text;
        return std::nullopt;
    }
    long long wall = launch->process.wallTime.count();
    std::printf("qvel.exe ended after %lld ms\n", wall);
    RecordProperty("wall_time_ms", static_cast<int>(wall));
    EXPECT_FALSE(launch->process.killed);
    EXPECT_EQ(launch->process.exitCode, 0) << "stderr: " << launch->process.err;
    std::string expected = startOf(opens == Opens::publicAddress ? kPublicAddress : kFallbackAddress);
    EXPECT_EQ(launch->commandLine.value_or("(the interpreter was not started)"), expected);
    return std::move(launch.value());
}

// Uses runProbe's default limit. The result is nullopt only when the tool could not run; a nonzero
// exit is a non-fatal failure that shows the tool's output.
std::optional<ProbeOutcome> ExchangeTest::probe(const std::string& url) {
    Result<ProbeOutcome> outcome = runProbe(url);
    if (!outcome) {
        ADD_FAILURE() << outcome.error().text;
        return std::nullopt;
    }
    std::printf("probe_tool %s: %s\n", url.c_str(), outcome->summary().c_str());
    EXPECT_EQ(outcome->process.exitCode, 0) << outcome->process.out << outcome->process.err;
    return std::move(outcome.value());
}

// Calls waitUntil in 20 ms slices, checking the deadline between them. It returns true once done
// holds, and false once bound has passed without that.
bool eventually(const peers::TestServer& server, const std::function<bool(const std::vector<peers::Connection>&)>& done,
                milliseconds bound) {
    constexpr milliseconds kPollInterval{20};
    auto deadline = Clock::now() + bound;
    while (!server.waitUntil(done, kPollInterval)) {
        if (Clock::now() >= deadline) {
            return false;
        }
    }
    return true;
}

// Flattens the requests of all connections, in the order that connections() lists them.
std::vector<peers::Request> requestsOf(const peers::TestServer& server) {
    std::vector<peers::Request> requests;
    for (const peers::Connection& connection : server.connections()) {
        requests.insert(requests.end(), connection.requests.begin(), connection.requests.end());
    }
    return requests;
}

}  // namespace qvel::e2e
