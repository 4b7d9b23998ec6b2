#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/decoder_process.h"

namespace {

cpu_set_t MaskOf(pid_t pid)
{
    cpu_set_t mask;
    CPU_ZERO(&mask);
    EXPECT_EQ(::sched_getaffinity(pid, sizeof mask, &mask), 0);
    return mask;
}

// While a load waits for the helper, the waiting thread and the helper share one processor, and
// afterwards the thread may run wherever it could before; the helper stays where it was put
// until a thread on another processor asks it something.
TEST(ProcessorShare, KeepsTheThreadAndTheHelperOnOneProcessorWhileItLasts)
{
    const cpu_set_t before = MaskOf(0);
    if (CPU_COUNT(&before) < 2)
        GTEST_SKIP() << "this process may run on one processor only";
    const pid_t helper = ::fork();
    ASSERT_GE(helper, 0);
    if (helper == 0) {
        // Never outlives a test that stops early by more than this.
        ::alarm(30);
        ::pause();
        ::_exit(0);
    }

    int helperProcessor = -1;
    {
        const TProcessorShare share(helper, helperProcessor);
        const cpu_set_t thread = MaskOf(0), child = MaskOf(helper);
        EXPECT_EQ(CPU_COUNT(&thread), 1);
        EXPECT_TRUE(CPU_EQUAL(&thread, &child));
        ASSERT_GE(helperProcessor, 0);
        EXPECT_TRUE(CPU_ISSET(helperProcessor, &thread));
    }
    const cpu_set_t after = MaskOf(0);
    EXPECT_TRUE(CPU_EQUAL(&after, &before));
    const cpu_set_t child = MaskOf(helper);
    EXPECT_EQ(CPU_COUNT(&child), 1);

    // A process that cannot be moved is noted as kept nowhere, and the thread gets its
    // processors back all the same.
    int gone = -1;
    ::kill(helper, SIGKILL);
    ::waitpid(helper, nullptr, 0);
    {
        const TProcessorShare share(helper, gone);
        EXPECT_EQ(gone, -1);
    }
    const cpu_set_t last = MaskOf(0);
    EXPECT_TRUE(CPU_EQUAL(&last, &before));
}

} // namespace
