// Reading a proxy variable's value, and choosing a route with it in every variable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/url.h"
#include "proxy/route.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string value(reinterpret_cast<const char*>(data), size);

    qvel::Result<qvel::proxy::Route> route = qvel::proxy::readProxyValue(value);
    if (route && (route->isDirect() || route->host.empty())) std::abort();

    static const qvel::http::Url target = qvel::http::parseUrl("https://www.example.com/").value();
    qvel::proxy::ProxyEnvironment environment{value, value, value, {}};
    qvel::Result<qvel::proxy::Route> chosen = qvel::proxy::chooseRoute(target, environment);
    // The list is the value itself: either it sends the host direct or the value decides.
    if (chosen && !chosen->isDirect() && !(route && *chosen == *route)) std::abort();
    if (!chosen && route) std::abort();
    return 0;
}
