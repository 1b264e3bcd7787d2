/*
 * Checks lumo::parallel_for through the effects of its loop bodies: how often an index ran,
 * whether nested and simultaneous calls return, what a throwing body leads to, and whether loops
 * still run in a forked child. The helper misses() does the counting, and the exception and fork
 * tests reuse it to show that later loops are still complete.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/parallel.h"

namespace {

using lumo::parallel_for;

// Runs every index once and reports how many ran twice or not at all.
std::size_t misses(std::size_t count, unsigned threads) {
    std::vector<std::atomic<int>> seen(count);
    parallel_for(count, threads, [&](std::size_t i) { seen[i]++; });
    std::size_t wrong = 0;
    // Adds 1 for a count of 0 and also for 2 or more, so a skipped index and a repeated one cannot
    // cancel out.
    for (auto& s : seen) wrong += s.load() != 1;
    return wrong;
}

struct LoopCase {
    std::size_t count;
    unsigned threads;
};

class ParallelLoop : public testing::TestWithParam<LoopCase> {};

TEST_P(ParallelLoop, RunsEveryIndexOnce) {
    const auto [count, threads] = GetParam();
    // Repeated calls reuse the same worker threads.
    for (int round = 0; round < 20; round++) EXPECT_EQ(misses(count, threads), 0u) << round;
}

INSTANTIATE_TEST_SUITE_P(Counts, ParallelLoop,
                         testing::Values(LoopCase{0, 4}, LoopCase{1, 4}, LoopCase{3, 8}, LoopCase{1000, 4},
                                         LoopCase{1000, 1}, LoopCase{64, 0}));

TEST(Parallel, NestedAndConcurrentCallsFinish) {
    // A task that starts its own loop, while two threads call at the same time.
    auto nested = [] {
        std::atomic<std::size_t> total{0};
        parallel_for(8, 4, [&](std::size_t) {
            parallel_for(16, 4, [&](std::size_t j) { total += j; });
        });
        return total.load();
    };
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 2; c++)
        callers.emplace_back([&] {
            // The indices 0 to 15 sum to 120 and eight outer tasks add them up, so a complete call
            // gives 960.
            for (int round = 0; round < 50; round++)
                if (nested() != 8 * 120) wrong++;
        });
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(Parallel, FirstExceptionIsRethrownAndLaterCallsWork) {
    EXPECT_THROW(parallel_for(100, 4,
                              [](std::size_t i) {
                                  if (i == 7) throw std::runtime_error("item 7");
                              }),
                 std::runtime_error);
    EXPECT_EQ(misses(500, 4), 0u);
}

TEST(Parallel, ChildProcessAfterForkRunsLoops) {
    ASSERT_EQ(misses(256, 4), 0u);  // the parent's worker threads exist
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // fork() copies only the calling thread, so the child starts without the parent's workers.
    // _exit skips the exit handlers and stream buffers inherited from the parent.
    if (child == 0) _exit(misses(256, 4) == 0 && misses(256, 8) == 0 ? 0 : 1);
    int status = 0;
    pid_t done = 0;
    // Polls for up to 600 * 50 ms = 30 s, so a deadlocked child fails the test instead of hanging
    // it.
    for (int wait = 0; wait < 600 && done == 0; wait++) {
        done = waitpid(child, &status, WNOHANG);
        if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the child's loop did not finish";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
