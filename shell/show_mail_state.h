// The mail indicator's effects: the picture of the state and the bark.
#pragma once

#include <cstddef>

#include "shell/platform/framework.h"

namespace tovik {

// Shows the picture of the verdict in window's IDC_STATUS_PICTURE and starts the bark when
// mail has newly arrived and barking is on (theSettings.barkOnMail). The tray icon follows the
// verdict; an arrival is told in the desktop's notification whether barking is on or not, and
// the notification is withdrawn when the maildrop is found empty again. The picture file
// "./gotmail.bmp" or "./nomail.bmp" in the current directory is decoded again only when it has
// changed (its time or size); the built-in picture stands in when it is missing or not a bitmap.
// Reports nothing.
void ShowMailState(CWnd& window, bool mailFound);

}  // namespace tovik
