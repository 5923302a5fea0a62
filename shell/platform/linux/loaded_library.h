// A shared library opened when it is first needed rather than at start, and its functions found
// by name. A library that is missing, or lacks one of the functions, is simply not there: the
// caller goes on as without the service. Opened libraries stay until the process ends.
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

}  // namespace tovik

// Declares a member pointer with the type of the library's own declaration of name.
#define TOVIK_LIBRARY_FUNCTION(name) decltype(&::name) name = nullptr
