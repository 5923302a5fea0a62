// The tables of late-loaded libraries: all of a table's functions, or none.
#include "shell/platform/linux/loaded_library.h"

#include <gtest/gtest.h>
#include <unistd.h>

// Declared only: no library defines it, so a table that lists it cannot be loaded.
extern "C" int tovik_test_function_no_library_has(void);

namespace tovik {
namespace {

#define TOVIK_TEST_LIBC_FUNCTIONS(X) X(getpid) X(getppid)
struct Libc {
  static constexpr char kSoname[] = "libc.so.6";
  TOVIK_LIBRARY_TABLE(TOVIK_TEST_LIBC_FUNCTIONS)
};

#define TOVIK_TEST_LIBC_AND_ABSENT_FUNCTIONS(X) X(getpid) X(tovik_test_function_no_library_has)
struct LibcLackingOne {
  static constexpr char kSoname[] = "libc.so.6";
  TOVIK_LIBRARY_TABLE(TOVIK_TEST_LIBC_AND_ABSENT_FUNCTIONS)
};

struct AbsentLibrary {
  static constexpr char kSoname[] = "libtovik-test-absent.so.0";
  TOVIK_LIBRARY_TABLE(TOVIK_TEST_LIBC_FUNCTIONS)
};

TEST(LoadedLibrary, TableOfAPresentLibraryCallsItsFunctions) {
  const Libc* libc = LoadedTable<Libc>();
  ASSERT_NE(libc, nullptr);
  EXPECT_EQ(libc->getpid(), ::getpid());
  EXPECT_EQ(libc->getppid(), ::getppid());
  EXPECT_EQ(LoadedTable<Libc>(), libc);  // loaded once
}

TEST(LoadedLibrary, OneMissingFunctionOrAMissingLibraryGivesNoTable) {
  EXPECT_EQ(LoadedTable<LibcLackingOne>(), nullptr);
  EXPECT_EQ(LoadedTable<AbsentLibrary>(), nullptr);
}

}  // namespace
}  // namespace tovik
