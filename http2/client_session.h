// The client side of one HTTP/2 connection, without I/O: the caller sends what
// takeOutput() returns and passes everything the server sends to receive(), in any
// chunking. Each request is a HEAD on a stream of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "http2/fields.h"
#include "http2/frames.h"
#include "http2/hpack.h"

namespace qvel::http2 {

// A header block larger than this, or spread over more frames, ends the connection.
inline constexpr size_t kMaxHeaderBlockSize = kMaxHeaderListSize;
inline constexpr int kMaxHeaderBlockFrames = 128;
// Output that the caller leaves unsent beyond this ends the connection: a server that
// keeps asking for answers (PING, SETTINGS) without reading them gets no more.
inline constexpr size_t kMaxPendingOutput = 1024 * 1024;

class ClientSession {
public:
    // Queues the connection preface and our SETTINGS.
    ClientSession();

    // Queues a HEAD request and returns its stream id (1, 3, 5, ...). The header block
    // holds ":authority", ":method", ":path", ":scheme" ("https"), then `otherFields`
    // with lower-case names, then "user-agent"; it ends the stream. Fails when the
    // session can open no more streams, or when a name or value could not be sent.
    Result<uint32_t> submitHead(std::string_view authority, std::string_view path,
                                const std::vector<std::pair<std::string, std::string>>& otherFields,
                                std::string_view userAgent);

    // The bytes to send now; empty when there are none.
    std::string takeOutput();

    // Handles the server's bytes. Returns the connection's failure once a connection
    // error has happened (then a GOAWAY is queued and every stream still waiting fails).
    Failure receive(std::string_view bytes);

    // The stream's outcome: no value yet while it waits, the final response header once
    // it has arrived (it then stays, whatever comes later), or an error. 1xx responses
    // are skipped. Unknown ids are an error.
    Result<std::optional<ResponseHead>> response(uint32_t streamId) const;

    // Gives up a stream that is still open (the deadline passed): queues RST_STREAM
    // (CANCEL); a stream without a response then fails. A stream whose response has
    // arrived but which the server has not closed yet still counts against the server's
    // SETTINGS_MAX_CONCURRENT_STREAMS until it is closed or reset.
    void resetStream(uint32_t streamId);

    // False once the session failed, the server sent GOAWAY, the stream ids ran out or
    // the server's limit of concurrent streams is reached.
    bool canSubmit() const;
    bool failed() const { return failure_.has_value(); }

private:
    struct Stream {
        bool closed = false;            // the server ended it, or either side gave it up
        bool ignoreLateFrames = false;  // given up by us: frames still in flight are dropped
        int64_t sendWindow = 0;
        std::optional<ResponseHead> response;
        std::optional<Error> error;
    };

    struct PendingBlock {
        uint32_t streamId = 0;
        bool endStream = false;
        std::string bytes;
        int frames = 0;
    };

    void handleFrame(const Frame& frame);
    void onData(const Frame& frame);
    void onHeaders(const Frame& frame);
    void onContinuation(const Frame& frame);
    void onPriority(const Frame& frame);
    void onRstStream(const Frame& frame);
    void onSettings(const Frame& frame);
    void onPing(const Frame& frame);
    void onGoaway(const Frame& frame);
    void onWindowUpdate(const Frame& frame);

    void appendToBlock(std::string_view fragment);
    void completeBlock();
    void onHeaderList(uint32_t streamId, Stream& stream, Result<HeaderList> fields, bool endStream);
    bool checkSettings(const std::vector<Setting>& settings);
    void applySettings(const std::vector<Setting>& settings);

    Stream& streamFor(uint32_t streamId);  // for ids that are not idle
    bool isIdle(uint32_t streamId) const;
    size_t openStreams() const;
    void failConnection(ErrorCode code, const std::string& why);
    void failStream(uint32_t streamId, Stream& stream, ErrorCode code, const std::string& why);

    std::string output_;
    FrameReader reader_;
    HpackDecoder decoder_;
    HpackEncoder encoder_;
    std::map<uint32_t, Stream> streams_;
    std::optional<PendingBlock> pendingBlock_;
    std::optional<Error> failure_;
    bool serverSettingsSeen_ = false;
    bool goawayReceived_ = false;
    uint32_t nextStreamId_ = 1;
    uint32_t peerMaxConcurrentStreams_ = UINT32_MAX;
    uint32_t peerInitialWindowSize_ = kDefaultWindowSize;
    uint32_t peerMaxFrameSize_ = kDefaultMaxFrameSize;
    int64_t connectionSendWindow_ = kDefaultWindowSize;
};

}  // namespace qvel::http2
