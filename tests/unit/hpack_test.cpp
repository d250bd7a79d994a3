#include "http2/hpack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http2/huffman.h"

namespace qvel::http2 {
namespace {

// "400a 6375" style dumps, as header block examples are usually printed.
std::string hex(std::string_view text) {
    std::string bytes;
    int pending = -1;
    for (char c : text) {
        int nibble = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (nibble < 0) {
            continue;
        }
        if (pending < 0) {
            pending = nibble;
        } else {
            bytes.push_back(static_cast<char>(pending * 16 + nibble));
            pending = -1;
        }
    }
    return bytes;
}

std::vector<HeaderField> tableOf(const HpackDecoder& decoder) {
    return {decoder.dynamicTable().begin(), decoder.dynamicTable().end()};
}

TEST(HpackIntegerTest, PublishedExamplesEncodeAndDecode) {
    struct Case {
        uint32_t value;
        int prefixBits;
        std::string bytes;
    };
    for (const Case& c : std::vector<Case>{{10, 5, "\x0a"},
                                           {1337, 5, "\x1f\x9a\x0a"},
                                           {42, 8, "\x2a"},
                                           {31, 5, std::string("\x1f\x00", 2)},
                                           {0xffffffff, 5, "\x1f\xe0\xff\xff\xff\x0f"}}) {
        std::string out;
        encodeInteger(out, c.value, c.prefixBits, 0);
        EXPECT_EQ(out, c.bytes) << c.value;
        size_t position = 0;
        auto decoded = decodeInteger(out, position, c.prefixBits);
        ASSERT_TRUE(decoded) << c.value;
        EXPECT_EQ(*decoded, c.value);
        EXPECT_EQ(position, out.size());
    }
}

TEST(HpackIntegerTest, FlagsAboveThePrefixAreKeptAndIgnored) {
    std::string out;
    encodeInteger(out, 3, 4, 0x10);
    EXPECT_EQ(out, "\x13");
    size_t position = 0;
    EXPECT_EQ(*decodeInteger("\xf3", position, 4), 3u);
}

TEST(HpackIntegerTest, RefusesOverflowOverlongAndTruncatedIntegers) {
    for (std::string bytes : {std::string("\x1f\xe1\xff\xff\xff\x0f"),              // 2^32
                              std::string("\x1f\xff\xff\xff\xff\xff\x01"),          // far beyond
                              std::string("\x1f\x80\x80\x80\x80\x80\x00", 7),       // zero octets padding it out
                              std::string("\x1f"), std::string("\x1f\x80"), std::string()}) {
        size_t position = 0;
        EXPECT_FALSE(decodeInteger(bytes, position, 5)) << testing::PrintToString(bytes);
    }
}

TEST(HuffmanTest, DecodesPublishedStrings) {
    EXPECT_EQ(*huffmanDecode(hex("f1e3 c2e5 f23a 6ba0 ab90 f4ff")), "www.example.com");
    EXPECT_EQ(*huffmanDecode(hex("a8eb 1064 9cbf")), "no-cache");
    EXPECT_EQ(*huffmanDecode(hex("25a8 49e9 5ba9 7d7f")), "custom-key");
    EXPECT_EQ(*huffmanDecode(hex("6402")), "302");
    EXPECT_EQ(*huffmanDecode(hex("9d29 ad17 1863 c78f 0b97 c8e9 ae82 ae43 d3")), "https://www.example.com");
    EXPECT_EQ(*huffmanDecode(""), "");
}

TEST(HuffmanTest, EveryOctetSurvivesARoundTrip) {
    std::string all;
    for (int c = 0; c < 256; ++c) {
        all.push_back(static_cast<char>(c));
        EXPECT_EQ(*huffmanDecode(huffmanEncode(std::string(1, static_cast<char>(c)))), std::string(1, c)) << c;
    }
    std::string encoded = huffmanEncode(all);
    EXPECT_EQ(encoded.size(), huffmanEncodedSize(all));
    EXPECT_EQ(*huffmanDecode(encoded), all);
    EXPECT_EQ(huffmanEncode("www.example.com"), hex("f1e3 c2e5 f23a 6ba0 ab90 f4ff"));
}

TEST(HuffmanTest, RefusesEndOfStringAndBadPadding) {
    struct Case {
        const char* what;
        std::string bytes;
    };
    for (const Case& c : std::vector<Case>{
             {"end-of-string symbol", "\xff\xff\xff\xff"},
             {"end-of-string after a symbol", "\x1f\xff\xff\xff\xff"},
             {"padding of eleven bits", "\x1f\xff"},       // 'a' then 11 one bits
             {"padding of eight bits", "\xff"},
             {"zero bit in the padding", "\x1e"},          // 'a' then 110
             {"padding of zero bits", std::string("\x00", 1)},  // '0' then 000
         }) {
        EXPECT_FALSE(huffmanDecode(c.bytes)) << c.what;
    }
    EXPECT_EQ(*huffmanDecode("\x1f"), "a");  // 'a' then 111 is fine
}

TEST(HpackDecoderTest, SingleRepresentationExamples) {
    struct Case {
        const char* what;
        std::string block;
        HeaderField field;
        bool indexed;
    };
    for (const Case& c : std::vector<Case>{
             {"literal with indexing", hex("400a 6375 7374 6f6d 2d6b 6579 0d63 7573 746f 6d2d 6865 6164 6572"),
              {"custom-key", "custom-header"}, true},
             {"literal without indexing", hex("040c 2f73 616d 706c 652f 7061 7468"), {":path", "/sample/path"}, false},
             {"literal never indexed", hex("1008 7061 7373 776f 7264 0673 6563 7265 74"), {"password", "secret"},
              false},
             {"indexed", hex("82"), {":method", "GET"}, false},
         }) {
        HpackDecoder decoder;
        auto fields = decoder.decode(c.block);
        ASSERT_TRUE(fields) << c.what << ": " << fields.error().text;
        EXPECT_EQ(*fields, HeaderList{c.field}) << c.what;
        EXPECT_EQ(tableOf(decoder), c.indexed ? HeaderList{c.field} : HeaderList{}) << c.what;
        EXPECT_EQ(decoder.dynamicTableSize(), c.indexed ? 55u : 0u) << c.what;
    }
}

struct Step {
    std::string block;
    HeaderList fields;
    HeaderList table;  // newest first
    size_t tableSize;
};

struct Sequence {
    const char* name;
    uint32_t maxTableSize;
    std::vector<Step> steps;
};

const HeaderList kRequest1 = {{":method", "GET"}, {":scheme", "http"}, {":path", "/"},
                              {":authority", "www.example.com"}};
const HeaderList kRequest2 = {{":method", "GET"}, {":scheme", "http"}, {":path", "/"},
                              {":authority", "www.example.com"}, {"cache-control", "no-cache"}};
const HeaderList kRequest3 = {{":method", "GET"}, {":scheme", "https"}, {":path", "/index.html"},
                              {":authority", "www.example.com"}, {"custom-key", "custom-value"}};
const HeaderList kRequestTable1 = {{":authority", "www.example.com"}};
const HeaderList kRequestTable2 = {{"cache-control", "no-cache"}, {":authority", "www.example.com"}};
const HeaderList kRequestTable3 = {{"custom-key", "custom-value"}, {"cache-control", "no-cache"},
                                   {":authority", "www.example.com"}};

const std::string kCookie = "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1";
const HeaderList kResponse1 = {{":status", "302"}, {"cache-control", "private"},
                               {"date", "Mon, 21 Oct 2013 20:13:21 GMT"}, {"location", "https://www.example.com"}};
const HeaderList kResponse2 = {{":status", "307"}, {"cache-control", "private"},
                               {"date", "Mon, 21 Oct 2013 20:13:21 GMT"}, {"location", "https://www.example.com"}};
const HeaderList kResponse3 = {{":status", "200"}, {"cache-control", "private"},
                               {"date", "Mon, 21 Oct 2013 20:13:22 GMT"}, {"location", "https://www.example.com"},
                               {"content-encoding", "gzip"}, {"set-cookie", kCookie}};
const HeaderList kResponseTable1 = {{"location", "https://www.example.com"}, {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
                                    {"cache-control", "private"}, {":status", "302"}};
const HeaderList kResponseTable2 = {{":status", "307"}, {"location", "https://www.example.com"},
                                    {"date", "Mon, 21 Oct 2013 20:13:21 GMT"}, {"cache-control", "private"}};
const HeaderList kResponseTable3 = {{"set-cookie", kCookie}, {"content-encoding", "gzip"},
                                    {"date", "Mon, 21 Oct 2013 20:13:22 GMT"}};

const std::vector<Sequence> kSequences = {
    {"requests", 4096,
     {{hex("8286 8441 0f77 7777 2e65 7861 6d70 6c65 2e63 6f6d"), kRequest1, kRequestTable1, 57},
      {hex("8286 84be 5808 6e6f 2d63 6163 6865"), kRequest2, kRequestTable2, 110},
      {hex("8287 85bf 400a 6375 7374 6f6d 2d6b 6579 0c63 7573 746f 6d2d 7661 6c75 65"), kRequest3, kRequestTable3,
       164}}},
    {"requests_huffman", 4096,
     {{hex("8286 8441 8cf1 e3c2 e5f2 3a6b a0ab 90f4 ff"), kRequest1, kRequestTable1, 57},
      {hex("8286 84be 5886 a8eb 1064 9cbf"), kRequest2, kRequestTable2, 110},
      {hex("8287 85bf 4088 25a8 49e9 5ba9 7d7f 8925 a849 e95b b8e8 b4bf"), kRequest3, kRequestTable3, 164}}},
    {"responses", 256,
     {{hex("4803 3330 3258 0770 7269 7661 7465 611d 4d6f 6e2c 2032 3120 4f63 7420 3230 3133 2032 303a 3133 3a32 "
           "3120 474d 546e 1768 7474 7073 3a2f 2f77 7777 2e65 7861 6d70 6c65 2e63 6f6d"),
       kResponse1, kResponseTable1, 222},
      {hex("4803 3330 37c1 c0bf"), kResponse2, kResponseTable2, 222},
      {hex("88c1 611d 4d6f 6e2c 2032 3120 4f63 7420 3230 3133 2032 303a 3133 3a32 3220 474d 54c0 5a04 677a 6970 "
           "7738 666f 6f3d 4153 444a 4b48 514b 425a 584f 5157 454f 5049 5541 5851 5745 4f49 553b 206d 6178 2d61 "
           "6765 3d33 3630 303b 2076 6572 7369 6f6e 3d31"),
       kResponse3, kResponseTable3, 215}}},
    {"responses_huffman", 256,
     {{hex("4882 6402 5885 aec3 771a 4b61 96d0 7abe 9410 54d4 44a8 2005 9504 0b81 66e0 82a6 2d1b ff6e 919d 29ad "
           "1718 63c7 8f0b 97c8 e9ae 82ae 43d3"),
       kResponse1, kResponseTable1, 222},
      {hex("4883 640e ffc1 c0bf"), kResponse2, kResponseTable2, 222},
      {hex("88c1 6196 d07a be94 1054 d444 a820 0595 040b 8166 e084 a62d 1bff c05a 839b d9ab 77ad 94e7 821d d7f2 "
           "e6c7 b335 dfdf cd5b 3960 d5af 2708 7f36 72c1 ab27 0fb5 291f 9587 3160 65c0 03ed 4ee5 b106 3d50 07"),
       kResponse3, kResponseTable3, 215}}},
};

class HpackSequenceTest : public testing::TestWithParam<Sequence> {};

TEST_P(HpackSequenceTest, DecodesEachBlockAndKeepsTheTable) {
    const Sequence& sequence = GetParam();
    HpackDecoder decoder(sequence.maxTableSize);
    for (size_t i = 0; i < sequence.steps.size(); ++i) {
        const Step& step = sequence.steps[i];
        auto fields = decoder.decode(step.block);
        ASSERT_TRUE(fields) << "block " << i + 1 << ": " << fields.error().text;
        EXPECT_EQ(*fields, step.fields) << "block " << i + 1;
        EXPECT_EQ(tableOf(decoder), step.table) << "block " << i + 1;
        EXPECT_EQ(decoder.dynamicTableSize(), step.tableSize) << "block " << i + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(PublishedExamples, HpackSequenceTest, testing::ValuesIn(kSequences),
                         [](const testing::TestParamInfo<Sequence>& info) { return std::string(info.param.name); });

TEST(HpackDecoderTest, MalformedBlocksFailTheDecoderForGood) {
    struct Case {
        const char* what;
        std::string block;
    };
    for (const Case& c : std::vector<Case>{
             {"index 0", "\x80"},
             {"index past the static table with an empty dynamic table", "\xbe"},
             {"literal name index past the table", "\x7f\x01\x01x"},
             {"literal without indexing, name index past the table", "\x0f\x30\x01x"},
             {"never indexed, name index past the table", "\x1f\x30\x01x"},
             {"integer cut short", "\xff"},
             {"integer overflow", "\xff\xff\xff\xff\xff\xff\x0f"},
             {"string past the end", "\x40\x05" "abc"},
             {"value missing", std::string("\x40\x01x", 3)},
             {"name missing", "\x40"},
             {"string longer than the header list limit", std::string("\x00\x7f\xff\xff\x03", 5)},
             {"Huffman padding of eight bits", std::string("\x00\x81\xff\x01x", 5)},
             {"Huffman end-of-string symbol", std::string("\x04\x84\xff\xff\xff\xff", 6)},
             {"table size update beyond the limit", "\x3f\xe2\x1f"},
             {"table size update after a field", "\x82\x20"},
         }) {
        HpackDecoder decoder;
        EXPECT_FALSE(decoder.decode(c.block)) << c.what;
        EXPECT_TRUE(decoder.failed()) << c.what;
        EXPECT_FALSE(decoder.decode("\x82")) << c.what << ": a failed decoder must stay failed";
    }
}

TEST(HpackDecoderTest, TableSizeUpdatesAtTheStartOfABlock) {
    HpackDecoder decoder;
    ASSERT_TRUE(decoder.decode("\x3f\xe1\x1f\x40\x01" "a\x01" "b"));  // update to 4096, then a:b indexed
    EXPECT_EQ(decoder.dynamicTableSize(), 34u);

    auto fields = decoder.decode("\x20\x3f\x11\xbe");  // to 0 (evicts a:b), to 48, then index 62
    EXPECT_FALSE(fields) << "the entry was evicted by the update to 0";

    HpackDecoder second;
    ASSERT_TRUE(second.decode("\x40\x01" "a\x01" "b"));
    ASSERT_TRUE(second.decode("\x3f\x03"));  // to 34: a:b just fits
    EXPECT_EQ(second.dynamicTableLimit(), 34u);
    EXPECT_EQ(*second.decode("\xbe"), (HeaderList{{"a", "b"}}));
    ASSERT_TRUE(second.decode("\x3f\x02"));  // to 33: it goes
    EXPECT_TRUE(second.dynamicTable().empty());
    EXPECT_FALSE(second.decode("\xbe"));
}

TEST(HpackDecoderTest, EntryLargerThanTheTableEmptiesItButStillCounts) {
    HpackDecoder decoder;
    ASSERT_TRUE(decoder.decode("\x40\x01" "a\x01" "b"));
    std::string block = "\x3f\x15";  // table limit 52
    block += "\x40\x0a" "0123456789\x0b" "0123456789x";  // 10 + 11 + 32 = 53 octets
    auto fields = decoder.decode(block);
    ASSERT_TRUE(fields);
    EXPECT_EQ(*fields, (HeaderList{{"0123456789", "0123456789x"}}));
    EXPECT_TRUE(decoder.dynamicTable().empty());
    EXPECT_EQ(decoder.dynamicTableSize(), 0u);
}

TEST(HpackDecoderTest, OversizedListIsRefusedButTheTableStaysInStep) {
    HpackDecoder decoder;
    // A 3000-octet entry, then 30 references to it: 31 x 3037 octets decoded from 3.1 KB.
    std::string block = "\x40\x05x-big\x7f\xb9\x16" + std::string(3000, 'v');
    block += std::string(30, '\xbe');
    auto fields = decoder.decode(block);
    ASSERT_FALSE(fields);
    EXPECT_FALSE(decoder.failed());
    EXPECT_EQ(decoder.dynamicTable().size(), 1u);
    auto next = decoder.decode("\xbe");
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)[0].name, "x-big");
}

TEST(HpackDecoderTest, ListAtTheLimitIsAccepted) {
    HpackDecoder decoder(kDefaultHeaderTableSize, 100);
    std::string exactly = std::string("\x00\x02", 2) + "ab\x40" + std::string(64, 'v');  // 2 + 64 + 32 = 98
    EXPECT_TRUE(decoder.decode(exactly));
    EXPECT_FALSE(decoder.decode(exactly + "\x82"));  // + 42
    EXPECT_FALSE(decoder.failed());
}

TEST(HpackEncoderTest, RequestBlocksDecodeBackAndIndexNothing) {
    HpackEncoder encoder;
    HeaderList request = {{":authority", "example.org:8443"}, {":method", "HEAD"}, {":path", "/"},
                          {":scheme", "https"}, {"referer", "https://example.org/a?b=c"},
                          {"authorization", "Basic dXNlcjpwYXNz"}, {"x-custom", "Value With Spaces"},
                          {"user-agent", "qvel/1.0.1"}};
    std::string first = encoder.encode(request);
    std::string second = encoder.encode(request);
    EXPECT_EQ(first[0], '\x20') << "the first block sets the table to zero";
    EXPECT_EQ(first.substr(1), second);

    HpackDecoder decoder;
    for (const std::string& block : {first, second}) {
        auto fields = decoder.decode(block);
        ASSERT_TRUE(fields) << fields.error().text;
        EXPECT_EQ(*fields, request);
        EXPECT_TRUE(decoder.dynamicTable().empty());
    }
    EXPECT_EQ(decoder.dynamicTableLimit(), 0u);
}

TEST(HpackEncoderTest, UsesStaticIndexesAndNeverIndexedCredentials) {
    HpackEncoder encoder;
    encoder.encode({});
    EXPECT_EQ(encoder.encode({{":scheme", "https"}, {":path", "/"}}), "\x87\x84");
    EXPECT_EQ(encoder.encode({{":method", "HEAD"}}), "\x02\x04HEAD");
    EXPECT_EQ(encoder.encode({{"authorization", "x"}}), "\x1f\x08\x01x");
    EXPECT_EQ(encoder.encode({{"cookie", "x"}}), "\x1f\x11\x01x");
    EXPECT_EQ(encoder.encode({{":authority", "www.example.com"}}), "\x01\x8c" + hex("f1e3 c2e5 f23a 6ba0 ab90 f4ff"));
}

}  // namespace
}  // namespace qvel::http2
