// What the Win32 service tests share: a scratch folder of their own, the current user, a line
// sealed on Linux.
#pragma once

#include <windows.h>

#include <string>

namespace tovik::win32test {

// A line that the Linux backend wrote (libsodium secretbox under a per-user key) for the
// password "linux-secret": it cannot open on Windows.
inline constexpr char kLinuxSealedLine[] =
    "tovik-sealed:1hq64gYpE1pZb2IjsC/lQGdurpGVlQW4LFwmdHS9g6u/smhpf48iytiH/kmP3cfc/cUE1Q==";

// The current user's SID as text (S-1-5-…).
std::wstring CurrentUserSid();

// A fresh folder under the temporary folder, made the current folder while entered and
// removed with everything in it when left.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  bool Enter();
  void Leave();
  const std::wstring& path() const { return path_; }

  void Write(const std::wstring& name, const std::string& bytes) const;
  std::string Read(const std::wstring& name) const;

 private:
  std::wstring path_;
  std::wstring previous_;
};

}  // namespace tovik::win32test
