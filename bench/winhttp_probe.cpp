// The launcher as a user would write it on WinHTTP, as the yardstick of the benchmark: the
// same HEAD request to the probe address with each of WinHTTP's own time-outs set to 500 ms,
// then the same "cmd /c start URL", window hidden, through the launcher's process starter (so
// the stand-in interpreter of the benchmark is found the same way).
//
// No proxy: WINHTTP_ACCESS_TYPE_NO_PROXY. The benchmark sets no proxy variable, so the
// launcher goes direct as well; asking for the default proxy would add a registry read (and,
// under Wine, a look at the proxy variables) that the launcher's direct route does not pay.
#include <windows.h>
#include <winhttp.h>

#include <memory>
#include <string>
#include <string_view>

#include "launcher/addresses.h"
#include "process/command.h"
#include "process/text_windows.h"

namespace {

constexpr int kTimeoutMs = 500;

struct InternetCloser {
    void operator()(void* handle) const { WinHttpCloseHandle(handle); }
};
using InternetHandle = std::unique_ptr<void, InternetCloser>;

std::wstring hostOf(std::string_view address) {
    std::size_t start = address.find("://");
    return qvel::process::widen(start == std::string_view::npos ? address : address.substr(start + 3));
}

bool probeAnswers200() {
    InternetHandle session{WinHttpOpen(L"qvel-bench-reference", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                       WINHTTP_NO_PROXY_BYPASS, 0)};
    if (!session || !WinHttpSetTimeouts(session.get(), kTimeoutMs, kTimeoutMs, kTimeoutMs, kTimeoutMs)) return false;
    std::wstring host = hostOf(qvel::kProbeAddress);
    InternetHandle connection{WinHttpConnect(session.get(), host.c_str(), INTERNET_DEFAULT_HTTPS_PORT, 0)};
    if (!connection) return false;
    InternetHandle request{WinHttpOpenRequest(connection.get(), L"HEAD", L"/", nullptr, WINHTTP_NO_REFERER,
                                              WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE)};
    if (!request) return false;
    if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(request.get(), nullptr))
        return false;
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
        return false;
    return status == 200;
}

void openBrowser(std::string_view address) {
    qvel::process::Command command =
        qvel::process::makeCommand(L"cmd", {L"/c", L"start", qvel::process::widen(address)});
    command.attributes = std::make_unique<qvel::process::StartAttributes>();
    command.attributes->hideWindow = true;
    (void)qvel::process::start(command);
}

}  // namespace

int main() {
    openBrowser(probeAnswers200() ? qvel::kPublicAddress : qvel::kFallbackAddress);
    return 0;
}
