// The Win32 API for the backend's files. Included after our own headers: <windows.h> defines
// as macros names that our headers declare (IDOK, MB_OK, WS_*, ...) with the same values, and
// renames three member names of CWnd, which are put back here.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#undef MessageBox
#undef SetWindowText
#undef GetWindowText

#include <string>
#include <string_view>

namespace tovik::win32 {

// UTF-8 inside, UTF-16 at every call.
std::wstring Wide(std::string_view text);
std::string Utf8(std::wstring_view text);

}  // namespace tovik::win32
