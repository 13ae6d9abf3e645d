// The /proc readers on a child of this test whose command name holds spaces and parentheses,
// as a hostile program may choose it: the fields are found after the last ')'.
#include "tests/support/proc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/poll.h"

namespace {

constexpr int limit_ms = 10000;

TEST(proc, reads_a_process_whose_name_looks_like_fields_and_nothing_once_it_is_gone) {
    pid_t child = fork();
    if (child == 0) {
        prctl(PR_SET_NAME, ") R 1 2 (x");
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;) {
            pause();
        }
    }
    ASSERT_GT(child, 0);
    EXPECT_TRUE(poll_until([child] { return proc_state(child) == 'S'; }, limit_ms));
    uint64_t start = 0;
    ASSERT_TRUE(proc_start_time(child, &start));
    uint64_t own_start = 0;
    ASSERT_TRUE(proc_start_time(getpid(), &own_start));
    EXPECT_GE(start, own_start) << "a child starts after its parent";
    EXPECT_GT(own_start, 0u);
    uint64_t cpu = 0;
    EXPECT_TRUE(proc_cpu_ticks(child, &cpu));
    EXPECT_EQ(proc_status_number(child, "Threads"), 1);
    EXPECT_GT(proc_status_number(child, "VmRSS"), 0);
    EXPECT_EQ(proc_status_number(child, "NoSuchKey"), -1);

    kill(child, SIGSTOP);
    EXPECT_TRUE(poll_until([child] { return proc_all_threads_in(child, 'T'); }, limit_ms));
    kill(child, SIGKILL);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    EXPECT_EQ(proc_state(child), '\0');
    EXPECT_FALSE(proc_start_time(child, &start));
    EXPECT_FALSE(proc_all_threads_in(child, 'T'));
    EXPECT_EQ(proc_status_number(child, "Threads"), -1);
    EXPECT_EQ(proc_count_fds(child), -1);
}

TEST(proc, counts_the_descriptors_that_the_filter_keeps) {
    // Counting opens the fd directory, which is itself a descriptor of this process. It is in both
    // counts, so only their difference is compared.
    int before = proc_count_fds(getpid());
    // Standard input or output may already be /dev/null, hence a count taken beforehand.
    int null_before =
        proc_count_fds(getpid(), [](const std::string& t) { return t == "/dev/null"; });
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(proc_count_fds(getpid()), before + 1);
    EXPECT_EQ(proc_count_fds(getpid(), [](const std::string& t) { return t == "/dev/null"; }),
              null_before + 1);
    close(fd);
}

} // namespace
