// The process starter's rules: which paths a lookup tries, how a command line is written and
// what environment block a new process gets.
#include "process/rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvel::process {
namespace {

using namespace std::string_literals;
using Texts = std::vector<std::wstring>;

// Makes a wide string printable for SCOPED_TRACE by keeping 0x20 to 0x7e and writing '?' for
// anything else, so L"a\tb" shows as "a?b".
std::string shown(const std::wstring& text) {
    std::string ascii;
    for (wchar_t c : text) {
        ascii += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
    }
    return ascii;
}

TEST(PathExtRules, ExtensionsFollowTheValue) {
    struct Case {
        std::wstring value;
        Texts extensions;
    };
    // The rows show that pieces are lowercased and given a leading dot when they lack one. Empty
    // pieces are dropped, while order and duplicates are kept. The four defaults are used only for
    // an empty value, so a value made only of semicolons yields no extensions.
    const Case cases[] = {
        {L"", {L".com", L".exe", L".bat", L".cmd"}},
        {L".COM;.EXE;.BAT;.CMD", {L".com", L".exe", L".bat", L".cmd"}},
        {L".exe;.com", {L".exe", L".com"}},
        {L"EXE;Bat", {L".exe", L".bat"}},
        {L";;.exe;;.cmd;", {L".exe", L".cmd"}},
        {L".exe;.EXE", {L".exe", L".exe"}},
        {L".", {L"."}},
        {L"..x", {L"..x"}},
        // Set but without a piece: nothing to append, so only the bare name is tried.
        {L";", {}},
        {L";;;", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(shown(c.value));
        EXPECT_EQ(extensionsFromPathExt(c.value), c.extensions);
    }
}

TEST(SearchPathRules, DirectoriesAreTheAbsoluteEntriesWithoutQuotes) {
    struct Case {
        std::wstring value;
        Texts directories;
    };
    // Expected: entries split at semicolons outside double quotes, quotes removed wherever they
    // stand, and empty entries dropped. An entry is kept only if it starts with a letter drive and
    // a slash or backslash, or with two separators. So "1:\\x", "C:rel" and " C:\\blank" (leading
    // blank) are all dropped.
    const Case cases[] = {
        {L"", {}},
        {L"C:\\a;D:\\b", {L"C:\\a", L"D:\\b"}},
        {L";C:\\a;;D:\\b;", {L"C:\\a", L"D:\\b"}},
        {L"\"C:\\a;b\";D:\\c", {L"C:\\a;b", L"D:\\c"}},
        {L"C:\\a\"b;c\"d;E:\\e", {L"C:\\ab;cd", L"E:\\e"}},
        {L"\"\";\"C:\\q\"", {L"C:\\q"}},
        // An unclosed quote runs to the end of the value.
        {L"\"C:\\a;D:\\b", {L"C:\\a;D:\\b"}},
        {L"C:/fwd;z:\\lower;\\\\server\\share;//server/share;\\\\?\\C:\\x",
         {L"C:/fwd", L"z:\\lower", L"\\\\server\\share", L"//server/share", L"\\\\?\\C:\\x"}},
        // Relative to the current directory or drive: never searched.
        {L"rel;.;.\\x;..\\y;\\rooted;/rooted;C:;C:rel;1:\\x; C:\\blank", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(shown(c.value));
        EXPECT_EQ(searchDirectories(c.value), c.directories);
    }
}

TEST(LookupRules, DirectoryPartAndExtensionAreSeenInTheName) {
    struct Case {
        std::wstring name;
        bool directoryPart;
        bool extension;
    };
    // A directory part is any slash or backslash, or a letter and colon at the start, which
    // "1:cmd" is not. An extension counts only in the last component, so "C:\\dir.d\\cmd" has
    // none, while the trailing dot in "cmd." does count.
    const Case cases[] = {
        {L"cmd", false, false},
        {L"cmd.exe", false, true},
        {L"", false, false},
        {L"bin\\cmd", true, false},
        {L"bin/cmd.exe", true, true},
        {L"\\cmd", true, false},
        {L"C:cmd", true, false},
        {L"c:cmd.com", true, true},
        {L"C:\\dir.d\\cmd", true, false},
        {L"C:/dir.d/cmd", true, false},
        {L"C:\\dir\\cmd.", true, true},
        {L"1:cmd", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(shown(c.name));
        EXPECT_EQ(hasDirectoryPart(c.name), c.directoryPart);
        EXPECT_EQ(hasExtension(c.name), c.extension);
    }
}

TEST(LookupRules, JoinUsesOneSeparator) {
    // A backslash is added only when the directory does not already end in a slash or backslash,
    // as the "C:\\" and "C:/bin/" rows show.
    EXPECT_EQ(joinPath(L"C:\\bin", L"cmd"), L"C:\\bin\\cmd");
    EXPECT_EQ(joinPath(L"C:\\", L"cmd"), L"C:\\cmd");
    EXPECT_EQ(joinPath(L"C:/bin/", L"cmd"), L"C:/bin/cmd");
    EXPECT_EQ(joinPath(L"\\\\server\\share", L"cmd"), L"\\\\server\\share\\cmd");
}

TEST(LookupRules, EveryExtensionInOneDirectoryBeforeTheNext) {
    Texts directories = {L"C:\\one", L"D:\\two\\"};
    // Candidates are directory-major: each directory takes every extension in the given order
    // before the next. "D:\\two\\" gets no doubled separator, no extensions give the bare name per
    // directory, and no directories give nothing.
    EXPECT_EQ(lookupCandidates(directories, L"cmd", {L".com", L".exe"}),
              (Texts{L"C:\\one\\cmd.com", L"C:\\one\\cmd.exe", L"D:\\two\\cmd.com", L"D:\\two\\cmd.exe"}));
    EXPECT_EQ(lookupCandidates(directories, L"cmd", {}), (Texts{L"C:\\one\\cmd", L"D:\\two\\cmd"}));
    EXPECT_EQ(lookupCandidates({}, L"cmd", {L".exe"}), Texts{});
}

TEST(LookupRules, RecheckTriesThePathItselfOnlyWithAnExtensionOrNoExtensionsToAdd) {
    Texts extensions = {L".com", L".exe"};
    // A name with an extension is tried as is first, then with each extension appended. Without
    // one, only the appended forms are tried, and a dot in the directory part does not count. An
    // empty extension list always yields just the path.
    EXPECT_EQ(recheckCandidates(L"C:\\d\\cmd.exe", extensions),
              (Texts{L"C:\\d\\cmd.exe", L"C:\\d\\cmd.exe.com", L"C:\\d\\cmd.exe.exe"}));
    EXPECT_EQ(recheckCandidates(L"C:\\d\\cmd", extensions), (Texts{L"C:\\d\\cmd.com", L"C:\\d\\cmd.exe"}));
    EXPECT_EQ(recheckCandidates(L"C:\\d.x\\cmd", extensions), (Texts{L"C:\\d.x\\cmd.com", L"C:\\d.x\\cmd.exe"}));
    EXPECT_EQ(recheckCandidates(L"C:\\d\\cmd", {}), Texts{L"C:\\d\\cmd"});
    EXPECT_EQ(recheckCandidates(L"C:\\d\\cmd.exe", {}), Texts{L"C:\\d\\cmd.exe"});
}

TEST(CommandLineRules, EntriesAreWrittenSoParsersReadThemBack) {
    struct Case {
        std::wstring entry;
        std::wstring written;
    };
    // Expected forms: quotes are added only for an empty entry or one with a blank or tab.
    // Backslashes stay single unless a quote follows them; then they are doubled and the quote
    // becomes \". Inside added quotes, trailing backslashes are doubled so the closing quote stays
    // unescaped. Shell characters such as & | < > ^ % pass unchanged. For example, a\"b has one
    // backslash before the quote, which becomes two plus \", giving a\\\"b.
    const Case cases[] = {
        {L"", L"\"\""},
        {L"cmd", L"cmd"},
        {L"https://app.example.com", L"https://app.example.com"},
        {L"a&b|c<d>e^f%g%", L"a&b|c<d>e^f%g%"},
        {L"C:\\dir\\file", L"C:\\dir\\file"},
        {L"trailing\\", L"trailing\\"},
        {L"a b", L"\"a b\""},
        {L"a\tb", L"\"a\tb\""},
        {L" ", L"\" \""},
        {L"a\\ b", L"\"a\\ b\""},
        {L"a b\\", L"\"a b\\\\\""},
        {L"a b\\\\", L"\"a b\\\\\\\\\""},
        {L"C:\\Program Files\\x\\", L"\"C:\\Program Files\\x\\\\\""},
        {L"\"", L"\\\""},
        {L"a\"b", L"a\\\"b"},
        {L"a\\\"b", L"a\\\\\\\"b"},
        {L"a\\\\\"b", L"a\\\\\\\\\\\"b"},
        {L"\"a\"\\", L"\\\"a\\\"\\"},
        {L"a b\"c\\", L"\"a b\\\"c\\\\\""},
        {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(shown(c.entry));
        EXPECT_EQ(quoteArgument(c.entry), c.written);
    }
}

TEST(CommandLineRules, EntriesAreJoinedBySingleBlanks) {
    // Each entry goes through the same quoting and is joined by one blank. An empty list gives an
    // empty line, while a single empty entry still gives "".
    EXPECT_EQ(makeCommandLine({L"cmd", L"/c", L"start", L"https://app.example.com"}),
              L"cmd /c start https://app.example.com");
    EXPECT_EQ(makeCommandLine({L"cmd", L"", L"x y", L"a\"b"}), L"cmd \"\" \"x y\" a\\\"b");
    EXPECT_EQ(makeCommandLine({L""}), L"\"\"");
    EXPECT_EQ(makeCommandLine({}), L"");
}

TEST(EnvironmentRules, NameEndsAtTheFirstEqualsSignAfterTheFirstCharacter) {
    // The search for '=' starts at the second character, so names beginning with '=', such as
    // "=C:", keep it. A text with no '=' after its first character has an empty name.
    EXPECT_EQ(environmentName(L"A=1"), L"A");
    EXPECT_EQ(environmentName(L"A==b"), L"A");
    EXPECT_EQ(environmentName(L"=C:=C:\\dir"), L"=C:");
    EXPECT_EQ(environmentName(L"==x"), L"=");
    EXPECT_EQ(environmentName(L"NOEQUALS"), L"");
    EXPECT_EQ(environmentName(L"="), L"");
    EXPECT_EQ(environmentName(L""), L"");
}

TEST(EnvironmentRules, BlockSplitsIntoItsEntries) {
    // The s suffix keeps the embedded nulls in the wstring. Through c_str the reader sees
    // null-terminated entries and stops at the first empty one, and a null pointer gives no
    // entries.
    std::wstring block = L"A=1\0=C:=C:\\x\0B=\0\0"s;
    EXPECT_EQ(splitEnvironmentBlock(block.c_str()), (Texts{L"A=1", L"=C:=C:\\x", L"B="}));
    std::wstring empty = L"\0\0"s;
    EXPECT_EQ(splitEnvironmentBlock(empty.c_str()), Texts{});
    EXPECT_EQ(splitEnvironmentBlock(nullptr), Texts{});
}

TEST(EnvironmentRules, BlockKeepsOrderAndPassesTheLastOfEachName) {
    struct Case {
        const char* what;
        Texts entries;
        std::wstring block;
    };
    // Expected blocks: names match ignoring ASCII case only, and a name's last value is written at
    // the place of its first entry; for example, Path=x, B=2, PATH=y gives PATH=y then B=2.
    // Entries with no name pass unchanged even when repeated, and empty entries are dropped. An
    // empty result is still two nulls.
    const Case cases[] = {
        {"empty environment", {}, L"\0\0"s},
        {"one entry", {L"A=1"}, L"A=1\0\0"s},
        {"order kept", {L"Z=1", L"A=2", L"M=3"}, L"Z=1\0A=2\0M=3\0\0"s},
        {"last value at the place of the first", {L"Path=x", L"B=2", L"PATH=y"}, L"PATH=y\0B=2\0\0"s},
        {"three of one name", {L"A=1", L"a=2", L"B=0", L"A=3"}, L"A=3\0B=0\0\0"s},
        {"name before the first equals sign", {L"A=", L"A=1=2", L"A1=x"}, L"A=1=2\0A1=x\0\0"s},
        {"entries without a name unchanged", {L"NOEQUALS", L"NOEQUALS", L"=", L"="}, L"NOEQUALS\0NOEQUALS\0=\0=\0\0"s},
        {"drive entries by their names", {L"=C:=C:\\x", L"=D:=D:\\y", L"=c:=C:\\z", L"=ExitCode=0"},
         L"=c:=C:\\z\0=D:=D:\\y\0=ExitCode=0\0\0"s},
        {"empty entries left out", {L"", L"A=1", L""}, L"A=1\0\0"s},
        {"only empty entries", {L""}, L"\0\0"s},
        {"non-ASCII names differ by case", {L"\u00c4=1", L"\u00e4=2"}, L"\u00c4=1\0\u00e4=2\0\0"s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(makeEnvironmentBlock(c.entries), c.block);
    }
}

}  // namespace
}  // namespace qvel::process
