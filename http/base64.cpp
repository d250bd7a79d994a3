/*
 * Encodes bytes as padded standard Base64 by packing each group of up to three bytes into a 24-bit
 * value and writing four characters from it, with '=' for sextets that carry no input bits.
 */
#include "http/base64.h"

#include <cstdint>

namespace qvel::http {

namespace {
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64Encode(std::string_view bytes) {
    std::string encoded;
    encoded.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::size_t count = bytes.size() - i < 3 ? bytes.size() - i : 3;
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            std::uint32_t byte = k < count ? static_cast<unsigned char>(bytes[i + k]) : 0;
            group = (group << 8) | byte;
        }
        // `count` bytes fill `count + 1` sextets; the rest of the quantum is padding.
        for (std::size_t k = 0; k < 4; ++k) {
            // For one byte 'M' (0x4D), group is 0x4D0000 and count is 1, so sextets 19 and 16 give
            // "TQ", followed by "==".
            encoded += k <= count ? kAlphabet[(group >> (18 - 6 * k)) & 0x3F] : '=';
        }
    }
    return encoded;
}

}  // namespace qvel::http
