// The search over execution graphs, and the replay of the program's threads
// that it is built on. Internal to the explorer; memory_model_explorer.h is
// its public face.
#pragma once

#include <cstdint>
#include <functional>

#include "graph.h"
#include "memory_model_explorer.h"
#include "model.h"

namespace graphs {

// A thread's next step, found by running its program up to it.
struct step {
    // cut: the thread stops there, unfinished (model_cut).
    enum what_t : std::uint8_t { load, store, rmw, fence, inside, finished, cut } what = finished;
    int loc = -1;
    std::int32_t value = 0;   // a store's; what a read-modify-write stores or adds
    order ord = order::seq_cst;
    order failure = order::seq_cst;   // a compare-exchange's order when it fails
    rmw_op op = rmw_op::none;
    std::int32_t expected = 0;
    const char* file = nullptr;
    int line = 0;
};

// Runs thread T's program against G: each access G holds for the thread is
// replayed, each load returning the value it read, up to the first access
// G does not hold yet, which is returned. A read-modify-write whose read
// is in G and whose write is not is returned as that store.
step next_step(void (*program)(std::int32_t self), const graph& g, int t);

// Whether the thread has come round a loop without writing: its next step
// reads a location at a place in the code where it has read that location
// since its last write. The pass before
// that read nothing that let it leave, and by the field's convention it is
// an await of the loop's exit: the thread blocks there, until a write that
// would let it leave revisits one of that pass's reads.
bool spinning(const graph& g, int t, const step& next);

// The graph of CELLS' initial writes and THREADS threads that have done nothing.
graph first_graph(const std::vector<model_cell*>& cells, int threads);

// The event thread T's next step NEXT adds to G: a read, which still wants
// its write (read_from), a write, which wants its place in co (place), a
// fence, or a mark of being inside.
event event_of(const graph& g, int t, const step& next);

// Makes thread T's read R read W, with what follows from the value it
// reads: whether a compare-exchange succeeds, and so which of its orders it
// has.
void read_from(graph& g, ref r, ref w);

// Puts the write W at place P of its location's coherence order (1 is
// just after the initial write).
void place(graph& g, ref w, int p);

// The most events one execution makes, all threads together, and the most
// executions one exploration visits, complete or blocked, before it gives up.
struct limits {
    int events = 2000;
    std::int64_t executions = 0;
};

// How an execution ended: every thread finished; or some thread stopped at
// a loop's bound (cut); or else some thread was left waiting (blocked).
enum class ending : std::uint8_t { complete, blocked, cut };

// Visits every execution of PROGRAM that M allows, each exactly once,
// starting from START (the initial writes and no events), and hands each
// to FOUND, with how it ended. Throws std::length_error past the limits.
void search(const model& m, void (*program)(std::int32_t self), const graph& start, const limits& most,
            const std::function<void(const graph& g, ending end)>& found);

} // namespace graphs
