// The launcher as a whole, under Wine: a test server on 127.0.0.1:443 plays the probed site,
// and the stand-in interpreter tells which address the launcher opened.
#include <algorithm>
#include <cstdio>

#include "launcher/addresses.h"
#include "tests/e2e/launch.h"

namespace qvel::e2e {
namespace {

using namespace peers;
using std::chrono::milliseconds;

// Far below the transport's own limits (10 s for a handshake, 30 s to connect), so a launcher
// that waits for one of those instead of its overall limit shows.
constexpr milliseconds kPromptExit{3000};
constexpr int kCloseNotify = 0;
constexpr int kBadCertificate = 42;
constexpr int kUnsupportedCertificate = 43;

enum class Opens { publicAddress, fallbackAddress };
enum class Probe {
    seen,  // the server received the HEAD request for "/"
    none,  // the server received no application byte at all
    any,
};

struct Case {
    std::string name;
    std::optional<Behaviour> server;  // on 127.0.0.1:443; nothing listens there without one
    Opens opens;
    Probe probe;
    int refusalAlert = kCloseNotify;  // the fatal alert a Windows client sends instead of the probe
    bool serverStalls = false;        // the launcher must give up on its own limit
};

// gtest names a failing case by this instead of by the bytes of the struct.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

Behaviour answering(int status, std::string certificate = "www", milliseconds delay = milliseconds(0)) {
    return {.certificate = std::move(certificate), .responses = {{"/", {.status = status, .delay = delay}}}};
}

Behaviour stalling(Stage stage) { return {.stage = stage}; }

std::string describe(const std::vector<Connection>& connections) {
    std::string text;
    for (const Connection& connection : connections) {
        text += "\n  connection: handshake " +
                std::string(connection.handshakeCompleted ? "completed" : "not completed") + ", " +
                std::to_string(connection.requests.size()) + " request(s), alerts:";
        for (const Alert& alert : connection.alertsReceived) {
            text += " " + std::to_string(alert.level) + "/" + std::to_string(alert.description);
        }
    }
    return text;
}

bool sawProbe(const std::vector<Connection>& connections) {
    return std::any_of(connections.begin(), connections.end(), [](const Connection& connection) {
        return std::any_of(connection.requests.begin(), connection.requests.end(),
                           [](const Request& request) { return request.method == "HEAD" && request.target == "/"; });
    });
}

bool receivedNothing(const std::vector<Connection>& connections) {
    return std::all_of(connections.begin(), connections.end(),
                       [](const Connection& connection) { return connection.received.empty(); });
}

class Launcher : public LauncherTest, public ::testing::WithParamInterface<Case> {};

TEST_P(Launcher, OpensTheAddressThatTheProbeChooses) {
    const Case& c = GetParam();
    std::unique_ptr<TestServer> server;
    if (c.server) {
        Result<std::unique_ptr<TestServer>> started = TestServer::start(*c.server, {.port = 443});
        ASSERT_TRUE(started.ok()) << started.error().text;
        server = std::move(started.value());
    }

    Result<Launch> launch = this->launch();
    ASSERT_TRUE(launch.ok()) << launch.error().text;
    std::printf("qvel.exe ended after %lld ms\n", static_cast<long long>(launch->process.wallTime.count()));
    RecordProperty("wall_time_ms", static_cast<int>(launch->process.wallTime.count()));

    EXPECT_FALSE(launch->process.killed);
    EXPECT_EQ(launch->process.exitCode, 0) << "stderr: " << launch->process.err;
    std::string expected = startOf(c.opens == Opens::publicAddress ? kPublicAddress : kFallbackAddress);
    EXPECT_EQ(launch->commandLine.value_or("(the interpreter was not started)"), expected);
    if (c.serverStalls) {
        EXPECT_LT(launch->process.wallTime, kPromptExit);
    }
    if (!server) {
        return;
    }
    // The launcher has ended, so its sockets close; the server then has the whole story.
    EXPECT_TRUE(server->waitUntilAllClosed(milliseconds(10000)));
    std::vector<Connection> connections = server->connections();
    std::printf("what the server saw:%s\n", describe(connections).c_str());
    if (c.probe == Probe::seen) {
        EXPECT_TRUE(sawProbe(connections));
    } else if (c.probe == Probe::none) {
        EXPECT_TRUE(receivedNothing(connections));
    }
    // Wine cannot send a fatal alert after its own verification, so a close (or close_notify)
    // stands for the alert there.
    for (const Connection& connection : connections) {
        for (const Alert& alert : connection.alertsReceived) {
            EXPECT_TRUE(alert.description == kCloseNotify || alert.description == c.refusalAlert)
                << "alert " << alert.description;
        }
    }
}

const Case kCases[] = {
    {"status200", answering(200), Opens::publicAddress, Probe::seen},
    {"status204", answering(204), Opens::fallbackAddress, Probe::seen},
    {"ecdsaCertificate", answering(200, "ecdsa"), Opens::publicAddress, Probe::seen},
    {"nothingListening", std::nullopt, Opens::fallbackAddress, Probe::none},
    {.name = "silentBeforeHandshake",
     .server = stalling(Stage::silentBeforeHandshake),
     .opens = Opens::fallbackAddress,
     .probe = Probe::none,
     .serverStalls = true},
    {.name = "silentAfterHandshake",
     .server = stalling(Stage::silentAfterHandshake),
     .opens = Opens::fallbackAddress,
     .probe = Probe::any,
     .serverStalls = true},
    {.name = "status200TooLate",
     .server = answering(200, "www", milliseconds(1500)),
     .opens = Opens::fallbackAddress,
     .probe = Probe::seen,
     .serverStalls = true},
    {"selfSigned", answering(200, "self-signed"), Opens::fallbackAddress, Probe::none, kBadCertificate},
    {"untrustedCa", answering(200, "untrusted"), Opens::fallbackAddress, Probe::none, kBadCertificate},
    {"expired", answering(200, "expired"), Opens::fallbackAddress, Probe::none, kBadCertificate},
    {"notYetValid", answering(200, "not-yet-valid"), Opens::fallbackAddress, Probe::none, kBadCertificate},
    {"otherHost", answering(200, "other-host"), Opens::fallbackAddress, Probe::none, kBadCertificate},
    {"clientAuthOnly", answering(200, "client-auth-only"), Opens::fallbackAddress, Probe::none, kBadCertificate},
    {"ed25519Key", answering(200, "ed25519"), Opens::fallbackAddress, Probe::none, kUnsupportedCertificate},
};

INSTANTIATE_TEST_SUITE_P(Probe, Launcher, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace qvel::e2e
