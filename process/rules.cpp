/*
 * Plain string rules behind the process starter. PATHEXT and path values become extension and
 * directory lists, which lookupCandidates and recheckCandidates combine with a name into the
 * ordered paths the starter probes. quoteArgument and makeCommandLine write the command line, and
 * the environment functions turn the inherited environment into the child's block. The functions
 * share no state, and the private helpers fold case only for ASCII and treat "\" and "/" alike.
 */
#include "process/rules.h"

#include <cstddef>

namespace qvel::process {
namespace {

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool isAsciiLetter(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }

wchar_t toAsciiLower(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

// Only the first two characters are checked, so "C:" and "C:x" both count: hasDirectoryPart treats
// "C:x" as naming a place, while isAbsolutePath still rejects it.
bool hasDrivePrefix(std::wstring_view path) { return path.size() >= 2 && isAsciiLetter(path[0]) && path[1] == L':'; }

// Lengths are compared first, so names of different length never reach the per-character fold;
// non-ASCII characters must match exactly.
bool sameNameIgnoringCase(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (toAsciiLower(a[i]) != toAsciiLower(b[i])) {
            return false;
        }
    }
    return true;
}

// Splits at each ";" outside double quotes; the quotes stay in the pieces.
std::vector<std::wstring> splitOutsideQuotes(std::wstring_view value) {
    // Starting with one empty piece means an empty value gives one empty piece and a trailing ";"
    // gives an empty last piece. searchDirectories drops both as not absolute. The quote itself is
    // copied after the toggle, so a;"b;c";d gives a, "b;c" and d, and an unmatched quote makes the
    // rest one piece.
    std::vector<std::wstring> pieces(1);
    bool quoted = false;
    for (wchar_t c : value) {
        if (c == L'"') {
            quoted = !quoted;
        }
        if (c == L';' && !quoted) {
            pieces.emplace_back();
        } else {
            pieces.back().push_back(c);
        }
    }
    return pieces;
}

// Removes every double quote, not only enclosing ones, so a"b"c becomes abc.
std::wstring withoutQuotes(std::wstring_view text) {
    std::wstring result;
    for (wchar_t c : text) {
        if (c != L'"') {
            result.push_back(c);
        }
    }
    return result;
}

}  // namespace

std::vector<std::wstring> extensionsFromPathExt(std::wstring_view value) {
    // Only a truly empty value gets the defaults; ";" reaches the loop and yields no pieces.
    if (value.empty()) {
        return {L".com", L".exe", L".bat", L".cmd"};
    }
    std::vector<std::wstring> extensions;
    std::size_t start = 0;
    // The <= lets the loop take the piece after the last ";". For ".EXE;bat" (size 8), the first
    // pass takes ".EXE" up to index 4. The second starts at 5, finds no ";" and takes "bat",
    // giving ".exe" and ".bat". Start then becomes 9 and the loop ends.
    while (start <= value.size()) {
        std::size_t end = value.find(L';', start);
        if (end == std::wstring_view::npos) {
            end = value.size();
        }
        std::wstring piece;
        for (wchar_t c : value.substr(start, end - start)) {
            piece.push_back(toAsciiLower(c));
        }
        if (!piece.empty()) {
            if (piece.front() != L'.') {
                piece.insert(piece.begin(), L'.');
            }
            extensions.push_back(std::move(piece));
        }
        start = end + 1;
    }
    return extensions;
}

std::vector<std::wstring> searchDirectories(std::wstring_view value) {
    std::vector<std::wstring> directories;
    for (const std::wstring& piece : splitOutsideQuotes(value)) {
        std::wstring directory = withoutQuotes(piece);
        // Quotes are removed before the absolute test, so "C:\Program Files" in quotes survives,
        // while an entry such as "bin" or an empty one is dropped.
        if (isAbsolutePath(directory)) {
            directories.push_back(std::move(directory));
        }
    }
    return directories;
}

bool isAbsolutePath(std::wstring_view path) {
    // The drive form needs a third character, so "C:" alone is rejected; the second test accepts
    // "\\server" and also "//x", as both slash kinds count.
    if (path.size() >= 3 && hasDrivePrefix(path) && isSeparator(path[2])) {
        return true;
    }
    return path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1]);
}

bool hasDirectoryPart(std::wstring_view name) {
    return hasDrivePrefix(name) || name.find_first_of(L"\\/") != std::wstring_view::npos;
}

bool hasExtension(std::wstring_view path) {
    // The dot must come after the last separator or colon: "dir.d\prog" has no extension, while
    // "prog.exe" and "C:prog.exe" do.
    std::size_t lastElement = path.find_last_of(L"\\/:");
    std::size_t dot = path.rfind(L'.');
    return dot != std::wstring_view::npos && (lastElement == std::wstring_view::npos || dot > lastElement);
}

std::wstring joinPath(std::wstring_view directory, std::wstring_view name) {
    std::wstring path(directory);
    // An empty directory still gets the backslash, giving "\name"; searchDirectories never yields
    // one.
    if (path.empty() || !isSeparator(path.back())) {
        path.push_back(L'\\');
    }
    path.append(name);
    return path;
}

std::vector<std::wstring> lookupCandidates(const std::vector<std::wstring>& directories, std::wstring_view name,
                                           const std::vector<std::wstring>& extensions) {
    std::vector<std::wstring> candidates;
    for (const std::wstring& directory : directories) {
        std::wstring base = joinPath(directory, name);
        // The bare base is added only when there are no extensions. Otherwise "C:\bin" with ".com"
        // and ".exe" gives "C:\bin\cmd.com", then "C:\bin\cmd.exe", and "C:\bin\cmd" itself is not
        // tried.
        if (extensions.empty()) {
            candidates.push_back(base);
        }
        for (const std::wstring& extension : extensions) {
            candidates.push_back(base + extension);
        }
    }
    return candidates;
}

std::vector<std::wstring> recheckCandidates(std::wstring_view path, const std::vector<std::wstring>& extensions) {
    std::vector<std::wstring> candidates;
    // For "C:\bin\tool.exe" with ".exe", the order is the path itself, then "C:\bin\tool.exe.exe";
    // for "C:\bin\tool" only "C:\bin\tool.exe" is tried.
    if (extensions.empty() || hasExtension(path)) {
        candidates.emplace_back(path);
    }
    for (const std::wstring& extension : extensions) {
        candidates.push_back(std::wstring(path) + extension);
    }
    return candidates;
}

std::wstring quoteArgument(std::wstring_view entry) {
    if (entry.empty()) {
        return L"\"\"";
    }
    // Backslashes alone need no quoting: the parser treats them specially only before a double
    // quote.
    if (entry.find_first_of(L" \t\"") == std::wstring_view::npos) {
        return std::wstring(entry);
    }
    // A quote without blanks is escaped but not enclosed: a"b is written a\"b.
    bool enclose = entry.find_first_of(L" \t") != std::wstring_view::npos;
    std::wstring written;
    if (enclose) {
        written.push_back(L'"');
    }
    std::size_t backslashes = 0;
    // Backslashes are copied as they come and counted, and the count is reset by any other
    // character. For a\"b c the output is "a\\\"b c": the one backslash, two more at the quote,
    // then the quote, which the parser reads back as a literal backslash and a literal quote.
    for (wchar_t c : entry) {
        if (c == L'\\') {
            ++backslashes;
        } else {
            if (c == L'"') {
                // The parser halves a run of backslashes before a quote, so double it, and
                // one more backslash makes the quote a literal one.
                written.append(backslashes + 1, L'\\');
            }
            backslashes = 0;
        }
        written.push_back(c);
    }
    if (enclose) {
        // The closing quote would otherwise be taken as escaped by the trailing run.
        written.append(backslashes, L'\\');
        written.push_back(L'"');
    }
    return written;
}

std::wstring makeCommandLine(const std::vector<std::wstring>& entries) {
    std::wstring line;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) {
            line.push_back(L' ');
        }
        line += quoteArgument(entries[i]);
    }
    return line;
}

std::vector<std::wstring> splitEnvironmentBlock(const wchar_t* block) {
    std::vector<std::wstring> entries;
    if (block == nullptr) {
        return entries;
    }
    // Each step skips an entry's text and its zero, and the loop stops at the extra zero after the
    // last entry, so a block that starts with a zero yields no entries.
    while (*block != L'\0') {
        std::wstring entry(block);
        block += entry.size() + 1;
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::wstring_view environmentName(std::wstring_view entry) {
    // Searching from index 1 skips a leading "=": "=C:=C:\dir" gives "=C:", "PATH=x" gives "PATH",
    // and "=" or "NAME" alone give an empty name.
    std::size_t equals = entry.find(L'=', 1);
    return equals == std::wstring_view::npos ? std::wstring_view() : entry.substr(0, equals);
}

std::wstring makeEnvironmentBlock(const std::vector<std::wstring>& entries) {
    std::vector<std::wstring> kept;
    for (const std::wstring& entry : entries) {
        if (entry.empty()) {
            continue;
        }
        std::wstring_view name = environmentName(entry);
        bool replaced = false;
        // Nameless entries are never merged, so each is kept even when repeated. For "Path=a",
        // "x=1", "PATH=b" the kept list is "PATH=b", "x=1": the whole later text replaces the
        // earlier one in place, its spelling of the name included.
        if (!name.empty()) {
            for (std::wstring& earlier : kept) {
                if (sameNameIgnoringCase(environmentName(earlier), name)) {
                    earlier = entry;
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) {
            kept.push_back(entry);
        }
    }
    std::wstring block;
    for (const std::wstring& entry : kept) {
        block += entry;
        block.push_back(L'\0');
    }
    // Every entry already carries its own zero, so this one ends the block.
    block.push_back(L'\0');
    if (kept.empty()) {
        block.push_back(L'\0');
    }
    return block;
}

}  // namespace qvel::process
