// The main of every test program. Several tests hold thousands of
// connections open at once; a machine's default soft limit of 1024
// descriptors would end them with EMFILE, so the limit is raised to the
// hard one before any test runs (the daemon does the same at its start).
#include <sys/resource.h>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  if (rlimit rl{}; ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
