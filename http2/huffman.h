// The static Huffman code that HPACK uses for string literals.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qvel::http2 {

// Fails on the end-of-string symbol inside the data, on padding longer than seven bits
// and on padding that is not made of one bits: each is a decoding error for the peer.
Result<std::string> huffmanDecode(std::string_view encoded);

std::string huffmanEncode(std::string_view text);

size_t huffmanEncodedSize(std::string_view text);

}  // namespace qvel::http2
