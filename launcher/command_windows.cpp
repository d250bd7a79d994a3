/*
 * Replaces the command's start attributes with new defaults, then sets hideWindow.
 */
#include "launcher/command_windows.h"

#include <memory>

namespace qvel {

void hideWindow(process::Command& command) {
    command.attributes = std::make_unique<process::StartAttributes>();
    command.attributes->hideWindow = true;
}

}  // namespace qvel
