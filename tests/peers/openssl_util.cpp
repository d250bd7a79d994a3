/*
 * Loads a named certificate and key from the generated PKI directory into an OpenSSL server
 * context, turning each failure into an error that carries the drained OpenSSL error queue.
 */
#include "tests/peers/openssl_util.h"

#include <openssl/err.h>

#include "tests/peers/test_server.h"

namespace qvel::peers {

// Each ERR_get_error call pops one entry, and the loop ends when it returns 0, so the queue is
// empty afterwards; an empty queue reads "no detail".
std::string opensslErrors() {
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += (text.empty() ? "" : "; ") + std::string(buffer);
    }
    return text.empty() ? "no detail" : text;
}

Failure useCertificate(SSL_CTX* ctx, const std::string& certificate) {
    std::string chain = pkiFile(certificate + ".pem");
    std::string key = pkiFile(certificate + ".key");
    // SSL_CTX_check_private_key confirms that the key matches the leaf, so a mismatched pair fails
    // here rather than during a handshake.
    if (SSL_CTX_use_certificate_chain_file(ctx, chain.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        return makeError("cannot load " + chain + " with its key: " + opensslErrors());
    }
    return std::nullopt;
}

Result<SslCtxPtr> serverContext(const std::string& certificate) {
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) {
        return makeError("SSL_CTX_new: " + opensslErrors());
    }
    if (Failure failure = useCertificate(ctx.get(), certificate)) {
        return *failure;
    }
    return ctx;
}

}  // namespace qvel::peers
