#include <gtest/gtest.h>

#include "res/embedded.h"
#include "res/resource.h"

namespace tovik {
namespace {

TEST(StringTable, HoldsTheTextsExactly) {
  // Half-width katakana, the blank after the name and the three full stops are part of them.
  EXPECT_EQ(FindResourceString(IDS_ABOUTBOX),
            "Tovik \xE3\x81\xAE\xEF\xBE\x8A\xEF\xBE\x9E\xEF\xBD\xB0\xEF\xBD\xBC\xEF\xBE\x9E"
            "\xEF\xBD\xAE\xEF\xBE\x9D\xE6\x83\x85\xE5\xA0\xB1(&A)...");
  EXPECT_EQ(FindResourceString(IDP_SOCKETS_INIT_FAILED), "Windows ｿｹｯﾄの初期化に失敗しました。");
}

TEST(StringTable, HasNothingForOtherNumbers) {
  for (int id : {0, 102, IDR_MAINFRAME, -1}) EXPECT_EQ(FindResourceString(id), std::nullopt) << id;
}

}  // namespace
}  // namespace tovik
