// test_main.cpp - GoogleTest entry point shared by the unit test programs.
#include <gtest/gtest.h>

#include "config/settings.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  settings_reset();
  return RUN_ALL_TESTS();
}
