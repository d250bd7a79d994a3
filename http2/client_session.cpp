/*
 * Runs the client side of an HTTP/2 connection without doing any I/O itself. submitHead queues
 * requests, and all bytes to write collect in output_ until takeOutput drains them. Bytes read
 * from the socket go to receive, which cuts them into frames and passes each through handleFrame
 * to an on* handler. Each stream's outcome, a final response head or an error, is read back with
 * response. The constructor queues the preface and SETTINGS, so the first takeOutput must be
 * written before anything else. A connection error sets failure_, which is sticky: later receive
 * calls return it and submitHead refuses.
 */
#include "http2/client_session.h"

#include <algorithm>

namespace qvel::http2 {
namespace {

// Clears the reserved top bit of a 31-bit stream id or window increment.
constexpr uint32_t kStreamIdMask = 0x7fffffff;

// HTTP/2 field names must be lower case; only ASCII letters are changed.
std::string toLower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return lower;
}

bool isVisibleAscii(std::string_view text) {
    // Only 0x21 to 0x7E pass, so blanks and controls are refused in :authority and :path.
    return std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

std::string streamText(uint32_t streamId) { return "stream " + std::to_string(streamId) + ": "; }

}  // namespace

ClientSession::ClientSession() {
    // Push is disabled, which handleFrame and isIdle rely on when they refuse PUSH_PROMISE and
    // even stream ids.
    output_ = std::string(kClientPreface);
    output_ += settingsFrame({
        {static_cast<uint16_t>(SettingId::kEnablePush), 0},
        {static_cast<uint16_t>(SettingId::kMaxHeaderListSize), static_cast<uint32_t>(kMaxHeaderListSize)},
    });
}

Result<uint32_t> ClientSession::submitHead(std::string_view authority, std::string_view path,
                                           const std::vector<std::pair<std::string, std::string>>& otherFields,
                                           std::string_view userAgent) {
    // The message is the connection failure when there is one; otherwise the refusal comes from
    // GOAWAY, used-up ids or the concurrency limit.
    if (!canSubmit()) {
        return makeError(failure_ ? failure_->text : "the HTTP/2 connection takes no more requests");
    }
    if (authority.empty() || !isVisibleAscii(authority)) {
        return makeError("invalid :authority \"" + std::string(authority) + "\"");
    }
    if (path.empty() || path[0] != '/' || !isVisibleAscii(path)) {
        return makeError("invalid :path \"" + std::string(path) + "\"");
    }
    // The pseudo-header fields come first, as HTTP/2 requires; only HEAD over https is sent.
    HeaderList fields = {
        {":authority", std::string(authority)},
        {":method", "HEAD"},
        {":path", std::string(path)},
        {":scheme", "https"},
    };
    for (const auto& [name, value] : otherFields) {
        fields.push_back({toLower(name), value});
    }
    fields.push_back({"user-agent", std::string(userAgent)});
    // Starting at 4 skips the pseudo-header fields, which are built here.
    for (size_t i = 4; i < fields.size(); ++i) {
        const HeaderField& field = fields[i];
        if (!isValidFieldName(field.name) || isConnectionSpecific(field.name) || !isValidFieldValue(field.value)) {
            return makeError("request field \"" + field.name + "\" cannot be sent over HTTP/2");
        }
    }
    // Client streams take odd ids rising by two; canSubmit has checked that the id is in range.
    uint32_t streamId = nextStreamId_;
    nextStreamId_ += 2;
    output_ += headerFrames(streamId, encoder_.encode(fields), peerMaxFrameSize_, true);
    // The entry is created here and never erased, which streamFor depends on.
    Stream& stream = streams_[streamId];
    // Tracked for the flow-control checks in applySettings and onWindowUpdate.
    stream.sendWindow = peerInitialWindowSize_;
    return streamId;
}

// Leaves output_ empty; the caller must write the returned bytes in order.
std::string ClientSession::takeOutput() { return std::exchange(output_, {}); }

Failure ClientSession::receive(std::string_view bytes) {
    if (failure_) {
        return failure_;
    }
    reader_.feed(bytes);
    while (!failure_) {
        auto frame = reader_.next();
        if (!frame) {
            // A reader error is handled as a framing error of the whole connection.
            failConnection(ErrorCode::kFrameSizeError, frame.error().text);
            break;
        }
        // An empty optional means no complete frame is buffered yet.
        if (!frame->has_value()) {
            break;
        }
        handleFrame(**frame);
        // Answers the server provokes, such as PING and SETTINGS acknowledgements, pile up when
        // the caller stops taking output; past kMaxPendingOutput the connection fails.
        if (!failure_ && output_.size() > kMaxPendingOutput) {
            failConnection(ErrorCode::kEnhanceYourCalm, "the server asks for more answers than it reads");
        }
    }
    return failure_;
}

Result<std::optional<ResponseHead>> ClientSession::response(uint32_t streamId) const {
    auto it = streams_.find(streamId);
    if (it == streams_.end()) {
        return makeError("no HTTP/2 stream " + std::to_string(streamId));
    }
    const Stream& stream = it->second;
    // A received response wins even when the stream failed later, for example on trailers.
    if (stream.response) {
        return stream.response;
    }
    if (stream.error) {
        return *stream.error;
    }
    // An empty optional means the stream still waits for its final response.
    return std::optional<ResponseHead>{};
}

void ClientSession::resetStream(uint32_t streamId) {
    auto it = streams_.find(streamId);
    // Unknown and already closed streams are left alone, so a second reset sends nothing.
    if (it == streams_.end() || it->second.closed) {
        return;
    }
    // Sends RST_STREAM with CANCEL and marks the stream to drop frames that are still on their
    // way.
    failStream(streamId, it->second, ErrorCode::kCancel, "request cancelled");
}

bool ClientSession::canSubmit() const {
    // Open streams are counted against the server's SETTINGS_MAX_CONCURRENT_STREAMS.
    return !failure_ && !goawayReceived_ && nextStreamId_ <= kLargestStreamId &&
           openStreams() < peerMaxConcurrentStreams_;
}

void ClientSession::handleFrame(const Frame& frame) {
    if (!serverSettingsSeen_) {
        // Only a SETTINGS frame that is not an acknowledgement may come first; this check runs
        // once.
        if (!frame.is(FrameType::kSettings) || frame.has(flag::kAck)) {
            return failConnection(ErrorCode::kProtocolError, "the server's first frame is not SETTINGS");
        }
        serverSettingsSeen_ = true;
    }
    // Until END_HEADERS arrives, only CONTINUATION frames may follow.
    if (pendingBlock_ && !frame.is(FrameType::kContinuation)) {
        return failConnection(ErrorCode::kProtocolError, "another frame inside a header block");
    }
    switch (static_cast<FrameType>(frame.type)) {
    case FrameType::kData: return onData(frame);
    case FrameType::kHeaders: return onHeaders(frame);
    case FrameType::kPriority: return onPriority(frame);
    case FrameType::kRstStream: return onRstStream(frame);
    case FrameType::kSettings: return onSettings(frame);
    case FrameType::kPushPromise:
        // We sent SETTINGS_ENABLE_PUSH 0 ahead of every request.
        return failConnection(ErrorCode::kProtocolError, "PUSH_PROMISE although push is disabled");
    case FrameType::kPing: return onPing(frame);
    case FrameType::kGoaway: return onGoaway(frame);
    case FrameType::kWindowUpdate: return onWindowUpdate(frame);
    case FrameType::kContinuation: return onContinuation(frame);
    }
    // Frames of unknown types are ignored.
}

void ClientSession::onData(const Frame& frame) {
    uint32_t streamId = frame.streamId;
    if (streamId == 0) {
        return failConnection(ErrorCode::kProtocolError, "DATA on stream 0");
    }
    if (isIdle(streamId)) {
        return failConnection(ErrorCode::kProtocolError, "DATA on a stream we did not open");
    }
    // Padding is only checked here; the length below counts the whole payload, padding included.
    if (auto content = withoutPadding(frame); !content) {
        return failConnection(ErrorCode::kProtocolError, "DATA: " + content.error().text);
    }
    // A HEAD response has no content, so nothing received is kept: every octet is
    // handed back at once and the server never waits for window.
    auto length = static_cast<uint32_t>(frame.payload.size());
    if (length > 0) {
        // The connection window is returned before any stream check, so frames on dropped or
        // failed streams still give their window back.
        output_ += windowUpdateFrame(0, length);
    }
    Stream& stream = streamFor(streamId);
    // Frames that cross our reset or a GOAWAY are dropped quietly.
    if (stream.ignoreLateFrames) {
        return;
    }
    if (stream.closed) {
        return failConnection(ErrorCode::kStreamClosed, "DATA on a closed stream");
    }
    bool endStream = frame.has(flag::kEndStream);
    // Set before failStream, so a DATA frame that ends the stream is not answered with RST_STREAM.
    stream.closed = endStream;
    if (!stream.response) {
        return failStream(streamId, stream, ErrorCode::kProtocolError, "DATA before the response header");
    }
    // The stream window is returned only while the stream stays open.
    if (!endStream && length > 0) {
        output_ += windowUpdateFrame(streamId, length);
    }
}

void ClientSession::onHeaders(const Frame& frame) {
    uint32_t streamId = frame.streamId;
    if (streamId == 0) {
        return failConnection(ErrorCode::kProtocolError, "HEADERS on stream 0");
    }
    auto fragment = withoutPadding(frame);
    if (!fragment) {
        return failConnection(ErrorCode::kProtocolError, "HEADERS: " + fragment.error().text);
    }
    std::string_view block = *fragment;
    if (frame.has(flag::kPriority)) {
        // The priority fields are a 4-byte dependency followed by a 1-byte weight.
        if (block.size() < 5) {
            return failConnection(ErrorCode::kFrameSizeError, "HEADERS too short for its priority fields");
        }
        if ((readUint32(block, 0) & kStreamIdMask) == streamId) {
            return failConnection(ErrorCode::kProtocolError, "stream depends on itself");
        }
        block.remove_prefix(5);
    }
    if (isIdle(streamId)) {
        return failConnection(ErrorCode::kProtocolError, "HEADERS on a stream we did not open");
    }
    // The endStream flag comes from HEADERS, which is the frame of the block that carries it.
    pendingBlock_ = PendingBlock{streamId, frame.has(flag::kEndStream), {}, 0};
    appendToBlock(block);
    if (!failure_ && frame.has(flag::kEndHeaders)) {
        completeBlock();
    }
}

void ClientSession::onContinuation(const Frame& frame) {
    // CONTINUATION is valid only on the stream of the open block.
    if (!pendingBlock_ || frame.streamId != pendingBlock_->streamId) {
        return failConnection(ErrorCode::kProtocolError, "CONTINUATION outside a header block");
    }
    appendToBlock(frame.payload);
    if (!failure_ && frame.has(flag::kEndHeaders)) {
        completeBlock();
    }
}

void ClientSession::appendToBlock(std::string_view fragment) {
    PendingBlock& block = *pendingBlock_;
    // frames counts the HEADERS frame as well as each CONTINUATION.
    if (++block.frames > kMaxHeaderBlockFrames || block.bytes.size() + fragment.size() > kMaxHeaderBlockSize) {
        return failConnection(ErrorCode::kEnhanceYourCalm, "header block beyond " +
                                                               std::to_string(kMaxHeaderBlockSize) + " octets or " +
                                                               std::to_string(kMaxHeaderBlockFrames) + " frames");
    }
    block.bytes += fragment;
}

void ClientSession::completeBlock() {
    // The block is moved out and pendingBlock_ reset before decoding, so any failure that follows
    // finds no block pending.
    PendingBlock block = std::move(*pendingBlock_);
    pendingBlock_.reset();
    // Decoded whatever the stream's state, so our table stays the server's.
    auto fields = decoder_.decode(block.bytes);
    // Only a failed decoder is a connection error; other decode errors reach onHeaderList and fail
    // just the stream.
    if (decoder_.failed()) {
        return failConnection(ErrorCode::kCompressionError, fields.error().text);
    }
    Stream& stream = streamFor(block.streamId);
    // Blocks on dropped streams are decoded but otherwise ignored.
    if (stream.ignoreLateFrames) {
        return;
    }
    if (stream.closed) {
        return failConnection(ErrorCode::kStreamClosed, "HEADERS on a closed stream");
    }
    onHeaderList(block.streamId, stream, std::move(fields), block.endStream);
}

void ClientSession::onHeaderList(uint32_t streamId, Stream& stream, Result<HeaderList> fields, bool endStream) {
    stream.closed = endStream;  // before any failure, so that a finished stream is not reset
    if (!fields) {
        return failStream(streamId, stream, ErrorCode::kProtocolError, fields.error().text);
    }
    // A further block after the final response is a trailer block and must end the stream.
    if (stream.response) {
        if (!endStream) {
            return failStream(streamId, stream, ErrorCode::kProtocolError, "header block after the response");
        }
        if (auto failure = checkTrailers(*fields)) {
            return failStream(streamId, stream, ErrorCode::kProtocolError, failure->text);
        }
        return;
    }
    auto head = readResponseHead(*fields);
    if (!head) {
        return failStream(streamId, stream, ErrorCode::kProtocolError, "malformed response: " + head.error().text);
    }
    // Informational (1xx) heads are skipped, and the stream stays open for the final one.
    if (head->status < 200) {
        if (endStream) {
            return failStream(streamId, stream, ErrorCode::kProtocolError, "informational response ends the stream");
        }
        return;  // the final response follows
    }
    // Only a head with status 200 or above is kept.
    stream.response = std::move(*head);
}

void ClientSession::onPriority(const Frame& frame) {
    if (frame.streamId == 0) {
        return failConnection(ErrorCode::kProtocolError, "PRIORITY on stream 0");
    }
    // Priority information is checked but not stored.
    if (frame.payload.size() != 5) {
        return failConnection(ErrorCode::kFrameSizeError, "PRIORITY of " + std::to_string(frame.payload.size()) +
                                                              " octets");
    }
    if ((readUint32(frame.payload, 0) & kStreamIdMask) == frame.streamId) {
        return failConnection(ErrorCode::kProtocolError, "stream depends on itself");
    }
}

void ClientSession::onRstStream(const Frame& frame) {
    uint32_t streamId = frame.streamId;
    if (streamId == 0) {
        return failConnection(ErrorCode::kProtocolError, "RST_STREAM on stream 0");
    }
    if (frame.payload.size() != 4) {
        return failConnection(ErrorCode::kFrameSizeError, "RST_STREAM of " + std::to_string(frame.payload.size()) +
                                                              " octets");
    }
    if (isIdle(streamId)) {
        return failConnection(ErrorCode::kProtocolError, "RST_STREAM on a stream we did not open");
    }
    Stream& stream = streamFor(streamId);
    if (stream.closed) {
        return;  // crossed our own reset, or came after the end
    }
    stream.closed = true;
    // A response that arrived before the reset is kept, and no error is set.
    if (!stream.response) {
        auto code = static_cast<ErrorCode>(readUint32(frame.payload, 0));
        stream.error = makeError(streamText(streamId) + "reset by the server (" + errorCodeName(code) + ")");
    }
}

void ClientSession::onSettings(const Frame& frame) {
    if (frame.streamId != 0) {
        return failConnection(ErrorCode::kProtocolError, "SETTINGS on a stream");
    }
    // Acknowledgements of our SETTINGS need no action.
    if (frame.has(flag::kAck)) {
        if (!frame.payload.empty()) {
            return failConnection(ErrorCode::kFrameSizeError, "SETTINGS acknowledgement with a payload");
        }
        return;
    }
    // Each setting is a 2-byte identifier followed by a 4-byte value.
    if (frame.payload.size() % 6 != 0) {
        return failConnection(ErrorCode::kFrameSizeError, "SETTINGS of " + std::to_string(frame.payload.size()) +
                                                              " octets");
    }
    std::vector<Setting> settings = readSettings(frame.payload);
    // Every setting is checked before any is applied, so a refused frame leaves the session as it
    // was.
    if (!checkSettings(settings)) {
        return;
    }
    applySettings(settings);
    // No acknowledgement is sent when applying the settings failed the connection.
    if (!failure_) {
        output_ += settingsAckFrame();
    }
}

bool ClientSession::checkSettings(const std::vector<Setting>& settings) {
    for (const Setting& setting : settings) {
        // Decimal text for the error messages.
        std::string value = std::to_string(setting.value);
        switch (static_cast<SettingId>(setting.id)) {
        case SettingId::kEnablePush:
            if (setting.value != 0) {
                failConnection(ErrorCode::kProtocolError, "server sets SETTINGS_ENABLE_PUSH to " + value);
                return false;
            }
            break;
        case SettingId::kInitialWindowSize:
            if (setting.value > kLargestWindowSize) {
                failConnection(ErrorCode::kFlowControlError, "SETTINGS_INITIAL_WINDOW_SIZE of " + value);
                return false;
            }
            break;
        case SettingId::kMaxFrameSize:
            if (setting.value < kDefaultMaxFrameSize || setting.value > kLargestMaxFrameSize) {
                failConnection(ErrorCode::kProtocolError, "SETTINGS_MAX_FRAME_SIZE of " + value);
                return false;
            }
            break;
        default:
            break;  // the table size matters not to an encoder that indexes nothing
        }
    }
    return true;
}

void ClientSession::applySettings(const std::vector<Setting>& settings) {
    for (const Setting& setting : settings) {
        switch (static_cast<SettingId>(setting.id)) {
        case SettingId::kMaxConcurrentStreams:
            peerMaxConcurrentStreams_ = setting.value;
            break;
        case SettingId::kInitialWindowSize: {
            // Signed, because a smaller initial window lowers every stream's window and may make
            // it negative: going from 65535 to 16384 gives a delta of -49151.
            int64_t delta = int64_t{setting.value} - peerInitialWindowSize_;
            peerInitialWindowSize_ = setting.value;
            for (auto& [streamId, stream] : streams_) {
                stream.sendWindow += delta;
                // Closed streams take the delta too, but their windows cannot fail the connection.
                if (!stream.closed && stream.sendWindow > kLargestWindowSize) {
                    return failConnection(ErrorCode::kFlowControlError, "SETTINGS_INITIAL_WINDOW_SIZE overflows " +
                                                                            streamText(streamId) + "window");
                }
            }
            break;
        }
        case SettingId::kMaxFrameSize:
            peerMaxFrameSize_ = setting.value;
            break;
        default:
            break;
        }
    }
}

void ClientSession::onPing(const Frame& frame) {
    if (frame.streamId != 0) {
        return failConnection(ErrorCode::kProtocolError, "PING on a stream");
    }
    if (frame.payload.size() != 8) {
        return failConnection(ErrorCode::kFrameSizeError, "PING of " + std::to_string(frame.payload.size()) +
                                                              " octets");
    }
    // The acknowledgement echoes the same 8 octets; received acknowledgements are ignored.
    if (!frame.has(flag::kAck)) {
        output_ += pingAckFrame(frame.payload);
    }
}

void ClientSession::onGoaway(const Frame& frame) {
    if (frame.streamId != 0) {
        return failConnection(ErrorCode::kProtocolError, "GOAWAY on a stream");
    }
    // Eight octets hold the last stream id and the error code; any debug data after them is
    // ignored.
    if (frame.payload.size() < 8) {
        return failConnection(ErrorCode::kFrameSizeError, "GOAWAY of " + std::to_string(frame.payload.size()) +
                                                              " octets");
    }
    uint32_t lastStreamId = readUint32(frame.payload, 0) & kStreamIdMask;
    auto code = static_cast<ErrorCode>(readUint32(frame.payload, 4));
    // From here on canSubmit refuses new requests.
    goawayReceived_ = true;
    // Streams above the last one the server names were never processed; the others
    // may still be answered before the server closes the connection.
    for (auto& [streamId, stream] : streams_) {
        if (streamId <= lastStreamId || stream.closed) {
            continue;
        }
        stream.closed = true;
        stream.ignoreLateFrames = true;
        // A stream that already has its response keeps it; the others get an error that names the
        // code.
        if (!stream.response) {
            stream.error =
                makeError(streamText(streamId) + "not processed, the server sent GOAWAY (" + errorCodeName(code) + ")");
        }
    }
}

void ClientSession::onWindowUpdate(const Frame& frame) {
    uint32_t streamId = frame.streamId;
    if (frame.payload.size() != 4) {
        return failConnection(ErrorCode::kFrameSizeError, "WINDOW_UPDATE of " +
                                                              std::to_string(frame.payload.size()) + " octets");
    }
    // The reserved top bit is ignored.
    uint32_t increment = readUint32(frame.payload, 0) & kStreamIdMask;
    if (streamId == 0) {
        // A zero increment is a connection error for the connection, but only a stream error for a
        // stream.
        if (increment == 0) {
            return failConnection(ErrorCode::kProtocolError, "WINDOW_UPDATE of 0 for the connection");
        }
        connectionSendWindow_ += increment;
        if (connectionSendWindow_ > kLargestWindowSize) {
            return failConnection(ErrorCode::kFlowControlError, "connection window beyond 2^31-1");
        }
        return;
    }
    if (isIdle(streamId)) {
        return failConnection(ErrorCode::kProtocolError, "WINDOW_UPDATE on a stream we did not open");
    }
    Stream& stream = streamFor(streamId);
    // Updates for closed streams are ignored, since they can cross our own reset.
    if (stream.closed) {
        return;
    }
    if (increment == 0) {
        return failStream(streamId, stream, ErrorCode::kProtocolError, "WINDOW_UPDATE of 0");
    }
    stream.sendWindow += increment;
    if (stream.sendWindow > kLargestWindowSize) {
        return failStream(streamId, stream, ErrorCode::kFlowControlError, "stream window beyond 2^31-1");
    }
}

ClientSession::Stream& ClientSession::streamFor(uint32_t streamId) {
    // Every odd id below nextStreamId_ was opened by submitHead and is never removed.
    return streams_[streamId];
}

// Ids at or above nextStreamId_ have not been opened yet.
bool ClientSession::isIdle(uint32_t streamId) const {
    // Even ids would be streams the server opens, which it cannot do without push.
    return streamId % 2 == 0 || streamId >= nextStreamId_;
}

size_t ClientSession::openStreams() const {
    // Scans every stream ever opened, since entries are never removed.
    return static_cast<size_t>(std::count_if(streams_.begin(), streams_.end(),
                                             [](const auto& entry) { return !entry.second.closed; }));
}

void ClientSession::failConnection(ErrorCode code, const std::string& why) {
    // Only the first connection error counts, and its message stays in failure_.
    if (failure_) {
        return;
    }
    failure_ = makeError("HTTP/2 connection error " + errorCodeName(code) + ": " + why);
    // Any half-received header block is dropped.
    pendingBlock_.reset();
    output_ += goawayFrame(0, code);  // we accepted no stream from the server
    // Every stream closes; those without a response or an earlier stream error get the connection
    // failure.
    for (auto& [streamId, stream] : streams_) {
        stream.closed = true;
        if (!stream.response && !stream.error) {
            stream.error = failure_;
        }
    }
}

void ClientSession::failStream(uint32_t streamId, Stream& stream, ErrorCode code, const std::string& why) {
    // RST_STREAM goes out only for a stream that is still open; a stream that already ended or was
    // reset gets none.
    if (!stream.closed) {
        output_ += rstStreamFrame(streamId, code);
        stream.closed = true;
        stream.ignoreLateFrames = true;
    }
    // The first error of a stream is kept, and an error never replaces a received response.
    if (!stream.response && !stream.error) {
        stream.error = makeError(streamText(streamId) + why);
    }
}

}  // namespace qvel::http2
