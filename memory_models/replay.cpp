// The threads of an explored program run as ordinary code. To find a
// thread's next step, its program runs again from the start, each access the
// graph already holds answered from it, until it reaches one the graph does
// not hold, where the run is cut short by an exception.
#include <atomic>

#include "memory_model_explorer.h"
#include "search.h"

namespace graphs {
namespace {

struct replay {
    const std::vector<event>* events = nullptr;
    std::size_t at = 0;
    step next{};
};

// The replay in progress: the cells' calls have no other way to reach it.
replay* running = nullptr;

// Thrown when the run reaches the step it is after, which ends it.
struct reached {};

order order_of(std::memory_order o)
{
    switch (o) {
    case std::memory_order_relaxed:
        return order::relaxed;
    case std::memory_order_consume:
    case std::memory_order_acquire:
        return order::acquire;
    case std::memory_order_release:
        return order::release;
    case std::memory_order_acq_rel:
        return order::acq_rel;
    case std::memory_order_seq_cst:
        break;
    }
    return order::seq_cst;
}

// The next event the graph holds for the thread, or nothing once the replay
// has caught up.
const event* replayed()
{
    if (running->at >= running->events->size())
        return nullptr;
    return &(*running->events)[running->at++];
}

[[noreturn]] void reach(const step& next)
{
    running->next = next;
    throw reached{};
}

// A read-modify-write the graph holds is its read and, unless it was a
// compare-exchange that failed, its write.
const event* replayed_rmw()
{
    const event* e = replayed();
    if (e != nullptr && e->rmw)
        running->at++;
    return e;
}

} // namespace

step next_step(void (*program)(std::int32_t self), const graph& g, int t)
{
    const std::vector<event>& events = g.threads[static_cast<std::size_t>(t)];
    if (!events.empty() && events.back().what == kind::read && events.back().rmw) {
        const event& r = events.back();
        step s{step::store, r.loc, r.operand, r.success, r.failure, r.op, r.expected, r.file, r.line};
        if (r.op == rmw_op::add)
            s.value = static_cast<std::int32_t>(static_cast<std::uint32_t>(r.value) + static_cast<std::uint32_t>(r.operand));
        return s;
    }
    replay r{&events};
    replay* outer = running;
    running = &r;
    try {
        program(t);
        r.next = {};
    } catch (const reached&) {
    } catch (...) {
        running = outer;
        throw;
    }
    running = outer;
    return r.next;
}

bool spinning(const graph& g, int t, const step& next)
{
    if (next.what != step::load && !(next.what == step::rmw && next.op == rmw_op::cas))
        return false;
    const std::vector<event>& events = g.threads[static_cast<std::size_t>(t)];
    for (auto e = events.rbegin(); e != events.rend() && e->what != kind::write && e->what != kind::inside; ++e) {
        if (e->what == kind::read && e->line == next.line && e->file == next.file && e->loc == next.loc)
            return true;
    }
    return false;
}

} // namespace graphs

using graphs::reach;
using graphs::replayed;
using graphs::step;

std::int32_t model_cell::load(std::memory_order order, const char* file, int line) const
{
    if (const graphs::event* e = replayed())
        return e->value;
    reach({step::load, var, 0, graphs::order_of(order), graphs::order_of(order), graphs::rmw_op::none, 0, file, line});
}

void model_cell::store(std::int32_t value, std::memory_order order, const char* file, int line)
{
    if (replayed() == nullptr)
        reach({step::store, var, value, graphs::order_of(order), graphs::order_of(order), graphs::rmw_op::none, 0, file, line});
}

std::int32_t model_cell::exchange(std::int32_t value, std::memory_order order, const char* file, int line)
{
    if (const graphs::event* e = graphs::replayed_rmw())
        return e->value;
    reach({step::rmw, var, value, graphs::order_of(order), graphs::order_of(order), graphs::rmw_op::exchange, 0, file, line});
}

std::int32_t model_cell::fetch_add(std::int32_t value, std::memory_order order, const char* file, int line)
{
    if (const graphs::event* e = graphs::replayed_rmw())
        return e->value;
    reach({step::rmw, var, value, graphs::order_of(order), graphs::order_of(order), graphs::rmw_op::add, 0, file, line});
}

bool model_cell::compare_exchange_strong(std::int32_t& expected, std::int32_t desired, std::memory_order order, const char* file,
                                         int line)
{
    // As for the atomic: a failure takes the order without its release part.
    const std::memory_order failure = order == std::memory_order_acq_rel   ? std::memory_order_acquire
                                      : order == std::memory_order_release ? std::memory_order_relaxed
                                                                           : order;
    return compare_exchange_strong(expected, desired, order, failure, file, line);
}

bool model_cell::compare_exchange_strong(std::int32_t& expected, std::int32_t desired, std::memory_order success,
                                         std::memory_order failure, const char* file, int line)
{
    if (const graphs::event* e = graphs::replayed_rmw()) {
        if (e->rmw)
            return true;
        expected = e->value;
        return false;
    }
    reach({step::rmw, var, desired, graphs::order_of(success), graphs::order_of(failure), graphs::rmw_op::cas, expected, file, line});
}

std::int32_t model_cell::read(const char* file, int line) const
{
    if (const graphs::event* e = replayed())
        return e->value;
    reach({step::load, var, 0, graphs::order::plain, graphs::order::plain, graphs::rmw_op::none, 0, file, line});
}

void model_cell::write(std::int32_t value, const char* file, int line)
{
    if (replayed() == nullptr)
        reach({step::store, var, value, graphs::order::plain, graphs::order::plain, graphs::rmw_op::none, 0, file, line});
}

void model_fence(std::memory_order order, const char* file, int line)
{
    if (replayed() == nullptr)
        reach({step::fence, -1, 0, graphs::order_of(order), graphs::order_of(order), graphs::rmw_op::none, 0, file, line});
}

void model_inside()
{
    if (replayed() == nullptr)
        reach({step::inside});
}

void model_cut()
{
    reach({step::cut});
}
