// Dialog templates as data: what a window and its controls are, in dialog units.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "res/windows_names.h"

namespace tovik {

// Window, dialog and control styles: res/windows_names.h.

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
