/*
 * Starts real squid and dante programs as child processes for end-to-end tests, each with its own
 * temporary directory holding the generated configuration, pid file and logs. ChildProcess spawns
 * a program in a process group of its own with its output in a file. Its stop sends SIGTERM, then
 * SIGKILL once the bound passes, and then kills the whole group to catch leftover helpers.
 * Squid::start and Dante::start choose a free port when none is given, write the configuration,
 * spawn the program and poll awaitReady until it answers. Password hashes come from openssl
 * passwd, and dante's user lives in bind-mounted copies of /etc/passwd and /etc/shadow, which the
 * destructor unmounts after the process has stopped.
 */
#include "tests/e2e/proxies/real_proxies.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

// Passed to posix_spawn, so each child inherits the test program's environment, including the
// namespace marker.
extern char** environ;

namespace qvel::e2e::proxies {

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Generous: both start in well under a second, but the machine may be busy.
constexpr milliseconds kStartBound{20000};
// squid lets its helpers finish, which takes a second or so even with no lifetime left.
constexpr milliseconds kStopBound{10000};
// The interval between checks in every polling loop here: readiness, a child's end, and openssl
// finishing.
constexpr milliseconds kPollEvery{20};

// The user that squid drops to (Debian's build default); its files must be its own.
constexpr char kSquidUser[] = "proxy";
// The shells and ids of an added user do not matter: dante checks only the password.
constexpr char kAddedUserFields[] = ":4242:4242::/nonexistent:/usr/sbin/nologin";

// Reports the first program whose path is empty or not executable, or nullopt when all can run; an
// empty path names a program the build did not find.
std::optional<std::string> missing(std::initializer_list<const char*> programs) {
    for (const char* program : programs) {
        if (*program == '\0' || ::access(program, X_OK) != 0) {
            return std::string("not installed: ") + (*program ? program : "(not found at configure time)");
        }
    }
    return std::nullopt;
}

// Reads the whole file as bytes; nullopt only when it cannot be opened, so an existing empty file
// gives an empty string.
std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The mode is set with chmod after writing, since the creation mode of the stream is subject to
// the umask; a failed write or chmod gives an error, success an empty Failure.
Failure writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out || ::chmod(path.c_str(), mode) != 0) {
        return makeError("cannot write " + path);
    }
    return std::nullopt;
}

Result<std::string> makeTempDir() {
    char pattern[] = "/tmp/qvel-proxy.XXXXXX";
    // mkdtemp overwrites the trailing X's in place and creates the directory with mode 0700, so
    // pattern becomes its path.
    if (!mkdtemp(pattern)) {
        return makeError(std::string("mkdtemp: ") + std::strerror(errno));
    }
    return std::string(pattern);
}

void removeDir(const std::string& dir) {
    // An object whose start failed before it had a directory holds an empty path and removes
    // nothing; removal errors are ignored.
    if (!dir.empty()) {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
}

// A port that nothing in the namespace listens on, for a program that wants its port named.
Result<uint16_t> freePort(const std::string& address) {
    // Binding to port 0 lets the kernel pick a port, which getsockname reads back; the socket is
    // closed before returning, so the port is only known to be free at that moment.
    int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in bound{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {}, .sin_zero = {}};
    inet_pton(AF_INET, address.c_str(), &bound.sin_addr);
    socklen_t length = sizeof bound;
    bool ok = socket >= 0 && ::bind(socket, reinterpret_cast<sockaddr*>(&bound), sizeof bound) == 0 &&
              getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length) == 0;
    if (socket >= 0) {
        ::close(socket);
    }
    if (!ok) {
        return makeError("no free port on " + address + ": " + std::strerror(errno));
    }
    return ntohs(bound.sin_port);
}

// A connection to address:port, with `hello` sent and a reply of `replyLength` bytes read
// when asked for: whether the server answers yet.
bool answers(const std::string& address, uint16_t port, const std::string& hello = {}, size_t replyLength = 0) {
    // With the defaults (no hello, replyLength 0) the check is only that connect succeeds, since
    // sending zero bytes succeeds at once.
    int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {}, .sin_zero = {}};
    inet_pton(AF_INET, address.c_str(), &target.sin_addr);
    // The five-second receive timeout makes recv on a silent server fail instead of blocking, so
    // one poll in awaitReady cannot hang.
    timeval timeout{.tv_sec = 5, .tv_usec = 0};
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    bool ok = socket >= 0 && ::connect(socket, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 &&
              ::send(socket, hello.data(), hello.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(hello.size());
    size_t received = 0;
    char buffer[64];
    // Reads until at least replyLength bytes arrived, more in one read being accepted; end of
    // stream or an error makes the answer false.
    while (ok && received < replyLength) {
        ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
        ok = got > 0;
        received += ok ? static_cast<size_t>(got) : 0;
    }
    if (socket >= 0) {
        ::close(socket);
    }
    return ok;
}

// Waits, bounded, until the server answers; a server that ended on the way fails at once.
Failure awaitReady(ChildProcess& process, const std::string& name, const std::string& logFile,
                   const std::function<bool()>& ready) {
    // ready is tried before the process is checked, so a server that answered counts as ready even
    // if it ended since; at 20 ms a poll, the 20 s bound allows roughly a thousand tries.
    auto deadline = std::chrono::steady_clock::now() + kStartBound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) {
            return std::nullopt;
        }
        if (!process.running()) {
            return makeError(name + " ended at its start:\n" + readFile(logFile).value_or("(no output)"));
        }
        std::this_thread::sleep_for(kPollEvery);
    }
    return makeError(name + " did not answer within " + std::to_string(kStartBound.count()) + " ms:\n" +
                     readFile(logFile).value_or("(no output)"));
}

// `openssl passwd` with the given algorithm option ("-apr1", "-6"), the password read from
// a file so that no shell or argument list ever holds it.
Result<std::string> passwordHash(const std::string& dir, const std::string& algorithm, const std::string& password) {
    // The password file is written 0600, and stdout and stderr of openssl both go to the output
    // file.
    std::string input = dir + "/password.txt";
    std::string output = dir + "/password.hash";
    if (Failure failure = writeFile(input, password + "\n", 0600)) {
        return *failure;
    }
    Result<std::unique_ptr<ChildProcess>> openssl =
        ChildProcess::start({QVEL_OPENSSL_PROGRAM, "passwd", algorithm, "-in", input}, output);
    if (!openssl) {
        return openssl.error();
    }
    auto deadline = std::chrono::steady_clock::now() + kStartBound;
    while ((*openssl)->running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kPollEvery);
    }
    (*openssl)->stop(milliseconds(0));
    std::string hash = readFile(output).value_or("");
    // Both files are removed before the result is checked, so the password is not left in the
    // directory on failure either.
    fs::remove(input);
    fs::remove(output);
    // Strips trailing CR and LF; for an output of only newlines find_last_not_of gives npos, npos
    // + 1 wraps to 0, and the whole string is erased.
    hash.erase(hash.find_last_not_of("\r\n") + 1);
    // Anything not beginning with '$', such as an error message from openssl's stderr, is refused
    // as a hash.
    if (hash.empty() || hash[0] != '$') {
        return makeError("openssl passwd " + algorithm + " gave no hash");
    }
    return hash;
}

bool insideTestNamespace() {
    // The marker counts only when set and non-empty.
    const char* marker = std::getenv("QVEL_IN_NAMESPACE");
    return marker && *marker;
}

}  // namespace

std::optional<std::string> squidMissing() {
    // The basic-auth helper is required even for a squid started without basic authentication.
    return missing({QVEL_SQUID_PROGRAM, QVEL_SQUID_BASIC_AUTH, QVEL_OPENSSL_PROGRAM});
}

std::optional<std::string> danteMissing() { return missing({QVEL_DANTED_PROGRAM, QVEL_OPENSSL_PROGRAM}); }

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const std::vector<std::string>& arguments,
                                                          const std::string& outputFile) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // stdin comes from /dev/null, stdout goes to the truncated output file, and stderr is a
    // duplicate of stdout, so both land in one file.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // A group of its own, so the helpers it starts can be found again by its id; and the
    // default for SIGPIPE, which the test program ignores.
    sigset_t none;
    sigset_t pipe;
    sigemptyset(&none);
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // A process group of 0 makes the child's group id equal its pid, which stop relies on with
    // kill(-pid_).
    posix_spawnattr_setpgroup(&attributes, 0);
    // An empty mask, so the child does not inherit signals blocked in the test program.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &pipe);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        // argv points into the strings of arguments, which stay alive until posix_spawn has
        // returned.
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn does no PATH search, so arguments[0] must be a path to the program.
    int error = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns the error number itself rather than setting errno.
    if (error != 0) {
        return makeError("cannot start " + arguments[0] + ": " + std::strerror(error));
    }
    return std::unique_ptr<ChildProcess>(new ChildProcess(pid));
}

// Does nothing when stop already ran.
ChildProcess::~ChildProcess() { stop(kStopBound); }

bool ChildProcess::running() {
    // A nonblocking waitpid reaps the child once it has ended; ended_ then stays set, so the pid
    // is never waited for again.
    if (!ended_ && ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        ended_ = true;
    }
    return !ended_;
}

bool ChildProcess::stop(milliseconds bound) {
    // Only the first call acts; later calls return true whatever happened.
    if (stopped_) {
        return true;
    }
    stopped_ = true;
    // Stays true when the process ended within the bound, or had ended already, and false when
    // SIGKILL was needed.
    bool onItsOwn = true;
    if (running()) {
        ::kill(pid_, SIGTERM);
        auto deadline = std::chrono::steady_clock::now() + bound;
        while (running() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(kPollEvery);
        }
        if (running()) {
            onItsOwn = false;
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            ended_ = true;
        }
    }
    // Helpers that outlived it are still in its group, whose id is its own.
    ::kill(-pid_, SIGKILL);
    return onItsOwn;
}

Result<std::unique_ptr<Squid>> Squid::start(const SquidOptions& options) {
    if (std::optional<std::string> absent = squidMissing()) {
        return makeError(*absent);
    }
    const passwd* user = ::getpwnam(kSquidUser);
    if (!user) {
        return makeError(std::string("no user \"") + kSquidUser + "\" for squid to run as");
    }
    // On each early return this pointer is destroyed, and the destructor stops any started process
    // and removes the directory.
    std::unique_ptr<Squid> squid(new Squid());
    Result<std::string> dir = makeTempDir();
    if (!dir) {
        return dir.error();
    }
    squid->dir_ = *dir;
    // squid writes its logs after it has dropped to its own user.
    if (::chown(dir->c_str(), user->pw_uid, user->pw_gid) != 0) {
        return makeError("cannot hand " + *dir + " to squid's user");
    }
    squid->port_ = options.port;
    // Port 0 in the options means any free port on the address.
    if (squid->port_ == 0) {
        Result<uint16_t> port = freePort(options.address);
        if (!port) {
            return port.error();
        }
        squid->port_ = *port;
    }

    std::ostringstream config;
    std::string listen = options.address + ":" + std::to_string(squid->port_);
    // With TLS squid listens with https_port, using the certificate and key pair of the test PKI
    // named in the options.
    if (options.tls) {
        config << "https_port " << listen << " tls-cert=" << peers::pkiFile(options.certificate + ".pem")
               << " tls-key=" << peers::pkiFile(options.certificate + ".key") << "\n";
    } else {
        config << "http_port " << listen << "\n";
    }
    config << "visible_hostname qvel-test-proxy\n"
           << "cache_effective_user " << kSquidUser << "\n"
           << "hosts_file /etc/hosts\n"
           << "cache deny all\n"
           << "pid_filename " << *dir << "/squid.pid\n"
           << "cache_log " << *dir << "/cache.log\n"
           << "access_log stdio:" << *dir << "/access.log\n"
           << "cache_store_log none\n"
           << "coredump_dir " << *dir << "\n"
           << "netdb_filename none\n"
           << "pinger_enable off\n"
           << "shutdown_lifetime 0 seconds\n";
    // The password is hashed with the apr1 algorithm into a users file that the basic helper
    // reads; then only authenticated requests pass and all others are denied.
    if (options.basicAuth) {
        Result<std::string> hash = passwordHash(*dir, "-apr1", options.basicAuth->password);
        if (!hash) {
            return hash.error();
        }
        std::string users = *dir + "/users";
        if (Failure failure = writeFile(users, options.basicAuth->user + ":" + *hash + "\n")) {
            return *failure;
        }
        config << "auth_param basic program " << QVEL_SQUID_BASIC_AUTH << " " << users << "\n"
               << "auth_param basic children 1 startup=1 idle=1\n"
               << "auth_param basic realm qvel\n"
               << "acl authenticated proxy_auth REQUIRED\n"
               << "http_access allow authenticated\n"
               << "http_access deny all\n";
    } else {
        // Without basic authentication every request is allowed.
        config << "http_access allow all\n";
    }
    std::string configFile = *dir + "/squid.conf";
    if (Failure failure = writeFile(configFile, config.str())) {
        return *failure;
    }

    std::string output = *dir + "/squid.out";
    Result<std::unique_ptr<ChildProcess>> process =
        ChildProcess::start({QVEL_SQUID_PROGRAM, "-N", "-f", configFile}, output);
    if (!process) {
        return process.error();
    }
    squid->process_ = std::move(*process);
    std::string address = options.address;
    uint16_t port = squid->port_;
    // Ready once a TCP connect to the port succeeds; on failure the error carries cache.log rather
    // than squid.out.
    if (Failure failure = awaitReady(*squid->process_, "squid", *dir + "/cache.log",
                                     [&] { return answers(address, port); })) {
        return *failure;
    }
    return squid;
}

Squid::~Squid() {
    // The process is stopped first, so squid is no longer writing its logs when the directory is
    // removed.
    process_.reset();
    removeDir(dir_);
}

// Stops squid first so the access log is complete, then splits it into lines; a trailing newline
// adds no empty last line, and a later destructor's stop returns at once.
Result<std::vector<std::string>> Squid::stopAndReadAccessLog() {
    if (process_) {
        process_->stop(kStopBound);
    }
    std::optional<std::string> text = readFile(dir_ + "/access.log");
    if (!text) {
        return makeError("squid wrote no access log");
    }
    std::vector<std::string> lines;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

Result<std::unique_ptr<Dante>> Dante::start(const DanteOptions& options) {
    if (std::optional<std::string> absent = danteMissing()) {
        return makeError(*absent);
    }
    std::unique_ptr<Dante> dante(new Dante());
    Result<std::string> dir = makeTempDir();
    if (!dir) {
        return dir.error();
    }
    dante->dir_ = *dir;
    ::chmod(dir->c_str(), 0755);
    // The user is added before the configuration is written and fails outside the test's
    // namespace.
    if (options.user) {
        if (Failure failure = dante->addSystemUser(*options.user)) {
            return *failure;
        }
    }
    dante->port_ = options.port;
    if (dante->port_ == 0) {
        Result<uint16_t> port = freePort(options.address);
        if (!port) {
            return port.error();
        }
        dante->port_ = *port;
    }

    std::ostringstream config;
    // The username method is chosen exactly when a user was given, else no authentication.
    config << "logoutput: " << *dir << "/danted.log\n"
           << "internal: " << options.address << " port = " << dante->port_ << "\n"
           << "external: 127.0.0.1\n"
           << "clientmethod: none\n"
           << "socksmethod: " << (options.user ? "username" : "none") << "\n"
           << "user.privileged: root\n"
           << "user.unprivileged: nobody\n"
           << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
    // One keyword a line: a list such as "command:" runs on to the next keyword otherwise.
    if (options.blockEverything) {
        // The block rule is written ahead of the pass rule, and is omitted unless blockEverything
        // is set.
        config << "socks block {\n  from: 0.0.0.0/0 to: 0.0.0.0/0\n  log: connect error\n}\n";
    }
    config << "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  command: connect\n  log: connect error\n}\n";
    std::string configFile = *dir + "/danted.conf";
    if (Failure failure = writeFile(configFile, config.str())) {
        return *failure;
    }

    Result<std::unique_ptr<ChildProcess>> process = ChildProcess::start(
        {QVEL_DANTED_PROGRAM, "-f", configFile, "-p", *dir + "/danted.pid"}, *dir + "/danted.out");
    if (!process) {
        return process.error();
    }
    dante->process_ = std::move(*process);
    // Ready once a child of its answers a greeting, not merely once it listens.
    std::string address = options.address;
    uint16_t port = dante->port_;
    // The greeting offers one method, the one matching whether a user is required; dante counts as
    // ready once two reply bytes come back.
    std::string greeting = options.user ? std::string("\x05\x01\x02", 3) : std::string("\x05\x01\x00", 3);
    if (Failure failure = awaitReady(*dante->process_, "danted", *dir + "/danted.out",
                                     [&] { return answers(address, port, greeting, 2); })) {
        // The error gets danted.log appended, since the readiness wait only attached danted.out.
        return makeError(failure->text + "\n" + dante->log());
    }
    return dante;
}

Dante::~Dante() {
    // The process is stopped before the mounts go, and the unmounts run in reverse order of
    // mounting.
    process_.reset();
    if (mountedUsers_) {
        ::umount("/etc/shadow");
        ::umount("/etc/passwd");
    }
    removeDir(dir_);
}

std::string Dante::log() const { return readFile(dir_ + "/danted.log").value_or("(no log)"); }

// dante's "username" method checks the system's users; the test's user exists only in
// copies of passwd and shadow that are mounted over the originals in this mount namespace.
Failure Dante::addSystemUser(const Credentials& user) {
    // Refused unless the namespace marker is set, since the mounts below cover /etc/passwd and
    // /etc/shadow.
    if (!insideTestNamespace()) {
        return makeError("a system user is added only inside the test's own namespaces (in-namespace.sh)");
    }
    // An existing name is refused, so the appended lines never duplicate an entry.
    if (::getpwnam(user.user.c_str())) {
        return makeError("the user \"" + user.user + "\" exists already");
    }
    // The system copy gets a hash from the -6 algorithm, where squid's users file takes apr1.
    Result<std::string> hash = passwordHash(dir_, "-6", user.password);
    if (!hash) {
        return hash.error();
    }
    std::optional<std::string> passwd = readFile("/etc/passwd");
    std::optional<std::string> shadow = readFile("/etc/shadow");
    if (!passwd || !shadow) {
        return makeError("cannot read /etc/passwd and /etc/shadow");
    }
    std::string passwdCopy = dir_ + "/passwd";
    std::string shadowCopy = dir_ + "/shadow";
    if (Failure failure = writeFile(passwdCopy, *passwd + user.user + ":x" + kAddedUserFields + "\n")) {
        return failure;
    }
    // The shadow copy is written 0640, stricter than the passwd copy.
    if (Failure failure = writeFile(shadowCopy, *shadow + user.user + ":" + *hash + ":19000:0:99999:7:::\n", 0640)) {
        return failure;
    }
    if (::mount(passwdCopy.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
        return makeError(std::string("cannot mount over /etc/passwd: ") + std::strerror(errno));
    }
    if (::mount(shadowCopy.c_str(), "/etc/shadow", nullptr, MS_BIND, nullptr) != 0) {
        ::umount("/etc/passwd");
        return makeError(std::string("cannot mount over /etc/shadow: ") + std::strerror(errno));
    }
    // Set only after both mounts succeeded, which is what the destructor's unmounts depend on.
    mountedUsers_ = true;
    return std::nullopt;
}

}  // namespace qvel::e2e::proxies
