// For test programs whose cases must each run in a process of their own (the monitor's
// process-wide state, a node directory resolved once per process): when more than one case is
// selected, the program says so and how to run it, and ends at once, before any case runs.
// ctest runs one case per process (qvx_add_test); by hand, --gtest_filter picks one.
// Linked into such programs as an object library: its registration runs at static start-up.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

class one_case_per_process : public ::testing::Environment {
  public:
    // Runs after the filter has chosen the cases, before the first of them.
    void SetUp() override {
        int selected = ::testing::UnitTest::GetInstance()->test_to_run_count();
        if (selected <= 1) {
            return;
        }
        std::fflush(stdout);
        std::fprintf(stderr,
                     "This program runs one test case per process, and %d are selected.\n"
                     "Run its cases with ctest (ctest --preset PRESET -R SUITE), or one of them "
                     "with --gtest_filter=SUITE.CASE\n(--gtest_list_tests lists them).\n",
                     selected);
        std::fflush(stderr);
        std::_Exit(2);
    }
};

// gtest owns the environment from here on.
[[maybe_unused]] ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new one_case_per_process);

} // namespace
