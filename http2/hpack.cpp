/*
 * Implements HPACK integer coding, a decoder that keeps a dynamic table in step with the server's,
 * and an encoder that uses only the static table. HpackDecoder::decode walks one header block and
 * dispatches each representation on its leading bits. Names resolve through fieldAt, which spans
 * the shared static table and the decoder's dynamic table, and incremental literals grow that
 * table through insert and evictDownTo. The table and the failed flag persist across calls, so
 * blocks must be decoded in the order the server sent them. HpackEncoder::encode only reads the
 * static table and sends everything else as literals.
 */
#include "http2/hpack.h"

#include <array>
#include <limits>
#include <utility>

#include "http2/huffman.h"

namespace qvel::http2 {
namespace {

struct StaticEntry {
    std::string_view name;
    std::string_view value;
};

// Index 1 is the first element, so a wire index i maps to kStaticTable[i - 1], and dynamic indexes
// start at 62.
constexpr std::array<StaticEntry, 61> kStaticTable = {{
    {":authority", ""},
    {":method", "GET"},
    {":method", "POST"},
    {":path", "/"},
    {":path", "/index.html"},
    {":scheme", "http"},
    {":scheme", "https"},
    {":status", "200"},
    {":status", "204"},
    {":status", "206"},
    {":status", "304"},
    {":status", "400"},
    {":status", "404"},
    {":status", "500"},
    {"accept-charset", ""},
    {"accept-encoding", "gzip, deflate"},
    {"accept-language", ""},
    {"accept-ranges", ""},
    {"accept", ""},
    {"access-control-allow-origin", ""},
    {"age", ""},
    {"allow", ""},
    {"authorization", ""},
    {"cache-control", ""},
    {"content-disposition", ""},
    {"content-encoding", ""},
    {"content-language", ""},
    {"content-length", ""},
    {"content-location", ""},
    {"content-range", ""},
    {"content-type", ""},
    {"cookie", ""},
    {"date", ""},
    {"etag", ""},
    {"expect", ""},
    {"expires", ""},
    {"from", ""},
    {"host", ""},
    {"if-match", ""},
    {"if-modified-since", ""},
    {"if-none-match", ""},
    {"if-range", ""},
    {"if-unmodified-since", ""},
    {"last-modified", ""},
    {"link", ""},
    {"location", ""},
    {"max-forwards", ""},
    {"proxy-authenticate", ""},
    {"proxy-authorization", ""},
    {"range", ""},
    {"referer", ""},
    {"refresh", ""},
    {"retry-after", ""},
    {"server", ""},
    {"set-cookie", ""},
    {"strict-transport-security", ""},
    {"transfer-encoding", ""},
    {"user-agent", ""},
    {"vary", ""},
    {"via", ""},
    {"www-authenticate", ""},
}};

// decodeInteger refuses any value above this, so every decoded integer fits a uint32_t.
constexpr uint32_t kLargestValue = std::numeric_limits<uint32_t>::max();
constexpr int kMaxContinuationOctets = 5;  // 5 x 7 bits reach past 32 bits

// Representations, told apart by their leading bits.
constexpr uint8_t kIndexed = 0x80;
constexpr uint8_t kLiteralIncremental = 0x40;
constexpr uint8_t kSizeUpdate = 0x20;
constexpr uint8_t kLiteralNeverIndexed = 0x10;
// Both literal forms without indexing carry a four-bit prefix, and the decoder treats 0x10 and
// 0x00 alike.
constexpr uint8_t kLiteralWithoutIndexing = 0x00;
// Marks the first octet of a string's length; the length integer itself uses the seven bits below
// it.
constexpr uint8_t kHuffmanFlag = 0x80;

}  // namespace

// A value below the prefix maximum fits in one octet. Otherwise the prefix is filled with ones and
// the remainder follows in 7-bit groups, low group first, with the top bit marking that more
// follow. Example with a 5-bit prefix and 1337: prefixMax is 31 and the remainder is 1306, whose
// low group 26 goes out as 0x9a, followed by 10 as 0x0a. A value equal to prefixMax also takes the
// long form, ending in a zero octet.
void encodeInteger(std::string& out, uint32_t value, int prefixBits, uint8_t flags) {
    uint32_t prefixMax = (1u << prefixBits) - 1;
    if (value < prefixMax) {
        out.push_back(static_cast<char>(flags | value));
        return;
    }
    out.push_back(static_cast<char>(flags | prefixMax));
    value -= prefixMax;
    while (value >= 0x80) {
        out.push_back(static_cast<char>(0x80 | (value & 0x7f)));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

// Reverses encodeInteger: octets 31, 0x9a, 0x0a with a 5-bit prefix give 31 + 26 + (10 << 7) =
// 1337. On failure, position may already have moved; decode then stops the block and marks the
// decoder failed.
Result<uint32_t> decodeInteger(std::string_view in, size_t& position, int prefixBits) {
    if (position >= in.size()) {
        return makeError("HPACK integer missing");
    }
    uint32_t prefixMax = (1u << prefixBits) - 1;
    // A 64-bit accumulator lets the sum overshoot 2^32-1, so the check below can see it.
    uint64_t value = static_cast<uint8_t>(in[position++]) & prefixMax;
    if (value < prefixMax) {
        return static_cast<uint32_t>(value);
    }
    for (int octet = 0; octet < kMaxContinuationOctets; ++octet) {
        if (position >= in.size()) {
            return makeError("HPACK integer cut short");
        }
        uint8_t byte = static_cast<uint8_t>(in[position++]);
        value += static_cast<uint64_t>(byte & 0x7f) << (7 * octet);
        if (value > kLargestValue) {
            return makeError("HPACK integer too large");
        }
        if ((byte & 0x80) == 0) {
            return static_cast<uint32_t>(value);
        }
    }
    return makeError("HPACK integer too long");
}

// State of a single decode call: where reading stands, whether a field has appeared yet (which
// forbids later size updates), the running header list size and the fields kept so far.
struct HpackDecoder::Block {
    std::string_view bytes;
    size_t position = 0;
    bool fieldSeen = false;
    size_t listSize = 0;
    bool tooLarge = false;
    HeaderList fields;
};

HpackDecoder::HpackDecoder(uint32_t maxTableSize, size_t maxHeaderListSize)
    : maxTableSize_(maxTableSize), maxHeaderListSize_(maxHeaderListSize), tableLimit_(maxTableSize) {}

// Runs until every byte of the block is consumed; each helper either advances block.position past
// one representation or returns a failure.
Result<HeaderList> HpackDecoder::decode(std::string_view bytes) {
    if (failed_) {
        return makeError("HPACK decoder failed on an earlier block");
    }
    Block block;
    block.bytes = bytes;
    while (block.position < bytes.size()) {
        // The tests go from the highest bit down, so each byte is classified by its leading one
        // bit: 0xc1 is indexed even though 0x40 is also set.
        uint8_t first = static_cast<uint8_t>(bytes[block.position]);
        Failure failure;
        if (first & kIndexed) {
            failure = decodeIndexed(block);
        } else if (first & kLiteralIncremental) {
            failure = decodeLiteral(block, 6, true);
        } else if (first & kSizeUpdate) {
            failure = decodeSizeUpdate(block);
        } else {
            // Without indexing and never indexed differ only for intermediaries.
            failure = decodeLiteral(block, 4, false);
        }
        if (failure) {
            // A malformed representation may have left the dynamic table half updated, so every
            // later block is refused.
            failed_ = true;
            return *failure;
        }
    }
    // Reported only after the whole block is walked, so incremental literals later in the block
    // still reach the table; this error does not set failed_.
    if (block.tooLarge) {
        return makeError("header list larger than " + std::to_string(maxHeaderListSize_) + " octets");
    }
    return std::move(block.fields);
}

Failure HpackDecoder::decodeIndexed(Block& block) {
    auto index = decodeInteger(block.bytes, block.position, 7);
    if (!index) {
        return index.error();
    }
    auto field = fieldAt(*index);
    if (!field) {
        return field.error();
    }
    addField(block, std::move(*field));
    return std::nullopt;
}

// A name index of 0 means the name follows as a string. Otherwise the name comes from the static
// or dynamic table, and only the value is literal.
Failure HpackDecoder::decodeLiteral(Block& block, int prefixBits, bool addToTable) {
    auto nameIndex = decodeInteger(block.bytes, block.position, prefixBits);
    if (!nameIndex) {
        return nameIndex.error();
    }
    HeaderField field;
    if (*nameIndex == 0) {
        auto name = decodeString(block);
        if (!name) {
            return name.error();
        }
        field.name = std::move(*name);
    } else {
        auto indexed = fieldAt(*nameIndex);
        if (!indexed) {
            return indexed.error();
        }
        field.name = std::move(indexed->name);
    }
    auto value = decodeString(block);
    if (!value) {
        return value.error();
    }
    field.value = std::move(*value);
    // insert receives a copy because field is still needed for the header list. Inserting first
    // also makes the new entry index 62 for the next representation.
    if (addToTable) {
        insert(field);
    }
    addField(block, std::move(field));
    return std::nullopt;
}

Failure HpackDecoder::decodeSizeUpdate(Block& block) {
    // A size update is accepted only before the first field of a block.
    if (block.fieldSeen) {
        return makeError("HPACK table size update after a header field");
    }
    auto size = decodeInteger(block.bytes, block.position, 5);
    if (!size) {
        return size.error();
    }
    if (*size > maxTableSize_) {
        return makeError("HPACK table size update to " + std::to_string(*size) + " beyond the allowed " +
                         std::to_string(maxTableSize_));
    }
    // The new limit applies at once; a limit of 0 empties the table.
    tableLimit_ = *size;
    evictDownTo(tableLimit_);
    return std::nullopt;
}

Result<std::string> HpackDecoder::decodeString(Block& block) {
    if (block.position >= block.bytes.size()) {
        return makeError("HPACK string missing");
    }
    // Read before decodeInteger consumes this octet; the 7-bit prefix then masks the flag out of
    // the length.
    bool huffman = static_cast<uint8_t>(block.bytes[block.position]) & kHuffmanFlag;
    auto length = decodeInteger(block.bytes, block.position, 7);
    if (!length) {
        return length.error();
    }
    // Bounding the length by the header list limit refuses an oversized string before it is copied
    // or Huffman-decoded.
    if (*length > maxHeaderListSize_) {
        return makeError("HPACK string longer than " + std::to_string(maxHeaderListSize_) + " octets");
    }
    if (*length > block.bytes.size() - block.position) {
        return makeError("HPACK string runs past the end of the block");
    }
    std::string_view raw = block.bytes.substr(block.position, *length);
    block.position += *length;
    if (huffman) {
        return huffmanDecode(raw);
    }
    return std::string(raw);
}

// Index 62 is table_[0], the newest entry. With three dynamic entries, index 65 is past the end
// and fails.
Result<HeaderField> HpackDecoder::fieldAt(uint32_t index) const {
    if (index == 0) {
        return makeError("HPACK index 0");
    }
    if (index <= kStaticTable.size()) {
        const StaticEntry& entry = kStaticTable[index - 1];
        return HeaderField{std::string(entry.name), std::string(entry.value)};
    }
    size_t dynamicIndex = index - kStaticTable.size() - 1;
    if (dynamicIndex >= table_.size()) {
        return makeError("HPACK index " + std::to_string(index) + " past the end of the table");
    }
    return table_[dynamicIndex];
}

// Each field counts toward the list size as name plus value plus 32. Once the sum passes the
// limit, the kept fields are dropped, and later fields are neither counted nor kept.
void HpackDecoder::addField(Block& block, HeaderField field) {
    block.fieldSeen = true;
    if (block.tooLarge) {
        return;
    }
    block.listSize += hpackFieldSize(field);
    if (block.listSize > maxHeaderListSize_) {
        // Keep decoding so the table stays in step with the server's, but keep nothing.
        block.tooLarge = true;
        block.fields = {};
        return;
    }
    block.fields.push_back(std::move(field));
}

// Evicts the oldest entries until the new one fits under tableLimit_, then adds it at the front.
// Example: with a limit of 4096, a table size of 4050 and a 100-octet entry, eviction runs until
// the size is at most 3996, and the size then grows by 100.
void HpackDecoder::insert(HeaderField field) {
    size_t size = hpackFieldSize(field);
    if (size > tableLimit_) {
        evictDownTo(0);  // an entry larger than the table empties it and is not kept
        return;
    }
    evictDownTo(tableLimit_ - size);
    tableSize_ += size;
    table_.push_front(std::move(field));
}

// tableSize_ always equals the summed sizes of the entries, so while it exceeds size the deque is
// not empty and back() exists.
void HpackDecoder::evictDownTo(size_t size) {
    while (tableSize_ > size) {
        tableSize_ -= hpackFieldSize(table_.back());
        table_.pop_back();
    }
}

namespace {

// Fields with these names are never sent by full static index and are always marked never-indexed.
bool isSensitive(std::string_view name) {
    return name == "authorization" || name == "proxy-authorization" || name == "cookie";
}

void encodeString(std::string& out, std::string_view text) {
    size_t huffmanSize = huffmanEncodedSize(text);
    // Huffman coding is used only when strictly shorter; a tie keeps the raw bytes.
    // huffmanEncodedSize gives exactly the length huffmanEncode writes, so the length prefix
    // matches the data.
    if (huffmanSize < text.size()) {
        encodeInteger(out, static_cast<uint32_t>(huffmanSize), 7, kHuffmanFlag);
        out += huffmanEncode(text);
    } else {
        encodeInteger(out, static_cast<uint32_t>(text.size()), 7, 0);
        out += text;
    }
}

// Index of the first static entry with this name (and value, when `matchValue`); 0 if none.
uint32_t staticIndex(const HeaderField& field, bool matchValue) {
    // A linear scan where the lowest index wins; without value matching, ':path' gives 4.
    for (size_t i = 0; i < kStaticTable.size(); ++i) {
        if (kStaticTable[i].name == field.name && (!matchValue || kStaticTable[i].value == field.value)) {
            return static_cast<uint32_t>(i + 1);
        }
    }
    return 0;
}

}  // namespace

std::string HpackEncoder::encode(const HeaderList& fields) {
    std::string block;
    // Only the first block from this encoder carries the update: one octet 0x20, the size-update
    // marker with 0 in its five-bit prefix.
    if (!tableSizeZeroSent_) {
        // We never index anything; saying so once keeps us within any table size the
        // server announces later, with no need to track its SETTINGS_HEADER_TABLE_SIZE.
        encodeInteger(block, 0, 5, kSizeUpdate);
        tableSizeZeroSent_ = true;
    }
    for (const HeaderField& field : fields) {
        bool sensitive = isSensitive(field.name);
        // A full match costs one octet: ':method GET' is index 2 and is sent as 0x82.
        if (uint32_t index = staticIndex(field, true); index != 0 && !sensitive) {
            encodeInteger(block, index, 7, kIndexed);
            continue;
        }
        uint8_t representation = sensitive ? kLiteralNeverIndexed : kLiteralWithoutIndexing;
        uint32_t nameIndex = staticIndex(field, false);
        // Four-bit prefix: 'user-agent' at index 58 goes out as 0x0f then 43, and a sensitive
        // 'cookie' at index 32 goes out as 0x1f then 17.
        encodeInteger(block, nameIndex, 4, representation);
        if (nameIndex == 0) {
            encodeString(block, field.name);
        }
        // Values are always literal here, since only full matches use the indexed form above.
        encodeString(block, field.value);
    }
    return block;
}

}  // namespace qvel::http2
