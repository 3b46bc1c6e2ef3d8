// Threads bound each to a CPU of its own, for the programs that race them on
// the hardware: left to the scheduler, two threads may share one CPU while
// other work holds the rest, and then never run at the same moment.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdint>

// A shared variable alone in its cache line, where the traffic of the
// variables around it cannot hold it up.
struct alignas(64) lone {
    std::atomic<std::int32_t> value;
};

// Starts THREAD on ROUTINE(ARG), bound to CPU. Returns 0, or the error number
// of the call it names in *CALL.
inline int start_on(int cpu, pthread_t* thread, void* (*routine)(void*), void* arg, const char** call)
{
    pthread_attr_t attr;
    int err = pthread_attr_init(&attr);
    if (err != 0) {
        *call = "pthread_attr_init";
        return err;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    err = pthread_attr_setaffinity_np(&attr, sizeof one, &one);
    *call = "pthread_attr_setaffinity_np";
    if (err == 0) {
        err = pthread_create(thread, &attr, routine, arg);
        *call = "pthread_create";
    }
    // glibc's pthread_attr_destroy cannot fail.
    static_cast<void>(pthread_attr_destroy(&attr));
    return err;
}
