// Every execution of a small program of threads, under one of three memory
// models. The program is ordinary code, such as the lock's enter_region, run
// on model_cells instead of std::atomic. An execution is a graph: each
// thread's accesses in program order, the write each load reads, and the
// order of the writes to each variable. The explorer builds each graph the
// model allows exactly once, running each thread's code again up to its next
// access, and keeps only the one graph it is building (graph.h, search.cpp).
//
// A loop that goes round without storing is taken for a wait, as the field's
// model checkers take it: when a thread comes back to a load it made since
// its last store, the pass before read nothing that let it leave, and the
// thread blocks there until some store would let it out. (This takes every
// such loop for a wait, which holds for the spin loops these programs run.)
// An execution in which every thread finished is complete; one in which a
// thread is left waiting is blocked; one in which a thread was stopped by
// model_cut, having run a loop as far as it is followed, is cut. Verdicts
// are made from the complete ones.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

enum class memory_model {
    // Sequential consistency: the accesses happen one at a time, in an order
    // that keeps each thread's own, each load reading the latest store. The
    // orders do not matter, and fences change nothing (model_sc.cpp).
    interleaving,
    // x86 as g++ compiles each order: store buffers, an mfence for a seq_cst
    // fence, locked instructions for seq_cst stores and read-modify-writes
    // (model_x86_tso.cpp).
    x86_tso,
    // The language's own model, RC11, as C++20 adopted it: happens-before,
    // coherence, atomic read-modify-writes, one order of the seq_cst
    // accesses and fences, and no load buffering (model_rc11.cpp). Plain
    // accesses that race make the program's behaviour undefined.
    cpp,
};

// A shared 32-bit variable of an explored program, with the calls of
// std::atomic<std::int32_t>, so that code written for the atomic runs on it
// unchanged, and `read` and `write` for a plain, non-atomic access. The
// compiler fills in the file and line of each call, which tell a program's
// accesses apart and name them in a race: keep two loads of one variable
// off a single line. (std::source_location would say it more plainly, but
// Clang 14 cannot build it from libstdc++'s header.)
struct model_cell {
    const char* name;
    std::int32_t initial;
    int var = 0;   // its number in the exploration

    std::int32_t load(std::memory_order order, const char* file = __builtin_FILE(), int line = __builtin_LINE()) const;
    void store(std::int32_t value, std::memory_order order, const char* file = __builtin_FILE(), int line = __builtin_LINE());
    // The read-modify-writes; fetch_add wraps, as the atomic's does.
    std::int32_t exchange(std::int32_t value, std::memory_order order, const char* file = __builtin_FILE(),
                          int line = __builtin_LINE());
    std::int32_t fetch_add(std::int32_t value, std::memory_order order, const char* file = __builtin_FILE(),
                           int line = __builtin_LINE());
    bool compare_exchange_strong(std::int32_t& expected, std::int32_t desired, std::memory_order order,
                                 const char* file = __builtin_FILE(), int line = __builtin_LINE());
    bool compare_exchange_strong(std::int32_t& expected, std::int32_t desired, std::memory_order success,
                                 std::memory_order failure, const char* file = __builtin_FILE(), int line = __builtin_LINE());
    // Plain accesses: machine loads and stores, but under the language's
    // model a data race when they meet another thread's access unordered.
    std::int32_t read(const char* file = __builtin_FILE(), int line = __builtin_LINE()) const;
    void write(std::int32_t value, const char* file = __builtin_FILE(), int line = __builtin_LINE());
};

// std::atomic_thread_fence, for an explored program.
void model_fence(std::memory_order order, const char* file = __builtin_FILE(), int line = __builtin_LINE());

// Called by a thread of the explored program when it enters its critical
// section; it is inside until its next access.
void model_inside();

// Called by a thread of the explored program that has gone round a loop as
// many times as it is followed: the thread stops there, and the execution
// is counted as cut, neither complete nor blocked.
void model_cut();

struct exploration {
    // Executions in which every thread finished, and in which some thread
    // was left waiting in a loop.
    std::int64_t executions = 0;
    std::int64_t blocked = 0;
    // Executions in which some thread was cut (model_cut), whatever the others did.
    std::int64_t cut = 0;
    // Complete executions in which two threads can be inside at the same
    // moment of a run.
    std::int64_t both_inside = 0;
    // Complete executions whose end is wanted, when an end is wanted.
    std::int64_t wanted = 0;
    // Under the language's model: complete executions with a data race, and
    // the first race found, its two accesses with their lines.
    std::int64_t racy = 0;
    std::string race;
    // The shortest run into that race, its last line the race.
    std::vector<std::string> race_witness;
    // For each complete execution, the values each thread's loads returned,
    // thread by thread, then each cell's final value; sorted, without repeats.
    std::vector<std::vector<std::int32_t>> outcomes;
    // The shortest run into two threads inside at once, or to an end that
    // is wanted, a step a line; empty when there is none.
    std::vector<std::string> witness;
};

// The most executions, complete and blocked, one exploration visits before
// it gives up; the most accesses one execution makes, all threads together.
constexpr std::int64_t max_executions = 4'000'000;
constexpr int max_events = 1000;
// The most threads it runs.
constexpr std::int32_t max_threads = 15;

// Which ends of a run are wanted: given an outcome, as exploration.outcomes
// holds them, whether it is one.
using wanted_end = std::function<bool(const std::vector<std::int32_t>& outcome)>;

// Explores every execution of THREADS threads, each running PROGRAM with its
// own number, on CELLS, under MODEL. The witness is of two threads inside at
// once, or, when WANTED is given, of an end it wants. Throws std::bad_alloc
// when memory runs out, and std::length_error when an execution makes more
// than max_events accesses, when the exploration passes max_executions
// executions, or for more than max_threads threads.
exploration explore(memory_model model, void (*program)(std::int32_t self), std::int32_t threads,
                    const std::vector<model_cell*>& cells, const wanted_end& wanted = {});
