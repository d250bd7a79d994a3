#include "tests/e2e/launch.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "launcher/addresses.h"

namespace qvel::e2e {

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Generous: the launcher itself ends within about half a second of its start.
constexpr milliseconds kLaunchBound{30000};
// The interpreter is started, not waited for, so its record may come after the launcher ended.
constexpr milliseconds kRecordBound{15000};

// Returns null for both an unset and an empty variable, so callers only test for null.
const char* environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

// Returns nullopt only when the file cannot be opened; an existing empty file gives an empty
// string.
std::optional<std::string> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stand-in writes its record as zero-terminated UTF-16LE strings; this test reads ASCII.
std::vector<std::string> recordStrings(const std::string& bytes) {
    // Each pair of bytes forms one unit, and a zero unit ends a string. For the bytes
    // 'a',0,'b',0,0,0 the result is {"ab"}. A trailing odd byte is skipped, and text after the
    // last zero unit is not pushed.
    std::vector<std::string> strings;
    std::string text;
    for (size_t at = 0; at + 1 < bytes.size(); at += 2) {
        // The low byte comes first: the bytes 0x41, 0x00 give the unit 0x0041.
        unsigned unit = static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8;
        if (unit == 0) {
            strings.push_back(std::move(text));
            text.clear();
        } else {
            text += unit < 0x80 ? static_cast<char>(unit) : '?';
        }
    }
    return strings;
}

// Polls every 20 ms until the file exists or the bound passes, then reads it once either way. A
// missing file, or a record with no strings, gives nullopt, which Launch reports as no interpreter
// started.
std::optional<std::string> awaitCommandLine(const fs::path& file, milliseconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(20));
    }
    std::optional<std::vector<std::string>> record = readStandinRecord(file);
    if (!record || record->empty()) {
        return std::nullopt;
    }
    return record->front();
}

// The Windows store files a certificate under its SHA-1 thumbprint in capitals.
std::string thumbprint(const std::string& der) {
    // SHA-1 fills 20 of these bytes and sets length to 20, so the thumbprint has 40 hex
    // characters.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha1(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // The high nibble comes first, so the byte 0x3F becomes "3F".
        hex += "0123456789ABCDEF"[digest[i] >> 4];
        hex += "0123456789ABCDEF"[digest[i] & 15];
    }
    return hex;
}

// A prefix prepared with the certificates of an earlier build trusts another CA, and every
// good certificate would fail; better to say so than to fail the cases one by one.
bool prefixTrustsTheTestCa() {
    // Both files must be readable and the registry text must hold the key path ending in the CA's
    // thumbprint. SetUp has already checked that WINEPREFIX is set before this runs.
    std::optional<std::string> der = readFile(peers::pkiFile("ca.der"));
    std::optional<std::string> registry = readFile(fs::path(environmentValue("WINEPREFIX")) / "user.reg");
    return der && registry &&
           registry->find("SystemCertificates\\\\Root\\\\Certificates\\\\" + thumbprint(*der)) != std::string::npos;
}

}  // namespace

std::optional<std::vector<std::string>> readStandinRecord(const std::string& path) {
    std::optional<std::string> bytes = readFile(path);
    if (!bytes) {
        return std::nullopt;
    }
    return recordStrings(*bytes);
}

std::string hostOf(const std::string& address) {
    size_t start = address.find("://");
    return start == std::string::npos ? address : address.substr(start + 3);
}

std::string startOf(const std::string& address) { return "cmd /c start " + address; }

// Skips rather than fails when the test is not in the namespace or has no prefix. It asserts on
// missing build outputs and on a prefix trusting another CA. The skips come first so that
// prefixTrustsTheTestCa never reads an unset WINEPREFIX.
void LauncherTest::SetUp() {
    if (!environmentValue("QVEL_IN_NAMESPACE") || !environmentValue("QVEL_E2E_HOSTS")) {
        GTEST_SKIP() << "run through tests/e2e/in-namespace.sh, which gives the test its own network";
    }
    if (!environmentValue("QVEL_WINE_TEMPLATE") || !environmentValue("WINEPREFIX")) {
        GTEST_SKIP() << "QVEL_WINE_TEMPLATE is not set: make a prefix with tests/e2e/prepare-wine-prefix.sh "
                        "and name it in QVEL_WINE_TEMPLATE";
    }
    ASSERT_TRUE(fs::exists(QVEL_E2E_QVEL_EXE)) << QVEL_E2E_QVEL_EXE << " is missing: build the x86_64 launcher";
    ASSERT_TRUE(prefixTrustsTheTestCa()) << "the Wine prefix does not trust this build's test CA "
                                         << peers::pkiFile("ca.der") << ": prepare the template again";
    ASSERT_TRUE(fs::exists(QVEL_E2E_STANDIN_CMD))
        << "the stand-in interpreter \"" << QVEL_E2E_STANDIN_CMD
        << "\" is missing: build the x86_64 tests and set QVEL_X64_BUILD_DIR (or QVEL_E2E_STANDIN_CMD)";

    // Inside the namespace's own folder, which in-namespace.sh removes even after a crash.
    std::string pattern = std::string(environmentValue("QVEL_E2E_WORK") ? environmentValue("QVEL_E2E_WORK") : "/tmp") +
                          "/qvel-standin.XXXXXX";
    // mkdtemp replaces XXXXXX in place in pattern's buffer, so pattern then names the folder it
    // created.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    standinDir_ = pattern;
    std::error_code error;
    // The copy is named cmd.exe so that, being first in WINEPATH, it is the interpreter the
    // launcher finds.
    fs::copy_file(QVEL_E2E_STANDIN_CMD, fs::path(standinDir_) / "cmd.exe", error);
    ASSERT_FALSE(error) << "cannot copy the stand-in: " << error.message();

    std::ofstream hosts(environmentValue("QVEL_E2E_HOSTS"), std::ios::trunc);
    hosts << "127.0.0.1 localhost\n::1 localhost\n"
          << "127.0.0.1 " << hostOf(kProbeAddress) << " " << hostOf(kPublicAddress) << "\n";
    ASSERT_TRUE(hosts.good()) << "cannot write the namespace's hosts file";
}

void LauncherTest::TearDown() {
    // The folder name is empty when SetUp skipped before making it. Errors are ignored so that
    // cleanup never fails a test.
    if (!standinDir_.empty()) {
        std::error_code ignored;
        fs::remove_all(standinDir_, ignored);
    }
}

Failure LauncherTest::addHosts(const std::vector<std::string>& lines) {
    // Appends after the lines SetUp wrote, so the base lines stay. A file that cannot be opened
    // also shows up as not good().
    std::ofstream hosts(environmentValue("QVEL_E2E_HOSTS"), std::ios::app);
    for (const std::string& line : lines) {
        hosts << line << "\n";
    }
    if (!hosts.good()) {
        return makeError("cannot write the namespace's hosts file");
    }
    return std::nullopt;
}

Result<Launch> LauncherTest::launch(const Environment& environment) {
    peers::WineRun run{.program = QVEL_E2E_QVEL_EXE, .bound = kLaunchBound};
    // The launcher takes its proxy from the environment; a test sets one only on purpose.
    for (const char* name :
         {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"}) {
        // A name paired with nullopt is removed from the launcher's environment for this run.
        run.environment.emplace_back(name, std::nullopt);
    }
    run.environment.emplace_back("WINEPATH", peers::winePath(standinDir_));
    run.environment.insert(run.environment.end(), environment.begin(), environment.end());

    Result<peers::WineOutcome> outcome = peers::runWine(run);
    if (!outcome) {
        return outcome.error();
    }
    Launch launch{.process = std::move(outcome.value())};
    // The record is awaited after the launcher's exit, because the interpreter it started may
    // still be writing it.
    launch.commandLine = awaitCommandLine(fs::path(standinDir_) / "cmd.exe.record", kRecordBound);
    return launch;
}

}  // namespace qvel::e2e
