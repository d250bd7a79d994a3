/*
 * Implements a TLS client stream over another transport stream through SChannel. handshake
 * acquires a per-connection credential with manual validation. It then loops on
 * InitializeSecurityContextW, feeding it server bytes and writing its tokens, and verifies the
 * server certificate as soon as SChannel exposes it. Afterwards it checks the host names again and
 * records the stream sizes and the ALPN result. read decrypts records from received_ into
 * plaintext_ and carries leftover ciphertext over; write splits plaintext into records no larger
 * than the negotiated maximum. Any bytes that arrived after the last handshake message stay in
 * received_, and read consumes them first.
 */
#include "tls/tls_stream_windows.h"

#include <algorithm>
#include <cstring>

#include "process/text_windows.h"
#include "tls/certificate_check_windows.h"
#include "tls/host_match.h"

namespace qvel::tls {
namespace {

// ISC_REQ_ALLOCATE_MEMORY makes SChannel allocate the output tokens, which ContextBuffer frees;
// ISC_REQ_STREAM selects the stream mode whose header, trailer and maximum sizes write relies on.
constexpr ULONG kContextRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                  ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM;
// The check runs only before each further read, so buffered handshake input can exceed this by at
// most one 16 KiB chunk.
constexpr std::size_t kMaximumHandshakeBytes = 256 * 1024;

// "0x" and eight upper-case hex digits, the way Windows prints status codes.
std::string statusCode(SECURITY_STATUS status) {
    std::string code = "0x00000000";
    auto bits = static_cast<unsigned long>(status);
    // Fills digits from the right, four bits at a time, and stops after index 2 so "0x" stays; for
    // example, status 0x1F gives "0x0000001F".
    for (std::size_t digit = code.size() - 1; digit >= 2; --digit, bits >>= 4) {
        code[digit] = "0123456789ABCDEF"[bits & 0xF];
    }
    return code;
}

Error securityError(const char* operation, SECURITY_STATUS status) {
    return makeError(std::string("tls ") + operation + ": " + statusCode(status));
}

// A buffer that SChannel allocated for us.
struct ContextBuffer {
    // Starts empty, so the destructor frees nothing when SChannel never allocated a token.
    SecBuffer buffer{0, SECBUFFER_TOKEN, nullptr};
    ~ContextBuffer() {
        if (buffer.pvBuffer != nullptr) FreeContextBuffer(buffer.pvBuffer);
    }
    std::string_view bytes() const { return {static_cast<const char*>(buffer.pvBuffer), buffer.cbBuffer}; }
};

struct CertificateFreer {
    void operator()(const CERT_CONTEXT* context) const { CertFreeCertificateContext(context); }
};
using CertificateHandle = std::unique_ptr<const CERT_CONTEXT, CertificateFreer>;

// SEC_APPLICATION_PROTOCOLS with one ALPN list: "h2", then "http/1.1".
std::string alpnOffer() {
    // Each protocol name is preceded by its one-byte length, as ALPN lists require.
    const std::string list = std::string("\x02h2", 3) + std::string("\x08http/1.1", 9);
    std::string buffer;
    auto append = [&buffer](const void* data, std::size_t size) {
        buffer.append(static_cast<const char*>(data), size);
    };
    // The leading size counts everything after it: the extension type, the list length and the
    // list itself.
    ULONG listsSize = static_cast<ULONG>(sizeof(ULONG) + sizeof(USHORT) + list.size());
    ULONG extension = SecApplicationProtocolNegotiationExt_ALPN;
    USHORT listSize = static_cast<USHORT>(list.size());
    append(&listsSize, sizeof listsSize);
    append(&extension, sizeof extension);
    append(&listSize, sizeof listSize);
    buffer += list;
    return buffer;
}

std::wstring serverNameFor(const std::string& host) {
    // An IP literal gets an empty name, which handshake passes as a null target, so no server name
    // is sent for it.
    if (ipLiteralBytes(host)) return {};
    std::string name = host;
    while (!name.empty() && name.back() == '.') name.pop_back();
    return process::widen(name);
}

}  // namespace

TlsStream::~TlsStream() {
    // Each handle is released only if it was acquired, so a stream given up part way through the
    // handshake frees exactly what it holds.
    if (haveContext_) DeleteSecurityContext(&context_);
    if (haveCredentials_) FreeCredentialsHandle(&credentials_);
}

namespace {

// The context's remote certificate, once SChannel has it.
CertificateHandle remoteCertificate(CtxtHandle* context) {
    PCCERT_CONTEXT certificate = nullptr;
    // Returns null while SChannel does not have the certificate yet; verifyOnce treats that as
    // "not yet", not as a failure.
    if (QueryContextAttributesW(context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate) != SEC_E_OK) return nullptr;
    return CertificateHandle{certificate};
}

}  // namespace

Result<std::unique_ptr<TlsStream>> handshake(std::unique_ptr<transport::Stream> inner, const TlsSettings& settings,
                                             transport::Deadline deadline) {
    // From here tls owns inner_ and the handles; any early return destroys it, and with it the
    // handles acquired so far.
    std::unique_ptr<TlsStream> tls{new TlsStream};
    tls->inner_ = std::move(inner);

    SCHANNEL_CRED credentialData{};
    credentialData.dwVersion = SCHANNEL_CRED_VERSION;
    credentialData.grbitEnabledProtocols = SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT | SP_PROT_TLS1_2_CLIENT;
    // We verify the server ourselves; a credential of its own per connection keeps
    // SChannel from resuming any earlier session.
    credentialData.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_DISABLE_RECONNECTS;
    TimeStamp expiry;
    SECURITY_STATUS status = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W),
                                                       SECPKG_CRED_OUTBOUND, nullptr, &credentialData, nullptr,
                                                       nullptr, &tls->credentials_, &expiry);
    if (status != SEC_E_OK) return securityError("credentials", status);
    tls->haveCredentials_ = true;

    std::wstring serverName = serverNameFor(settings.host);
    wchar_t* target = serverName.empty() ? nullptr : serverName.data();
    std::string alpn = alpnOffer();
    // Handshake input accumulates directly in the stream's received_, so whatever follows the
    // final handshake message is left there for read.
    std::string& received = tls->received_;
    bool verified = false;
    bool first = true;

    // Asks SChannel to build a fatal alert record and sends it without checking the write result.
    // The inner stream is closed either way.
    auto sendFatalAlert = [&](DWORD reason) {
        SCHANNEL_ALERT_TOKEN token{SCHANNEL_ALERT, TLS1_ALERT_FATAL, reason};
        SecBuffer tokenBuffer{sizeof token, SECBUFFER_TOKEN, &token};
        SecBufferDesc tokenDesc{SECBUFFER_VERSION, 1, &tokenBuffer};
        // Unsupported under Wine: there the connection only closes.
        if (ApplyControlToken(&tls->context_, &tokenDesc) == SEC_E_OK) {
            ContextBuffer alert;
            SecBufferDesc alertDesc{SECBUFFER_VERSION, 1, &alert.buffer};
            ULONG flags = 0;
            InitializeSecurityContextW(&tls->credentials_, &tls->context_, target, kContextRequest, 0, 0, nullptr, 0,
                                       nullptr, &alertDesc, &flags, &expiry);
            if (alert.buffer.cbBuffer > 0) (void)tls->inner_->write(alert.bytes(), deadline);
        }
        tls->inner_->close();
    };

    // Verifies the server as soon as its certificates are known, before our next flight.
    auto verifyOnce = [&]() -> Failure {
        // verified is set only once a certificate was actually obtained, so the check runs once,
        // at the first step where SChannel exposes the certificate.
        if (verified) return std::nullopt;
        CertificateHandle leaf = remoteCertificate(&tls->context_);
        if (!leaf) return std::nullopt;
        verified = true;
        CertificateVerdict verdict = verifyServerCertificate(leaf.get(), settings.host);
        if (verdict == CertificateVerdict::trusted) return std::nullopt;
        sendFatalAlert(verdict == CertificateVerdict::badCertificate ? TLS1_ALERT_BAD_CERTIFICATE
                                                                     : TLS1_ALERT_UNSUPPORTED_CERT);
        return makeError("tls: certificate not trusted for " + settings.host);
    };

    while (true) {
        // The second buffer stays empty so SChannel can report, as SECBUFFER_EXTRA, input bytes
        // that belong to the next message.
        SecBuffer inBuffers[2] = {{0, SECBUFFER_EMPTY, nullptr}, {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc inDesc{SECBUFFER_VERSION, 2, inBuffers};
        // The first call has no server input. Its only input is the ALPN offer, and even that is
        // passed only when offerHttp2 is set.
        if (first) {
            inBuffers[0] = {static_cast<ULONG>(alpn.size()), SECBUFFER_APPLICATION_PROTOCOLS, alpn.data()};
            inDesc.cBuffers = 1;
        } else {
            inBuffers[0] = {static_cast<ULONG>(received.size()), SECBUFFER_TOKEN, received.data()};
        }
        ContextBuffer output;
        SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &output.buffer};
        ULONG flags = 0;
        status = InitializeSecurityContextW(&tls->credentials_, first ? nullptr : &tls->context_, target,
                                            kContextRequest, 0, 0, (first && !settings.offerHttp2) ? nullptr : &inDesc,
                                            0, &tls->context_, &outDesc, &flags, &expiry);
        // haveContext_ is set after the first call whatever its status, so from then on the
        // destructor deletes the context.
        if (first) tls->haveContext_ = true;

        bool needMore = status == SEC_E_INCOMPLETE_MESSAGE;
        // Consumed input is dropped in every case except INCOMPLETE_MESSAGE, where nothing was
        // consumed, and INCOMPLETE_CREDENTIALS, where the same input is retried. With an EXTRA
        // buffer only its trailing bytes are kept; for example, 300 received with 100 extra erases
        // the first 200.
        if (!needMore && !first && status != SEC_I_INCOMPLETE_CREDENTIALS) {
            if (inBuffers[1].BufferType == SECBUFFER_EXTRA && inBuffers[1].cbBuffer > 0)
                received.erase(0, received.size() - inBuffers[1].cbBuffer);
            else
                received.clear();
        }
        first = false;

        if (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_OK) {
            if (Failure failure = verifyOnce()) return *failure;
            if (output.buffer.cbBuffer > 0) {
                if (Failure failure = tls->inner_->write(output.bytes(), deadline)) return *failure;
            }
            if (status == SEC_E_OK) break;
            // CONTINUE_NEEDED with no leftover input means the server's next flight must be read;
            // leftover bytes are processed first by looping straight back.
            needMore = received.empty();
        } else if (status == SEC_I_INCOMPLETE_CREDENTIALS) {
            continue;  // no client certificate: go on without one
        } else if (!needMore) {
            // A failed step may still produce an alert token, which is sent before closing.
            if (output.buffer.cbBuffer > 0) (void)tls->inner_->write(output.bytes(), deadline);
            tls->inner_->close();
            return securityError("handshake", status);
        }

        if (needMore) {
            if (received.size() > kMaximumHandshakeBytes) return makeError("tls: handshake too large");
            char chunk[16 * 1024];
            Result<std::size_t> got = tls->inner_->read(chunk, sizeof chunk, deadline);
            if (!got) return got.error();
            received.append(chunk, *got);
        }
    }

    // SChannel may only hand out the certificate once the handshake is complete.
    if (Failure failure = verifyOnce()) return *failure;
    if (!verified) {
        tls->inner_->close();
        return makeError("tls: server sent no certificate");
    }
    // After the chain and policy check, the client's own host comparison is applied to the final
    // certificate.
    CertificateHandle leaf = remoteCertificate(&tls->context_);
    if (!leaf || !leafMatchesHost(leaf.get(), settings.host)) {
        tls->inner_->close();
        return makeError("tls: certificate is not valid for " + settings.host);
    }

    // sizes_ sets the header, trailer and maximum plaintext sizes that write uses for every
    // record.
    status = QueryContextAttributesW(&tls->context_, SECPKG_ATTR_STREAM_SIZES, &tls->sizes_);
    if (status != SEC_E_OK) return securityError("stream sizes", status);
    SecPkgContext_ApplicationProtocol protocol{};
    if (QueryContextAttributesW(&tls->context_, SECPKG_ATTR_APPLICATION_PROTOCOL, &protocol) == SEC_E_OK &&
        protocol.ProtoNegoStatus == SecApplicationProtocolNegotiationStatus_Success) {
        // ProtocolId is not NUL-terminated, so its explicit size is used.
        tls->protocol_.assign(reinterpret_cast<const char*>(protocol.ProtocolId), protocol.ProtocolIdSize);
    }
    return tls;
}

Result<std::size_t> TlsStream::read(char* buffer, std::size_t capacity, transport::Deadline deadline) {
    while (plaintext_.empty()) {
        if (!received_.empty()) {
            // DecryptMessage works in place on received_, and on success the buffers point into
            // it. The data and extra parts are therefore copied out before received_ is replaced.
            SecBuffer buffers[4] = {{static_cast<ULONG>(received_.size()), SECBUFFER_DATA, received_.data()},
                                    {0, SECBUFFER_EMPTY, nullptr},
                                    {0, SECBUFFER_EMPTY, nullptr},
                                    {0, SECBUFFER_EMPTY, nullptr}};
            SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
            SECURITY_STATUS status = DecryptMessage(&context_, &desc, 0, nullptr);
            if (status == SEC_E_OK) {
                std::string extra;
                for (const SecBuffer& part : buffers) {
                    if (part.BufferType == SECBUFFER_DATA)
                        plaintext_.append(static_cast<const char*>(part.pvBuffer), part.cbBuffer);
                    else if (part.BufferType == SECBUFFER_EXTRA)
                        extra.assign(static_cast<const char*>(part.pvBuffer), part.cbBuffer);
                }
                received_ = std::move(extra);
                continue;
            }
            // CONTEXT_EXPIRED means the peer closed the TLS session.
            if (status == SEC_I_CONTEXT_EXPIRED) return makeError("tls: closed by peer");
            // On INCOMPLETE_MESSAGE the partial record stays in received_, and more ciphertext is
            // read below and appended to it.
            if (status != SEC_E_INCOMPLETE_MESSAGE) return securityError("decrypt", status);
        }
        char chunk[16 * 1024 + 512];
        Result<std::size_t> got = inner_->read(chunk, sizeof chunk, deadline);
        if (!got) return got.error();
        received_.append(chunk, *got);
    }
    // Decrypted bytes beyond capacity stay in plaintext_ for the next call. An empty decrypted
    // record keeps the loop going, so the count is 0 only when capacity is 0.
    std::size_t count = std::min(capacity, plaintext_.size());
    std::memcpy(buffer, plaintext_.data(), count);
    plaintext_.erase(0, count);
    return count;
}

Failure TlsStream::write(std::string_view bytes, transport::Deadline deadline) {
    while (!bytes.empty()) {
        // Each record carries at most cbMaximumMessage plaintext bytes; for example, 40000 bytes
        // with a 16384 maximum go out as records of 16384, 16384 and 7232.
        std::size_t chunk = std::min<std::size_t>(bytes.size(), sizes_.cbMaximumMessage);
        std::string record(sizes_.cbHeader + chunk + sizes_.cbTrailer, '\0');
        std::memcpy(record.data() + sizes_.cbHeader, bytes.data(), chunk);
        SecBuffer buffers[4] = {{sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
                                {static_cast<ULONG>(chunk), SECBUFFER_DATA, record.data() + sizes_.cbHeader},
                                {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes_.cbHeader + chunk},
                                {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
        SECURITY_STATUS status = EncryptMessage(&context_, 0, &desc, 0);
        if (status != SEC_E_OK) return securityError("encrypt", status);
        // EncryptMessage may report a shorter trailer than cbTrailer, so only the lengths it
        // reports are sent.
        record.resize(buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
        if (Failure failure = inner_->write(record, deadline)) return failure;
        bytes.remove_prefix(chunk);
    }
    return std::nullopt;
}

}  // namespace qvel::tls
