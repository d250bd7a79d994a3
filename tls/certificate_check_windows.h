// Verification of a server's certificates by the Windows chain engine and SSL policy,
// and the client's own host comparison.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <string>

namespace qvel::tls {

enum class CertificateVerdict {
    trusted,
    badCertificate,          // answered with the fatal alert bad_certificate (42)
    unsupportedCertificate,  // a leaf key that is neither RSA nor ECDSA: unsupported_certificate (43)
};

// `leaf` is the server's first certificate; its store holds the others the server sent.
CertificateVerdict verifyServerCertificate(PCCERT_CONTEXT leaf, const std::string& host);

// The client's own comparison of `host` with the leaf's names.
bool leafMatchesHost(PCCERT_CONTEXT leaf, const std::string& host);

// Builds one chain for a certificate of the current user's root store. The first chain a
// process builds pays for loading the chain engine and its stores (a few hundred ms under
// Wine); done while a connection is still being set up, that cost leaves the handshake.
void warmUpChainEngine();

}  // namespace qvel::tls
