// TLS 1.0 to 1.2 through SChannel over any byte stream, with the server's certificate
// verified by the Windows chain engine before the client sends anything further.
#pragma once

#define SECURITY_WIN32
#include <windows.h>
#include <security.h>
#include <schannel.h>

#include <memory>
#include <string>

#include "transport/stream.h"

namespace qvel::tls {

struct TlsSettings {
    std::string host;         // the host to verify; also the server name unless an IP literal
    bool offerHttp2 = false;  // ALPN: "h2" and "http/1.1", in that order (else nothing)
};

class TlsStream final : public transport::Stream {
public:
    ~TlsStream() override;
    Result<std::size_t> read(char* buffer, std::size_t capacity, transport::Deadline deadline) override;
    Failure write(std::string_view bytes, transport::Deadline deadline) override;
    void close() override { inner_->close(); }

    // The application protocol the server selected ("h2", "http/1.1"), or empty.
    const std::string& negotiatedProtocol() const { return protocol_; }

private:
    friend Result<std::unique_ptr<TlsStream>> handshake(std::unique_ptr<transport::Stream>, const TlsSettings&,
                                                        transport::Deadline);
    TlsStream() = default;

    std::unique_ptr<transport::Stream> inner_;
    CredHandle credentials_{};
    CtxtHandle context_{};
    bool haveCredentials_ = false;
    bool haveContext_ = false;
    SecPkgContext_StreamSizes sizes_{};
    std::string received_;   // ciphertext not yet decrypted
    std::string plaintext_;  // decrypted, not yet handed out
    std::string protocol_;
};

// Runs a full handshake over `inner` (no session is ever resumed) and verifies the
// server. On a verification failure the server gets a fatal alert and the stream ends.
Result<std::unique_ptr<TlsStream>> handshake(std::unique_ptr<transport::Stream> inner, const TlsSettings& settings,
                                             transport::Deadline deadline);

}  // namespace qvel::tls
