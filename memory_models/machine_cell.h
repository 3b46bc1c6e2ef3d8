// A variable of a litmus test run on this machine's own CPUs (litmus
// --run): a real std::atomic with the calls of model_cell, for the one
// interpreter of a thread's code (interpret, in litmus_reader.h), which
// runs it there as it runs it on the explorer's cells.
//
// Each call hands the atomic its order as a constant. g++ takes an order it
// cannot see at compile time for seq_cst, which on x86 makes every store an
// xchg, and the store buffer that lets a load overtake it would never show.
#pragma once

#include <atomic>
#include <cstdint>

// F called with ORDER as a compile-time constant; consume is taken as
// acquire, as every compiler takes it.
template <class F>
auto with_order(std::memory_order order, F f)
{
    switch (order) {
    case std::memory_order_relaxed:
        return f(std::integral_constant<std::memory_order, std::memory_order_relaxed>{});
    case std::memory_order_consume:
    case std::memory_order_acquire:
        return f(std::integral_constant<std::memory_order, std::memory_order_acquire>{});
    case std::memory_order_release:
        return f(std::integral_constant<std::memory_order, std::memory_order_release>{});
    case std::memory_order_acq_rel:
        return f(std::integral_constant<std::memory_order, std::memory_order_acq_rel>{});
    default:
        return f(std::integral_constant<std::memory_order, std::memory_order_seq_cst>{});
    }
}
// The same for a load's order (a compare-exchange's failure order too),
// which the reader never lets be release or acq_rel.
template <class F>
auto with_load(std::memory_order order, F f)
{
    switch (order) {
    case std::memory_order_relaxed:
        return f(std::integral_constant<std::memory_order, std::memory_order_relaxed>{});
    case std::memory_order_seq_cst:
        return f(std::integral_constant<std::memory_order, std::memory_order_seq_cst>{});
    default:
        return f(std::integral_constant<std::memory_order, std::memory_order_acquire>{});
    }
}

// SUCCESS made strong enough that its load orders as FAILURE does.
constexpr std::memory_order covering(std::memory_order success, std::memory_order failure)
{
    using mo = std::memory_order;
    if (failure == mo::seq_cst)
        return mo::seq_cst;
    if (failure == mo::relaxed || success == mo::acquire || success == mo::acq_rel || success == mo::seq_cst)
        return success;
    return success == mo::release ? mo::acq_rel : mo::acquire;
}

// FAILURE, or the load half of SUCCESS where FAILURE is stronger: never so
// once covering() has made SUCCESS, but the atomic is built for every pair.
constexpr std::memory_order no_stronger(std::memory_order failure, std::memory_order success)
{
    using mo = std::memory_order;
    const mo half = success == mo::seq_cst ? mo::seq_cst : success == mo::relaxed || success == mo::release ? mo::relaxed : mo::acquire;
    const auto strength = [](mo o) { return o == mo::relaxed ? 0 : o == mo::seq_cst ? 2 : 1; };
    return strength(failure) <= strength(half) ? failure : half;
}

// Alone in its cache line: a test's variables then meet each other only
// through the memory system, as the classic tests mean them to.
struct alignas(64) machine_cell {
    std::atomic<std::int32_t> value{0};

    std::int32_t load(std::memory_order order, const char* /*file*/ = nullptr, int /*line*/ = 0) const
    {
        return with_load(order, [&](auto mo) { return value.load(mo); });
    }
    void store(std::int32_t v, std::memory_order order, const char* /*file*/ = nullptr, int /*line*/ = 0)
    {
        switch (order) {
        case std::memory_order_relaxed:
            return value.store(v, std::memory_order_relaxed);
        case std::memory_order_release:
            return value.store(v, std::memory_order_release);
        default:
            return value.store(v, std::memory_order_seq_cst);
        }
    }
    std::int32_t exchange(std::int32_t v, std::memory_order order, const char* /*file*/ = nullptr, int /*line*/ = 0)
    {
        return with_order(order, [&](auto mo) { return value.exchange(v, mo); });
    }
    // Wraps, as the atomic's does.
    std::int32_t fetch_add(std::int32_t v, std::memory_order order, const char* /*file*/ = nullptr, int /*line*/ = 0)
    {
        return with_order(order, [&](auto mo) { return value.fetch_add(v, mo); });
    }
    // C++17 lets the failure order be the stronger; the atomic's builtin,
    // older, does not, so the success order is raised to cover it, which
    // orders no less than was asked for.
    bool compare_exchange_strong(std::int32_t& expected, std::int32_t desired, std::memory_order success, std::memory_order failure,
                                 const char* /*file*/ = nullptr, int /*line*/ = 0)
    {
        return with_order(covering(success, failure), [&](auto s) {
            return with_load(failure, [&](auto f) { constexpr std::memory_order weaker = no_stronger(decltype(f)::value, decltype(s)::value);
                return value.compare_exchange_strong(expected, desired, s, weaker);
            });
        });
    }
    // A plain access, *x of an int*, is a relaxed one here: the harness must
    // stay free of undefined behaviour, and a relaxed load or store is the
    // machine's plain one (mov on x86-64, ldr and str on arm64).
    std::int32_t read(const char* /*file*/ = nullptr, int /*line*/ = 0) const { return value.load(std::memory_order_relaxed); }
    void write(std::int32_t v, const char* /*file*/ = nullptr, int /*line*/ = 0) { value.store(v, std::memory_order_relaxed); }
};

// std::atomic_thread_fence, for a test run on this machine. ThreadSanitizer
// does not follow fences, and g++ warns so; it follows every access of a
// test, each one atomic, and none of the harness's own ordering rests on a
// fence.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan"
#endif
inline void machine_fence(std::memory_order order, const char* /*file*/ = nullptr, int /*line*/ = 0)
{
    with_order(order, [](auto mo) { std::atomic_thread_fence(mo); });
}
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic pop
#endif
