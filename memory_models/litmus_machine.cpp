#include "litmus_machine.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <new>
#include <numeric>

#include "machine_cell.h"
#include "pinned.h"

namespace {

// What the threads share, set before they start.
const litmus_test* test = nullptr;
std::int32_t last_run = 0;
std::unique_ptr<machine_cell[]> cells;
int unroll_to = default_unroll;
machine_runs* counts = nullptr;
// Each thread's registers at the end of its last run, and whether it was
// cut, read by thread 0 between runs.
std::vector<std::vector<std::int32_t>> ends;
std::vector<char> cuts;
// The run each thread has reached: the barrier at the start of each run.
lone reached[max_threads];
// When thread 0 sets the next run to start, on the steady clock, in
// nanoseconds.
struct alignas(64) {
    std::atomic<std::int64_t> value;
} start_at;
// Written by every thread just before its code in each run.
lone missed;
// Set to an error number when a thread cannot start, or memory runs out:
// every thread then leaves.
lone stop;

// Thread 0 reaches each run last, and the others see it a cache miss
// later: were they to start as they see it, thread 0 would be done before
// they began. So thread 0 sets a moment a little ahead, and each thread
// waits for it on the clock; then each waits a little more, a different
// number of loads in each run, so that over the runs the threads start at
// every small distance apart, in either order.
constexpr std::int64_t lead = 1000;

std::int64_t now()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::int32_t thread_count()
{
    return static_cast<std::int32_t>(test->threads.size());
}

// Waits until each thread from FIRST on has reached run R; false when told to stop.
bool all_reached(std::int32_t r, std::int32_t first)
{
    for (std::int32_t i = first; i < thread_count(); i++) {
        while (reached[i].value.load(std::memory_order_acquire) < r) {
            if (stop.value.load(std::memory_order_relaxed) != 0)
                return false;
        }
    }
    return true;
}

// A thread's accesses made on this machine's atomics, for the interpreter.
struct on_machine {
    bool was_cut = false;
    static machine_cell& cell(const instruction& in) { return cells[static_cast<std::size_t>(in.var)]; }
    static std::int32_t load(const instruction& in, std::size_t /*i*/) { return in.plain ? cell(in).read() : cell(in).load(in.order); }
    static void store(const instruction& in, std::size_t /*i*/, std::int32_t v)
    {
        if (in.plain)
            cell(in).write(v);
        else
            cell(in).store(v, in.order);
    }
    static std::int32_t exchange(const instruction& in, std::size_t /*i*/, std::int32_t v) { return cell(in).exchange(v, in.order); }
    static std::int32_t fetch_add(const instruction& in, std::size_t /*i*/, std::int32_t v) { return cell(in).fetch_add(v, in.order); }
    static std::int32_t cas(const instruction& in, std::size_t /*i*/, std::int32_t expected, std::int32_t desired)
    {
        static_cast<void>(cell(in).compare_exchange_strong(expected, desired, in.order, in.failure));
        return expected;
    }
    static void fence(const instruction& in, std::size_t /*i*/) { machine_fence(in.order); }
    void cut() { was_cut = true; }
};

// Counts the final state of the run every thread has just finished: the
// registers a condition can name, thread by thread, then the variables.
void record(std::vector<std::int32_t>& state)
{
    if (std::find(cuts.begin(), cuts.end(), 1) != cuts.end()) {
        counts->cut++;
        return;
    }
    state.clear();
    for (std::size_t th = 0; th < ends.size(); th++) {
        for (std::size_t i = 0; i < ends[th].size(); i++) {
            if (test->threads[th].registers[i][0] != '#')
                state.push_back(ends[th][i]);
        }
    }
    for (std::size_t v = 0; v < test->vars.size(); v++)
        state.push_back(cells[v].value.load(std::memory_order_relaxed));
    const auto found = counts->seen.find(state);
    if (found != counts->seen.end())
        found->second++;
    else
        counts->seen.emplace(state, 1);
}

// The start routine of each thread; ARG points at its number. Thread 0 counts each
// run's end and sets the variables back before the next run starts: every
// other thread has then reached it, and waits for thread 0 to reach it too.
void* runner(void* arg)
{
    const std::int32_t self = *static_cast<const std::int32_t*>(arg);
    const litmus_thread& code = test->threads[static_cast<std::size_t>(self)];
    std::vector<std::int32_t> regs(code.registers.size());
    std::vector<std::int32_t> state;
    on_machine memory;
    for (std::int32_t r = 1; r <= last_run + 1; r++) {
        if (self == 0) {
            if (!all_reached(r, 1))
                return nullptr;
            try {
                if (r > 1)
                    record(state);
            } catch (const std::bad_alloc&) {
                stop.value.store(ENOMEM);
                return nullptr;
            }
            for (std::size_t v = 0; v < test->vars.size(); v++)
                cells[v].value.store(test->initial[v], std::memory_order_relaxed);
            start_at.value.store(now() + lead, std::memory_order_relaxed);
        } else {
            ends[static_cast<std::size_t>(self)] = regs;
            cuts[static_cast<std::size_t>(self)] = memory.was_cut ? 1 : 0;
        }
        reached[self].value.store(r, std::memory_order_release);
        if (r > last_run || !all_reached(r, 0))
            return nullptr;
        const std::int64_t start = start_at.value.load(std::memory_order_relaxed);
        while (now() < start) {
        }
        const std::int32_t pause = (r >> (5 * (self % 6))) % 32;
        for (std::int32_t i = 0; i < pause; i++)
            static_cast<void>(reached[self].value.load(std::memory_order_relaxed));
        std::fill(regs.begin(), regs.end(), 0);
        // This store misses the cache, the line last written by another
        // thread, and x86 drains its store buffer in order: the test's own
        // first stores wait behind it a while, as they would behind any
        // work before them, and a later load has the time to overtake them.
        missed.value.store(r, std::memory_order_relaxed);
        memory.was_cut = false;
        interpret(code, unroll_to, regs, memory);
        if (self == 0) {
            ends[0] = regs;
            cuts[0] = memory.was_cut ? 1 : 0;
        }
    }
    return nullptr;
}

} // namespace

int run_on_cpus(const litmus_test& t, long long runs, const cpu_set_t& cpus, int unroll, machine_runs& got, const char** call)
{
    if (CPU_COUNT(&cpus) < static_cast<int>(t.threads.size())) {
        *call = "sched_getaffinity";
        return EINVAL;
    }
    test = &t;
    last_run = static_cast<std::int32_t>(runs);
    counts = &got;
    unroll_to = unroll;
    try {
        cells = std::make_unique<machine_cell[]>(t.vars.size());
        ends.assign(t.threads.size(), {});
        cuts.assign(t.threads.size(), 0);
        for (std::size_t i = 0; i < t.threads.size(); i++)
            ends[i].resize(t.threads[i].registers.size());
    } catch (const std::bad_alloc&) {
        *call = "malloc";
        return ENOMEM;
    }
    stop.value.store(0);
    for (lone& r : reached)
        r.value.store(0);
    std::vector<pthread_t> threads(t.threads.size());
    std::vector<std::int32_t> ids(t.threads.size());
    std::iota(ids.begin(), ids.end(), 0);
    int err = 0;
    int cpu = -1;
    std::size_t started = 0;
    for (; started < threads.size() && err == 0; started++) {
        do
            cpu++;
        while (!CPU_ISSET(cpu, &cpus));
        err = start_on(cpu, &threads[started], runner, &ids[started], call);
    }
    if (err != 0) {
        started--;
        stop.value.store(err);
    }
    for (std::size_t i = 0; i < started; i++)
        static_cast<void>(pthread_join(threads[i], nullptr));
    if (err == 0 && stop.value.load() != 0) {
        *call = "malloc";
        err = stop.value.load();
    }
    cells.reset();
    return err;
}
