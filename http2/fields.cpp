/*
 * Validates the fields of a received response. readResponseHead walks a decoded header list once:
 * it accepts a single three-digit :status before any regular field and runs every regular field
 * through the shared name, value and connection-specific checks. checkTrailers applies the same
 * field checks but rejects every pseudo-header. The first fault found is returned as an error, and
 * no partial result is kept.
 */
#include "http2/fields.h"

#include <string>

namespace qvel::http2 {
namespace {

// Only the first character marks a pseudo-header, so an empty name counts as regular and then
// fails the name check.
bool isPseudo(std::string_view name) { return !name.empty() && name[0] == ':'; }

Failure checkRegularField(const HeaderField& field) {
    if (!isValidFieldName(field.name)) {
        return makeError("invalid field name \"" + field.name + "\"");
    }
    if (!isValidFieldValue(field.value)) {
        return makeError("invalid value in field \"" + field.name + "\"");
    }
    if (isConnectionSpecific(field.name)) {
        return makeError("connection-specific field \"" + field.name + "\"");
    }
    return std::nullopt;
}

// Only three ASCII digits with a first digit from 1 to 5 pass: "200" becomes 2*100+0*10+0 = 200,
// while "099", "600", "20" or " 200" fail. 101 passes the digit test and is refused separately.
Result<int> readStatus(std::string_view value) {
    if (value.size() != 3 || value[0] < '1' || value[0] > '5' || value[1] < '0' || value[1] > '9' ||
        value[2] < '0' || value[2] > '9') {
        return makeError("invalid :status \"" + std::string(value) + "\"");
    }
    int status = (value[0] - '0') * 100 + (value[1] - '0') * 10 + (value[2] - '0');
    if (status == 101) {
        return makeError(":status 101 is not allowed in HTTP/2");
    }
    return status;
}

}  // namespace

// A linear scan with exact comparison, so when a name repeats, the earliest field wins.
std::optional<std::string_view> ResponseHead::field(std::string_view name) const {
    for (const HeaderField& f : fields) {
        if (f.name == name) {
            return std::string_view(f.value);
        }
    }
    return std::nullopt;
}

bool isValidFieldName(std::string_view name) {
    if (name.empty()) {
        return false;
    }
    for (unsigned char c : name) {
        // Upper case is refused rather than folded, and a colon is refused so that
        // pseudo-header-like names cannot pass as regular fields.
        if (c <= 0x20 || (c >= 'A' && c <= 'Z') || c >= 0x7f || c == ':') {
            return false;
        }
    }
    return true;
}

bool isValidFieldValue(std::string_view value) {
    for (char c : value) {
        if (c == '\0' || c == '\r' || c == '\n') {
            return false;
        }
    }
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    // Empty values are allowed. Otherwise only the ends are checked, so "a b" passes while " ab"
    // and "ab\t" fail.
    return value.empty() || (!blank(value.front()) && !blank(value.back()));
}

bool isConnectionSpecific(std::string_view name) {
    return name == "connection" || name == "proxy-connection" || name == "keep-alive" ||
           name == "transfer-encoding" || name == "upgrade";
}

Result<ResponseHead> readResponseHead(const HeaderList& fields) {
    ResponseHead head;
    bool statusSeen = false;
    for (const HeaderField& field : fields) {
        if (!isPseudo(field.name)) {
            if (auto failure = checkRegularField(field)) {
                return *failure;
            }
            head.fields.push_back(field);
            continue;
        }
        if (field.name != ":status") {
            return makeError("pseudo-header \"" + field.name + "\" in a response");
        }
        // A regular field already stored means :status came after it, which is refused because
        // pseudo-headers must come first.
        if (!head.fields.empty()) {
            return makeError(":status after a regular field");
        }
        if (statusSeen) {
            return makeError(":status twice");
        }
        auto status = readStatus(field.value);
        if (!status) {
            return status.error();
        }
        head.status = *status;
        statusSeen = true;
    }
    if (!statusSeen) {
        return makeError("response without :status");
    }
    return head;
}

Failure checkTrailers(const HeaderList& fields) {
    for (const HeaderField& field : fields) {
        if (isPseudo(field.name)) {
            return makeError("pseudo-header \"" + field.name + "\" in trailers");
        }
        if (auto failure = checkRegularField(field)) {
            return failure;
        }
    }
    return std::nullopt;
}

}  // namespace qvel::http2
