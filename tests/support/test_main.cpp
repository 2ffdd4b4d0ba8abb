// main of every test program: child modes first, then the tests. Either way
// the library is closed at the end, as the shipped library's unload hook
// closes it, so that the board locks' names go with their last user.
#include <gtest/gtest.h>

#include "frame/library.h"
#include "support/child_process.h"

int main(int argc, char** argv) {
  const int child = gpbus::test::RunChildMode(argc, argv);
  if (child >= 0) {
    gpbus::CloseLibrary();
    return child;
  }
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  gpbus::CloseLibrary();
  return result;
}
