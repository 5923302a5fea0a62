// The file store on the local file system.
#pragma once

#include "core/file_store.h"

namespace tovik {

// Reads without blocking on special files; replaces through a private temporary file that is
// synced and renamed into place (in place where no such file can be made); follows a symbolic
// link only when it belongs to the user running the program. Lives as long as the program.
FileStore& SystemFileStore();

}  // namespace tovik
