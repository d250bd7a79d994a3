// Real proxy servers for the end-to-end tests: squid (HTTP and HTTPS proxy, CONNECT, basic
// authentication) and dante (SOCKS5, with or without user name and password), each started
// in the foreground with a configuration, logs and pid file of its own in a temporary
// folder, listening on loopback, and stopped again when its object goes.
//
// They must run inside the test's own namespaces (tests/e2e/in-namespace.sh): squid reads
// the namespace's hosts file at its start, and dante's users are added to a passwd and
// shadow file that are bind-mounted over the system's for the namespace alone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "tests/e2e/proxies/proxy_peers.h"

namespace qvel::e2e::proxies {

// Why the real proxies cannot run here (a program missing), or nothing when they can.
std::optional<std::string> squidMissing();
std::optional<std::string> danteMissing();

// A program run in the foreground with its output in a file; stopped by SIGTERM, then
// SIGKILL when it outlives a bound.
class ChildProcess {
public:
    static Result<std::unique_ptr<ChildProcess>> start(const std::vector<std::string>& arguments,
                                                       const std::string& outputFile);
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool running();
    // Ends the program and whatever it started in its process group; tells whether it ended
    // on SIGTERM within `bound`.
    bool stop(std::chrono::milliseconds bound);

private:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    pid_t pid_;
    bool ended_ = false;
    bool stopped_ = false;
};

struct SquidOptions {
    std::optional<Credentials> basicAuth;  // when set, every request must carry exactly these
    bool tls = false;                      // an "https" proxy, presenting `certificate`
    std::string certificate = "www";
    std::string address = "127.0.0.1";
    uint16_t port = 0;  // 0: a free port
};

class Squid {
public:
    static Result<std::unique_ptr<Squid>> start(const SquidOptions& options);
    ~Squid();

    uint16_t port() const { return port_; }
    // Stops squid, which writes its access log out only then, and returns the log's lines
    // ("... TCP_DENIED/407 ... CONNECT www.example.com:443 ...").
    Result<std::vector<std::string>> stopAndReadAccessLog();

private:
    Squid() = default;
    std::string dir_;
    uint16_t port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

struct DanteOptions {
    // When set, dante asks for a user name and password (RFC 1929) and checks them against
    // the system's users, among which this one is added for the test.
    std::optional<Credentials> user;
    bool blockEverything = false;  // a rule that refuses every request
    std::string address = "127.0.0.1";
    uint16_t port = 0;  // 0: a free port
};

class Dante {
public:
    static Result<std::unique_ptr<Dante>> start(const DanteOptions& options);
    ~Dante();

    uint16_t port() const { return port_; }
    // dante's own log, for a failure's message.
    std::string log() const;

private:
    Dante() = default;
    Failure addSystemUser(const Credentials& user);

    std::string dir_;
    uint16_t port_ = 0;
    bool mountedUsers_ = false;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace qvel::e2e::proxies
