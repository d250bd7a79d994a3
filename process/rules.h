// The rules by which the process starter finds a program and writes what the new process
// gets: candidate paths, the command line and the environment block. No system calls here,
// so the rules build and are tested on any platform.
//
// Case folding in these rules is ASCII-only: extensions and variable names outside ASCII
// are compared and kept as written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qvel::process {

// The extensions tried after a bare program name, from the value of "PATHEXT": lower-cased,
// split at ";", empty pieces dropped, a "." put in front of each piece that lacks one, order
// kept. An empty value gives ".com", ".exe", ".bat", ".cmd". A value with no piece (";")
// gives an empty list, which means that only the bare name is tried.
std::vector<std::wstring> extensionsFromPathExt(std::wstring_view value);

// The directories of a search-path value, in order: split at each ";" outside double quotes,
// the double quotes then removed, empty and non-absolute entries dropped.
std::vector<std::wstring> searchDirectories(std::wstring_view value);

// Absolute means a path that does not depend on the current directory or the current drive:
// an ASCII drive letter, ":" and a separator ("C:\x", "C:/x"), or two leading separators
// (UNC "\\server\share" and device paths "\\?\..."; "/" counts as a separator throughout).
// "\x" (root of the current drive) and "C:x" (current directory of drive C) are not.
bool isAbsolutePath(std::wstring_view path);

// True when `name` holds a "\" or "/", or begins with a drive prefix ("C:").
bool hasDirectoryPart(std::wstring_view name);

// True when the last element of `path` holds a ".".
bool hasExtension(std::wstring_view path);

// `directory` and `name` joined by one backslash (none added when the directory already ends
// in a separator).
std::wstring joinPath(std::wstring_view directory, std::wstring_view name);

// The paths tried for a bare `name`, in order: every extension in one directory before the
// next directory; with no extensions, the bare name in each directory.
std::vector<std::wstring> lookupCandidates(const std::vector<std::wstring>& directories, std::wstring_view name,
                                           const std::vector<std::wstring>& extensions);

// The paths tried when a found program's path is tested again before the start: the path
// itself when it has an extension, then the path with each extension appended; with no
// extensions, only the path itself.
std::vector<std::wstring> recheckCandidates(std::wstring_view path, const std::vector<std::wstring>& extensions);

// One entry of a command line, written so that the usual command-line parsers read it back
// unchanged: as it is unless empty or holding a blank, tab or double quote; an empty entry as
// two double quotes; an entry holding a blank or tab in double quotes with its trailing
// backslashes doubled; every double quote inside with a backslash before it and the
// backslashes directly before it doubled.
std::wstring quoteArgument(std::wstring_view entry);

// The entries (program name first) each written by quoteArgument, joined by single blanks.
std::wstring makeCommandLine(const std::vector<std::wstring>& entries);

// The entries of an environment block as the system hands it out: strings each ended by a
// zero, the whole ended by one more zero. A null block has no entries.
std::vector<std::wstring> splitEnvironmentBlock(const wchar_t* block);

// The environment block for a new process: the entries in the order given, each followed by a
// zero, then one more zero; no entries gives two zeros. Entries whose names match without
// regard to case are passed once, with the last one's text at the place of the first. Entries
// without a name are passed as they are, and empty entries are left out since a block cannot
// hold them (an empty string would end the block).
std::wstring makeEnvironmentBlock(const std::vector<std::wstring>& entries);

// The name of an environment entry: the text before the first "=" that is not its first
// character, since the system's per-drive entries ("=C:=C:\dir") begin with "=". Empty for an
// entry that has no such "=".
std::wstring_view environmentName(std::wstring_view entry);

}  // namespace qvel::process
