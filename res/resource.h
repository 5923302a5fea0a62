// Resource, command and control numbers shared by the program's windows.
#pragma once

namespace tovik {

// Dialog templates
inline constexpr int IDD_ABOUTBOX = 100;
inline constexpr int IDD_MAIN = 102;
inline constexpr int IDD_SETTINGS = 134;
// Icon group, bitmaps, sound
inline constexpr int IDR_MAINFRAME = 128;
inline constexpr int IDB_GOTMAIL = 131;
inline constexpr int IDB_NOMAIL = 132;
inline constexpr int IDR_BARK = 135;
// Strings
inline constexpr int IDS_ABOUTBOX = 101;
inline constexpr int IDP_SOCKETS_INIT_FAILED = 103;
// System command of the About entry
inline constexpr unsigned IDM_ABOUTBOX = 16;
// Controls
inline constexpr int IDC_STATIC = -1;
inline constexpr int IDC_STATUS_PICTURE = 1000;
inline constexpr int IDC_SERVER = 1008;
inline constexpr int IDC_USER_ID = 1009;
inline constexpr int IDC_PASSWORD = 1010;
inline constexpr int IDC_INTERVAL = 1011;
inline constexpr int IDC_BARK = 1012;
// The check timer
inline constexpr unsigned CHECK_TIMER_ID = 1;

}  // namespace tovik
