// Writes the certificates and keys that the test servers present: a CA that the test Wine
// prefix trusts, a CA that nobody trusts, and one leaf per way a server certificate can be
// good or bad. Run at build time: make_pki OUT_DIR PROBE_HOST.
//
// Every leaf "<name>" becomes <name>.pem (the leaf, then its issuer unless self-signed) and
// <name>.key; the trusted CA also becomes ca.der, the form the Windows store takes.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

// KeyFree, CertFree and FileClose let unique_ptr free OpenSSL keys and certificates and close
// files, so every early return below releases whatever was built so far.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct FileClose {
    void operator()(FILE* file) const { std::fclose(file); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using File = std::unique_ptr<FILE, FileClose>;

// KeyKind picks the algorithm makeKey generates; Issuer picks which authority signs a leaf, where
// self means the leaf is signed with its own key.
enum class KeyKind { rsa, ecdsaP256, ed25519 };
enum class Issuer { trustedCa, untrustedCa, self };

// X509_gmtime_adj takes an offset in seconds, so the day counts in LeafSpec are multiplied by
// this; for example, -1 day becomes -86400 seconds from now.
constexpr long kDay = 24L * 60 * 60;

struct LeafSpec {
    // Base name of the two output files, "<name>.pem" and "<name>.key".
    std::string name;
    KeyKind key = KeyKind::rsa;
    Issuer issuer = Issuer::trustedCa;
    // The first entry also becomes the subject common name through firstName, and the whole list
    // is joined with commas into the subjectAltName extension.
    std::vector<std::string> altNames;  // "DNS:..." or "IP:..."
    long notBeforeDays = -1;            // a day back, so a slightly late clock still accepts it
    // Both validity bounds are day offsets from the moment of generation; for example, "expired"
    // uses -730 and -365, so its whole window lies in the past.
    long notAfterDays = 3650;
    // Config text for the extended key usage extension; "client-auth-only" swaps it for
    // clientAuth, which makes the leaf unfit for a server.
    std::string extendedKeyUsage = "serverAuth";
};

// Returns a null Key when generation fails, and callers test the key before using it; the final
// return is reached only for a value outside the enum.
Key makeKey(KeyKind kind) {
    switch (kind) {
    case KeyKind::rsa: return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
    case KeyKind::ecdsaP256: return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    case KeyKind::ed25519: return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    }
    return nullptr;
}

// Turns OpenSSL config text such as "critical,CA:TRUE" into an extension and appends it at the end
// (-1). The context names the issuer and the subject so that "hash" and "keyid:always" can be
// computed from their keys. The local extension is freed whether or not appending succeeded.
bool addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (!extension) {
        return false;
    }
    bool added = X509_add_ext(cert, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

// Gives the certificate a random 16-byte serial, version 3 (which extensions need), a subject of
// fixed O plus the given CN, and a validity window relative to now. Each step runs only if the
// ones before it succeeded, and any failure yields false.
bool setNameAndValidity(X509* cert, const std::string& commonName, long notBeforeDays, long notAfterDays) {
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) {
        return false;
    }
    // BN_bin2bn reads the bytes big-endian, so this clears the most significant bit and keeps the
    // value below 2^127.
    serial[0] &= 0x7f;  // a positive serial number
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    bool ok = number && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert));
    // BN_free accepts null, so this runs whether or not BN_bin2bn succeeded.
    BN_free(number);
    X509_NAME* name = X509_get_subject_name(cert);
    return ok && X509_set_version(cert, X509_VERSION_3) &&
           X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("qvel tests"), -1,
                                      -1, 0) &&
           X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                      reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) &&
           X509_gmtime_adj(X509_getm_notBefore(cert), notBeforeDays * kDay) &&
           X509_gmtime_adj(X509_getm_notAfter(cert), notAfterDays * kDay);
}

// Ed25519 signs without a separate digest; RSA and ECDSA issuers use SHA-256.
bool sign(X509* cert, EVP_PKEY* issuerKey) {
    const EVP_MD* digest = EVP_PKEY_get_id(issuerKey) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
    return X509_sign(cert, issuerKey, digest) > 0;
}

// A certificate with its private key, used both for the CAs and for each leaf; a
// default-constructed one with a null cert stands for failure.
struct Authority {
    Cert cert;
    Key key;
};

// Builds a self-signed RSA CA valid from a day back for 3650 days. The issuer name is the CA's own
// subject, and the CA is passed as its own issuer for extensions. The subject key identifier added
// here is what a leaf's "keyid:always" authority key identifier refers to.
Authority makeAuthority(const std::string& commonName) {
    Authority ca{Cert(X509_new()), makeKey(KeyKind::rsa)};
    X509* cert = ca.cert.get();
    bool ok = ca.key && setNameAndValidity(cert, commonName, -1, 3650) &&
              X509_set_issuer_name(cert, X509_get_subject_name(cert)) && X509_set_pubkey(cert, ca.key.get()) &&
              addExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE") &&
              addExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign") &&
              addExtension(cert, cert, NID_subject_key_identifier, "hash") && sign(cert, ca.key.get());
    if (!ok) {
        // Returning an empty Authority drops the half-built certificate and key; callers check
        // `.cert`.
        return {};
    }
    return ca;
}

// Strips the "DNS:" or "IP:" prefix so the value can serve as the CN; for example,
// "DNS:other.example.net" gives "other.example.net". With no colon, find yields npos, npos + 1
// wraps to 0, and the whole string is kept.
std::string firstName(const LeafSpec& spec) {
    const std::string& first = spec.altNames.front();
    return first.substr(first.find(':') + 1);
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        text += (text.empty() ? "" : ",") + name;
    }
    return text;
}

// A null issuer makes the leaf self-signed: its own certificate and key stand in as issuer. Only
// RSA leaves get keyEncipherment, because RSA key exchange encrypts to the key, while ECDSA and
// Ed25519 keys only sign. The returned Authority carries the leaf's key for writing out.
Authority makeLeaf(const LeafSpec& spec, const Authority* issuer) {
    Authority leaf{Cert(X509_new()), makeKey(spec.key)};
    X509* cert = leaf.cert.get();
    X509* issuerCert = issuer ? issuer->cert.get() : cert;
    EVP_PKEY* issuerKey = issuer ? issuer->key.get() : leaf.key.get();
    std::string keyUsage =
        spec.key == KeyKind::rsa ? "critical,digitalSignature,keyEncipherment" : "critical,digitalSignature";
    bool ok = leaf.key && setNameAndValidity(cert, firstName(spec), spec.notBeforeDays, spec.notAfterDays) &&
              X509_set_issuer_name(cert, X509_get_subject_name(issuerCert)) && X509_set_pubkey(cert, leaf.key.get()) &&
              addExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:FALSE") &&
              addExtension(cert, issuerCert, NID_key_usage, keyUsage) &&
              addExtension(cert, issuerCert, NID_ext_key_usage, spec.extendedKeyUsage) &&
              addExtension(cert, issuerCert, NID_subject_alt_name, joined(spec.altNames)) &&
              addExtension(cert, issuerCert, NID_subject_key_identifier, "hash") &&
              (!issuer || addExtension(cert, issuerCert, NID_authority_key_identifier, "keyid:always")) &&
              sign(cert, issuerKey);
    if (!ok) {
        return {};
    }
    return leaf;
}

// Opens with "wb", replacing any existing file; on failure it prints the path to stderr and
// returns a null File.
File openForWriting(const std::string& path) {
    File file(std::fopen(path.c_str(), "wb"));
    if (!file) {
        std::fprintf(stderr, "make_pki: cannot write %s\n", path.c_str());
    }
    return file;
}

// Writes each certificate as PEM in the order given, leaf first. The File closes on every return,
// including a failure part way through.
bool writeChain(const std::string& path, const std::vector<X509*>& chain) {
    File file = openForWriting(path);
    if (!file) {
        return false;
    }
    for (X509* cert : chain) {
        if (PEM_write_X509(file.get(), cert) != 1) {
            return false;
        }
    }
    return true;
}

bool writeKey(const std::string& path, EVP_PKEY* key) {
    File file = openForWriting(path);
    return file && PEM_write_PrivateKey(file.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

// Writes the single certificate in binary DER; i2d_X509_fp returns 1 on success.
bool writeDer(const std::string& path, X509* cert) {
    File file = openForWriting(path);
    return file && i2d_X509_fp(file.get(), cert) == 1;
}

// Each entry changes one property from the LeafSpec defaults (RSA, trusted CA, valid now,
// serverAuth). The probe host always goes in as a DNS name. Only "www" also carries the example
// names, localhost and both loopback addresses.
std::vector<LeafSpec> leafSpecs(const std::string& probeHost) {
    const std::string host = "DNS:" + probeHost;
    return {
        {.name = "www",
         .altNames = {host, "DNS:a.example.com", "DNS:b.example.com", "DNS:c.example.com", "DNS:localhost",
                      "IP:127.0.0.1", "IP:::1"}},
        {.name = "ecdsa", .key = KeyKind::ecdsaP256, .altNames = {host}},
        {.name = "ed25519", .key = KeyKind::ed25519, .altNames = {host}},
        {.name = "expired", .altNames = {host}, .notBeforeDays = -730, .notAfterDays = -365},
        {.name = "not-yet-valid", .altNames = {host}, .notBeforeDays = 365, .notAfterDays = 730},
        {.name = "other-host", .altNames = {"DNS:other.example.net"}},
        {.name = "self-signed", .issuer = Issuer::self, .altNames = {host}},
        {.name = "untrusted", .issuer = Issuer::untrustedCa, .altNames = {host}},
        {.name = "client-auth-only", .altNames = {host}, .extendedKeyUsage = "clientAuth"},
    };
}

// Both CAs are made first because the leaves are signed by them and list them in their chains.
// Generation stops at the first failure, and files already written stay in place.
bool writeAll(const std::string& dir, const std::string& probeHost) {
    Authority trusted = makeAuthority("qvel test CA");
    Authority untrusted = makeAuthority("qvel untrusted CA");
    if (!trusted.cert || !untrusted.cert) {
        return false;
    }
    if (!writeChain(dir + "/ca.pem", {trusted.cert.get()}) || !writeDer(dir + "/ca.der", trusted.cert.get()) ||
        !writeChain(dir + "/untrusted-ca.pem", {untrusted.cert.get()})) {
        return false;
    }
    for (const LeafSpec& spec : leafSpecs(probeHost)) {
        // Picks the signing authority from the spec; nullptr means self-signed.
        const Authority* issuer = spec.issuer == Issuer::trustedCa     ? &trusted
                                  : spec.issuer == Issuer::untrustedCa ? &untrusted
                                                                       : nullptr;
        Authority leaf = makeLeaf(spec, issuer);
        if (!leaf.cert) {
            std::fprintf(stderr, "make_pki: cannot make the leaf \"%s\"\n", spec.name.c_str());
            return false;
        }
        // Leaf first, then its issuer; a self-signed leaf's file holds the leaf alone.
        std::vector<X509*> chain{leaf.cert.get()};
        if (issuer) {
            chain.push_back(issuer->cert.get());
        }
        if (!writeChain(dir + "/" + spec.name + ".pem", chain) ||
            !writeKey(dir + "/" + spec.name + ".key", leaf.key.get())) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Exit status 2 means wrong usage, 1 means any failure while making or writing, and 0 means every
// file was written.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_pki OUT_DIR PROBE_HOST\n");
        return 2;
    }
    return writeAll(argv[1], argv[2]) ? 0 : 1;
}
