#include <cstdlib>

#include "tests/support/test_env.h"

namespace tovik::test {

// _putenv_s changes the C runtime's copy (getenv) and the process's (CreateProcess) at once;
// an empty value removes the variable.
void SetEnv(const std::string& name, const std::string& value) {
  ::_putenv_s(name.c_str(), value.c_str());
}

void UnsetEnv(const std::string& name) {
  ::_putenv_s(name.c_str(), "");
}

}  // namespace tovik::test
