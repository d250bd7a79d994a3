// The process starter: find a program through the search path, then start it with an
// argument list, standard handles on the null device, and without waiting for it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace qvel::process {

// How a command's process is created. Empty fields keep the starter's defaults.
struct StartAttributes {
    bool hideWindow = false;          // start the program's window hidden
    std::wstring commandLine;         // empty: built from the argument list
    unsigned long creationFlags = 0;  // added to the starter's own flags
    void* token = nullptr;            // user token; must stay null: programs run as the caller's user
};

// Owns the handle of a started process. Releasing it neither waits for nor ends the process.
class StartedProcess {
public:
    explicit StartedProcess(void* handle) noexcept;
    StartedProcess(const StartedProcess&) = delete;
    StartedProcess& operator=(const StartedProcess&) = delete;
    ~StartedProcess();

    void* handle() const noexcept { return handle_; }  // the process HANDLE

private:
    void* handle_;
};

// One process to start. `arguments` starts with the program name as given.
struct Command {
    std::wstring name;  // the name the caller gave ("cmd")
    std::wstring path;  // the found program, or `name` when the lookup failed or was not needed
    std::vector<std::wstring> arguments;
    std::unique_ptr<StartAttributes> attributes;
    Failure lookupFailure;                    // remembered by makeCommand, reported by start
    std::unique_ptr<StartedProcess> process;  // set once the process exists

    Command();
    Command(Command&&) noexcept;
    Command& operator=(Command&&) noexcept;
    ~Command();
};

// Makes a command for `name` with `arguments` after it. A name without a directory part is
// looked up at once in the directories of "path" with the extensions of "PATHEXT"; the
// current directory is never searched. A failed lookup is remembered for start to report.
Command makeCommand(std::wstring name, std::vector<std::wstring> arguments);

// Starts the command with its standard input, output and error on the null device, the
// caller's environment and current directory; empty on success. Never waits for the started
// process.
Failure start(Command& command);

}  // namespace qvel::process
