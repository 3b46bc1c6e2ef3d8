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

// A broken read-modify-write, or else the shortest cycle in po ∪ rf ∪ co ∪ fr.
breach why(const graph& g)
{
    breach b = broken_atomicity(g);
    if (b.axiom != nullptr)
        return b;
    const numbering n = number(g);
    edges po;
    add_po(g, n, po, false);
    edges others;
    add_rf_co_fr(g, n, others);
    std::vector<named_edge> e = named(n, g, po, [](const event&, const event&) { return "po"; });
    const std::vector<named_edge> more = named(n, g, others, rf_co_or_fr);
    e.insert(e.end(), more.begin(), more.end());
    b.shown = shortest_cycle(e);
    if (!b.shown.empty())
        b.axiom = "acyclic(po ∪ rf ∪ co ∪ fr)";
    return b;
}

} // namespace

const model sequential_consistency{consistent, runs, why};

} // namespace graphs
