// The string table. Alone in its file: tests link their own in its place, with overrides in
// front of the table (tests/support/seams/resource_strings.cpp).
#include "res/embedded.h"
#include "shell/platform/framework.h"

namespace tovik {

std::optional<std::string> LoadResourceString(int id) {
  return FindResourceString(id);
}

}  // namespace tovik
