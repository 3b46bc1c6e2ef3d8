// x86-TSO (Owens, Sarkar and Sewell, TPHOLs 2009), in the axiomatic form of
// Alglave, Maranget and Tautschnig, "Herding cats" (TOPLAS 2014), with each
// of the language's orders as g++ compiles it:
// - every load, and every store but a seq_cst one, is a plain mov;
// - a seq_cst store is an xchg and every read-modify-write is lock-prefixed:
//   both are locked instructions;
// - a seq_cst fence is a full barrier (mfence, or a locked or); the other
//   fences are no instruction at all.
// The axioms:
// - per location, as under sequential consistency: acyclic(po|loc ∪ rf ∪ co ∪ fr);
// - ppo = po minus the pairs (W, R): a load may pass an earlier store, which
//   waits in the store buffer;
// - implied = po ; [mfence ∪ locked] ∪ [locked] ; po;
// - acyclic(ppo ∪ implied ∪ rfe ∪ co ∪ fr): rfi is left out, since a load
//   may read its own thread's store from the buffer before others see it.
#include "model.h"

namespace graphs {
namespace {

bool locked(const event& e)
{
    return e.rmw || (e.what == kind::write && e.ord == order::seq_cst);
}

bool barrier(const event& e)
{
    return locked(e) || (e.what == kind::fence && e.ord == order::seq_cst);
}

// The edges out of event A in ppo ∪ implied, by those that make
// it up when closed: an event comes after the thread's latest read and
// latest barrier before it, and a write or a barrier after its latest
// write too. So a read orders what follows it up to the next read, a
// barrier up to the next barrier, and a write the writes and barriers up
// to the next write.
template <class adder>
void ppo_implied_out(const graph& g, const numbering& n, ref a, const adder& add)
{
    const auto t = static_cast<std::size_t>(a.thread);
    const std::vector<event>& th = g.threads[t];
    const event& x = th[static_cast<std::size_t>(a.index)];
    bool by_read = x.what == kind::read;
    bool by_barrier = barrier(x);
    bool by_write = x.what == kind::write;
    for (auto j = static_cast<std::size_t>(a.index) + 1; j < th.size() && (by_read || by_barrier || by_write); j++) {
        const event& y = th[j];
        if (!is_access(y) && !barrier(y))
            continue;
        if (by_read || by_barrier || (by_write && (y.what == kind::write || barrier(y))))
            add(n.base[t] + static_cast<int>(j));
        by_read = by_read && y.what != kind::read;
        by_barrier = by_barrier && !barrier(y);
        by_write = by_write && y.what != kind::write;
    }
}

bool consistent(const graph& g, const std::vector<ref>& changed)
{
    // Per location, as under sequential consistency: that is
    // coherent_in_program_order (graph.h).
    if (!coherent_in_program_order(g, changed) || !atomic_rmws(g, changed))
        return false;
    thread_local numbering n;
    number(g, n);
    return !cycle_through(n, changed, [&](int k, const auto& add) {
        const ref a = ref_of(n, k);
        const event& x = at(g, a);
        if (!is_initial(a) && (is_access(x) || barrier(x)))
            ppo_implied_out(g, n, a, add);
        rf_co_fr_out(g, n, k, false, add);
    });
}

// A run on the machine: each thread's instructions in order, and each store
// besides, but a locked one, draining from its buffer into memory later, in
// the order it was made. A locked instruction or an mfence waits for its
// buffer to empty; a load reads its own buffer's newest store to the
// location, or else memory.
void runs(const graph& g, run_order& r)
{
    thread_local numbering n;
    number(g, n);
    program_order_run(g, n, r);
    thread_local std::vector<int> drain;
    drain.resize(static_cast<std::size_t>(n.size()));
    for (int k = 0; k < n.size(); k++) {
        drain[static_cast<std::size_t>(k)] = k;
        const ref e = r.moments[static_cast<std::size_t>(k)].e;
        if (!is_initial(e) && at(g, e).what == kind::write && !locked(at(g, e))) {
            drain[static_cast<std::size_t>(k)] = static_cast<int>(r.moments.size());
            r.moments.push_back({e, true});
            r.before.emplace_back(k, drain[static_cast<std::size_t>(k)]);
        }
    }
    const auto drained = [&](ref w) { return drain[static_cast<std::size_t>(n.of(w))]; };
    for (std::size_t t = 0; t < g.threads.size(); t++) {
        int write = -1;
        thread_local std::vector<int> by_location;
        by_location.assign(g.inits.size(), -1);
        for (std::size_t i = 0; i < g.threads[t].size(); i++) {
            const event& x = g.threads[t][i];
            const ref self{static_cast<std::int16_t>(t), static_cast<std::int16_t>(i)};
            const int k = n.of(self);
            if (barrier(x) && write >= 0)
                r.before.emplace_back(drain[static_cast<std::size_t>(write)], k);
            if (x.what == kind::write) {
                if (write >= 0)
                    r.before.emplace_back(drain[static_cast<std::size_t>(write)], drained(self));
                write = k;
                by_location[static_cast<std::size_t>(x.loc)] = k;
            }
            if (x.what != kind::read)
                continue;
            if (is_initial(x.rf) || x.rf.thread != self.thread)
                r.before.emplace_back(drained(x.rf), k);
            // A load that does not read its own latest store there reads memory,
            // so that store has drained.
            const int own = by_location[static_cast<std::size_t>(x.loc)];
            if (own >= 0 && own != n.of(x.rf))
                r.before.emplace_back(drain[static_cast<std::size_t>(own)], k);
            ref next;
            if (co_next(g, x.rf, next))
                r.before.emplace_back(k, drained(next));
        }
    }
    for (const std::vector<ref>& order : g.co) {
        for (std::size_t k = 1; k < order.size(); k++)
            r.before.emplace_back(drained(order[k - 1]), drained(order[k]));
    }
}

const char* ppo_or_implied(const event& a, const event& b)
{
    return is_access(a) && is_access(b) && !barrier(a) && !barrier(b) ? "ppo" : "implied";
}

// A broken read-modify-write; or a cycle in one location; or else the
// shortest cycle in ppo ∪ implied ∪ rfe ∪ co ∪ fr.
breach why(const graph& g)
{
    breach b = broken_atomicity(g);
    if (b.axiom != nullptr)
        return b;
    const numbering n = number(g);
    b.shown = po_rf_co_fr_cycle(g, n, true);
    if (!b.shown.empty()) {
        b.axiom = "SC per location: acyclic(po-loc ∪ rf ∪ co ∪ fr)";
        return b;
    }
    edges ghb;
    for (int k = 0; k < n.size(); k++) {
        const ref a = n.refs[static_cast<std::size_t>(k)];
        if (!is_initial(a) && (is_access(at(g, a)) || barrier(at(g, a))))
            ppo_implied_out(g, n, a, [&ghb, k](int b) { ghb.emplace_back(k, b); });
    }
    std::vector<named_edge> e = named(n, g, ghb, ppo_or_implied);
    edges others;
    add_rf_co_fr(g, n, others, false);
    const std::vector<named_edge> more = named(n, g, others, rf_co_or_fr);
    e.insert(e.end(), more.begin(), more.end());
    b.shown = shortest_cycle(e);
    if (!b.shown.empty())
        b.axiom = "acyclic(ppo ∪ implied ∪ rfe ∪ co ∪ fr)";
    return b;
}

} // namespace

const model x86_tso{consistent, runs, why};

} // namespace graphs
