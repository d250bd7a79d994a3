// Host names outside ASCII in the form that DNS and the "Host" field carry: each label
// that holds non-ASCII characters becomes "xn--" and its Punycode (RFC 3492) encoding.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace qvel::http {

// The Punycode encoding of a sequence of Unicode code points, without the "xn--" prefix.
// Fails only when the input is too long for the encoder's integer range.
Result<std::string> punycodeEncode(std::u32string_view codePoints);

// Converts every label of a UTF-8 host that holds non-ASCII characters to its A-label;
// ASCII labels stay as they are. Fails for malformed UTF-8 and for C1 control characters.
// Unicode case and normalisation mappings are not applied: labels are encoded as given.
Result<std::string> hostToAscii(std::string_view utf8Host);

}  // namespace qvel::http
