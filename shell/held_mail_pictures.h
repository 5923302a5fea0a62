// Inside the shell: the pictures the mail indicator loaded that a control may still be showing.
// A picture is released when the control hands it back on the next update; the picture a
// control got from its template is never in here, it belongs to the control. Never destroyed:
// a window may still show one of these while statics go away at exit.
#pragma once

#include <memory>
#include <vector>

#include "shell/platform/graphics.h"

namespace tovik {

std::vector<std::shared_ptr<Bitmap>>& HeldMailPictureList();

}  // namespace tovik
