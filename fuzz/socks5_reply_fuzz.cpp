// The SOCKS5 client fed arbitrary proxy replies. The first byte picks whether the proxy
// URL carries credentials and how the rest is cut into pieces; feeding it in pieces
// must end exactly as feeding it at once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proxy/socks5.h"

namespace {

// What one run of feed ends with; consumed adds up only the bytes the client accepted, and it is
// compared only when both runs connected.
struct Ending {
    bool failed = false;
    bool connected = false;
    std::size_t consumed = 0;
};

// Each call starts a fresh client for the same route and target, so the two runs share no state,
// and hands it the replies in pieces of at most piece bytes.
Ending feed(const qvel::proxy::Route& route, std::string_view replies, std::size_t piece) {
    qvel::Result<qvel::proxy::Socks5Client> client = qvel::proxy::Socks5Client::start(route, "www.example.com", 443);
    if (!client) std::abort();
    Ending ending;
    while (!replies.empty()) {
        std::string_view chunk = replies.substr(0, piece);
        replies.remove_prefix(chunk.size());
        // Pending output is drained before each receive and its contents are not checked.
        client->takeOutput();
        qvel::Result<qvel::proxy::Socks5Progress> progress = client->receive(chunk);
        if (!progress) {
            ending.failed = true;
            return ending;
        }
        // A client may never report more bytes used than it was handed.
        if (progress->consumed > chunk.size()) std::abort();
        ending.consumed += progress->consumed;
        if (progress->state == qvel::proxy::Socks5State::connected) {
            ending.connected = true;
            // Once connected, further bytes must be refused, so a receive that succeeds aborts.
            if (client->receive("x")) std::abort();
            return ending;
        }
    }
    return ending;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    qvel::proxy::Route route;
    route.kind = qvel::proxy::RouteKind::socks5Proxy;
    route.host = "proxy.test";
    route.port = 1080;
    if (data[0] & 0x80) {
        route.hasUserInfo = true;
        route.user = "user";
        route.password = "secret";
    }
    // The low seven bits give pieces of 1 to 128 bytes; for example, 0x83 adds credentials and
    // cuts the replies into 4-byte pieces.
    std::size_t piece = (data[0] & 0x7f) + 1;
    std::string_view replies(reinterpret_cast<const char*>(data) + 1, size - 1);

    // A piece one byte longer than the replies feeds everything in a single call, even when the
    // replies are empty.
    Ending whole = feed(route, replies, replies.size() + 1);
    Ending pieces = feed(route, replies, piece);
    if (whole.failed != pieces.failed || whole.connected != pieces.connected) std::abort();
    if (whole.connected && whole.consumed != pieces.consumed) std::abort();
    return 0;
}
