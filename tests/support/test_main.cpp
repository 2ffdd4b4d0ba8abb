// main of every test program: child modes first, then the tests.
#include <gtest/gtest.h>

#include "support/child_process.h"

int main(int argc, char** argv) {
  const int child = gpbus::test::RunChildMode(argc, argv);
  if (child >= 0) return child;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
