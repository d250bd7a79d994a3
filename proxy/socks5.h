// The client side of a SOCKS version 5 connection (RFC 1928), with the user name and
// password method (RFC 1929), sans I/O: the caller moves the bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"
#include "proxy/route.h"

namespace qvel::proxy {

enum class Socks5State { needMore, connected };

struct Socks5Progress {
    Socks5State state = Socks5State::needMore;
    // How many bytes of the input just given belong to the negotiation. Once connected,
    // the input's remaining bytes already come from the target through the proxy.
    std::size_t consumed = 0;
};

class Socks5Client {
public:
    // Prepares the greeting. Fails when `proxy` is not a SOCKS5 route, or when the target
    // host (as held in http::Url::host: IPv6 without brackets) is a name longer than
    // 255 bytes, or is empty.
    static Result<Socks5Client> start(const Route& proxy, std::string_view targetHost, unsigned short targetPort);

    // What to send to the proxy now: the greeting first, then each request as the
    // replies before it allow. Empty while a reply is awaited.
    std::string takeOutput();

    // Reads bytes from the proxy. Every refusal and every malformed reply fails, and so
    // does any call after the negotiation has ended either way.
    Result<Socks5Progress> receive(std::string_view bytes);

private:
    enum class Phase { methodReply, authReply, connectReply, connected, failed };
    enum class Step { needMore, advanced, done };

    Socks5Client() = default;
    Result<Step> readMethodReply();
    Result<Step> readAuthReply();
    Result<Step> readConnectReply();

    Phase phase_ = Phase::methodReply;
    bool offersPassword_ = false;
    std::string user_;
    std::string password_;
    std::string connectRequest_;
    std::string output_;
    std::string pending_;
    std::size_t replyLength_ = 0;
};

}  // namespace qvel::proxy
