// The per-user protection of the password line.
#pragma once

#include "core/password_protection.h"

namespace tovik {

// The protection with the current user's key ($XDG_DATA_HOME/tovik/key, made once on first
// use). Lives as long as the program.
PasswordProtection& UserPasswordProtection();

}  // namespace tovik
