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

}  // namespace qvel::tls
