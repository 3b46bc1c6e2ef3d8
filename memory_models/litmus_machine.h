// A litmus test run on this machine's own CPUs, time after time, as the
// memory models' verdicts are set beside: what the hardware did, counted.
#pragma once

#include <sched.h>

#include <cstdint>
#include <map>
#include <vector>

#include "litmus_reader.h"

// What the runs are made on, as they are named. x86-TSO is a model of x86
// only: runs elsewhere are never held to it.
#if defined(__x86_64__)
constexpr const char* this_machine = "x86-64";
constexpr bool held_to_tso = true;
#elif defined(__aarch64__)
constexpr const char* this_machine = "arm64";
constexpr bool held_to_tso = false;
#else
constexpr const char* this_machine = "an untested machine";
constexpr bool held_to_tso = false;
#endif

// How many runs of a test it makes at most: some minutes of them.
constexpr long long most_runs = 100'000'000;

// What the runs of a test came to.
struct machine_runs {
    // Each final state (as final_state gives them) and the runs that ended in it.
    std::map<std::vector<std::int32_t>, long long> seen;
    // Runs in which some thread went round a loop more than the bound of
    // passes, as the explorer cuts an execution: not counted in any state.
    long long cut = 0;
};

// Runs T RUNS times, each loop at most UNROLL passes, each thread bound to
// a CPU of its own, the first of CPUS, which must hold as many as T has
// threads, and counts what they came to in GOT. Returns 0, or the error
// number of the call it names in *CALL; no thread is then left running.
int run_on_cpus(const litmus_test& t, long long runs, const cpu_set_t& cpus, int unroll, machine_runs& got, const char** call);
