// Files built into the executable (pictures, sound, icon) and the string table.
#pragma once

#include <optional>
#include <span>
#include <string>

namespace tovik {

// trayIcon: the tray's icon of a state, by the number of the state's bitmap (every size).
enum class ResourceKind { bitmap, wave, icon, iconPng, trayIcon };

// The bytes of a built-in file, empty when there is none of that kind and number.
std::span<const unsigned char> FindEmbeddedResource(ResourceKind kind, int id);

// The string of that number (UTF-8), or nothing when the table has none.
std::optional<std::string> FindResourceString(int id);

}  // namespace tovik
