// How line 3 of the settings file keeps the password: a per-user protected form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovik {

// Every protected line starts with this mark; a line without it is the password in clear.
inline constexpr std::string_view kProtectedPasswordMark = "tovik-sealed:";

class PasswordProtection {
 public:
  virtual ~PasswordProtection() = default;

  // The protected one-line form of password, or nothing when it cannot be made (no key).
  virtual std::optional<std::string> Protect(std::string_view password) = 0;

  // True when line carries the protected form's mark (whether or not it can be turned back).
  virtual bool IsProtected(std::string_view line) const = 0;

  // The password of a marked line, or nothing when it cannot be turned back (another user's
  // line, damage, no key).
  virtual std::optional<std::string> Unprotect(std::string_view line) = 0;
};

// The protection the settings file uses. Without one, saving fails and marked lines read as an
// empty password, so a password never lands in the file in clear.
void SetPasswordProtection(PasswordProtection* protection);
PasswordProtection* GetPasswordProtection();

}  // namespace tovik
