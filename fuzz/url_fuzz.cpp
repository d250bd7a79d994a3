// URL parsing and reference resolution meet whatever a server puts in "Location". Besides
// memory errors this checks that every accepted URL writes out as ASCII without blanks
// and reads back the same, and that resolution leaves no dot segments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/url.h"

namespace {

using qvel::http::Url;

void require(bool condition) {
    if (!condition) std::abort();
}

// Rejects the blank, every control byte at or below 0x20, DEL and every byte from 0x80 up, so raw
// UTF-8 fails.
bool isPlainAscii(std::string_view text) {
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F) return false;
    }
    return true;
}

// start may reach path.size(), so a trailing slash yields a final empty segment; "/a/../b" gives
// "", "a", then "..", which returns true.
bool hasDotSegment(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        // With no slash left, npos as the length reads to the end of the path.
        std::string_view segment = path.substr(start, end == std::string_view::npos ? end : end - start);
        if (segment == "." || segment == "..") return true;
        if (end == std::string_view::npos) return false;
        start = end + 1;
    }
    return false;
}

// Checks what every accepted Url must hold, then reparses withoutUserInfo() and requires every
// part but the credentials to come back equal.
void checkUrl(const Url& url) {
    std::string target = url.requestTarget();
    require(!target.empty() && target[0] == '/');
    require(isPlainAscii(target));
    require(isPlainAscii(url.hostHeader()));
    require(isPlainAscii(url.withoutUserInfo()));
    require(url.path.empty() || url.path[0] == '/');
    if (url.scheme == "http" || url.scheme == "https") require(!url.host.empty());

    qvel::Result<Url> again = qvel::http::parseUrl(url.withoutUserInfo());
    require(again.ok());
    require(again->scheme == url.scheme && again->host == url.host && again->port == url.port);
    require(again->path == url.path && again->hasQuery == url.hasQuery && again->query == url.query);
    require(!again->hasUserInfo);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The base has credentials, a port, a parameter in its last segment and a query, so references
    // exercise each part of resolution; it is parsed once per process.
    static const Url base = qvel::http::parseUrl("https://user:pw@www.example.com:8443/a/b/c;p?q").value();
    std::string_view text(reinterpret_cast<const char*>(data), size);

    qvel::Result<Url> url = qvel::http::parseUrl(text);
    if (url) checkUrl(url.value());

    // Every input is also resolved against the base, whether or not it parsed as an absolute URL.
    qvel::Result<Url> resolved = qvel::http::resolveReference(base, text);
    if (resolved) {
        checkUrl(resolved.value());
        require(!hasDotSegment(resolved->path));
    }
    return 0;
}
