// Text for the user of a command-line tool, on its standard output or standard error.
#pragma once

#include <string_view>

namespace tovik {

enum class OutputStream { out, err };

// Writes UTF-8 text as it is to a file or pipe (on Windows with CR LF line ends). To a console whose code page is not UTF-8 (a
// Japanese one is 932) the text goes as characters, so it reads the same there; a byte that is
// not part of well-formed UTF-8 shows as U+FFFD. False when it could not all be written.
bool WriteText(OutputStream stream, std::string_view utf8);

}  // namespace tovik
