// The byte cap of window texts over any text and cap (the first two bytes): it gives a prefix of
// the text of at most the cap; of well-formed UTF-8 it gives well-formed UTF-8 and drops only the
// one character that would not fit whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/utf8_cap.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

// The length of the well-formed UTF-8 sequence at text[at], or 0 (RFC 3629: no overlong forms,
// no surrogates, nothing past U+10FFFF).
std::size_t SequenceAt(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

bool WellFormed(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = SequenceAt(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t max = data[0] | (data[1] & 0x03) << 8;  // 0..1023, around the 254 in use
  const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::string capped = tovik::CapUtf8(text, max);
  Require(capped.size() <= max);
  Require(text.compare(0, capped.size(), capped) == 0);
  if (text.size() <= max) Require(capped == text);
  if (WellFormed(text)) {
    Require(WellFormed(capped));
    if (capped.size() < text.size()) {
      Require(capped.size() + SequenceAt(text, capped.size()) > max);
    }
  }
  return 0;
}
