// The response parser reads what any server, or anything pretending to be one, sends.
// Besides memory errors this checks that the way the bytes are split into chunks never
// changes the result. The first input byte seeds the chunk sizes; the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/http1.h"

namespace {

using qvel::http::ResponseParser;

void require(bool condition) {
    if (!condition) std::abort();
}

void feedInChunks(ResponseParser& parser, std::string_view stream, std::uint8_t seed) {
    std::uint32_t state = seed * 2654435761u + 1;
    while (!stream.empty()) {
        state = state * 1103515245u + 12345u;
        std::size_t chunk = 1 + (state >> 16) % 64;
        if (chunk > stream.size()) chunk = stream.size();
        parser.feed(stream.substr(0, chunk));
        stream.remove_prefix(chunk);
    }
}

bool sameResponse(const qvel::http::Response& a, const qvel::http::Response& b) {
    if (a.status != b.status || a.fields.size() != b.fields.size()) return false;
    for (std::size_t i = 0; i < a.fields.size(); ++i) {
        if (a.fields[i].name != b.fields[i].name || a.fields[i].value != b.fields[i].value) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

    ResponseParser whole;
    whole.feed(stream);
    ResponseParser chunked;
    feedInChunks(chunked, stream, data[0]);

    require(whole.state() == chunked.state());
    if (whole.state() != ResponseParser::State::done) return 0;
    require(whole.consumed() == chunked.consumed());
    require(whole.consumed() <= stream.size() && whole.consumed() <= qvel::http::kMaxResponseHeaderBytes);
    require(whole.response().status >= 200 && whole.response().status <= 999);
    require(sameResponse(whole.response(), chunked.response()));
    return 0;
}
