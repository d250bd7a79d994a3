// The "NO_PROXY" matcher against arbitrary hosts and lists. Input: host, a newline, the
// list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proxy/route.h"

namespace {

std::string upperCase(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t newline = input.find('\n');
    std::string_view host = input.substr(0, newline);
    std::string_view list = newline == std::string_view::npos ? std::string_view{} : input.substr(newline + 1);

    bool matches = qvel::proxy::noProxyMatches(host, list);
    // Case never counts, and neither does an empty entry at the end.
    if (qvel::proxy::noProxyMatches(upperCase(host), upperCase(list)) != matches) std::abort();
    if (list != "*" && qvel::proxy::noProxyMatches(host, std::string(list) + ",") != matches) std::abort();
    return 0;
}
