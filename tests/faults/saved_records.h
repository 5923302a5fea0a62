// Two settings records that differ in every line and in every line's length, so that a file
// torn between them, or cut short, reads as neither.
#pragma once

#include "core/settings.h"

namespace tovik {

inline const StoredSettings kRecordA{"pop.a.example", "alice", "pw-a", "5", 0};
inline const StoredSettings kRecordB{"mail.b.example.org", "bob the user", "a longer password b",
                                     "15 minutes", 1};

}  // namespace tovik
