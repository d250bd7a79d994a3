// HTTP/2 frames: the reader that cuts the server's byte stream into frames, and the
// writers for the frames a client sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace qvel::http2 {

enum class FrameType : uint8_t {
    kData = 0x0,
    kHeaders = 0x1,
    kPriority = 0x2,
    kRstStream = 0x3,
    kSettings = 0x4,
    kPushPromise = 0x5,
    kPing = 0x6,
    kGoaway = 0x7,
    kWindowUpdate = 0x8,
    kContinuation = 0x9,
};

enum class ErrorCode : uint32_t {
    kNoError = 0x0,
    kProtocolError = 0x1,
    kInternalError = 0x2,
    kFlowControlError = 0x3,
    kSettingsTimeout = 0x4,
    kStreamClosed = 0x5,
    kFrameSizeError = 0x6,
    kRefusedStream = 0x7,
    kCancel = 0x8,
    kCompressionError = 0x9,
    kConnectError = 0xa,
    kEnhanceYourCalm = 0xb,
    kInadequateSecurity = 0xc,
    kHttp11Required = 0xd,
};

// The name used in error texts; unknown codes read as hexadecimal.
std::string errorCodeName(ErrorCode code);

enum class SettingId : uint16_t {
    kHeaderTableSize = 0x1,
    kEnablePush = 0x2,
    kMaxConcurrentStreams = 0x3,
    kInitialWindowSize = 0x4,
    kMaxFrameSize = 0x5,
    kMaxHeaderListSize = 0x6,
};

namespace flag {
inline constexpr uint8_t kEndStream = 0x1;
inline constexpr uint8_t kAck = 0x1;
inline constexpr uint8_t kEndHeaders = 0x4;
inline constexpr uint8_t kPadded = 0x8;
inline constexpr uint8_t kPriority = 0x20;
}  // namespace flag

inline constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
inline constexpr size_t kFrameHeaderSize = 9;
inline constexpr uint32_t kDefaultMaxFrameSize = 16384;
inline constexpr uint32_t kLargestMaxFrameSize = (1u << 24) - 1;
inline constexpr uint32_t kDefaultWindowSize = 65535;
inline constexpr uint32_t kLargestWindowSize = 0x7fffffff;
inline constexpr uint32_t kLargestStreamId = 0x7fffffff;

struct Frame {
    uint8_t type = 0;  // a FrameType, or a type we do not know
    uint8_t flags = 0;
    uint32_t streamId = 0;
    std::string payload;

    bool is(FrameType t) const { return type == static_cast<uint8_t>(t); }
    bool has(uint8_t f) const { return (flags & f) != 0; }
};

class FrameReader {
public:
    explicit FrameReader(uint32_t maxFrameSize = kDefaultMaxFrameSize) : maxFrameSize_(maxFrameSize) {}

    // Takes bytes in any chunking.
    void feed(std::string_view bytes);

    // The next complete frame, or nothing while its bytes are still missing. A frame
    // announced as longer than our maximum is an error: nothing after it can be read.
    Result<std::optional<Frame>> next();

    size_t buffered() const { return buffer_.size() - consumed_; }

private:
    const uint32_t maxFrameSize_;
    std::string buffer_;
    size_t consumed_ = 0;
};

uint32_t readUint32(std::string_view bytes, size_t offset);

// Returns the payload without the pad length octet and the padding when the frame is
// PADDED; a padding that leaves no room for the rest is an error.
Result<std::string_view> withoutPadding(const Frame& frame);

struct Setting {
    uint16_t id;
    uint32_t value;
};
// The payload's length must be a multiple of six.
std::vector<Setting> readSettings(std::string_view payload);

std::string frameBytes(FrameType type, uint8_t flags, uint32_t streamId, std::string_view payload);
std::string settingsFrame(const std::vector<Setting>& settings);
std::string settingsAckFrame();
std::string pingAckFrame(std::string_view opaqueData);
std::string goawayFrame(uint32_t lastStreamId, ErrorCode code);
std::string rstStreamFrame(uint32_t streamId, ErrorCode code);
std::string windowUpdateFrame(uint32_t streamId, uint32_t increment);
// A HEADERS frame, followed by CONTINUATION frames when the block is larger than
// `maxFrameSize`; END_HEADERS goes on the last of them, END_STREAM on the first.
std::string headerFrames(uint32_t streamId, std::string_view block, uint32_t maxFrameSize, bool endStream);

}  // namespace qvel::http2
