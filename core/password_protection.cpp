#include "core/password_protection.h"

namespace tovik {

namespace {
PasswordProtection* installedProtection = nullptr;
}  // namespace

void SetPasswordProtection(PasswordProtection* protection) {
  installedProtection = protection;
}

PasswordProtection* GetPasswordProtection() {
  return installedProtection;
}

}  // namespace tovik
