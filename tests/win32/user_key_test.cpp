// The password line under the user's data protection, and what the settings file makes of lines
// that this user cannot turn back.
#include <windows.h>
// after windows.h, which it needs
#include <dpapi.h>
#include <gtest/gtest.h>

#include <string>

#include "core/password_protection.h"
#include "shell/platform/user_key.h"
#include "tests/win32/win32_test_support.h"

namespace tovik {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Encode(const std::string& bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += i + 1 < bytes.size() ? kAlphabet[v >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

std::string Decode(std::string_view text) {
  std::string out;
  unsigned v = 0;
  int bits = 0;
  for (const char c : text) {
    if (c == '=') break;
    v = v << 6 | static_cast<unsigned>(std::string_view(kAlphabet).find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(v >> bits & 0xff);
    }
  }
  return out;
}

std::string Blob(const std::string& line) {
  return Decode(std::string_view(line).substr(kProtectedPasswordMark.size()));
}

std::string Line(const std::string& blob) {
  return std::string(kProtectedPasswordMark) + Encode(blob);
}

TEST(UserKey, RoundTripsPasswordsOfAnyBytes) {
  PasswordProtection& protection = UserPasswordProtection();
  for (const std::string& password :
       {std::string("p"), std::string(""), std::string("パスワード p@ss"),
        std::string("nul\0inside", 10), std::string(254, 'x')}) {
    const auto line = protection.Protect(password);
    ASSERT_TRUE(line.has_value());
    EXPECT_TRUE(protection.IsProtected(*line));
    EXPECT_EQ(line->find_first_of("\r\n"), std::string::npos);
    if (password.size() >= 8) {
      EXPECT_EQ(line->find(password), std::string::npos);
    }
    EXPECT_EQ(protection.Unprotect(*line), password);
    // An editor's trailing blanks are no damage.
    EXPECT_EQ(protection.Unprotect(*line + " \t\r"), password);
  }
}

TEST(UserKey, DamagedOrForeignLinesDoNotOpen) {
  PasswordProtection& protection = UserPasswordProtection();
  const std::string line = *protection.Protect("the-password-1");
  const std::string blob = Blob(line);
  ASSERT_GT(blob.size(), 64u);

  // The encrypted payload is the part before the signature at the blob's end: another
  // password's payload of the same size, or one changed throughout, must not pass.
  const std::string other = Blob(*protection.Protect("the-password-2"));
  ASSERT_EQ(other.size(), blob.size());
  std::string spliced = blob;
  std::string scrambled = blob;
  const std::size_t payloadEnd = blob.size() - 20;
  for (std::size_t i = payloadEnd - 32; i < payloadEnd; ++i) {
    spliced[i] = other[i];
    scrambled[i] = static_cast<char>(scrambled[i] ^ 0x5a);
  }

  DATA_BLOB in{static_cast<DWORD>(9), reinterpret_cast<BYTE*>(const_cast<char*>("secret-9x"))};
  DATA_BLOB out{};
  // Protected by the same user for another purpose (no entropy): not one of our lines.
  ASSERT_TRUE(::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out));
  const std::string foreign(reinterpret_cast<char*>(out.pbData), out.cbData);
  ::LocalFree(out.pbData);

  for (const std::string& bad :
       {Line(spliced), Line(scrambled), Line(blob.substr(0, blob.size() / 2)), Line(foreign),
        line.substr(0, line.size() - 2), line + "!", std::string(kProtectedPasswordMark),
        std::string(win32test::kLinuxSealedLine)}) {
    EXPECT_TRUE(protection.IsProtected(bad));
    EXPECT_EQ(protection.Unprotect(bad), std::nullopt) << bad;
  }
  EXPECT_FALSE(protection.IsProtected("the-password-1"));
}

}  // namespace
}  // namespace tovik
