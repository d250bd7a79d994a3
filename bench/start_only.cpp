// Starts "cmd /c start <fallback address>" the way the launcher does (search path, window
// hidden, without waiting) and ends: what starting the interpreter costs a program under
// Wine, a part of every figure of the launcher that no probe can save.
#include <memory>

#include "launcher/addresses.h"
#include "process/command.h"
#include "process/text_windows.h"

int main() {
    qvel::process::Command command =
        qvel::process::makeCommand(L"cmd", {L"/c", L"start", qvel::process::widen(qvel::kFallbackAddress)});
    command.attributes = std::make_unique<qvel::process::StartAttributes>();
    command.attributes->hideWindow = true;
    (void)qvel::process::start(command);
    return 0;
}
