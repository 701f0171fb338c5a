// main() of every test executable: GoogleTest with the task leak check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/taskcheck.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  corvanta::testing::InstallTaskLeakCheck();
  return RUN_ALL_TESTS();
}
