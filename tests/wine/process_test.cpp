// The process starter against the real system: lookup through "path" and "PATHEXT", and what
// a started program gets. A stand-in program, copied under the names a lookup should find,
// records how it was started (see support/standin_cmd.cpp).
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process/command.h"
#include "process/inheritance_lock.h"
#include "process/rules.h"
#include "process/text_windows.h"

namespace qvel::process {
namespace {

using Texts = std::vector<std::wstring>;

constexpr DWORD kProcessWaitMilliseconds = 60000;
const wchar_t kAddress[] = L"https://app.example.com";
const std::wstring kNullDevice = std::to_wstring(FILE_TYPE_CHAR);

// Lower-cases each character with towlower so that paths can be compared regardless of case, since
// Windows file names ignore case.
std::wstring lower(std::wstring text) {
    for (wchar_t& c : text) {
        c = static_cast<wchar_t>(towlower(c));
    }
    return text;
}

// Returns nullopt only when the variable is unset, so that TearDown can tell "unset" apart from
// "empty". The first call asks for the size, which includes the terminating zero. The second call
// returns the count without that zero, so the resize drops it. For a value "ab": 3, then 2. Any
// other zero return is kept as an empty value.
std::optional<std::wstring> variable(const wchar_t* name) {
    DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
            return std::nullopt;
        }
        return std::wstring();
    }
    std::wstring value(size, L'\0');
    value.resize(GetEnvironmentVariableW(name, value.data(), size));
    return value;
}

// Passing a null pointer deletes the variable. This is how a nullopt saved in SetUp is restored as
// "unset".
void setVariable(const wchar_t* name, const std::optional<std::wstring>& value) {
    SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
}

// The block is split into owned strings before it is freed, so the entries stay valid after
// FreeEnvironmentStringsW.
Texts currentEnvironment() {
    wchar_t* block = GetEnvironmentStringsW();
    Texts entries = splitEnvironmentBlock(block);
    FreeEnvironmentStringsW(block);
    return entries;
}

// Wine puts these into every block it hands a child, whatever the parent passed.
bool addedByWine(const std::wstring& entry) {
    // rfind at position 0 is a prefix test on the lower-cased name, so "WINEDEBUG" and
    // "wineprefix" both match, and so do the two system names in any case.
    std::wstring name = lower(std::wstring(environmentName(entry)));
    return name.rfind(L"wine", 0) == 0 || name == L"systemdrive" || name == L"systemroot";
}

// Applied to both sides of an environment comparison, so that entries the platform adds to the
// child cannot make the comparison fail.
Texts withoutWineEntries(const Texts& entries) {
    Texts kept;
    for (const std::wstring& entry : entries) {
        if (!addedByWine(entry)) {
            kept.push_back(entry);
        }
    }
    return kept;
}

// Returns an empty string when the file cannot be opened, which recordOf reports as a missing
// record. The content is read as UTF-16. A trailing odd byte is dropped by the division by
// sizeof(wchar_t).
std::wstring readFile(const std::wstring& path) {
    std::wstring content;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return content;
    }
    LARGE_INTEGER size{};
    GetFileSizeEx(file, &size);
    content.resize(static_cast<std::size_t>(size.QuadPart) / sizeof(wchar_t));
    DWORD read = 0;
    ReadFile(file, content.data(), static_cast<DWORD>(content.size() * sizeof(wchar_t)), &read, nullptr);
    CloseHandle(file);
    return content;
}

// The ASSERT_NE returns only from this helper, not from the calling test. CREATE_ALWAYS truncates
// an existing file, and an empty content makes an empty file, as the hold file needs.
void writeFile(const std::wstring& path, const std::string& content) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    CloseHandle(file);
}

// Depth-first: files and subfolders are deleted before their folder. "." and ".." are skipped,
// since recursing into them would delete the folder itself or its parent. Failures of the
// individual deletions are ignored.
void removeTree(const std::wstring& path) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") {
                continue;
            }
            std::wstring child = path + L"\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                removeTree(child);
            } else {
                DeleteFileW(child.c_str());
            }
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    RemoveDirectoryW(path.c_str());
}

// How the stand-in found itself started.
struct Record {
    std::wstring commandLine;
    std::wstring modulePath;
    // The raw startup flags and show-window value the child saw, compared against STARTF_* and
    // SW_* constants.
    unsigned long startupFlags = 0;
    unsigned long showWindow = 0;
    std::wstring input;  // file type, and " console" for a console
    std::wstring output;
    std::wstring error;
    Texts arguments;
    Texts environment;
};

// Every field ends with a zero; arguments may be empty.
Texts splitFields(const std::wstring& content) {
    Texts fields;
    std::size_t start = 0;
    for (std::size_t end = content.find(L'\0'); end != std::wstring::npos; end = content.find(L'\0', start)) {
        fields.push_back(content.substr(start, end - start));
        start = end + 1;
    }
    return fields;
}

Record parseRecord(const std::wstring& content) {
    Texts fields = splitFields(content);
    Record record;
    // A short or missing record yields a default Record, so the test's expectations fail instead
    // of indexing past the fields.
    if (fields.size() < 8) {
        return record;
    }
    record.commandLine = fields[0];
    record.modulePath = fields[1];
    record.startupFlags = std::stoul(fields[2]);
    record.showWindow = std::stoul(fields[3]);
    record.input = fields[4];
    record.output = fields[5];
    record.error = fields[6];
    // The argument count is clamped to the fields that remain, so the assigns never run past the
    // end. With 12 fields and a count of 10: min(10, 4) = 4 arguments and no environment.
    std::size_t count = std::min<std::size_t>(std::stoul(fields[7]), fields.size() - 8);
    record.arguments.assign(fields.begin() + 8, fields.begin() + 8 + static_cast<std::ptrdiff_t>(count));
    // Whatever follows the arguments is taken as environment entries.
    record.environment.assign(fields.begin() + 8 + static_cast<std::ptrdiff_t>(count), fields.end());
    return record;
}

// With hidden set, attributes exist and ask for a hidden window. Tests that change attributes
// afterwards rely on the default being true, because otherwise attributes would be null.
Command browserCommand(bool hidden = true) {
    Command command = makeCommand(L"cmd", {L"/c", L"start", kAddress});
    if (hidden) {
        command.attributes = std::make_unique<StartAttributes>();
        command.attributes->hideWindow = true;
    }
    return command;
}

// The exact lookup-failure text that makeCommand and start are expected to produce for a name.
std::string notFound(const char* name) {
    return std::string("exec: \"") + name + "\": executable file not found in %PATH%";
}

// Each test gets its own folder for copies of the stand-in, and leaves "path", "PATHEXT" and
// the current directory as it found them.
class ProcessStart : public ::testing::Test {
protected:
    // The root folder name combines the process id with a counter that grows with each test in
    // this process, so no two tests share a folder. ASSERT_TRUE stops the test if the folder
    // already exists. PATHEXT is cleared, so the lookup sees it unset unless a test sets it.
    void SetUp() override {
        savedPath_ = variable(L"path");
        savedPathExt_ = variable(L"PATHEXT");
        wchar_t directory[MAX_PATH];
        GetCurrentDirectoryW(MAX_PATH, directory);
        savedDirectory_ = directory;
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        static int serial = 0;
        root_ = std::wstring(temp) + L"qvel-process-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                std::to_wstring(++serial);
        ASSERT_TRUE(CreateDirectoryW(root_.c_str(), nullptr));
        setVariable(L"PATHEXT", std::nullopt);
    }

    // The current directory is restored before removeTree, because a folder in use as the current
    // directory cannot be removed.
    void TearDown() override {
        setVariable(L"path", savedPath_);
        setVariable(L"PATHEXT", savedPathExt_);
        SetCurrentDirectoryW(savedDirectory_.c_str());
        removeTree(root_);
    }

    // A folder below the test's own, made on first use.
    std::wstring folder(const std::wstring& name) {
        // A failing CreateDirectoryW (for example, because the folder exists) is ignored, so
        // calling this twice with the same name gives the same path.
        std::wstring path = root_ + L"\\" + name;
        CreateDirectoryW(path.c_str(), nullptr);
        return path;
    }

    std::wstring placeStandIn(const std::wstring& directory, const std::wstring& fileName) {
        std::wstring path = directory + L"\\" + fileName;
        // Passing FALSE lets the copy overwrite an existing file of that name.
        EXPECT_TRUE(CopyFileW(widen(QVEL_STANDIN_CMD).c_str(), path.c_str(), FALSE)) << narrow(path);
        return path;
    }

    // Waits (bounded) for the started stand-in to end, ending it if it does not, and returns
    // what it recorded.
    Record recordOf(const Command& command) {
        // Without a started process there is no handle to wait on and no record to read.
        if (!command.process) {
            ADD_FAILURE() << "no process was started";
            return {};
        }
        HANDLE process = command.process->handle();
        // On a timeout the child is ended so the test cannot hang. Its record may then be missing
        // or partial.
        if (WaitForSingleObject(process, kProcessWaitMilliseconds) != WAIT_OBJECT_0) {
            TerminateProcess(process, 1);
            ADD_FAILURE() << "the started program did not end";
        }
        std::wstring content = readFile(command.path + L".record");
        EXPECT_FALSE(content.empty()) << "no record from " << narrow(command.path);
        return parseRecord(content);
    }

    std::wstring root_;

private:
    std::optional<std::wstring> savedPath_;
    std::optional<std::wstring> savedPathExt_;
    std::wstring savedDirectory_;
};

TEST_F(ProcessStart, StartsTheFoundProgramHiddenWithTheExactCommandLineAndReturnsAtOnce) {
    std::wstring bin = folder(L"bin");
    std::wstring program = placeStandIn(bin, L"cmd.exe");
    setVariable(L"path", bin);
    writeFile(program + L".hold", "");

    Command command = browserCommand();
    ASSERT_FALSE(command.lookupFailure) << command.lookupFailure->text;
    EXPECT_EQ(lower(command.path), lower(program));

    Failure failure = start(command);
    ASSERT_FALSE(failure) << failure->text;
    ASSERT_TRUE(command.process);
    // The stand-in waits while the hold file exists: the start did not wait for it.
    EXPECT_EQ(WaitForSingleObject(command.process->handle(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    DeleteFileW((program + L".hold").c_str());

    Record record = recordOf(command);
    // None of the arguments needs quoting, so the line is the name and the arguments joined by
    // single spaces.
    EXPECT_EQ(record.commandLine, L"cmd /c start https://app.example.com");
    EXPECT_EQ(record.arguments, (Texts{L"cmd", L"/c", L"start", kAddress}));
    EXPECT_EQ(lower(record.modulePath), lower(program));
    // Hiding the window adds STARTF_USESHOWWINDOW to the flag for the standard handles.
    EXPECT_EQ(record.startupFlags, static_cast<unsigned long>(STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW));
    EXPECT_EQ(record.showWindow, static_cast<unsigned long>(SW_HIDE));
    // The null device: a character device that is no console. The test's own handles are
    // pipes under ctest.
    EXPECT_EQ(record.input, kNullDevice);
    EXPECT_EQ(record.output, kNullDevice);
    EXPECT_EQ(record.error, kNullDevice);
}

// Without attributes, no show-window request is made, yet the standard handles still go to the
// null device.
TEST_F(ProcessStart, WithoutAttributesOnlyTheStandardHandlesAreSet) {
    std::wstring bin = folder(L"bin");
    placeStandIn(bin, L"cmd.exe");
    setVariable(L"path", bin);

    Command command = browserCommand(false);
    Failure failure = start(command);
    ASSERT_FALSE(failure) << failure->text;
    Record record = recordOf(command);
    EXPECT_EQ(record.startupFlags, static_cast<unsigned long>(STARTF_USESTDHANDLES));
    EXPECT_EQ(record.input, kNullDevice);
    EXPECT_EQ(record.output, kNullDevice);
    EXPECT_EQ(record.error, kNullDevice);
}

TEST_F(ProcessStart, ArgumentsReachTheProgramAsGiven) {
    std::wstring bin = folder(L"bin");
    placeStandIn(bin, L"cmd.exe");
    setVariable(L"path", bin);
    // The cases cover an empty argument, spaces, tabs, embedded quotes, trailing and doubled
    // backslashes, shell metacharacters and non-ASCII text.
    Texts arguments = {L"",
                       L"a b",
                       L"a\tb",
                       L"a\"b",
                       L"a b\\",
                       L"C:\\Program Files\\x\\",
                       L"\\\\server\\share\\",
                       L"&|<>^%",
                       L"say \"hi\" \\\"",
                       L"trailing\\",
                       L"\u00e9\u4e2d"};

    Command command = makeCommand(L"cmd", arguments);
    Failure failure = start(command);
    ASSERT_FALSE(failure) << failure->text;
    Record record = recordOf(command);
    Texts expected = {L"cmd"};
    expected.insert(expected.end(), arguments.begin(), arguments.end());
    // The expected line is the program name followed by the arguments, quoted by makeCommandLine.
    // The second check shows that the child splits that line back into the same list.
    EXPECT_EQ(record.commandLine, makeCommandLine(expected));
    EXPECT_EQ(record.arguments, expected);
}

TEST_F(ProcessStart, OwnCommandLineReplacesTheArgumentList) {
    std::wstring bin = folder(L"bin");
    placeStandIn(bin, L"cmd.exe");
    setVariable(L"path", bin);

    Command command = browserCommand();
    // The double space and the quotes must arrive unchanged; the argument list given to
    // makeCommand plays no part.
    command.attributes->commandLine = L"interpreter  /k \"as written\"";
    Failure failure = start(command);
    ASSERT_FALSE(failure) << failure->text;
    EXPECT_EQ(recordOf(command).commandLine, L"interpreter  /k \"as written\"");
}

TEST_F(ProcessStart, ProgramGetsTheEnvironmentInOrder) {
    std::wstring bin = folder(L"bin");
    placeStandIn(bin, L"cmd.exe");
    setVariable(L"path", bin);
    // A value with spaces, a semicolon and quotes, and a lower-case name holding non-ASCII text,
    // are checked to pass through unaltered.
    setVariable(L"QVEL_TEST_WORDS", L"two words; and \"quotes\"");
    setVariable(L"qvel_test_unicode", L"\u00e9\u4e2d");

    Command command = browserCommand();
    // The snapshot is taken after the test variables are set and before the start. The variables
    // are removed before any assertion, so a failure cannot leave them behind.
    Texts expected = withoutWineEntries(currentEnvironment());
    Failure failure = start(command);
    setVariable(L"QVEL_TEST_WORDS", std::nullopt);
    setVariable(L"qvel_test_unicode", std::nullopt);
    ASSERT_FALSE(failure) << failure->text;
    EXPECT_EQ(withoutWineEntries(recordOf(command).environment), expected);
}

TEST_F(ProcessStart, EmptyEnvironmentReachesTheProgramEmpty) {
    std::wstring bin = folder(L"bin");
    placeStandIn(bin, L"cmd.exe");
    setVariable(L"path", bin);
    Command command = browserCommand();
    // The program is looked up here, while path is still set; clearing the environment below does
    // not affect the resolved path.
    ASSERT_FALSE(command.lookupFailure);

    Texts saved = currentEnvironment();
    for (const std::wstring& entry : saved) {
        std::wstring name(environmentName(entry));
        // Every variable is removed, path included, so that the child gets an empty block.
        SetEnvironmentVariableW(name.c_str(), nullptr);
    }
    Texts left = currentEnvironment();
    Failure failure = start(command);
    for (const std::wstring& entry : saved) {
        std::wstring name(environmentName(entry));
        // The value begins after the name and its "=", hence name.size() + 1. Restoring comes
        // before the assertions so that a failure cannot leave the process without its
        // environment.
        SetEnvironmentVariableW(name.c_str(), entry.c_str() + name.size() + 1);
    }
    // If removal left anything, the result would say nothing about the starter, so the test stops
    // here.
    ASSERT_EQ(left, Texts{}) << "the test could not empty its environment";
    ASSERT_FALSE(failure) << failure->text;
    EXPECT_EQ(withoutWineEntries(recordOf(command).environment), Texts{});
}

TEST_F(ProcessStart, ComComesBeforeExeAndEveryExtensionBeforeTheNextDirectory) {
    std::wstring first = folder(L"first");
    std::wstring second = folder(L"second");
    std::wstring firstCom = placeStandIn(first, L"cmd.com");
    placeStandIn(first, L"cmd.exe");
    placeStandIn(second, L"cmd.com");
    // first holds .com and .exe, and second holds only .com. This shows .com winning within a
    // directory and the first directory winning over the second.
    setVariable(L"path", first + L";" + second);

    // An unset PATHEXT and an empty PATHEXT are both expected to fall back to an order that puts
    // .com first.
    for (const std::optional<std::wstring>& pathExt : {std::optional<std::wstring>(), std::optional<std::wstring>(L"")}) {
        SCOPED_TRACE(pathExt ? "PATHEXT empty" : "PATHEXT unset");
        setVariable(L"PATHEXT", pathExt);
        EXPECT_EQ(lower(makeCommand(L"cmd", {}).path), lower(firstCom));
    }

    // With first's .com gone, first's .exe is found ahead of second's .com: each extension is
    // tried in one directory before the next directory.
    DeleteFileW(firstCom.c_str());
    EXPECT_EQ(lower(makeCommand(L"cmd", {}).path), lower(first + L"\\cmd.exe"));

    std::wstring batches = folder(L"batches");
    placeStandIn(batches, L"cmd.cmd");
    placeStandIn(batches, L"cmd.bat");
    setVariable(L"path", batches);
    // .bat is expected before .cmd in the same directory.
    EXPECT_EQ(lower(makeCommand(L"cmd", {}).path), lower(batches + L"\\cmd.bat"));
}

TEST_F(ProcessStart, ComIsStartedWhenFoundFirst) {
    std::wstring bin = folder(L"bin");
    std::wstring com = placeStandIn(bin, L"cmd.com");
    placeStandIn(bin, L"cmd.exe");
    setVariable(L"path", bin);

    Command command = browserCommand();
    Failure failure = start(command);
    ASSERT_FALSE(failure) << failure->text;
    // The .com copy is the module that actually runs, not only the path the lookup reports.
    EXPECT_EQ(lower(recordOf(command).modulePath), lower(com));
}

TEST_F(ProcessStart, PathExtInCapitalsOrWithoutDotsGivesTheSameCandidates) {
    std::wstring bin = folder(L"bin");
    placeStandIn(bin, L"cmd.com");
    placeStandIn(bin, L"CMD.EXE");
    setVariable(L"path", bin);

    // Case, missing dots and empty pieces (";;" and a trailing ";") must make no difference: each
    // list still puts .exe before .com.
    for (const wchar_t* pathExt : {L".exe;.com", L".EXE;.COM", L"EXE;COM", L"Exe;;.cOm;"}) {
        SCOPED_TRACE(narrow(pathExt));
        setVariable(L"PATHEXT", pathExt);
        // The found path keeps the extension as the lookup wrote it.
        EXPECT_EQ(makeCommand(L"cmd", {}).path, bin + L"\\cmd.exe");
    }
}

TEST_F(ProcessStart, PathExtWithoutPiecesAcceptsOnlyTheBareName) {
    std::wstring first = folder(L"first");
    std::wstring second = folder(L"second");
    placeStandIn(first, L"cmd.exe");
    placeStandIn(first, L"cmd.com");
    setVariable(L"path", first + L";" + second);
    // ";" has only empty pieces, so no extension is tried. The copies in first carry extensions
    // and do not match, and second is still empty.
    setVariable(L"PATHEXT", L";");

    Command missing = makeCommand(L"cmd", {});
    ASSERT_TRUE(missing.lookupFailure);
    EXPECT_EQ(missing.lookupFailure->text, notFound("cmd"));

    std::wstring bare = placeStandIn(second, L"cmd");
    Command command = browserCommand();
    ASSERT_FALSE(command.lookupFailure) << command.lookupFailure->text;
    EXPECT_EQ(command.path, bare);
    Failure failure = start(command);
    ASSERT_FALSE(failure) << failure->text;
    // The command line still begins with the name as given, not the found file name.
    EXPECT_EQ(recordOf(command).commandLine, L"cmd /c start https://app.example.com");
}

TEST_F(ProcessStart, DirectoryNamedLikeTheProgramIsPassedOver) {
    std::wstring first = folder(L"first");
    std::wstring second = folder(L"second");
    // Folders named like the candidates in first must be passed over, so the file in second is
    // found.
    folder(L"first\\cmd.com");
    folder(L"first\\cmd.exe");
    std::wstring program = placeStandIn(second, L"cmd.exe");
    setVariable(L"path", first + L";" + second);

    Command command = browserCommand();
    EXPECT_EQ(lower(command.path), lower(program));
    Failure failure = start(command);
    ASSERT_FALSE(failure) << failure->text;
    EXPECT_EQ(lower(recordOf(command).modulePath), lower(program));
}

TEST_F(ProcessStart, QuotedEntryWithSemicolonIsOneDirectory) {
    std::wstring odd = folder(L"odd;name");
    std::wstring program = placeStandIn(odd, L"cmd.exe");
    // The quotes keep the semicolon inside one entry. The second entry names a folder that does
    // not exist.
    setVariable(L"path", L"\"" + odd + L"\";" + root_ + L"\\missing");

    Command command = browserCommand();
    ASSERT_FALSE(command.lookupFailure) << command.lookupFailure->text;
    EXPECT_EQ(lower(command.path), lower(program));
    Failure failure = start(command);
    ASSERT_FALSE(failure) << failure->text;
    EXPECT_EQ(lower(recordOf(command).modulePath), lower(program));
}

TEST_F(ProcessStart, CurrentDirectoryAndRelativeEntriesAreNeverSearched) {
    std::wstring work = folder(L"work");
    placeStandIn(work, L"cmd.exe");
    placeStandIn(folder(L"work\\rel"), L"cmd.exe");
    ASSERT_TRUE(SetCurrentDirectoryW(work.c_str()));
    // The same folder, named relative to the current directory, the root of the current drive,
    // and the current directory of the drive.
    std::wstring rooted = work.substr(2) + L"\\rel";
    std::wstring driveRelative = work.substr(0, 2) + L"rel";
    // These checks prove the program is reachable through each name, so a failed lookup shows that
    // such entries are skipped and not merely broken.
    ASSERT_NE(GetFileAttributesW((rooted + L"\\cmd.exe").c_str()), INVALID_FILE_ATTRIBUTES);
    ASSERT_NE(GetFileAttributesW((driveRelative + L"\\cmd.exe").c_str()), INVALID_FILE_ATTRIBUTES);

    // Empty entries, relative entries, ".", the rooted and drive-relative forms, an empty value,
    // and a quoted empty entry.
    const std::wstring values[] = {L";rel;.\\rel;.;;", rooted, driveRelative, L"", L"\"\""};
    for (const std::wstring& value : values) {
        SCOPED_TRACE(narrow(value));
        setVariable(L"path", value);
        Command command = browserCommand();
        ASSERT_TRUE(command.lookupFailure);
        EXPECT_EQ(command.lookupFailure->text, notFound("cmd"));
        // After a failed lookup the path stays the bare name, and start repeats the stored failure
        // without creating anything.
        EXPECT_EQ(command.path, L"cmd");
        Failure failure = start(command);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->text, notFound("cmd"));
        EXPECT_FALSE(command.process);
    }

    // An unset path gives the same failure as one with no usable entry.
    setVariable(L"path", std::nullopt);
    Command command = browserCommand();
    Failure failure = start(command);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->text, notFound("cmd"));
    EXPECT_FALSE(command.process);
}

TEST_F(ProcessStart, NameWithDirectoryPartIsNotLookedUpButCompletedAtStart) {
    std::wstring bin = folder(L"bin");
    std::wstring program = placeStandIn(bin, L"cmd.exe");
    setVariable(L"path", L"");

    // A name with a directory part skips the lookup and keeps the path as given. start adds the
    // extension and writes the completed path back into command.path.
    Command command = makeCommand(bin + L"\\cmd", {L"x"});
    EXPECT_FALSE(command.lookupFailure);
    EXPECT_EQ(command.path, bin + L"\\cmd");
    Failure failure = start(command);
    ASSERT_FALSE(failure) << failure->text;
    EXPECT_EQ(lower(command.path), lower(program));
    Record record = recordOf(command);
    // The command line carries the name as given (without ".exe"), quoted as one argument.
    EXPECT_EQ(record.commandLine, quoteArgument(bin + L"\\cmd") + L" x");
}

TEST_F(ProcessStart, ProgramGoneAfterTheLookupIsNotStarted) {
    std::wstring bin = folder(L"bin");
    std::wstring program = placeStandIn(bin, L"cmd.exe");
    setVariable(L"path", bin);

    Command command = browserCommand();
    ASSERT_FALSE(command.lookupFailure);
    // The file is removed between the lookup and the start, so start must check for it again.
    ASSERT_TRUE(DeleteFileW(program.c_str()));
    Failure failure = start(command);
    ASSERT_TRUE(failure);
    // The text names the path the lookup found.
    EXPECT_EQ(failure->text, "exec: \"" + narrow(command.path) + "\": file does not exist");
    EXPECT_FALSE(command.process);
}

TEST_F(ProcessStart, CreationFailureNamesTheCallAndThePath) {
    std::wstring bin = folder(L"bin");
    // A text file with a program's name passes the lookup, since only its existence is checked,
    // but the system cannot run it.
    writeFile(bin + L"\\cmd.exe", "this is no program\r\n");
    setVariable(L"path", bin);

    Command command = browserCommand();
    ASSERT_FALSE(command.lookupFailure);
    Failure failure = start(command);
    ASSERT_TRUE(failure);
    std::string prefix = "CreateProcessW " + narrow(command.path) + ": ";
    // The failure text must start with the call and the path, and go on with a description.
    EXPECT_EQ(failure->text.substr(0, prefix.size()), prefix) << failure->text;
    EXPECT_GT(failure->text.size(), prefix.size()) << "no description of the failure";
    EXPECT_FALSE(command.process);
}

TEST_F(ProcessStart, CommandWithATokenIsNotStarted) {
    std::wstring bin = folder(L"bin");
    placeStandIn(bin, L"cmd.exe");
    setVariable(L"path", bin);
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));

    Command command = browserCommand();
    // Any token counts. start refuses before creating a process, and the token is closed after the
    // call either way.
    command.attributes->token = token;
    Failure failure = start(command);
    CloseHandle(token);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->text, "exec: starting a program as another user is not supported");
    EXPECT_FALSE(command.process);
}

TEST_F(ProcessStart, StartWaitsForTheInheritanceLock) {
    std::wstring bin = folder(L"bin");
    placeStandIn(bin, L"cmd.exe");
    setVariable(L"path", bin);
    Command command = browserCommand();
    std::atomic<bool> returned = false;
    Failure failure;

    std::thread starter;
    {
        // While the guard lives, the starter thread must block inside start. The guard is released
        // at the end of this scope.
        HandleInheritanceGuard guard;
        starter = std::thread([&] {
            failure = start(command);
            returned = true;
        });
        // However long the starter runs meanwhile, it cannot create the process.
        Sleep(200);
        // After 200 ms the starter has still not returned, so start is waiting for the guard.
        EXPECT_FALSE(returned);
    }
    // join makes the thread's write to failure visible here. recordOf then waits for the child to
    // end, so TearDown can remove its folder.
    starter.join();
    ASSERT_FALSE(failure) << failure->text;
    recordOf(command);
}

}  // namespace
}  // namespace qvel::process
