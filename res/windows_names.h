// The constants that the templates and the window framework share with the Windows API: the
// same names and the same values (IDOK, MB_OK, SC_*, SM_*, window, dialog and control styles).
//
// <windows.h> defines each of them as a macro, and turns three names that our CWnd also has
// (MessageBox, SetWindowText, GetWindowText) into macros for their A/W functions. So that both
// backends compile the same declarations and the same call sites, this header is the one
// place that deals with it:
// - Built for Windows, it includes <windows.h> here and the system's macros stand for the
//   constants; the static_asserts below hold them to the values our templates were written
//   with. The three function-name macros are removed, so the members keep their names (the
//   win32 backend calls the system's functions by their W names, as it must for UTF-16).
//   The order of includes does not matter: <windows.h> included again, before or after,
//   adds nothing.
// - Elsewhere, the constants are ours, declared below with those values.
// Use the names unqualified (a macro cannot be qualified with tovik::).
#pragma once

#include <cstdint>

#ifdef _WIN32

// The build defines these for every file (CMakeLists.txt); here for a file built otherwise.
#ifndef UNICODE
#define UNICODE
#endif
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

static_assert(IDOK == 1 && IDCANCEL == 2 && MB_OK == 0);
static_assert(SC_MOVE == 0xF010 && SC_MINIMIZE == 0xF020 && SC_CLOSE == 0xF060);
static_assert(SM_CXICON == 11 && SM_CYICON == 12);
static_assert(WS_POPUP == 0x80000000u && WS_CHILD == 0x40000000u && WS_VISIBLE == 0x10000000u &&
              WS_CAPTION == 0x00C00000u && WS_BORDER == 0x00800000u && WS_SYSMENU == 0x00080000u &&
              WS_GROUP == 0x00020000u && WS_TABSTOP == 0x00010000u &&
              WS_EX_APPWINDOW == 0x00040000u);
static_assert(DS_SETFONT == 0x40 && DS_MODALFRAME == 0x80);
static_assert(SS_LEFT == 0x0 && SS_ICON == 0x3 && SS_BITMAP == 0xE && SS_NOPREFIX == 0x80);
static_assert(BS_DEFPUSHBUTTON == 0x1 && BS_AUTOCHECKBOX == 0x3);
static_assert(ES_PASSWORD == 0x20 && ES_AUTOHSCROLL == 0x80);

#else

namespace tovik {

// Command results
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
// Message box types
inline constexpr unsigned MB_OK = 0x0;
// System commands the platform carries out itself
inline constexpr unsigned SC_MOVE = 0xF010;
inline constexpr unsigned SC_MINIMIZE = 0xF020;
inline constexpr unsigned SC_CLOSE = 0xF060;
// System metrics
inline constexpr int SM_CXICON = 11;
inline constexpr int SM_CYICON = 12;

// Window and dialog styles
inline constexpr std::uint32_t WS_POPUP = 0x80000000u;
inline constexpr std::uint32_t WS_CHILD = 0x40000000u;
inline constexpr std::uint32_t WS_VISIBLE = 0x10000000u;
inline constexpr std::uint32_t WS_CAPTION = 0x00C00000u;
inline constexpr std::uint32_t WS_BORDER = 0x00800000u;
inline constexpr std::uint32_t WS_SYSMENU = 0x00080000u;
inline constexpr std::uint32_t WS_GROUP = 0x00020000u;
inline constexpr std::uint32_t WS_TABSTOP = 0x00010000u;
inline constexpr std::uint32_t DS_SETFONT = 0x00000040u;
inline constexpr std::uint32_t DS_MODALFRAME = 0x00000080u;
inline constexpr std::uint32_t WS_EX_APPWINDOW = 0x00040000u;
// Control styles, meaningful per kind
inline constexpr std::uint32_t SS_LEFT = 0x0000;
inline constexpr std::uint32_t SS_ICON = 0x0003;
inline constexpr std::uint32_t SS_BITMAP = 0x000E;
inline constexpr std::uint32_t SS_NOPREFIX = 0x0080;
inline constexpr std::uint32_t BS_DEFPUSHBUTTON = 0x0001;
inline constexpr std::uint32_t BS_AUTOCHECKBOX = 0x0003;
inline constexpr std::uint32_t ES_PASSWORD = 0x0020;
inline constexpr std::uint32_t ES_AUTOHSCROLL = 0x0080;

}  // namespace tovik

#endif

namespace tovik {
// No extended style: not a Windows name.
inline constexpr std::uint32_t WS_EX_NONE = 0;
}  // namespace tovik
