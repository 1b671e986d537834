// main() for test programs that use PAM: runs the tests under pam_wrapper with a private
// service folder (see pam_test_env.hpp).
#include "pam_test_env.hpp"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  if (!orvane::pamtest::EnsurePamWrapper(argv)) return 1;
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  orvane::pamtest::RemoveServiceFolder();
  return result;
}
