// The harness that the launcher's end-to-end tests stand on: the namespace that
// in-namespace.sh makes and the Wine runner. A fault here would pass for a launcher fault.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "launcher/addresses.h"
#include "tests/e2e/launch.h"

namespace qvel::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

using Harness = LauncherTest;

// Resolves only IPv4 stream addresses for port 443 and returns the first result in dotted form. On
// any lookup failure it returns "(no address)" so that a failed EXPECT_EQ prints something
// readable instead of an empty string.
std::string resolved(const std::string& host) {
    addrinfo* results = nullptr;
    addrinfo hints{.ai_flags = 0, .ai_family = AF_INET, .ai_socktype = SOCK_STREAM};
    if (getaddrinfo(host.c_str(), "443", &hints, &results) != 0) {
        return "(no address)";
    }
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(results->ai_addr)->sin_addr, text, sizeof text);
    freeaddrinfo(results);
    return text;
}

// made means poll saw the socket writable with SO_ERROR zero, refused means writable with any
// error, and pending means the wait ran out first.
enum class Connect { made, refused, pending };

// A connection attempt watched for `wait`: a blackholed address neither connects nor refuses.
Connect tryConnect(int family, const std::string& address, milliseconds wait) {
    // The socket is non-blocking, so connect returns at once and the outcome is decided by the
    // bounded poll below, not by connect's own return value.
    int socket = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_storage storage{};
    socklen_t length;
    if (family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(443);
        inet_pton(AF_INET, address.c_str(), &v4->sin_addr);
        length = sizeof *v4;
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(443);
        inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr);
        length = sizeof *v6;
    }
    ::connect(socket, reinterpret_cast<sockaddr*>(&storage), length);
    // POLLOUT fires when the connect finishes either way, accepted or rejected, which is why
    // SO_ERROR is read afterwards to tell the two apart.
    pollfd fd{socket, POLLOUT, 0};
    Connect result = Connect::pending;
    // poll returns 0 on timeout, so the result stays pending; only a single ready descriptor is
    // taken as a finished attempt.
    if (::poll(&fd, 1, static_cast<int>(wait.count())) == 1) {
        int error = 0;
        socklen_t size = sizeof error;
        getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size);
        result = error == 0 ? Connect::made : Connect::refused;
    }
    ::close(socket);
    return result;
}

// Both configured hosts must resolve to loopback inside the namespace. addHosts must return a
// false value before the new hosts line is expected to resolve to its address.
TEST_F(Harness, NamespaceMapsTheProbedHostAndBlackholesItsTestRoutes) {
    EXPECT_EQ(resolved(hostOf(kProbeAddress)), "127.0.0.1");
    EXPECT_EQ(resolved(hostOf(kPublicAddress)), "127.0.0.1");
    ASSERT_FALSE(addHosts({"10.99.0.7 added.example.com"}));
    EXPECT_EQ(resolved("added.example.com"), "10.99.0.7");

    // Nothing listens on loopback 443, so that attempt is refused quickly. The two test routes
    // must stay pending for the whole wait, which shows they are dropped rather than rejected.
    EXPECT_EQ(tryConnect(AF_INET, "127.0.0.1", milliseconds(2000)), Connect::refused);
    EXPECT_EQ(tryConnect(AF_INET, "10.99.0.1", milliseconds(1000)), Connect::pending);
    EXPECT_EQ(tryConnect(AF_INET6, "100::1", milliseconds(1000)), Connect::pending);
}

TEST_F(Harness, RunnerReportsTheExitCodeAndOutputOfAProgram) {
    // The program is run with no arguments, so it is expected to print its usage on stderr and
    // exit with code 2 without being killed.
    ASSERT_TRUE(fs::exists(QVEL_E2E_TRUST_CA)) << "build trust_ca in the x86_64 build";
    Result<peers::WineOutcome> run = peers::runWine({.program = QVEL_E2E_TRUST_CA});
    ASSERT_TRUE(run.ok()) << run.error().text;
    EXPECT_FALSE(run->killed);
    EXPECT_EQ(run->exitCode, 2);
    EXPECT_NE(run->err.find("usage: trust_ca"), std::string::npos) << run->err;
}

TEST_F(Harness, RunnerPassesTheEnvironmentAndKillsAProgramAtItsBound) {
    // The stand-in records its environment, then waits while its ".hold" file exists.
    fs::path program = fs::path(standinDir()) / "holder.exe";
    // The copy gets its own name so that its ".hold" and ".record" files sit beside it. The
    // ".hold" file keeps it waiting, so only the 5000 ms bound can end it.
    fs::copy_file(standinDir() + "/cmd.exe", program);
    std::ofstream(program.string() + ".hold").put('1');
    // Set in this test process so the runner's nullopt entry has an inherited variable to remove.
    // It is unset right after the run so later tests do not inherit it.
    setenv("QVEL_E2E_REMOVED", "1", 1);
    Result<peers::WineOutcome> run = peers::runWine(
        {.program = program.string(),
         .environment = {{"QVEL_E2E_ADDED", "no"}, {"QVEL_E2E_ADDED", "yes"}, {"QVEL_E2E_REMOVED", std::nullopt}},
         .bound = milliseconds(5000)});
    // The duplicated key checks that the later entry wins: "yes" must reach the program and "no"
    // must not.
    unsetenv("QVEL_E2E_REMOVED");
    ASSERT_TRUE(run.ok()) << run.error().text;
    EXPECT_TRUE(run->killed);
    // A killed run must have lasted at least its bound.
    EXPECT_GE(run->wallTime, milliseconds(5000));

    // The program writes its record before it starts waiting, so the record exists even though the
    // program was killed.
    std::optional<std::vector<std::string>> record = readStandinRecord(program.string() + ".record");
    ASSERT_TRUE(record) << "the program wrote no record";
    auto has = [&](const std::string& entry) {
        return std::find(record->begin(), record->end(), entry) != record->end();
    };
    EXPECT_TRUE(has("QVEL_E2E_ADDED=yes"));
    EXPECT_FALSE(has("QVEL_E2E_ADDED=no"));
    EXPECT_FALSE(has("QVEL_E2E_REMOVED=1"));
}

}  // namespace
}  // namespace qvel::e2e
