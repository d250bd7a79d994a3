/*
 * Decides whether a server's leaf certificate is trusted, and separately whether it names a given
 * host. verifyServerCertificate opens a fresh in-memory store, copies the leaf and the other
 * certificates from the leaf's own store into it, builds a chain from that store and then runs the
 * SSL policy for the host. Only when both pass does it check that the key is RSA or ECDSA.
 * leafMatchesHost does no chain work; it pulls the names out of the certificate and hands them to
 * hostMatches.
 */
#include "tls/certificate_check_windows.h"

#include <memory>
#include <string_view>

#include "process/text_windows.h"
#include "tls/host_match.h"

namespace qvel::tls {
namespace {

// These deleters let unique_ptr release each CryptoAPI object on every return path.
struct StoreCloser {
    void operator()(void* store) const { CertCloseStore(store, 0); }
};
using StoreHandle = std::unique_ptr<void, StoreCloser>;

struct ContextFreer {
    void operator()(const CERT_CONTEXT* context) const { CertFreeCertificateContext(context); }
};
using ContextHandle = std::unique_ptr<const CERT_CONTEXT, ContextFreer>;

struct ChainFreer {
    void operator()(const CERT_CHAIN_CONTEXT* chain) const { CertFreeCertificateChain(chain); }
};
using ChainHandle = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFreer>;

// Every non-ASCII character becomes '?', so such a name can never equal an ASCII host. A null
// pointer gives an empty string.
std::string narrow(const wchar_t* text) {
    std::string result;
    for (; text != nullptr && *text != 0; ++text) result.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
    return result;
}

ContextHandle copyInto(HCERTSTORE store, PCCERT_CONTEXT certificate) {
    // Builds a fresh context by re-parsing the encoded bytes, so the store gets its own copy.
    // owned frees this temporary whether or not the add succeeds.
    PCCERT_CONTEXT copy = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                       certificate->pbCertEncoded, certificate->cbCertEncoded);
    if (copy == nullptr) return nullptr;
    ContextHandle owned{copy};
    PCCERT_CONTEXT added = nullptr;
    // ADD_ALWAYS adds the copy even if an equal one is already there. added is a separate
    // reference, and it is the one returned.
    if (!CertAddCertificateContextToStore(store, copy, CERT_STORE_ADD_ALWAYS, &added)) return nullptr;
    return ContextHandle{added};
}

// The leaf first, then the others the server sent, in a store of their own.
ContextHandle buildIntermediateStore(PCCERT_CONTEXT leaf, HCERTSTORE store) {
    ContextHandle leafCopy = copyInto(store, leaf);
    if (!leafCopy) return nullptr;
    PCCERT_CONTEXT other = nullptr;
    // Each call frees the context passed in, so a loop that runs to the end leaks nothing. An
    // early return must free the current one itself.
    while (leaf->hCertStore != nullptr && (other = CertEnumCertificatesInStore(leaf->hCertStore, other)) != nullptr) {
        // Skips the leaf, which is already the first entry.
        if (CertCompareCertificate(X509_ASN_ENCODING, other->pCertInfo, leaf->pCertInfo)) continue;
        ContextHandle added = copyInto(store, other);
        if (!added) {
            CertFreeCertificateContext(other);
            return nullptr;
        }
    }
    return leafCopy;
}

bool chainAndPolicyAccept(PCCERT_CONTEXT leaf, HCERTSTORE store, const std::string& host) {
    // The first identifier is server authentication. With USAGE_MATCH_TYPE_OR, a chain valid for
    // any one of the three is accepted.
    LPSTR usages[] = {const_cast<LPSTR>("1.3.6.1.5.5.7.3.1"), const_cast<LPSTR>("1.3.6.1.4.1.311.10.3.3"),
                      const_cast<LPSTR>("2.16.840.1.113730.4.1")};
    CERT_CHAIN_PARA chainPara{};
    chainPara.cbSize = sizeof chainPara;
    chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
    chainPara.RequestedUsage.Usage.cUsageIdentifier = 3;
    chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    PCCERT_CHAIN_CONTEXT rawChain = nullptr;
    // A null engine means the default chain engine; store supplies the certificates the server
    // sent as possible intermediates.
    if (!CertGetCertificateChain(nullptr, leaf, nullptr, store, &chainPara, 0, nullptr, &rawChain)) return false;
    ChainHandle chain{rawChain};
    // The policy below lets a partial chain through; only a clean trust status counts.
    if (chain->TrustStatus.dwErrorStatus != CERT_TRUST_NO_ERROR) return false;

    std::wstring serverName = process::widen(host);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA sslPara{};
    sslPara.cbSize = sizeof sslPara;
    sslPara.dwAuthType = AUTHTYPE_SERVER;
    // Zero ignores no errors, so every SSL policy check applies, including the server name.
    sslPara.fdwChecks = 0;
    sslPara.pwszServerName = serverName.data();
    CERT_CHAIN_POLICY_PARA policyPara{};
    policyPara.cbSize = sizeof policyPara;
    policyPara.pvExtraPolicyPara = &sslPara;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policyPara, &status)) return false;
    // Success of the call only means the policy ran; the verdict is in dwError.
    return status.dwError == 0;
}

bool hasRsaOrEcdsaKey(PCCERT_CONTEXT leaf) {
    // Compares the object identifier strings; any other key algorithm is rejected.
    std::string_view algorithm = leaf->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
    return algorithm == szOID_RSA_RSA || algorithm == szOID_ECC_PUBLIC_KEY;
}

CertificateNames namesOf(PCCERT_CONTEXT leaf) {
    CertificateNames names;
    PCERT_EXTENSION extension = CertFindExtension(szOID_SUBJECT_ALT_NAME2, leaf->pCertInfo->cExtension,
                                                  leaf->pCertInfo->rgExtension);
    if (extension != nullptr) {
        // Set before decoding, so a present but undecodable extension still suppresses the common
        // name fallback.
        names.hasSubjectAltName = true;
        CERT_ALT_NAME_INFO* info = nullptr;
        DWORD size = 0;
        // The alloc flag makes the decoder allocate info, which must be freed with LocalFree.
        if (CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData,
                                extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &info, &size)) {
            for (DWORD i = 0; i < info->cAltEntry; ++i) {
                const CERT_ALT_NAME_ENTRY& entry = info->rgAltEntry[i];
                if (entry.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME) {
                    names.dnsNames.push_back(narrow(entry.pwszDNSName));
                } else if (entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS) {
                    // Keeps the raw address bytes (4 or 16) as a string, without converting them
                    // to text.
                    names.ipAddresses.emplace_back(reinterpret_cast<const char*>(entry.IPAddress.pbData),
                                                   entry.IPAddress.cbData);
                }
            }
            LocalFree(info);
        }
        return names;
    }
    wchar_t commonName[256] = {};
    // Used only when there is no subject alternative name. The length includes the terminator, so
    // more than 1 means a non-empty name; longer names are cut at 256.
    DWORD length = CertGetNameStringW(leaf, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_COMMON_NAME), commonName,
                                      256);
    if (length > 1) names.commonName = narrow(commonName);
    return names;
}

}  // namespace

CertificateVerdict verifyServerCertificate(PCCERT_CONTEXT leaf, const std::string& host) {
    HCERTSTORE rawStore = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
    if (rawStore == nullptr) return CertificateVerdict::badCertificate;
    StoreHandle store{rawStore};
    ContextHandle leafCopy = buildIntermediateStore(leaf, rawStore);
    // Any failure in copying, chain building or policy gives badCertificate; the key type is only
    // looked at afterwards.
    if (!leafCopy || !chainAndPolicyAccept(leafCopy.get(), rawStore, host)) return CertificateVerdict::badCertificate;
    if (!hasRsaOrEcdsaKey(leafCopy.get())) return CertificateVerdict::unsupportedCertificate;
    // leafCopy is declared after store, so it is freed before the store is closed.
    return CertificateVerdict::trusted;
}

// Checks names only; the trust checks are done by verifyServerCertificate.
bool leafMatchesHost(PCCERT_CONTEXT leaf, const std::string& host) { return hostMatches(host, namesOf(leaf)); }

}  // namespace qvel::tls
