// Starts each given program many times, in turn, and times every run from inside Wine, where
// the clock does not count the Linux side of Wine's start-up twice.
//
// Usage:
//   bench_runner --rounds N [--warmup W] [--record FILE] [--bound-ms B] [--settle-ms S]
//                --program LABEL OPENS EXE [--program ...]
//
// Each round runs every program once; the order turns by one program each round, so none of
// them always comes right after another. The first W rounds (default 2) are not reported: they
// warm the file cache and the wineserver. A program with OPENS = 1 is expected to start the
// stand-in interpreter, whose record FILE is removed before its run and awaited after it (at
// most B ms, default 30000, which also bounds each run); then S ms (default 50) are given for
// the stand-in to end before the next run.
//
// For each measured run one line goes to standard output:
//   run LABEL ROUND MICROSECONDS EXIT_CODE OPENED
// MICROSECONDS: from just before CreateProcessW to the end of the wait for the process.
// OPENED: the first string of the record (the interpreter's command line), "-" when there was
// none, "killed" when the program outlived the bound.
//
// Peak memory is not measured here: Wine reads another process's counters from /proc while
// the process runs and has none once it has ended, so the benchmark takes the kernel's
// figure from Linux instead.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "process/handle_windows.h"

namespace {

using qvel::process::UniqueHandle;

struct Program {
    std::string label;
    bool opens = false;
    std::wstring path;
};

struct Options {
    int rounds = 0;
    int warmup = 2;
    std::wstring record;
    DWORD boundMs = 30000;
    DWORD settleMs = 50;
    std::vector<Program> programs;
};

struct RunResult {
    long long microseconds = 0;
    DWORD exitCode = 0;
    std::string opened = "-";
};

std::string narrowAscii(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) out.push_back(c > 0 && c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

bool parseOptions(int argc, wchar_t** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        std::wstring name = argv[i];
        int left = argc - i - 1;
        if (name == L"--program" && left >= 3) {
            options.programs.push_back({narrowAscii(argv[i + 1]), std::wcscmp(argv[i + 2], L"1") == 0, argv[i + 3]});
            i += 3;
        } else if (name == L"--record" && left >= 1) {
            options.record = argv[++i];
        } else if (left >= 1) {
            long value = std::wcstol(argv[++i], nullptr, 10);
            if (value < 0) return false;
            if (name == L"--rounds") options.rounds = static_cast<int>(value);
            else if (name == L"--warmup") options.warmup = static_cast<int>(value);
            else if (name == L"--bound-ms") options.boundMs = static_cast<DWORD>(value);
            else if (name == L"--settle-ms") options.settleMs = static_cast<DWORD>(value);
            else return false;
        } else {
            return false;
        }
    }
    bool recordNeeded = false;
    for (const Program& program : options.programs) recordNeeded = recordNeeded || program.opens;
    return options.rounds > 0 && !options.programs.empty() && (!recordNeeded || !options.record.empty());
}

long long counterFrequency() {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return frequency.QuadPart;
}

long long counterNow() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

// The first zero-terminated UTF-16 string of the stand-in's record, when there is one.
bool readOpened(const std::wstring& record, std::string& opened) {
    UniqueHandle file{CreateFileW(record.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (!file.valid()) return false;
    wchar_t buffer[1024];
    DWORD got = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer - sizeof(wchar_t), &got, nullptr)) return false;
    buffer[got / sizeof(wchar_t)] = L'\0';
    opened = narrowAscii(buffer);
    return true;
}

std::string awaitOpened(const std::wstring& record, DWORD boundMs) {
    std::string opened;
    ULONGLONG giveUpAt = GetTickCount64() + boundMs;
    while (!readOpened(record, opened)) {
        if (GetTickCount64() >= giveUpAt) return "-";
        Sleep(2);
    }
    return opened;
}

RunResult runOnce(const Program& program, const Options& options) {
    RunResult result;
    if (program.opens) DeleteFileW(options.record.c_str());
    std::wstring commandLine = L"\"" + program.path + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};

    long long started = counterNow();
    if (!CreateProcessW(program.path.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info)) {
        result.opened = "cannot-start";
        return result;
    }
    UniqueHandle process{info.hProcess};
    UniqueHandle thread{info.hThread};
    bool ended = WaitForSingleObject(process.get(), options.boundMs) == WAIT_OBJECT_0;
    result.microseconds = (counterNow() - started) * 1'000'000 / counterFrequency();
    if (!ended) {
        TerminateProcess(process.get(), 1);
        WaitForSingleObject(process.get(), 5000);
        result.opened = "killed";
        return result;
    }
    GetExitCodeProcess(process.get(), &result.exitCode);
    if (program.opens) {
        result.opened = awaitOpened(options.record, options.boundMs);
        Sleep(options.settleMs);
    }
    return result;
}

void report(const Program& program, int round, const RunResult& result) {
    std::printf("run %s %d %lld %lu %s\n", program.label.c_str(), round, result.microseconds,
                static_cast<unsigned long>(result.exitCode), result.opened.c_str());
    std::fflush(stdout);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    Options options;
    if (!parseOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: bench_runner --rounds N [--warmup W] [--record FILE] [--bound-ms B] [--settle-ms S] "
                     "--program LABEL OPENS EXE [--program ...]\n");
        return 2;
    }
    std::size_t count = options.programs.size();
    for (int round = -options.warmup; round < options.rounds; ++round) {
        std::size_t turn = static_cast<std::size_t>(round + options.warmup) % count;
        for (std::size_t i = 0; i < count; ++i) {
            const Program& program = options.programs[(turn + i) % count];
            RunResult result = runOnce(program, options);
            if (round >= 0) report(program, round, result);
        }
    }
    return 0;
}
