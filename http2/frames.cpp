/*
 * Encodes and decodes frames on the wire, where each frame is a 9-octet header (24-bit length,
 * type, flags, 31-bit stream id) followed by its payload. FrameReader buffers incoming bytes
 * through feed() and hands back one whole frame per next() call, refusing an oversized length
 * before its payload arrives. The builders each return a complete frame as a string for the caller
 * to append to its output.
 */
#include "http2/frames.h"

#include <algorithm>

namespace qvel::http2 {
namespace {

constexpr uint32_t kStreamIdMask = 0x7fffffff;  // the reserved high bit is ignored

void appendUint32(std::string& out, uint32_t value) {
    out.push_back(static_cast<char>(value >> 24));
    out.push_back(static_cast<char>(value >> 16));
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value));
}

// For example, length 16384 is written as the octets 00 40 00, followed by the type, the flags and
// the stream id with the reserved bit cleared.
void appendFrameHeader(std::string& out, size_t length, uint8_t type, uint8_t flags, uint32_t streamId) {
    out.push_back(static_cast<char>(length >> 16));
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(length));
    out.push_back(static_cast<char>(type));
    out.push_back(static_cast<char>(flags));
    appendUint32(out, streamId & kStreamIdMask);
}

}  // namespace

std::string errorCodeName(ErrorCode code) {
    switch (code) {
    case ErrorCode::kNoError: return "NO_ERROR";
    case ErrorCode::kProtocolError: return "PROTOCOL_ERROR";
    case ErrorCode::kInternalError: return "INTERNAL_ERROR";
    case ErrorCode::kFlowControlError: return "FLOW_CONTROL_ERROR";
    case ErrorCode::kSettingsTimeout: return "SETTINGS_TIMEOUT";
    case ErrorCode::kStreamClosed: return "STREAM_CLOSED";
    case ErrorCode::kFrameSizeError: return "FRAME_SIZE_ERROR";
    case ErrorCode::kRefusedStream: return "REFUSED_STREAM";
    case ErrorCode::kCancel: return "CANCEL";
    case ErrorCode::kCompressionError: return "COMPRESSION_ERROR";
    case ErrorCode::kConnectError: return "CONNECT_ERROR";
    case ErrorCode::kEnhanceYourCalm: return "ENHANCE_YOUR_CALM";
    case ErrorCode::kInadequateSecurity: return "INADEQUATE_SECURITY";
    case ErrorCode::kHttp11Required: return "HTTP_1_1_REQUIRED";
    }
    // Unknown codes as hexadecimal, by hand: printf would be the only user of the C
    // library's formatting engine in the launcher.
    std::string text = "0x";
    auto value = static_cast<unsigned>(code);
    // Leading zero nibbles are skipped, so 0x1a prints as "0x1a", not "0x0000001a". The scan stops
    // at shift 0, so a value below 16 still yields one digit.
    int shift = 28;
    while (shift > 0 && (value >> shift) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) text += "0123456789abcdef"[(value >> shift) & 0xF];
    return text;
}

// The buffer is dropped only when all of it has been read, so a partial frame left over from the
// last feed stays in front of the new bytes.
void FrameReader::feed(std::string_view bytes) {
    if (consumed_ > 0 && consumed_ == buffer_.size()) {
        buffer_.clear();
        consumed_ = 0;
    }
    buffer_.append(bytes);
}

// Returns an empty optional, not an error, while the header or payload is still incomplete. The
// caller feeds more bytes and calls again.
Result<std::optional<Frame>> FrameReader::next() {
    std::string_view rest = std::string_view(buffer_).substr(consumed_);
    if (rest.size() < kFrameHeaderSize) {
        return std::optional<Frame>{};
    }
    uint32_t length = (static_cast<uint8_t>(rest[0]) << 16) | (static_cast<uint8_t>(rest[1]) << 8) |
                      static_cast<uint8_t>(rest[2]);
    // The limit is checked as soon as the header is in, without waiting for the payload. The
    // offending bytes are not consumed, so repeated calls report the same error.
    if (length > maxFrameSize_) {
        return makeError("frame of " + std::to_string(length) + " octets exceeds the maximum of " +
                         std::to_string(maxFrameSize_));
    }
    if (rest.size() < kFrameHeaderSize + length) {
        return std::optional<Frame>{};
    }
    Frame frame;
    frame.type = static_cast<uint8_t>(rest[3]);
    frame.flags = static_cast<uint8_t>(rest[4]);
    frame.streamId = readUint32(rest, 5) & kStreamIdMask;
    frame.payload.assign(rest.substr(kFrameHeaderSize, length));
    consumed_ += kFrameHeaderSize + length;
    // The read prefix is erased only once it exceeds half the buffer, for example 60 of 100
    // octets. Each erase therefore moves fewer octets than were consumed.
    if (consumed_ == buffer_.size()) {
        buffer_.clear();
        consumed_ = 0;
    } else if (consumed_ > buffer_.size() / 2) {
        buffer_.erase(0, consumed_);  // keeps the buffer from growing while frames trickle in
        consumed_ = 0;
    }
    return std::optional<Frame>(std::move(frame));
}

// Big-endian; the caller must guarantee four octets at offset.
uint32_t readUint32(std::string_view bytes, size_t offset) {
    return (static_cast<uint32_t>(static_cast<uint8_t>(bytes[offset])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(bytes[offset + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(bytes[offset + 2])) << 8) |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[offset + 3]));
}

// With PADDED set, the first octet is the pad length and that many trailing octets are dropped.
// For example, a 10-octet payload with pad length 3 yields octets 1 to 6. A pad length of 10 would
// leave no room for the length octet itself.
Result<std::string_view> withoutPadding(const Frame& frame) {
    std::string_view payload = frame.payload;
    if (!frame.has(flag::kPadded)) {
        return payload;
    }
    if (payload.empty()) {
        return makeError("padded frame without a pad length");
    }
    size_t padLength = static_cast<uint8_t>(payload[0]);
    if (padLength >= payload.size()) {
        return makeError("padding as long as the frame");
    }
    return payload.substr(1, payload.size() - 1 - padLength);
}

// Reads 6-octet entries (16-bit id, 32-bit value); a trailing remainder shorter than six octets is
// ignored here.
std::vector<Setting> readSettings(std::string_view payload) {
    std::vector<Setting> settings;
    for (size_t offset = 0; offset + 6 <= payload.size(); offset += 6) {
        uint16_t id = static_cast<uint16_t>((static_cast<uint8_t>(payload[offset]) << 8) |
                                            static_cast<uint8_t>(payload[offset + 1]));
        settings.push_back({id, readUint32(payload, offset + 2)});
    }
    return settings;
}

std::string frameBytes(FrameType type, uint8_t flags, uint32_t streamId, std::string_view payload) {
    std::string out;
    out.reserve(kFrameHeaderSize + payload.size());
    appendFrameHeader(out, payload.size(), static_cast<uint8_t>(type), flags, streamId);
    out += payload;
    return out;
}

std::string settingsFrame(const std::vector<Setting>& settings) {
    std::string payload;
    for (const Setting& setting : settings) {
        payload.push_back(static_cast<char>(setting.id >> 8));
        payload.push_back(static_cast<char>(setting.id));
        appendUint32(payload, setting.value);
    }
    return frameBytes(FrameType::kSettings, 0, 0, payload);
}

std::string settingsAckFrame() { return frameBytes(FrameType::kSettings, flag::kAck, 0, {}); }

std::string pingAckFrame(std::string_view opaqueData) {
    return frameBytes(FrameType::kPing, flag::kAck, 0, opaqueData);
}

std::string goawayFrame(uint32_t lastStreamId, ErrorCode code) {
    std::string payload;
    appendUint32(payload, lastStreamId & kStreamIdMask);
    appendUint32(payload, static_cast<uint32_t>(code));
    return frameBytes(FrameType::kGoaway, 0, 0, payload);
}

std::string rstStreamFrame(uint32_t streamId, ErrorCode code) {
    std::string payload;
    appendUint32(payload, static_cast<uint32_t>(code));
    return frameBytes(FrameType::kRstStream, 0, streamId, payload);
}

std::string windowUpdateFrame(uint32_t streamId, uint32_t increment) {
    std::string payload;
    appendUint32(payload, increment & kStreamIdMask);
    return frameBytes(FrameType::kWindowUpdate, 0, streamId, payload);
}

// Chunks of at most maxFrameSize octets go out as HEADERS first, then CONTINUATION frames.
// END_STREAM goes only on the first frame and END_HEADERS only on the last. For example, 40000
// octets at 16384 gives frames of 16384, 16384 and 7232 octets. The do-while emits one HEADERS
// frame even for an empty block.
std::string headerFrames(uint32_t streamId, std::string_view block, uint32_t maxFrameSize, bool endStream) {
    std::string out;
    FrameType type = FrameType::kHeaders;
    uint8_t flags = endStream ? flag::kEndStream : 0;
    do {
        std::string_view chunk = block.substr(0, std::min<size_t>(block.size(), maxFrameSize));
        block.remove_prefix(chunk.size());
        if (block.empty()) {
            flags |= flag::kEndHeaders;
        }
        appendFrameHeader(out, chunk.size(), static_cast<uint8_t>(type), flags, streamId);
        out += chunk;
        type = FrameType::kContinuation;
        flags = 0;
    } while (!block.empty());
    return out;
}

}  // namespace qvel::http2
