#include "proxy/connect.h"

#include "http/base64.h"

namespace qvel::proxy {

namespace {

std::string basicCredentials(const Route& proxy) {
    return "Basic " + http::base64Encode(proxy.user + ":" + proxy.password);
}

bool speaksHttp(const Route& proxy) {
    return proxy.kind == RouteKind::httpProxy || proxy.kind == RouteKind::httpsProxy;
}

}  // namespace

std::string connectAuthority(const http::Url& target) {
    bool ipv6 = target.host.find(':') != std::string::npos;
    std::string host = ipv6 ? "[" + target.host + "]" : target.host;
    return host + ":" + std::to_string(target.effectivePort());
}

std::string writeConnectRequest(std::string_view targetHostPort, const Route& proxy) {
    std::string request;
    request.append("CONNECT ").append(targetHostPort).append(" HTTP/1.1\r\n");
    request.append("Host: ").append(targetHostPort).append("\r\n");
    request.append("User-Agent: ").append(http::kUserAgent).append("\r\n");
    if (proxy.hasUserInfo) request.append("Proxy-Authorization: ").append(basicCredentials(proxy)).append("\r\n");
    request.append("\r\n");
    return request;
}

std::vector<http::Field> proxyAuthorizationFields(const Route& proxy) {
    if (!speaksHttp(proxy) || !proxy.hasUserInfo) return {};
    return {http::Field{"Proxy-Authorization", basicCredentials(proxy)}};
}

Result<TunnelProgress> ConnectReplyReader::receive(std::string_view bytes) {
    if (ended_) return makeError("proxy tunnel reply already read");
    http::ResponseParser::State state = parser_.feed(bytes);
    std::size_t fedBefore = fedBefore_;
    fedBefore_ += bytes.size();
    if (state == http::ResponseParser::State::needMore) return TunnelProgress{TunnelState::needMore, bytes.size()};
    ended_ = true;
    if (state == http::ResponseParser::State::failed) {
        return makeError("proxy sent a malformed tunnel reply: " + parser_.error().text);
    }
    int status = parser_.response().status;
    if (status != 200) return makeError("proxy refused the tunnel with status " + std::to_string(status));
    return TunnelProgress{TunnelState::open, parser_.consumed() - fedBefore};
}

}  // namespace qvel::proxy
