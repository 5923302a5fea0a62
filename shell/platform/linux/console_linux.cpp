// Terminals take UTF-8 as it is: the text goes through stdio, buffered as printf's is.
#include <cstdio>

#include "shell/platform/console.h"

namespace tovik {

bool WriteText(OutputStream stream, std::string_view utf8) {
  std::FILE* file = stream == OutputStream::out ? stdout : stderr;
  return std::fwrite(utf8.data(), 1, utf8.size(), file) == utf8.size();
}

}  // namespace tovik
