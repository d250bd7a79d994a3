// Conversions between the UTF-8 text of errors and addresses and the UTF-16 text of the
// Windows API.
#pragma once

#include <string>
#include <string_view>

namespace qvel::process {

// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::wstring widen(std::string_view text);

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view text);

// The value of an environment variable, empty when it is unset. GetEnvironmentVariableW
// matches the name without regard to case, as the system does for every variable.
std::wstring environmentValue(const wchar_t* name);

// The system's description of a Win32 error code, without the trailing line break; "error
// <code>" when the system has none.
std::string systemErrorText(unsigned long code);

}  // namespace qvel::process
