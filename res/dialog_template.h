// Dialog templates as data: what a window and its controls are, in dialog units.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tovik {

// Window styles (the values only need to be distinct flags; the layer reads them).
enum WindowStyle : std::uint32_t {
  WS_POPUP = 0x80000000u,
  WS_CHILD = 0x40000000u,
  WS_VISIBLE = 0x10000000u,
  WS_CAPTION = 0x00C00000u,
  WS_BORDER = 0x00800000u,
  WS_SYSMENU = 0x00080000u,
  WS_GROUP = 0x00020000u,
  WS_TABSTOP = 0x00010000u,
  DS_SETFONT = 0x00000040u,
  DS_MODALFRAME = 0x00000080u,
};
enum WindowExStyle : std::uint32_t {
  WS_EX_NONE = 0,
  WS_EX_APPWINDOW = 0x00040000u,
};
// Control styles, meaningful per kind.
enum ControlStyle : std::uint32_t {
  SS_LEFT = 0x0000,
  SS_ICON = 0x0003,
  SS_BITMAP = 0x000E,
  SS_NOPREFIX = 0x0080,
  BS_DEFPUSHBUTTON = 0x0001,
  BS_AUTOCHECKBOX = 0x0003,
  ES_PASSWORD = 0x0020,
  ES_AUTOHSCROLL = 0x0080,
};

enum class ControlKind { pushButton, staticText, staticIcon, staticBitmap, edit, checkBox };

struct ControlTemplate {
  ControlKind kind;
  int id;                 // -1: none
  std::string_view text;  // UTF-8; empty for pictures
  int imageId;            // resource number of the icon or bitmap; 0 for none
  std::uint32_t style;    // WindowStyle | ControlStyle
  int x, y, cx, cy;       // dialog units
};

struct DialogTemplate {
  int id;
  bool extended;  // extended template form
  std::uint32_t style;
  std::uint32_t exStyle;
  int x, y, cx, cy;  // dialog units
  std::string_view caption;
  std::string_view fontName;
  int pointSize;
  std::span<const ControlTemplate> controls;
};

// The template of that number, or nullptr.
const DialogTemplate* FindDialogTemplate(int id);

}  // namespace tovik
