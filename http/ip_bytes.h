// IP literals as the bytes that go on the wire (network order).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qvel::http {

using Ipv4Bytes = std::array<std::uint8_t, 4>;
using Ipv6Bytes = std::array<std::uint8_t, 16>;

// Dotted decimal, four parts of one to three digits each, no part above 255 and none
// with a leading zero.
std::optional<Ipv4Bytes> ipv4Bytes(std::string_view text);

// RFC 4291 text form without brackets and without a zone: eight groups of one to four hex
// digits, "::" once for a run of zero groups, the last 32 bits optionally dotted decimal.
std::optional<Ipv6Bytes> ipv6Bytes(std::string_view text);

}  // namespace qvel::http
