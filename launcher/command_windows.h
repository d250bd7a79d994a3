// The one Windows-only step of opening the browser.
#pragma once

#include "process/command.h"

namespace qvel {

// Gives `command` new process-start attributes that start its window hidden.
void hideWindow(process::Command& command);

}  // namespace qvel
