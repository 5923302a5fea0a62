// How line 3 of the settings file keeps the password: a per-user protected form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovik {

// Every protected line starts with this mark; a line without it is the password in clear.
inline constexpr std::string_view kProtectedPasswordMark = "tovik-sealed:";

// Why the last Protect gave nothing, for the user's message.
struct ProtectionProblem {
  enum class Kind {
    none,
    noPlace,             // no home directory to keep a key in
    othersKey,           // the key file belongs to another user: not ours to trust
    damagedKeyReplaced,  // ours but not a key: kept under movedTo, a new key made
    unusableKey,         // cannot be read or made (permissions, full disk)
  };
  Kind kind = Kind::none;
  std::string keyPath;  // where the key lives (or would live)
  std::string movedTo;  // damagedKeyReplaced only
};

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

  // After a Protect that gave nothing: why.
  virtual ProtectionProblem LastProblem() const { return {}; }
};

// What a save says when the password could not be protected: that nothing was saved, and the
// key's problem with where the key lives. retry ends the text of a damaged key that was replaced:
// how to save now (the next try uses the new key).
std::string PasswordProblemText(const ProtectionProblem& problem, std::string_view retry);

// The protection the settings file uses. Without one, saving fails and marked lines read as an
// empty password, so a password never lands in the file in clear.
void SetPasswordProtection(PasswordProtection* protection);
PasswordProtection* GetPasswordProtection();

}  // namespace tovik
