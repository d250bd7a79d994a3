/*
 * Builds HPACK's canonical Huffman code at compile time from a single table of code lengths, and
 * uses it to encode and decode strings. buildCanonicalCode derives each symbol's code plus
 * per-length ranges. huffmanDecode matches bits against those ranges, while huffmanEncode and
 * huffmanEncodedSize use codeOf and the lengths directly. The static_asserts check the derived
 * code during compilation.
 */
#include "http2/huffman.h"

#include <array>
#include <cstdint>

namespace qvel::http2 {
namespace {

// The symbols are the 256 octet values plus end-of-string, which may appear only as padding.
constexpr int kSymbolCount = 257;
constexpr int kEndOfString = 256;
constexpr int kLongestCode = 30;

// The code is canonical: codes of one length follow each other in symbol order, and
// shorter codes come first. So the length of each symbol's code defines the whole code.
constexpr std::array<uint8_t, kSymbolCount> kCodeLengths = {
    13, 23, 28, 28, 28, 28, 28, 28, 28, 24, 30, 28, 28, 30, 28, 28,  //   0
    28, 28, 28, 28, 28, 28, 30, 28, 28, 28, 28, 28, 28, 28, 28, 28,  //  16
    6,  10, 10, 12, 13, 6,  8,  11, 10, 10, 8,  11, 8,  6,  6,  6,   //  32
    5,  5,  5,  6,  6,  6,  6,  6,  6,  6,  7,  8,  15, 6,  12, 10,  //  48
    13, 6,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,   //  64
    7,  7,  7,  7,  7,  7,  7,  7,  8,  7,  8,  13, 19, 13, 14, 6,   //  80
    15, 5,  6,  5,  6,  5,  6,  6,  6,  5,  7,  7,  6,  6,  6,  5,   //  96
    6,  7,  6,  5,  5,  6,  7,  7,  7,  7,  7,  15, 11, 14, 13, 28,  // 112
    20, 22, 20, 20, 22, 22, 22, 23, 22, 23, 23, 23, 23, 23, 24, 23,  // 128
    24, 24, 22, 23, 24, 23, 23, 23, 23, 21, 22, 23, 22, 23, 23, 24,  // 144
    22, 21, 20, 22, 22, 23, 23, 21, 23, 22, 22, 24, 21, 22, 23, 23,  // 160
    21, 21, 22, 21, 23, 22, 23, 23, 20, 22, 22, 22, 23, 22, 22, 23,  // 176
    26, 26, 20, 19, 22, 23, 22, 25, 26, 26, 26, 27, 27, 26, 24, 25,  // 192
    19, 21, 26, 27, 27, 26, 27, 24, 21, 21, 26, 26, 28, 27, 27, 27,  // 208
    20, 24, 20, 21, 22, 21, 21, 23, 22, 22, 25, 25, 24, 24, 26, 23,  // 224
    26, 27, 26, 26, 27, 27, 27, 27, 27, 28, 27, 27, 27, 27, 27, 26,  // 240
    30,                                                              // end of string
};

// Holds both directions of the code: codeOf for encoding, and the per-length tables for decoding.
struct CanonicalCode {
    std::array<uint32_t, kSymbolCount> codeOf{};
    // For each length: the first code, how many codes have it, and where its symbols
    // start in symbolsInCodeOrder.
    std::array<uint32_t, kLongestCode + 1> firstCode{};
    std::array<uint16_t, kLongestCode + 1> countOfLength{};
    std::array<uint16_t, kLongestCode + 1> firstPosition{};
    std::array<uint16_t, kSymbolCount> symbolsInCodeOrder{};
};

// Counts the codes of each length, gives each length a first code that follows the shorter codes,
// then hands out consecutive codes in symbol order. For lengths {1, 2, 2}, firstCode[1] is 0 and
// firstCode[2] is (0 + 1) << 1 = 2, so the codes are 0, 10 and 11.
constexpr CanonicalCode buildCanonicalCode() {
    CanonicalCode code;
    for (uint8_t length : kCodeLengths) {
        ++code.countOfLength[length];
    }
    uint32_t next = 0;
    uint16_t position = 0;
    for (int length = 1; length <= kLongestCode; ++length) {
        // The first code of a length follows the last code of the previous length, made one bit
        // longer. countOfLength[0] stays 0 as long as no symbol has length 0.
        next = (next + code.countOfLength[length - 1]) << 1;
        code.firstCode[length] = next;
        code.firstPosition[length] = position;
        position = static_cast<uint16_t>(position + code.countOfLength[length]);
    }
    std::array<uint32_t, kLongestCode + 1> nextCode = code.firstCode;
    std::array<uint16_t, kLongestCode + 1> nextPosition = code.firstPosition;
    // Visiting symbols in ascending order keeps each length's codes, and its slice of
    // symbolsInCodeOrder, sorted by symbol.
    for (int symbol = 0; symbol < kSymbolCount; ++symbol) {
        int length = kCodeLengths[symbol];
        code.codeOf[symbol] = nextCode[length]++;
        code.symbolsInCodeOrder[nextPosition[length]++] = static_cast<uint16_t>(symbol);
    }
    return code;
}

constexpr CanonicalCode kCode = buildCanonicalCode();

// Sums 2^(30 - length) over all symbols. Equality with 2^30 means the lengths use up every bit
// pattern, so each bit string starts with exactly one valid code.
constexpr bool codeIsComplete() {
    uint64_t sum = 0;
    for (uint8_t length : kCodeLengths) {
        sum += uint64_t{1} << (kLongestCode - length);
    }
    return sum == uint64_t{1} << kLongestCode;
}

// A slip in the lengths above shifts every later code; these catch it at compile time.
static_assert(codeIsComplete());
static_assert(kCode.codeOf[0] == 0x1ff8 && kCode.codeOf[1] == 0x7fffd8 && kCode.codeOf[10] == 0x3ffffffc);
static_assert(kCode.codeOf[' '] == 0x14 && kCode.codeOf['/'] == 0x18 && kCode.codeOf['\\'] == 0x7fff0);
static_assert(kCode.codeOf['a'] == 0x3 && kCode.codeOf['~'] == 0x1ffd && kCode.codeOf[127] == 0xffffffc);
static_assert(kCode.codeOf[128] == 0xfffe6 && kCode.codeOf[199] == 0x1ffffec && kCode.codeOf[220] == 0xffffffd);
static_assert(kCode.codeOf[255] == 0x3ffffee && kCode.codeOf[kEndOfString] == 0x3fffffff);

}  // namespace

// Reads bits from the most significant end and grows code one bit at a time until it is a valid
// code of the current length. It then emits that symbol and starts over.
Result<std::string> huffmanDecode(std::string_view encoded) {
    std::string text;
    text.reserve(encoded.size() * 8 / 5);
    uint32_t code = 0;
    int length = 0;
    for (unsigned char byte : encoded) {
        for (int bit = 7; bit >= 0; --bit) {
            code = (code << 1) | ((byte >> bit) & 1u);
            ++length;
            uint32_t offset = code - kCode.firstCode[length];
            // Codes of one length are consecutive, so code is valid exactly when it lies in
            // [firstCode, firstCode + count). The unsigned offset is only used once the lower
            // bound holds.
            if (code >= kCode.firstCode[length] && offset < kCode.countOfLength[length]) {
                uint16_t symbol = kCode.symbolsInCodeOrder[kCode.firstPosition[length] + offset];
                if (symbol == kEndOfString) {
                    return makeError("Huffman string holds the end-of-string symbol");
                }
                text.push_back(static_cast<char>(symbol));
                code = 0;
                length = 0;
            } else if (length == kLongestCode) {
                return makeError("Huffman string holds no valid code");  // unreachable with a complete code
            }
        }
    }
    if (length > 7) {
        return makeError("Huffman string padded with more than seven bits");
    }
    // Unmatched bits left at the end are padding. With length 0, code is 0 and passes; three
    // leftover bits 111 give 7 == (1 << 3) - 1.
    if (code != (uint32_t{1} << length) - 1) {
        return makeError("Huffman string padding is not all ones");
    }
    return text;
}

std::string huffmanEncode(std::string_view text) {
    std::string encoded;
    encoded.reserve(huffmanEncodedSize(text));
    uint64_t bits = 0;
    int pending = 0;
    for (unsigned char c : text) {
        // bits holds fewer than 8 pending bits plus one code of at most 30 bits, so it always fits
        // in 64 bits.
        bits = (bits << kCodeLengths[c]) | kCode.codeOf[c];
        pending += kCodeLengths[c];
        while (pending >= 8) {
            pending -= 8;
            // The char cast keeps only the low eight bits, which after the shift are the next
            // octet to send.
            encoded.push_back(static_cast<char>(bits >> pending));
        }
        // Clears the bits already sent, leaving only the pending ones.
        bits &= (uint64_t{1} << pending) - 1;
    }
    if (pending > 0) {
        // The most significant bits of the end-of-string code, which are all ones.
        encoded.push_back(static_cast<char>((bits << (8 - pending)) | (0xffu >> pending)));
    }
    return encoded;
}

// Sums the code lengths and rounds up to whole octets, which is the count huffmanEncode produces.
size_t huffmanEncodedSize(std::string_view text) {
    size_t bits = 0;
    for (unsigned char c : text) {
        bits += kCodeLengths[c];
    }
    return (bits + 7) / 8;
}

}  // namespace qvel::http2
