// Wiping the bytes of a secret (a password) once it is no longer needed, so that no copy of it
// outlives its use in freed memory or in a core image.
#pragma once

#include <string>

namespace tovik {

// Overwrites every byte that text holds, its spare capacity included, then empties it. The
// writes go through a volatile pointer, so the compiler cannot drop them as dead stores.
void WipeText(std::string& text);

// A string that wipes itself when it goes away.
class WipedText {
 public:
  WipedText() = default;
  explicit WipedText(std::string text) : text_(std::move(text)) {}
  ~WipedText() { WipeText(text_); }
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  std::string& get() { return text_; }

 private:
  std::string text_;
};

}  // namespace tovik
