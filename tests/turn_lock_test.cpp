// Peterson's lock, driven directly from two threads, and explored in every
// execution three memory models allow. The explorer itself is checked on
// the litmus tests whose outcomes under each model are published in
// litmus_test.cpp, which runs the kit's litmus files.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "lock_programs.h"
#include "lock_rounds.h"
#include "memory_model_explorer.h"
#include "process.h"

namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// Runs enter_region(self) on a thread of its own and reports whether it got in.
struct entrant {
    std::atomic<bool> inside{false};
    std::thread thread;

    explicit entrant(std::int32_t self)
        : thread([this, self] {
              enter_region(self);
              inside.store(true);
          })
    {
    }

    bool enters_within(std::chrono::milliseconds limit) const
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!inside.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        return inside.load();
    }
};

struct arrival {
    const char* what;
    std::int32_t other_flag;   // the other thread's flag as we arrive
    bool waits;
};

// Arriving, a thread gives the turn away, so it waits exactly while the other
// thread wants in.
TEST(TurnLock, EntersAtOnceUnlessTheOtherThreadWantsIn)
{
    const arrival cases[] = {
        {"the other does not want in", 0, false},
        {"the other wants in", 1, true},
        // Only exactly 1 means wanting.
        {"the other's flag holds 2", 2, false},
        {"the other's flag holds -1", -1, false},
    };
    for (const auto& c : cases) {
        for (std::int32_t self = 0; self < 2; self++) {
            const std::int32_t other = 1 - self;
            flag[self].store(0);
            flag[other].store(c.other_flag);
            // As if the other had arrived first and given the turn to us.
            turn.store(self);
            entrant e(self);
            EXPECT_EQ(e.enters_within(c.waits ? 100ms : 5000ms), !c.waits) << c.what << ", thread " << self;
            // Once the other lowers its flag, a waiting thread goes in.
            leave_region(other);
            EXPECT_TRUE(e.enters_within(5000ms)) << c.what << ", thread " << self << ", after the other left";
            e.thread.join();
            leave_region(self);
        }
    }
}

// Both threads take and release the lock round after round, starting each
// round together, and count the rounds in which both were inside. Never may
// both be: a lock whose accesses are weaker than sequentially consistent lets
// both in hundreds of times here.
TEST(TurnLock, NeverLetsBothThreadsInAtOnce)
{
    if (emulated())
        GTEST_SKIP() << under_emulation;
    if (!two_cpus())
        GTEST_SKIP() << "needs two CPUs, so that the threads contend for the lock";
    cpu_set_t cpus;
    ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
    // A sanitizer slows each round many times over, and a race it finds
    // shows in a tenth of them; the release build counts overlaps in all.
    reset_rounds(sanitized ? 20000 : 200000);
    pthread_t threads[2];
    const char* call = "";
    ASSERT_EQ(start_pair<>(threads, cpus, &call), 0) << call;
    for (pthread_t thread : threads)
        ASSERT_EQ(pthread_join(thread, nullptr), 0);
    EXPECT_EQ(overlaps.value.load(), 0) << "rounds in which both threads were inside at once";
}

// Not a count of what chance produced: every execution each model allows,
// for the lock and for the release/acquire lock's repairs.
TEST(TurnLock, LetsBothThreadsInUnderNoMemoryModel)
{
    const struct {
        const char* what;
        void (*program)(std::int32_t);
        memory_model model;
        bool both_in;
    } cases[] = {
        {"the lock", one_round<lock_order>, memory_model::interleaving, false},
        {"the lock", one_round<lock_order>, memory_model::x86_tso, false},
        {"the lock", one_round<lock_order>, memory_model::cpp, false},
        // mfence drains the store buffer before the loads.
        {"a seq_cst fence after the stores", one_round<std::memory_order_acq_rel, sc_fence>, memory_model::x86_tso, false},
        // The language's seq_cst fences order each other, not the two stores to turn.
        {"a seq_cst fence after the stores", one_round<std::memory_order_acq_rel, sc_fence>, memory_model::cpp, true},
        {"the turn given away by exchange", one_round<std::memory_order_acq_rel, no_fence, true>, memory_model::x86_tso, false},
        {"the turn given away by exchange", one_round<std::memory_order_acq_rel, no_fence, true>, memory_model::cpp, false},
        // A fence before each store to turn too orders those stores as the fences are.
        {"seq_cst fences between the stores and after them", one_round<std::memory_order_acq_rel, sc_fence, false, sc_fence>,
         memory_model::x86_tso, false},
        {"seq_cst fences between the stores and after them", one_round<std::memory_order_acq_rel, sc_fence, false, sc_fence>,
         memory_model::cpp, false},
    };
    for (const auto& c : cases) {
        const exploration e = explore(c.model, c.program, 2, {&flags[0], &flags[1], &turns});
        EXPECT_GT(e.executions, 0);
        EXPECT_EQ(e.both_inside != 0, c.both_in) << c.what << ", model " << static_cast<int>(c.model) << ", first such run:\n"
                                                 << ::testing::PrintToString(e.witness);
    }
}

// The release/acquire lock taken several times by each thread: the complete
// executions a published model checker counts, under each model.
template <int rounds>
void taken(std::int32_t self)
{
    for (int r = 0; r < rounds; r++)
        one_round<std::memory_order_acq_rel>(self);
}

TEST(TurnLock, RoundsHaveThePublishedCheckersCounts)
{
    const struct {
        void (*program)(std::int32_t);
        memory_model model;
        std::int64_t executions;
    } cases[] = {
        {taken<1>, memory_model::interleaving, 4}, {taken<1>, memory_model::x86_tso, 10}, {taken<1>, memory_model::cpp, 10},
        {taken<2>, memory_model::interleaving, 48}, {taken<2>, memory_model::x86_tso, 324}, {taken<2>, memory_model::cpp, 324},
        {taken<3>, memory_model::interleaving, 588}, {taken<3>, memory_model::x86_tso, 13154}, {taken<3>, memory_model::cpp, 13154},
    };
    for (const auto& c : cases) {
        // Three rounds under the weaker models take a third of a second
        // here, and many times that where every step is checked or emulated.
        if (c.executions > 1000 && (sanitized || emulated()))
            continue;
        const exploration e = explore(c.model, c.program, 2, {&flags[0], &flags[1], &turns});
        EXPECT_EQ(e.executions, c.executions) << "model " << static_cast<int>(c.model);
    }
}

} // namespace
