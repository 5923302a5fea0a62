// The per-user protection of the password line.
#pragma once

#include "core/password_protection.h"

namespace tovik {

// The protection with the current user's key: on Linux $XDG_DATA_HOME/tovik/key, made once on
// first use; on Windows the user's own data protection (DPAPI). Lives as long as the program.
PasswordProtection& UserPasswordProtection();

}  // namespace tovik
