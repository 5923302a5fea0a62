// In place of shell/platform/resource_strings.cpp: the string table with the overrides that
// tests put in front of it.
#include <map>

#include "res/embedded.h"
#include "shell/platform/framework.h"
#include "tests/support/seams.h"

namespace tovik {

namespace {

std::map<int, std::optional<std::string>>& Overrides() {
  static std::map<int, std::optional<std::string>> overrides;
  return overrides;
}

}  // namespace

std::optional<std::string> LoadResourceString(int id) {
  if (auto found = Overrides().find(id); found != Overrides().end()) return found->second;
  return FindResourceString(id);
}

void OverrideResourceString(int id, std::optional<std::string> text) {
  Overrides()[id] = std::move(text);
}

void ClearResourceStringOverrides() {
  Overrides().clear();
}

}  // namespace tovik
