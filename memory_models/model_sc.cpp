// Sequential consistency (Lamport): the accesses happen one at a time, in an
// order that keeps each thread's program order, each read reading the latest
// write before it: acyclic(po ∪ rf ∪ co ∪ fr). A read-modify-write is one
// indivisible step: nothing comes between its read and its write in co.
#include "model.h"

namespace graphs {
namespace {

bool consistent(const graph& g, const std::vector<ref>& changed)
{
    if (!coherent_in_program_order(g, changed) || !atomic_rmws(g, changed))
        return false;
    thread_local numbering n;
    number(g, n);
    return !cycle_through(n, changed, [&](int k, const auto& add) {
        const ref a = ref_of(n, k);
        if (!is_initial(a) && static_cast<std::size_t>(a.index) + 1 < g.threads[static_cast<std::size_t>(a.thread)].size())
            add(k + 1);
        rf_co_fr_out(g, n, k, true, add);
    });
}

// Every order of the events that keeps po, rf, co and fr is a run.
void runs(const graph& g, run_order& r)
{
    thread_local numbering n;
    number(g, n);
    program_order_run(g, n, r);
    add_rf_co_fr(g, n, r.before);
}

// A broken read-modify-write, or else the shortest cycle in po ∪ rf ∪ co ∪ fr.
breach why(const graph& g)
{
    breach b = broken_atomicity(g);
    if (b.axiom != nullptr)
        return b;
    b.shown = po_rf_co_fr_cycle(g, number(g), false);
    if (!b.shown.empty())
        b.axiom = "acyclic(po ∪ rf ∪ co ∪ fr)";
    return b;
}

} // namespace

const model sequential_consistency{consistent, runs, why};

} // namespace graphs
