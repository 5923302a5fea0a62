// The password line protected with the user's own data protection (DPAPI): only the same user
// on the same machine (or the user's roaming profile) turns it back. The line keeps the form of
// every protected line, the mark followed by base64; a line sealed elsewhere (another user, the
// Linux key) does not open here and reads as no password.
#include <windows.h>
// after windows.h, which it needs
#include <dpapi.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/platform/user_key.h"

namespace tovik {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Ties the blob to this use, so data protected by another program for the same user does not
// pass for a password of ours. Not a secret.
constexpr char kPurpose[] = "tovik settings password";

std::string Base64(const unsigned char* bytes, std::size_t size) {
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  for (std::size_t i = 0; i < size; i += 3) {
    const unsigned v =
        bytes[i] << 16 | (i + 1 < size ? bytes[i + 1] << 8 : 0) | (i + 2 < size ? bytes[i + 2] : 0);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += i + 1 < size ? kAlphabet[v >> 6 & 63] : '=';
    out += i + 2 < size ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// Strict base64 with padding; nothing on any other byte.
std::optional<std::vector<unsigned char>> FromBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::array<int, 256> value;
  value.fill(-1);
  for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(kAlphabet[i])] = i;
  std::vector<unsigned char> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int digits[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        digits[k] = 0;
        ++padding;
      } else if (padding > 0 || (digits[k] = value[static_cast<unsigned char>(c)]) < 0) {
        return std::nullopt;
      }
    }
    const unsigned v = digits[0] << 18 | digits[1] << 12 | digits[2] << 6 | digits[3];
    out.push_back(static_cast<unsigned char>(v >> 16));
    if (padding < 2) out.push_back(static_cast<unsigned char>(v >> 8));
    if (padding < 1) out.push_back(static_cast<unsigned char>(v));
  }
  return out;
}

DATA_BLOB Blob(const void* data, std::size_t size) {
  return DATA_BLOB{static_cast<DWORD>(size), static_cast<BYTE*>(const_cast<void*>(data))};
}

// Owns a blob the system allocated; wipes it first when it held the password.
struct SystemBlob {
  DATA_BLOB blob{0, nullptr};
  bool secret = false;
  ~SystemBlob() {
    if (blob.pbData == nullptr) return;
    if (secret) ::SecureZeroMemory(blob.pbData, blob.cbData);
    ::LocalFree(blob.pbData);
  }
};

class DpapiPasswordProtection final : public PasswordProtection {
 public:
  std::optional<std::string> Protect(std::string_view password) override {
    if (password.size() > 0x10000000) return std::nullopt;
    DATA_BLOB in = Blob(password.data(), password.size());
    DATA_BLOB purpose = Blob(kPurpose, sizeof kPurpose - 1);
    SystemBlob out;
    if (!::CryptProtectData(&in, L"Tovik", &purpose, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out.blob)) {
      return std::nullopt;
    }
    return std::string(kProtectedPasswordMark) + Base64(out.blob.pbData, out.blob.cbData);
  }

  bool IsProtected(std::string_view line) const override {
    return line.starts_with(kProtectedPasswordMark);
  }

  std::optional<std::string> Unprotect(std::string_view line) override {
    if (!IsProtected(line)) return std::nullopt;
    std::string_view encoded = line.substr(kProtectedPasswordMark.size());
    // White space that an editor may have left at the end of the line is no damage.
    while (!encoded.empty() &&
           (encoded.back() == ' ' || encoded.back() == '\t' || encoded.back() == '\r')) {
      encoded.remove_suffix(1);
    }
    const std::optional<std::vector<unsigned char>> box = FromBase64(encoded);
    if (!box || box->empty() || box->size() > 0x10000000) return std::nullopt;
    DATA_BLOB in = Blob(box->data(), box->size());
    DATA_BLOB purpose = Blob(kPurpose, sizeof kPurpose - 1);
    SystemBlob out;
    out.secret = true;
    if (!::CryptUnprotectData(&in, nullptr, &purpose, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                              &out.blob)) {
      return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData);
  }
};

}  // namespace

PasswordProtection& UserPasswordProtection() {
  static DpapiPasswordProtection protection;
  return protection;
}

}  // namespace tovik
