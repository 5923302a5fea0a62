// The Win32 API for the window backend's files: <windows.h> as res/windows_names.h includes it
// (the three renamed CWnd members put back), and the text conversions at the API's edge.
#pragma once

#include <string>
#include <string_view>

#include "res/windows_names.h"

namespace tovik::win32 {

// UTF-8 inside, UTF-16 at every call. Bytes that are not UTF-8 show as U+FFFD, never dropped
// silently; an unpaired surrogate comes back as U+FFFD.
std::wstring Wide(std::string_view text);
std::string Utf8(std::wstring_view text);

}  // namespace tovik::win32
