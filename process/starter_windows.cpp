// Looks programs up and starts them with CreateProcessW.
#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process/command.h"
#include "process/handle_windows.h"
#include "process/inheritance_lock.h"
#include "process/rules.h"
#include "process/text_windows.h"

namespace qvel::process {

StartedProcess::StartedProcess(void* handle) noexcept : handle_(handle) {}

// A null handle is left alone.
StartedProcess::~StartedProcess() {
    if (handle_ != nullptr) {
        CloseHandle(handle_);
    }
}

Command::Command() = default;
// The defaulted moves hand over the attributes and the started process, leaving the moved-from
// command's pointers null.
Command::Command(Command&&) noexcept = default;
Command& Command::operator=(Command&&) noexcept = default;
Command::~Command() = default;

namespace {

// The three handles the child gets as standard input, output and error.
struct StandardHandles {
    UniqueHandle input;
    UniqueHandle output;
    UniqueHandle error;
};

struct EnvironmentStringsDeleter {
    void operator()(wchar_t* block) const noexcept { FreeEnvironmentStringsW(block); }
};
using EnvironmentStrings = std::unique_ptr<wchar_t, EnvironmentStringsDeleter>;

// Evaluated on every call, not cached, so lookPath and recheckProgram each use PATHEXT as it
// stands at that moment.
std::vector<std::wstring> currentExtensions() { return extensionsFromPathExt(environmentValue(L"PATHEXT")); }

bool isExistingFile(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    // A directory bearing a candidate's name is passed over, so a folder called "tools.exe" moves
    // the search on to the next candidate; any attribute error counts as absent.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The first existing candidate wins, so the order built in rules.cpp decides which program runs.
std::optional<std::wstring> firstExistingFile(const std::vector<std::wstring>& candidates) {
    for (const std::wstring& candidate : candidates) {
        if (isExistingFile(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

Error failedCall(const char* operation, const std::wstring& path, DWORD code) {
    return makeError(std::string(operation) + " " + narrow(path) + ": " + systemErrorText(code));
}

// A match yields the full candidate path, which makeCommand stores in command.path.
Result<std::wstring> lookPath(const std::wstring& name) {
    std::vector<std::wstring> candidates =
        lookupCandidates(searchDirectories(environmentValue(L"path")), name, currentExtensions());
    if (std::optional<std::wstring> found = firstExistingFile(candidates)) {
        return std::move(*found);
    }
    return makeError("exec: \"" + narrow(name) + "\": executable file not found in %PATH%");
}

// The program may have gone, or the command may name one by path that was never looked up.
Result<std::wstring> recheckProgram(const std::wstring& path) {
    // The current extensions apply again, so a path found as "C:\bin\cmd.exe" is tried as it
    // stands first, then with each extension appended.
    if (std::optional<std::wstring> found = firstExistingFile(recheckCandidates(path, currentExtensions()))) {
        return std::move(*found);
    }
    return makeError("exec: \"" + narrow(path) + "\": file does not exist");
}

Result<UniqueHandle> openNullDevice(DWORD access) {
    // Null security attributes make this handle non-inheritable; only the copies made under the
    // inheritance lock are inheritable.
    UniqueHandle device(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!device.valid()) {
        return makeError("open NUL: " + systemErrorText(GetLastError()));
    }
    return device;
}

Result<StandardHandles> openStandardHandles() {
    Result<UniqueHandle> input = openNullDevice(GENERIC_READ);
    if (!input) {
        return input.error();
    }
    Result<UniqueHandle> output = openNullDevice(GENERIC_WRITE);
    if (!output) {
        return output.error();
    }
    Result<UniqueHandle> error = openNullDevice(GENERIC_WRITE);
    if (!error) {
        return error.error();
    }
    return StandardHandles{std::move(*input), std::move(*output), std::move(*error)};
}

// Only while the inheritance lock is held: the copy is inheritable.
Result<UniqueHandle> inheritableCopy(const UniqueHandle& handle, const std::wstring& path) {
    // Copying, instead of setting the inheritable flag on the original, leaves the handles from
    // openStandardHandles non-inheritable.
    HANDLE self = GetCurrentProcess();
    HANDLE copy = nullptr;
    if (!DuplicateHandle(self, handle.get(), self, &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        return failedCall("DuplicateHandle", path, GetLastError());
    }
    return UniqueHandle(copy);
}

Result<std::wstring> environmentBlock() {
    // The system's block is freed when strings goes out of scope, after its entries have been
    // copied out.
    EnvironmentStrings strings(GetEnvironmentStringsW());
    if (!strings) {
        return makeError("GetEnvironmentStringsW: " + systemErrorText(GetLastError()));
    }
    return makeEnvironmentBlock(splitEnvironmentBlock(strings.get()));
}

// What CreateProcessW gets besides the standard handles.
struct Creation {
    std::wstring program;
    std::wstring commandLine;  // writable copy: CreateProcessW may change it
    std::wstring environment;
    DWORD flags = 0;
    bool hideWindow = false;
};

Result<PROCESS_INFORMATION> createProcess(Creation& creation, const StandardHandles& handles) {
    // Declared first, so it is destroyed last, after the three inheritable copies below have
    // closed; the whole time those copies exist lies inside the lock.
    HandleInheritanceGuard guard;
    Result<UniqueHandle> input = inheritableCopy(handles.input, creation.program);
    if (!input) {
        return input.error();
    }
    Result<UniqueHandle> output = inheritableCopy(handles.output, creation.program);
    if (!output) {
        return output.error();
    }
    Result<UniqueHandle> error = inheritableCopy(handles.error, creation.program);
    if (!error) {
        return error.error();
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // With bInheritHandles TRUE below, every inheritable handle of this process reaches the child,
    // which is why only these three copies may be inheritable while the lock is held.
    startup.dwFlags = STARTF_USESTDHANDLES;
    if (creation.hideWindow) {
        startup.dwFlags |= STARTF_USESHOWWINDOW;
        startup.wShowWindow = SW_HIDE;
    }
    startup.hStdInput = input->get();
    startup.hStdOutput = output->get();
    startup.hStdError = error->get();
    PROCESS_INFORMATION created{};
    // The program path is passed explicitly, so CreateProcessW does not search for the command
    // line's first token. A null current directory gives the child the caller's.
    if (!CreateProcessW(creation.program.c_str(), creation.commandLine.data(), nullptr, nullptr, TRUE, creation.flags,
                        creation.environment.data(), nullptr, &startup, &created)) {
        return failedCall("CreateProcessW", creation.program, GetLastError());
    }
    // The copies close here, before the lock is released, so no later child can inherit them.
    return created;
}

}  // namespace

// arguments[0] stays the name as given even when the lookup replaces path, so the child's command
// line shows what the caller wrote.
Command makeCommand(std::wstring name, std::vector<std::wstring> arguments) {
    Command command;
    command.arguments.reserve(arguments.size() + 1);
    command.arguments.push_back(name);
    for (std::wstring& argument : arguments) {
        command.arguments.push_back(std::move(argument));
    }
    command.path = name;
    // Only bare names are looked up; "bin\cmd" or "C:cmd" keep the name as path and are checked
    // only by recheckProgram in start.
    if (!hasDirectoryPart(name)) {
        Result<std::wstring> found = lookPath(name);
        if (found) {
            command.path = std::move(*found);
        } else {
            // Kept instead of returned, so makeCommand always yields a command; start reports it
            // before opening anything.
            command.lookupFailure = found.error();
        }
    }
    command.name = std::move(name);
    return command;
}

Failure start(Command& command) {
    if (command.lookupFailure) {
        return command.lookupFailure;
    }
    const StartAttributes* attributes = command.attributes.get();
    if (attributes != nullptr && attributes->token != nullptr) {
        return makeError("exec: starting a program as another user is not supported");
    }
    Result<std::wstring> program = recheckProgram(command.path);
    if (!program) {
        return program.error();
    }
    // Storing the rechecked path means a later start on the same command begins from the resolved
    // path.
    command.path = *program;
    Result<StandardHandles> handles = openStandardHandles();
    if (!handles) {
        return handles.error();
    }
    Result<std::wstring> environment = environmentBlock();
    if (!environment) {
        return environment.error();
    }
    Creation creation;
    creation.program = std::move(*program);
    // A caller-given command line is used verbatim, without quoting, while the program path still
    // comes from the lookup.
    creation.commandLine = attributes != nullptr && !attributes->commandLine.empty()
                               ? attributes->commandLine
                               : makeCommandLine(command.arguments);
    creation.environment = std::move(*environment);
    // Caller flags are OR-ed in, so they can add flags but never remove
    // CREATE_UNICODE_ENVIRONMENT, which the wide block needs.
    creation.flags = CREATE_UNICODE_ENVIRONMENT | (attributes != nullptr ? attributes->creationFlags : 0);
    creation.hideWindow = attributes != nullptr && attributes->hideWindow;
    Result<PROCESS_INFORMATION> created = createProcess(creation, *handles);
    if (!created) {
        return created.error();
    }
    // The thread handle is wrapped only so that it closes on return; only the process handle is
    // kept, and nothing here waits for the child.
    UniqueHandle thread(created->hThread);
    command.process = std::make_unique<StartedProcess>(created->hProcess);
    return std::nullopt;
}

}  // namespace qvel::process
