// HTTP/1.1 on the wire (RFC 9112), without I/O: the transport moves the bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "http/message.h"

namespace qvel::http {

// The request header: the request line with `target`, "Host", "User-Agent", the request's
// fields sorted by name (ASCII case ignored, equal names in their given order), then
// `trailingFields` in their order (e.g. "Proxy-Authorization" for a proxied plain-http
// request), each line ended by CR LF, then an empty line. `target` is the URL's
// requestTarget(), or the absolute URL when the request goes to a proxy. Names and values
// must hold no CR or LF; the URL parser guarantees that for everything it produced.
std::string writeRequest(const Request& request, std::string_view target, const std::vector<Field>& trailingFields = {});

// Bounds on what a response header may take, interim (1xx) responses included, so that a
// header that never ends costs bounded memory.
inline constexpr std::size_t kMaxResponseHeaderBytes = 64 * 1024;
inline constexpr int kMaxInterimResponses = 16;

// Reads the header of a response to a request that has no response body (HEAD). Feed it the
// bytes as they arrive. Interim 1xx responses are skipped; 101 fails, since nothing here
// asks to switch protocols. Lines may end with CR LF or a bare LF (RFC 9112 section 2.2
// lets a recipient accept the latter); a CR anywhere else fails. Obsolete line folding is
// replaced by one blank, as RFC 9112 section 5.2 asks of user agents.
class ResponseParser {
public:
    enum class State { needMore, done, failed };

    // Takes the next bytes of the stream and reports the state reached. Once done or
    // failed, further bytes are ignored.
    State feed(std::string_view bytes);

    State state() const { return state_; }
    // When done: how many bytes of the stream, from its first, the header took. Bytes fed
    // beyond that were not read.
    std::size_t consumed() const { return consumed_; }
    // When done: the final response's status and fields (values trimmed, names as sent).
    const Response& response() const { return response_; }
    Response takeResponse() { return std::move(response_); }
    // When failed: why.
    const Error& error() const { return error_; }

private:
    State fail(std::string text);
    State handleLine(std::string_view line);
    State handleStatusLine(std::string_view line);
    State handleFieldLine(std::string_view line);
    State handleEndOfHeader();

    State state_ = State::needMore;
    std::size_t consumed_ = 0;
    std::string partialLine_;
    bool expectingStatusLine_ = true;
    int interimResponses_ = 0;
    Response response_;
    Error error_;
};

}  // namespace qvel::http
