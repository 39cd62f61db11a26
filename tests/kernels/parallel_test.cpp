// The partitioning the kernels share: every item of a call runs exactly once and is finished when
// the call returns, however many threads take part and however the calls follow one another.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <thread>
#include <vector>

#include "check.h"
#include "kernels/parallel"

namespace {

using vexa::kernels::parallelFor;

// Back-to-back calls of varying sizes: a thread that comes late to one call must not take an item
// of the next, and a call must not return while an item is still running. Each item counts its
// runs and checks that the call it belongs to is still open. Counts below, at and above the
// thread count (fewer items than threads: one share per item).
TEST(ParallelFor, EveryItemOnceBeforeTheCallReturns) {
    const int64_t counts[] = {2, 3, 14, 15, 16, 17, 64, 1000, 5000};
    for (const int threads : kt::threadCounts()) {
        kt::setThreads(threads);
        for (int round = 0; round < 3000; ++round) {
            const int64_t count = counts[round % 9];
            std::vector<std::atomic<int>> runs(count);
            std::atomic<bool> open{true};
            std::atomic<int> late{0};
            parallelFor(count, [&](int64_t i) {
                volatile int spin = 0;
                for (int k = 0; k < (i * 7 + round) % 50; k = k + 1) spin = spin + k;
                if (!open.load()) late.fetch_add(1);
                runs[i].fetch_add(1);
            });
            open = false;
            for (int64_t i = 0; i < count; ++i)
                ASSERT_EQ(runs[i].load(), 1) << "item " << i << " of " << count << ", round " << round
                                             << ", threads " << threads;
            ASSERT_EQ(late.load(), 0) << "round " << round << ", threads " << threads;
        }
    }
    kt::setThreads(0);
}

// Static partitioning with claims: a thread that stalls inside an item (as one that loses its
// core on a loaded machine) holds back only that item; the rest of its share is taken by the
// others, and each item still runs once. The first item of share 1 to start stalls, whichever
// thread took it.
TEST(ParallelFor, OthersTakeTheShareOfAStalledThread) {
    for (const int threads : kt::threadCounts()) {
        if (threads < 2) continue;
        kt::setThreads(threads);
        const int64_t count = 8 * threads, shareBegin = vexa::kernels::rangeBegin(count, threads, 1);
        const int64_t shareEnd = vexa::kernels::rangeBegin(count, threads, 2);
        std::vector<std::atomic<int>> runs(count);
        std::atomic<int64_t> stalled{-1};
        std::atomic<int> shareDone{0};
        bool takenWhileStalled = false;
        // The stalled item waits until another item of its share has run, however slow the
        // machine. Its own thread is inside it meanwhile, so such an item ran on another thread.
        // A team that does not take over the share leaves it waiting the full bound: the test fails.
        parallelFor(count, [&](int64_t i) {
            int64_t none = -1;
            const bool inShare = i >= shareBegin && i < shareEnd;
            if (inShare && stalled.compare_exchange_strong(none, i)) {
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (shareDone.load() == 0 && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                takenWhileStalled = shareDone.load() > 0;
            } else if (inShare) {
                shareDone.fetch_add(1);
            }
            runs[i].fetch_add(1);
        });
        for (int64_t i = 0; i < count; ++i) ASSERT_EQ(runs[i].load(), 1) << "item " << i;
        EXPECT_TRUE(takenWhileStalled) << "threads " << threads;
    }
    kt::setThreads(0);
}

// A call wakes one sleeping thread and each woken thread wakes more: after an idle pause long
// enough for the whole team to fall asleep, a call still reaches every thread. Each item waits
// (within a bound) until every thread of the team is inside an item of the call at once, so a
// wake-up chain that stops short leaves the items waiting the full bound and the test fails.
TEST(ParallelFor, CallAfterIdlePauseWakesTheWholeTeam) {
    for (const int threads : kt::threadCounts()) {
        if (threads < 2) continue;
        kt::setThreads(threads);
        for (int pause = 0; pause < 3; ++pause) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::atomic<int> inside{0}, most{0};
            parallelFor(threads, [&](int64_t) {
                const int now = inside.fetch_add(1) + 1;
                for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
                }
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                while (most.load() < threads && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                inside.fetch_sub(1);
            });
            ASSERT_EQ(most.load(), threads) << "threads " << threads << ", pause " << pause;
        }
    }
    kt::setThreads(0);
}

// A call made from inside an item runs there and then, all of its items before it returns.
TEST(ParallelFor, NestedCallRunsWithinTheItem) {
    for (const int threads : kt::threadCounts()) {
        kt::setThreads(threads);
        std::vector<std::atomic<int>> runs(20 * 30);
        std::vector<int> innerDone(20, 0);
        parallelFor(20, [&](int64_t i) {
            parallelFor(30, [&](int64_t j) { runs[i * 30 + j].fetch_add(1); });
            int sum = 0;
            for (int64_t j = 0; j < 30; ++j) sum += runs[i * 30 + j].load();
            innerDone[i] = sum;
        });
        for (int64_t i = 0; i < 20; ++i) EXPECT_EQ(innerDone[i], 30) << "outer item " << i << ", threads " << threads;
    }
    kt::setThreads(0);
}

// Growing the thread count between calls starts more threads; shrinking it keeps them idle.
TEST(ParallelFor, ThreadCountChangesBetweenCalls) {
    for (const int threads : {2, 5, 3, 9, 1, 4}) {
        kt::setThreads(threads);
        std::vector<std::atomic<int>> runs(500);
        parallelFor(500, [&](int64_t i) { runs[i].fetch_add(1); });
        for (int64_t i = 0; i < 500; ++i) ASSERT_EQ(runs[i].load(), 1) << "item " << i << ", threads " << threads;
    }
    kt::setThreads(0);
}

// An item that throws, on whichever thread takes it: the exception reaches the caller instead of
// ending the process, the call returns only after every item has run or been skipped, and the next
// call runs every item again.
TEST(ParallelFor, AnItemsExceptionReachesTheCaller) {
    for (const int threads : kt::threadCounts()) {
        kt::setThreads(threads);
        for (const int64_t thrower : {int64_t(0), int64_t(37), int64_t(199)}) {
            std::atomic<int> running{0}, ran{0};
            bool caught = false;
            try {
                parallelFor(200, [&](int64_t i) {
                    running.fetch_add(1);
                    ran.fetch_add(1);
                    if (i == thrower) {
                        running.fetch_sub(1);
                        throw std::bad_alloc();
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(20));
                    running.fetch_sub(1);
                });
            } catch (const std::bad_alloc&) {
                caught = true;
            }
            EXPECT_TRUE(caught) << "item " << thrower << ", threads " << threads;
            EXPECT_EQ(running.load(), 0) << "an item still ran after the call returned";
            EXPECT_GE(ran.load(), 1);
            std::vector<std::atomic<int>> runs(300);
            parallelFor(300, [&](int64_t i) { runs[i].fetch_add(1); });
            for (int64_t i = 0; i < 300; ++i) ASSERT_EQ(runs[i].load(), 1) << "item " << i << " after the exception";
        }
    }
    kt::setThreads(0);
}

}  // namespace
