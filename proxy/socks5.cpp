#include "proxy/socks5.h"

#include <cstdint>
#include <initializer_list>
#include <optional>

#include "http/ip_bytes.h"

namespace qvel::proxy {

namespace {

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kPasswordVersion = 1;
constexpr std::uint8_t kMethodNone = 0x00;
constexpr std::uint8_t kMethodPassword = 0x02;
constexpr std::uint8_t kNoAcceptableMethod = 0xff;
constexpr std::uint8_t kCommandConnect = 1;
constexpr std::uint8_t kAddressIpv4 = 1;
constexpr std::uint8_t kAddressName = 3;
constexpr std::uint8_t kAddressIpv6 = 4;
constexpr std::size_t kMaxField = 255;

std::uint8_t byteAt(const std::string& bytes, std::size_t index) { return static_cast<std::uint8_t>(bytes[index]); }

void appendByte(std::string& out, std::size_t value) { out.push_back(static_cast<char>(value & 0xff)); }

template <class Bytes>
void appendBytes(std::string& out, const Bytes& bytes) {
    for (std::uint8_t b : bytes) appendByte(out, b);
}

Result<std::string> socksConnectRequest(std::string_view host, unsigned short port) {
    std::string request;
    appendByte(request, kVersion);
    appendByte(request, kCommandConnect);
    appendByte(request, 0);
    if (std::optional<http::Ipv4Bytes> v4 = http::ipv4Bytes(host)) {
        appendByte(request, kAddressIpv4);
        appendBytes(request, *v4);
    } else if (std::optional<http::Ipv6Bytes> v6 = http::ipv6Bytes(host)) {
        appendByte(request, kAddressIpv6);
        appendBytes(request, *v6);
    } else {
        if (host.empty() || host.size() > kMaxField) return makeError("SOCKS5 cannot name this target host");
        appendByte(request, kAddressName);
        appendByte(request, host.size());
        request.append(host);
    }
    appendByte(request, port >> 8);
    appendByte(request, port);
    return request;
}

std::string replyCodeName(std::uint8_t code) {
    switch (code) {
        case 1: return "general SOCKS server failure";
        case 2: return "connection not allowed by ruleset";
        case 3: return "network unreachable";
        case 4: return "host unreachable";
        case 5: return "connection refused";
        case 6: return "TTL expired";
        case 7: return "command not supported";
        case 8: return "address type not supported";
        default: return "unassigned code";
    }
}

// The length of the whole connect reply, read from its address type (and for a name,
// from the name's length byte, which must be there).
std::optional<std::size_t> connectReplyLength(const std::string& reply) {
    constexpr std::size_t kFixed = 4 + 2;  // VER REP RSV ATYP, then BND.PORT
    switch (byteAt(reply, 3)) {
        case kAddressIpv4: return kFixed + 4;
        case kAddressIpv6: return kFixed + 16;
        case kAddressName: return kFixed + 1 + byteAt(reply, 4);
        default: return std::nullopt;
    }
}

}  // namespace

Result<Socks5Client> Socks5Client::start(const Route& proxy, std::string_view targetHost,
                                         unsigned short targetPort) {
    if (proxy.kind != RouteKind::socks5Proxy) return makeError("route is not a SOCKS5 proxy");
    Result<std::string> connectRequest = socksConnectRequest(targetHost, targetPort);
    if (!connectRequest) return connectRequest.error();

    Socks5Client client;
    client.connectRequest_ = std::move(connectRequest.value());
    // RFC 1929 gives each field one length byte.
    bool fieldsFit = proxy.user.size() <= kMaxField && proxy.password.size() <= kMaxField;
    client.offersPassword_ = !proxy.user.empty() && fieldsFit;
    appendByte(client.output_, kVersion);
    if (client.offersPassword_) {
        client.user_ = proxy.user;
        client.password_ = proxy.password;
        appendBytes(client.output_, std::initializer_list<std::uint8_t>{2, kMethodNone, kMethodPassword});
    } else {
        appendBytes(client.output_, std::initializer_list<std::uint8_t>{1, kMethodNone});
    }
    return client;
}

std::string Socks5Client::takeOutput() {
    std::string output;
    output.swap(output_);
    return output;
}

Result<Socks5Progress> Socks5Client::receive(std::string_view bytes) {
    if (phase_ == Phase::connected || phase_ == Phase::failed) return makeError("SOCKS5 negotiation already ended");
    pending_.append(bytes);
    while (true) {
        Result<Step> step = phase_ == Phase::methodReply ? readMethodReply()
                            : phase_ == Phase::authReply ? readAuthReply()
                                                         : readConnectReply();
        if (!step) {
            phase_ = Phase::failed;
            pending_.clear();
            return step.error();
        }
        if (*step == Step::needMore) return Socks5Progress{Socks5State::needMore, bytes.size()};
        if (*step == Step::done) {
            // Only the last input can hold bytes past the reply: the reply was incomplete before.
            std::size_t beyondReply = pending_.size() - replyLength_;
            pending_.clear();
            phase_ = Phase::connected;
            return Socks5Progress{Socks5State::connected, bytes.size() - beyondReply};
        }
    }
}

Result<Socks5Client::Step> Socks5Client::readMethodReply() {
    if (pending_.size() < 2) return Step::needMore;
    std::uint8_t version = byteAt(pending_, 0);
    std::uint8_t method = byteAt(pending_, 1);
    pending_.erase(0, 2);
    if (version != kVersion) return makeError("SOCKS5 proxy answered with version " + std::to_string(version));
    if (method == kNoAcceptableMethod) return makeError("SOCKS5 proxy accepts none of the offered methods");
    if (method == kMethodPassword && offersPassword_) {
        appendByte(output_, kPasswordVersion);
        appendByte(output_, user_.size());
        output_.append(user_);
        appendByte(output_, password_.size());
        output_.append(password_);
        phase_ = Phase::authReply;
        return Step::advanced;
    }
    if (method != kMethodNone) return makeError("SOCKS5 proxy chose a method not offered: " + std::to_string(method));
    output_.append(connectRequest_);
    phase_ = Phase::connectReply;
    return Step::advanced;
}

Result<Socks5Client::Step> Socks5Client::readAuthReply() {
    if (pending_.size() < 2) return Step::needMore;
    std::uint8_t version = byteAt(pending_, 0);
    std::uint8_t status = byteAt(pending_, 1);
    pending_.erase(0, 2);
    if (version != kPasswordVersion) {
        return makeError("SOCKS5 proxy answered the password with version " + std::to_string(version));
    }
    if (status != 0) return makeError("SOCKS5 proxy refused the user name and password");
    output_.append(connectRequest_);
    phase_ = Phase::connectReply;
    return Step::advanced;
}

// Fails as soon as a byte read so far rules the reply out, so a refusal does not wait
// for an address that may never come.
Result<Socks5Client::Step> Socks5Client::readConnectReply() {
    if (pending_.size() >= 1 && byteAt(pending_, 0) != kVersion) {
        return makeError("SOCKS5 proxy replied with version " + std::to_string(byteAt(pending_, 0)));
    }
    if (pending_.size() >= 2 && byteAt(pending_, 1) != 0) {
        std::uint8_t code = byteAt(pending_, 1);
        return makeError("SOCKS5 proxy refused the connection: reply " + std::to_string(code) + " (" +
                         replyCodeName(code) + ")");
    }
    if (pending_.size() < 4) return Step::needMore;
    std::uint8_t addressType = byteAt(pending_, 3);
    if (addressType == kAddressName && pending_.size() < 5) return Step::needMore;
    std::optional<std::size_t> length = connectReplyLength(pending_);
    if (!length) return makeError("SOCKS5 reply has address type " + std::to_string(addressType));
    if (pending_.size() < *length) return Step::needMore;
    replyLength_ = *length;
    return Step::done;
}

}  // namespace qvel::proxy
