// OpenSSL ownership and server contexts shared by the loopback peers.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "common/result.h"

namespace qvel::peers {

struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// Drains this thread's OpenSSL error queue into one line.
std::string opensslErrors();

// Loads pkiFile(certificate + ".pem"), the leaf and its issuer, and the leaf's ".key".
Failure useCertificate(SSL_CTX* ctx, const std::string& certificate);

// A server context with OpenSSL's defaults that presents the named certificate.
Result<SslCtxPtr> serverContext(const std::string& certificate);

}  // namespace qvel::peers
