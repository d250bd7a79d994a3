// The HPACK decoder on whatever a server might send. The input is a run of header
// blocks, each led by a two-octet length, so the dynamic table carries over.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http2/hpack.h"
#include "http2/huffman.h"

using namespace qvel::http2;

namespace {

std::string_view nextBlock(std::string_view& input) {
    size_t length = 0;
    if (input.size() >= 2) {
        length = (static_cast<uint8_t>(input[0]) << 8) | static_cast<uint8_t>(input[1]);
    }
    input.remove_prefix(std::min<size_t>(2, input.size()));
    std::string_view block = input.substr(0, length);
    input.remove_prefix(block.size());
    return block;
}

// What decodes must come out the same after our encoder and a fresh decoder.
void checkRoundTrip(const HeaderList& fields) {
    HpackEncoder encoder;
    HpackDecoder decoder(kDefaultHeaderTableSize, SIZE_MAX);
    auto again = decoder.decode(encoder.encode(fields));
    if (!again || *again != fields) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    HpackDecoder decoder;
    while (!input.empty()) {
        std::string_view block = nextBlock(input);
        auto fields = decoder.decode(block);
        if (decoder.dynamicTableSize() > decoder.dynamicTableLimit()) {
            std::abort();
        }
        if (fields) {
            checkRoundTrip(*fields);
        }
        // Padding is fixed, so a Huffman string that decodes has one encoding only.
        if (auto text = huffmanDecode(block); text && huffmanEncode(*text) != block) {
            std::abort();
        }
    }
    return 0;
}
