// The byte cap of texts that hold UTF-8, apart from any window system so that it can be fuzzed.
#pragma once

#include <cstddef>
#include <string>

namespace tovik {

// The first bytes of text, at most max, never ending inside a UTF-8 sequence: a sequence that
// would be cut is dropped whole.
std::string CapUtf8(std::string text, std::size_t max);

}  // namespace tovik
