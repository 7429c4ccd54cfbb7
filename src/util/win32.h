// Small helpers for the Windows platform files: text conversion at the API
// boundary (our strings are UTF-8, Windows' are UTF-16) and error messages.
#pragma once

#include <string>
#include <string_view>

namespace util::win32 {

std::wstring Wide(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);
// The system's text for an error code of GetLastError, without the final
// period and line break.
std::string SystemMessage(unsigned long code);

}  // namespace util::win32
