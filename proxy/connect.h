// HTTP proxies: the CONNECT tunnel for "https" targets, and the credentials that a plain
// "http" request sent to the proxy carries.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "http/http1.h"
#include "http/message.h"
#include "http/url.h"
#include "proxy/route.h"

namespace qvel::proxy {

// "host:port" naming the tunnel's far end: the target's host ("[v6]" bracketed) and its
// port, 443 for "https" unless the URL names one.
std::string connectAuthority(const http::Url& target);

// The CONNECT request header, with "Proxy-Authorization" when the proxy URL carries user
// information (the password empty when it gives none).
std::string writeConnectRequest(std::string_view targetHostPort, const Route& proxy);

// "Proxy-Authorization" for an HTTP or HTTPS proxy whose URL carries user information,
// else nothing: the trailing fields of a plain "http" request sent to that proxy.
std::vector<http::Field> proxyAuthorizationFields(const Route& proxy);

enum class TunnelState { needMore, open };

struct TunnelProgress {
    TunnelState state = TunnelState::needMore;
    // How many bytes of the input just given belong to the proxy's reply. Once open, the
    // input's remaining bytes already come from the target.
    std::size_t consumed = 0;
};

// Reads the proxy's reply to CONNECT. Only status 200 opens the tunnel; any other final
// status fails, and the reply goes no further than the error text.
class ConnectReplyReader {
public:
    Result<TunnelProgress> receive(std::string_view bytes);

private:
    http::ResponseParser parser_;
    std::size_t fedBefore_ = 0;
    bool ended_ = false;
};

}  // namespace qvel::proxy
