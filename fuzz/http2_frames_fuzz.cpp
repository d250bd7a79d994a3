// A client session with a request on the wire, fed whatever a server might send, in two
// pieces with a second request submitted between them when the session still takes one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http2/client_session.h"

using namespace qvel::http2;

namespace {

// Our output must always be whole frames that a server could read.
void checkOutput(std::string output) {
    if (output.rfind(kClientPreface, 0) == 0) {
        output.erase(0, kClientPreface.size());
    }
    FrameReader reader(kLargestMaxFrameSize);
    reader.feed(output);
    for (;;) {
        auto frame = reader.next();
        if (!frame) {
            std::abort();
        }
        if (!frame->has_value()) {
            break;
        }
    }
    if (reader.buffered() != 0) {
        std::abort();
    }
}

void checkStream(const ClientSession& session, uint32_t streamId) {
    auto response = session.response(streamId);
    if (session.failed() && response && !response->has_value()) {
        std::abort();  // a failed connection leaves no stream waiting
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    ClientSession session;
    if (!session.submitHead("example.org", "/", {{"referer", "https://example.org/"}}, "qvel-fuzz")) {
        std::abort();
    }
    checkOutput(session.takeOutput());

    std::string_view first = input.substr(0, input.size() / 2);
    session.receive(first);
    checkStream(session, 1);
    uint32_t second = 0;
    if (session.canSubmit()) {
        auto id = session.submitHead("example.org", "/next", {}, "qvel-fuzz");
        second = id ? *id : 0;
    }
    session.receive(input.substr(first.size()));
    checkStream(session, 1);
    if (second != 0) {
        checkStream(session, second);
        session.resetStream(second);
    }
    checkOutput(session.takeOutput());
    return 0;
}
