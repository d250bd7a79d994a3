// Runs one Windows program under Wine and reports how it ended, for tests that look at a
// program from the outside. The Wine prefix and its server come from the caller's
// environment (WINEPREFIX), which the program inherits.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace qvel::peers {

inline constexpr char kWineLoader[] = "/usr/lib/wine/wine64";

struct WineRun {
    std::string program;  // Linux path of the .exe
    std::vector<std::string> arguments;
    // On top of this process's environment: a value sets the variable, nullopt removes it.
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    std::chrono::milliseconds bound{60000};  // then the program and what it started are killed
};

struct WineOutcome {
    int exitCode = -1;  // the low 8 bits of the program's exit code
    std::string out;
    std::string err;
    std::chrono::milliseconds wallTime{0};  // from the start of the loader to the program's end
    bool killed = false;                    // it outlived the bound
};

Result<WineOutcome> runWine(const WineRun& run);

// "Z:\tmp\x" for "/tmp/x": how a Linux path looks to a program under Wine.
std::string winePath(const std::string& linuxPath);

}  // namespace qvel::peers
