// The pool of threads on Linux: the shared cases (pool_cases.h) under
// GoogleTest.
#include <gtest/gtest.h>

// Runs each shared pool case as a GoogleTest test of the same name. The two check macros are set
// before the cases are included, and both record a failure and let the case go on.
#define KEST_CHECK(cond) EXPECT_TRUE(cond) << #cond
// Both sides become int64_t, so counts of different signedness compare without a warning.
#define KEST_CHECK_EQ(a, b) EXPECT_EQ((int64_t)(a), (int64_t)(b))
#include "pool_cases.h"

namespace {

TEST(ThreadPool, SharedAndSizedByTheFirst)
{
    pool_cases::SharedAndSizedByTheFirst();
}
TEST(ThreadPool, AskedForWhileRunningRunsOnceMore)
{
    pool_cases::AskedForWhileRunningRunsOnceMore();
}
TEST(ThreadPool, AskedForWhileQueuedRunsOnce)
{
    pool_cases::AskedForWhileQueuedRunsOnce();
}
TEST(ThreadPool, RunsOnOneThreadAtATime)
{
    pool_cases::RunsOnOneThreadAtATime();
}
TEST(ThreadPool, HandedOffRunsElsewhereWhileTheFirstBlocks)
{
    pool_cases::HandedOffRunsElsewhereWhileTheFirstBlocks();
}
TEST(ThreadPool, EndedFromOneOfItsThreads)
{
    pool_cases::EndedFromOneOfItsThreads();
}
TEST(ThreadPool, LightUseKeepsToOneThread)
{
    pool_cases::LightUseKeepsToOneThread();
}
TEST(ThreadPool, MakingFailsWithoutLeftovers)
{
    pool_cases::MakingFailsWithoutLeftovers();
}

} // namespace
