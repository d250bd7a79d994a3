// The rules that HTTP/2 sets for the fields of a message, and the response header as
// the client reads it.
#pragma once

#include <optional>
#include <string_view>

#include "common/result.h"
#include "http2/hpack.h"

namespace qvel::http2 {

struct ResponseHead {
    int status = 0;
    // The regular fields in the order received; names are lower case.
    HeaderList fields;

    // The first field of that name (names are compared as given: pass lower case).
    std::optional<std::string_view> field(std::string_view name) const;
};

// Non-empty, no upper-case letter, no control, space, colon or octet above 0x7e.
bool isValidFieldName(std::string_view name);
// No NUL, CR or LF, and no blank or tab at either end.
bool isValidFieldValue(std::string_view value);
// Fields of HTTP/1.1 connections that an HTTP/2 message must not carry.
bool isConnectionSpecific(std::string_view name);

// Reads a response header block: ":status" once, first, as three digits from 100 to 599
// (101 excluded), then valid regular fields. Any fault makes the response malformed.
Result<ResponseHead> readResponseHead(const HeaderList& fields);

// A trailer block may hold valid regular fields only.
Failure checkTrailers(const HeaderList& fields);

}  // namespace qvel::http2
