// HPACK: the header compression of HTTP/2. The decoder reads what a server sends; the
// encoder writes our requests and never asks the peer to keep anything in its table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qvel::http2 {

struct HeaderField {
    std::string name;
    std::string value;
    bool operator==(const HeaderField&) const = default;
};
using HeaderList = std::vector<HeaderField>;

// What one field counts for in the dynamic table and in a header list's size.
inline size_t hpackFieldSize(const HeaderField& field) { return field.name.size() + field.value.size() + 32; }

// The table size we allow the server (our SETTINGS_HEADER_TABLE_SIZE, left at its default).
inline constexpr uint32_t kDefaultHeaderTableSize = 4096;
// A response header larger than this is refused; it is also our SETTINGS_MAX_HEADER_LIST_SIZE.
inline constexpr size_t kMaxHeaderListSize = 64 * 1024;

// Appends `value` with a `prefixBits`-bit prefix; `flags` supplies the bits above the prefix.
void encodeInteger(std::string& out, uint32_t value, int prefixBits, uint8_t flags);

// Reads the integer at `position` and moves past it. A value above 2^32-1, or one
// spread over more octets than such a value needs, is refused.
Result<uint32_t> decodeInteger(std::string_view in, size_t& position, int prefixBits);

class HpackDecoder {
public:
    explicit HpackDecoder(uint32_t maxTableSize = kDefaultHeaderTableSize,
                          size_t maxHeaderListSize = kMaxHeaderListSize);

    // Decodes one complete header block. A malformed block leaves the table in an
    // unknown state, so the decoder then fails every later block (failed() is true);
    // a block that is only too large still updates the table and later blocks decode.
    Result<HeaderList> decode(std::string_view block);

    bool failed() const { return failed_; }

    // Newest entry first, as the dynamic table's indexes count.
    const std::deque<HeaderField>& dynamicTable() const { return table_; }
    size_t dynamicTableSize() const { return tableSize_; }
    size_t dynamicTableLimit() const { return tableLimit_; }

private:
    struct Block;

    Failure decodeIndexed(Block& block);
    Failure decodeLiteral(Block& block, int prefixBits, bool addToTable);
    Failure decodeSizeUpdate(Block& block);
    Result<std::string> decodeString(Block& block);
    Result<HeaderField> fieldAt(uint32_t index) const;
    void addField(Block& block, HeaderField field);
    void insert(HeaderField field);
    void evictDownTo(size_t size);

    const uint32_t maxTableSize_;
    const size_t maxHeaderListSize_;
    std::deque<HeaderField> table_;
    size_t tableSize_ = 0;
    size_t tableLimit_;
    bool failed_ = false;
};

class HpackEncoder {
public:
    // Fields that match the static table are sent by index or indexed name, the rest as
    // literals, Huffman-coded when that is shorter; credentials are marked never-indexed.
    std::string encode(const HeaderList& fields);

private:
    bool tableSizeZeroSent_ = false;
};

}  // namespace qvel::http2
