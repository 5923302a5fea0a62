// What std::terminate does in tovik.exe: end at once. The C++ runtime's own handler prints the
// exception's demangled type name to a standard error that a window program does not have, and
// its demangler alone is about 45 kB of the file. Linked into the program itself (not through a
// library, whose member the linker would look at too late), so that the runtime's handler is
// never pulled in.
#include <cstdlib>

namespace __gnu_cxx {

[[noreturn]] void __verbose_terminate_handler() {
  std::abort();
}

}  // namespace __gnu_cxx
