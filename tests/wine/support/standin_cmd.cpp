// Stands in for the command interpreter in the Wine-run tests: it records how it was started
// and ends. The record goes to "<own path>.record", so it needs nothing from the environment
// that a test may have emptied. While "<own path>.hold" exists it waits before ending, so a
// test can see that the starter returned while the program still runs.
//
// The record is a sequence of zero-terminated UTF-16 strings: the command line, the module
// path, the start-up flags and show state, the file types of standard input, output and error
// (" console" added for a console), the number of arguments and the arguments as the C runtime parsed them, then every
// environment entry.
#include <windows.h>

#include <string>

namespace {

std::wstring ownPath() {
    std::wstring path(32768, L'\0');
    DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(length);
    return path;
}

void add(std::wstring& record, const std::wstring& field) {
    record += field;
    record.push_back(L'\0');
}

std::wstring describeStart(const std::wstring& self, int argc, wchar_t** argv) {
    std::wstring record;
    add(record, GetCommandLineW());
    add(record, self);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    GetStartupInfoW(&startup);
    add(record, std::to_wstring(startup.dwFlags));
    add(record, std::to_wstring(startup.wShowWindow));
    // A console is a character device too: only the console mode tells it from "NUL".
    for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        HANDLE handle = GetStdHandle(which);
        DWORD mode = 0;
        add(record, std::to_wstring(GetFileType(handle)) + (GetConsoleMode(handle, &mode) ? L" console" : L""));
    }
    add(record, std::to_wstring(argc));
    for (int i = 0; i < argc; ++i) {
        add(record, argv[i]);
    }
    wchar_t* environment = GetEnvironmentStringsW();
    for (const wchar_t* entry = environment; entry != nullptr && *entry != L'\0'; entry += wcslen(entry) + 1) {
        add(record, entry);
    }
    FreeEnvironmentStringsW(environment);
    return record;
}

bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Written under another name first, so a reader never sees half a record.
void writeRecord(const std::wstring& self, const std::wstring& record) {
    std::wstring partial = self + L".partial";
    HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return;
    }
    DWORD written = 0;
    WriteFile(file, record.data(), static_cast<DWORD>(record.size() * sizeof(wchar_t)), &written, nullptr);
    CloseHandle(file);
    MoveFileExW(partial.c_str(), (self + L".record").c_str(), MOVEFILE_REPLACE_EXISTING);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::wstring self = ownPath();
    writeRecord(self, describeStart(self, argc, argv));
    // Bounded: a test that forgets to release it cannot leave this program behind for long.
    for (int round = 0; round < 6000 && exists(self + L".hold"); ++round) {
        Sleep(10);
    }
    return 0;
}
