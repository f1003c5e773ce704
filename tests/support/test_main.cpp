// The main of every test program: the tests' job shim first, then the tests.

#include <gtest/gtest.h>

#include "job_shim_seam.h"

int main(int argc, char** argv) {
  velmo::testing::use_job_shim_from_environment();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
