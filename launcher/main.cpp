// The launcher: probe once, then open the public or the fallback address.
#include <windows.h>

#include <chrono>
#include <string_view>

#include "http/client.h"
#include "launcher/addresses.h"
#include "launcher/command_windows.h"
#include "process/command.h"
#include "process/text_windows.h"

namespace qvel {

using Address = std::string_view;

// The probe's whole budget, redirects included.
constexpr std::chrono::nanoseconds kProbeTimeout{500'000'000};

Failure openBrowser(Address address) {
    process::Command command = process::makeCommand(L"cmd", {L"/c", L"start", process::widen(address)});
    hideWindow(command);
    return process::start(command);
}

namespace {

bool probeAnswers200() {
    http::Client client{http::defaultTransport(), kProbeTimeout};
    http::Outcome outcome = client.head(kProbeAddress);
    // Only the status of the response counts; the error never does.
    return outcome.response && outcome.response->status == 200;
}

// Runs before any other initialisation: no system dialog may ever stop the launcher,
// and no handle of ours but those meant for it may reach the command interpreter.
__attribute__((constructor(101))) void prepareProcess() {
    SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        HANDLE handle = GetStdHandle(which);
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
    }
}

}  // namespace
}  // namespace qvel

// Arguments are ignored. The exit status is 0 whatever the probe and the start did.
int main() {
    using namespace qvel;
    (void)openBrowser(probeAnswers200() ? Address{kPublicAddress} : Address{kFallbackAddress});
    return 0;
}
