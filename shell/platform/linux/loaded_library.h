// A shared library opened when it is first needed rather than at start, and its functions found
// by name into a table of pointers. A library that is missing, or lacks one of the functions, is
// simply not there: the caller goes on as without the service. Opened libraries stay until the
// process ends.
//
// A library's table is a struct with its soname and one list of its functions, written once and
// expanded twice, for the pointers and for finding them:
//
//   #define TOVIK_FOO_FUNCTIONS(X) X(foo_open) X(foo_close)
//   struct Foo {
//     static constexpr char kSoname[] = "libfoo.so.1";
//     TOVIK_LIBRARY_TABLE(TOVIK_FOO_FUNCTIONS)
//   };
//   if (const Foo* foo = LoadedTable<Foo>()) foo->foo_open(...);
//
// Calls go through the table only; the program defines none of the library's names itself.
#pragma once

#include <dlfcn.h>

namespace tovik {

class LoadedLibrary {
 public:
  explicit LoadedLibrary(const char* soname) : handle_(dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {}
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;

  bool Loaded() const { return handle_ != nullptr && !missing_; }

  // Sets function to the library's function of that name; a missing one unloads the whole.
  template <typename Function>
  void Find(Function*& function, const char* name) {
    function = nullptr;
    if (handle_ != nullptr) function = reinterpret_cast<Function*>(dlsym(handle_, name));
    if (function == nullptr) missing_ = true;
  }

 private:
  void* handle_;
  bool missing_ = false;
};

// Table's functions from its library, opened at the first call (from any thread; later calls
// only read): every one found, or null.
template <typename Table>
const Table* LoadedTable() {
  static const Table* const table = []() -> const Table* {
    static LoadedLibrary library(Table::kSoname);
    static Table functions;
    functions.FindAll(library);
    return library.Loaded() ? &functions : nullptr;
  }();
  return table;
}

}  // namespace tovik

// A pointer with the type of the library's own declaration of name.
#define TOVIK_LIBRARY_POINTER(name) decltype(&::name) name = nullptr;
#define TOVIK_LIBRARY_FIND(name) library.Find(name, #name);

// The members of a table: a pointer per function of LIST, and the finding of them all.
#define TOVIK_LIBRARY_TABLE(LIST)                 \
  LIST(TOVIK_LIBRARY_POINTER)                     \
  void FindAll(::tovik::LoadedLibrary& library) { \
    LIST(TOVIK_LIBRARY_FIND)                      \
  }
