// The string table.
#include <string_view>

#include "res/embedded.h"
#include "res/resource.h"

namespace tovik {

namespace {

struct StringEntry {
  int id;
  std::string_view text;
};

// The half-width katakana are part of the texts.
constexpr StringEntry kStringTable[] = {
    {IDS_ABOUTBOX, "Tovik のﾊﾞｰｼﾞｮﾝ情報(&A)..."},
    {IDP_SOCKETS_INIT_FAILED, "Windows ｿｹｯﾄの初期化に失敗しました。"},
};

}  // namespace

std::optional<std::string> FindResourceString(int id) {
  for (const StringEntry& entry : kStringTable) {
    if (entry.id == id) return std::string(entry.text);
  }
  return std::nullopt;
}

}  // namespace tovik
