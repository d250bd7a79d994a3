// Makes a test prefix trust a CA: adds one DER certificate to the current user's "Root"
// store, where the chain engine looks for trusted roots. Usage: trust_ca FILE.der
// windows.h first: wincrypt.h builds on its types.
#include <windows.h>

#include <wincrypt.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

// These deleters let unique_ptr close the file handle and the store on every return path,
// including early failures.
struct HandleClose {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};
struct StoreClose {
    void operator()(HCERTSTORE store) const { CertCloseStore(store, 0); }
};
using Handle = std::unique_ptr<void, HandleClose>;
using Store = std::unique_ptr<void, StoreClose>;

// Fills bytes with the whole file and returns false if it cannot be opened or sized, is empty, or
// exceeds 1 << 20 = 1048576 bytes, a cap that also keeps the later DWORD cast lossless.
bool readFile(const wchar_t* path, std::vector<BYTE>& bytes) {
    HANDLE opened = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
        return false;
    }
    // The handle is wrapped only after the validity check, because INVALID_HANDLE_VALUE is not
    // null and the deleter would otherwise try to close it.
    Handle file(opened);
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file.get(), &size) || size.QuadPart <= 0 || size.QuadPart > (1 << 20)) {
        return false;
    }
    bytes.resize(static_cast<size_t>(size.QuadPart));
    DWORD got = 0;
    // A short read counts as failure, so a truncated certificate never reaches the store.
    return ReadFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr) && got == bytes.size();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: trust_ca FILE.der\n");
        return 2;
    }
    std::vector<BYTE> der;
    if (!readFile(argv[1], der)) {
        std::fprintf(stderr, "trust_ca: cannot read %ls (error %lu)\n", argv[1], GetLastError());
        return 1;
    }
    Store root(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root"));
    if (!root) {
        std::fprintf(stderr, "trust_ca: cannot open the current user's Root store (error %lu)\n", GetLastError());
        return 1;
    }
    // REPLACE_EXISTING lets a rerun with the same certificate succeed rather than fail as a
    // duplicate.
    if (!CertAddEncodedCertificateToStore(root.get(), X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                          CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
        std::fprintf(stderr, "trust_ca: cannot add the certificate (error 0x%08lx)\n", GetLastError());
        return 1;
    }
    // Exit codes: 0 success, 1 read, open or add failure, 2 usage.
    return 0;
}
