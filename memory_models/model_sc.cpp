// Sequential consistency (Lamport): the accesses happen one at a time, in an
// order that keeps each thread's program order, each read reading the latest
// write before it: acyclic(po ∪ rf ∪ co ∪ fr). A read-modify-write is one
// indivisible step: nothing comes between its read and its write in co.
#include "model.h"

namespace graphs {
namespace {

bool consistent(const graph& g)
{
    if (!coherent_in_program_order(g) || !atomic_rmws(g))
        return false;
    thread_local numbering n;
    thread_local relation e;
    number(g, n);
    e.clear(n.size());
    add_po(g, n, e, false);
    add_rf_co_fr(g, n, e);
    return acyclic(e);
}

// Every order of the events that keeps po, rf, co and fr is a run.
run_order runs(const graph& g)
{
    const numbering n = number(g);
    run_order r = program_order_run(g, n);
    add_rf_co_fr(g, n, r.before);
    return r;
}

} // namespace

const model sequential_consistency{consistent, runs};

} // namespace graphs
