// The language's memory model as RC11: Lahav, Vafeiadis, Kang, Hur and
// Dreyer, "Repairing sequential consistency in C/C++11" (PLDI 2017), whose
// seq_cst rules C++20 adopted (P0668), with C++20's release sequences, which
// run through read-modify-writes only (P0982). A graph is consistent when:
// - coherence: irreflexive(hb ; eco?);
// - atomicity: nothing comes between a read-modify-write's read and write in co;
// - SC: acyclic(psc), over the seq_cst accesses and fences;
// - no thin air: acyclic(po ∪ rf), which rules out load buffering.
// Happens-before, hb = (po ∪ sw)+, is the graph's own (graph.cpp).
#include "model.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace graphs {
namespace {

int position(const graph& g, const event& e)
{
    return e.what == kind::write ? e.co : at(g, e.rf).co;
}

// irreflexive(hb ; eco?), as: no write hb-before an access to its location is
// co-after (for a write: co-after or equal to) the write the access reads
// or is, and no read hb-before it read a write co-after that. Only the
// events whose happens-before was worked out afresh need looking at: among
// the others nothing has changed that either side depends on, as a write
// put into co keeps the order of the writes there.
bool coherent(const graph& g, const std::vector<ref>& fresh)
{
    for (const ref r : fresh) {
        const event& e = at(g, r);
        if (!is_access(e))
            continue;
        int seen = 0;
        for (std::size_t u = 0; u < g.threads.size(); u++) {
            const std::vector<event>& th = g.threads[u];
            const std::size_t before = static_cast<int>(u) == r.thread ? static_cast<std::size_t>(r.index) : e.hb[u];
            for (std::size_t i = 0; i < before; i++) {
                if (is_access(th[i]) && th[i].loc == e.loc)
                    seen = std::max(seen, position(g, th[i]));
            }
        }
        if (e.what == kind::write ? seen >= e.co : seen > at(g, e.rf).co)
            return false;
    }
    return true;
}

bool same_location(const event& a, const event& b)
{
    return is_access(a) && is_access(b) && a.loc == b.loc;
}

// scb = po ∪ po|≠loc ; hb ; po|≠loc ∪ hb|loc ∪ co ∪ fr, between two events.
bool scb(const graph& g, ref a, ref b)
{
    const event& x = at(g, a);
    const event& y = at(g, b);
    if (a.thread == b.thread && a.index < b.index)
        return true;
    if (same_location(x, y)) {
        if (hb(g, a, b))
            return true;
        if (y.what == kind::write && position(g, x) < y.co)
            return true;   // co, or fr
        return false;
    }
    // po|≠loc ; hb ; po|≠loc: from the first event after a at another
    // location to the last before b at another location.
    const std::vector<event>& ta = g.threads[static_cast<std::size_t>(a.thread)];
    const std::vector<event>& tb = g.threads[static_cast<std::size_t>(b.thread)];
    int c = a.index + 1;
    while (c < static_cast<int>(ta.size()) && (ta[static_cast<std::size_t>(c)].what == kind::inside || same_location(x, ta[static_cast<std::size_t>(c)])))
        c++;
    int d = b.index - 1;
    while (d >= 0 && (tb[static_cast<std::size_t>(d)].what == kind::inside || same_location(y, tb[static_cast<std::size_t>(d)])))
        d--;
    if (c >= static_cast<int>(ta.size()) || d < 0)
        return false;
    const ref from{a.thread, static_cast<std::int16_t>(c)};
    const ref to{b.thread, static_cast<std::int16_t>(d)};
    return from == to || hb(g, from, to);
}

bool sc(const event& e)
{
    return (is_access(e) || e.what == kind::fence) && e.ord == order::seq_cst;
}

// psc = psc_base ∪ psc_F, where
//   psc_base = ([E^sc] ∪ [F^sc] ; hb?) ; scb ; ([E^sc] ∪ hb? ; [F^sc])
//   psc_F = [F^sc] ; (hb ∪ hb ; eco ; hb) ; [F^sc]
// Its edges between the seq_cst events, which go into SC, by their places there.
edges psc(const graph& g, std::vector<ref>& sc_events)
{
    // Asked of every graph, and kept from one to the next.
    thread_local std::vector<ref> all;   // the accesses and fences of the threads
    thread_local std::vector<int> chosen;  // the seq_cst ones, by their place in `all`
    all.clear();
    chosen.clear();
    for (std::size_t t = 0; t < g.threads.size(); t++) {
        for (std::size_t i = 0; i < g.threads[t].size(); i++) {
            const event& e = g.threads[t][i];
            if (e.what == kind::inside)
                continue;
            if (sc(e))
                chosen.push_back(static_cast<int>(all.size()));
            all.push_back({static_cast<std::int16_t>(t), static_cast<std::int16_t>(i)});
        }
    }
    sc_events.resize(chosen.size());
    std::transform(chosen.begin(), chosen.end(), sc_events.begin(), [](int x) { return all[static_cast<std::size_t>(x)]; });
    edges psc;
    if (chosen.size() < 2)
        return psc;
    // Each seq_cst event's reach at either end of scb: itself, and for a
    // fence what happens after it (at the start) or before it (at the end).
    const auto starts = [&](int x, int a) {
        return x == a || (at(g, all[static_cast<std::size_t>(x)]).what == kind::fence && hb(g, all[static_cast<std::size_t>(x)], all[static_cast<std::size_t>(a)]));
    };
    const auto ends = [&](int y, int b) {
        return y == b || (at(g, all[static_cast<std::size_t>(y)]).what == kind::fence && hb(g, all[static_cast<std::size_t>(b)], all[static_cast<std::size_t>(y)]));
    };
    const std::size_t size = all.size();
    std::vector<std::uint8_t> from(size * chosen.size(), 0);   // from[a * chosen + x]: a starts x's scb
    std::vector<std::uint8_t> to(size * chosen.size(), 0);
    for (std::size_t a = 0; a < size; a++) {
        for (std::size_t x = 0; x < chosen.size(); x++) {
            from[a * chosen.size() + x] = starts(chosen[x], static_cast<int>(a)) ? 1 : 0;
            to[a * chosen.size() + x] = ends(chosen[x], static_cast<int>(a)) ? 1 : 0;
        }
    }
    std::vector<std::uint8_t> base(size * size, 0);
    for (std::size_t a = 0; a < size; a++) {
        for (std::size_t b = 0; b < size; b++)
            base[a * size + b] = scb(g, all[a], all[b]) ? 1 : 0;
    }
    for (std::size_t x = 0; x < chosen.size(); x++) {
        for (std::size_t y = 0; y < chosen.size(); y++) {
            bool edge = false;
            for (std::size_t a = 0; a < size && !edge; a++) {
                if (from[a * chosen.size() + x] == 0)
                    continue;
                for (std::size_t b = 0; b < size && !edge; b++)
                    edge = to[b * chosen.size() + y] != 0 && base[a * size + b] != 0;
            }
            const ref fx = all[static_cast<std::size_t>(chosen[x])];
            const ref fy = all[static_cast<std::size_t>(chosen[y])];
            if (!edge && at(g, fx).what == kind::fence && at(g, fy).what == kind::fence) {
                edge = hb(g, fx, fy);
                for (std::size_t a = 0; a < size && !edge; a++) {
                    if (!is_access(at(g, all[a])) || !hb(g, fx, all[a]))
                        continue;
                    for (std::size_t b = 0; b < size && !edge; b++)
                        edge = is_access(at(g, all[b])) && same_location(at(g, all[a]), at(g, all[b])) && hb(g, all[b], fy) &&
                               eco(g, all[a], all[b]);
                }
            }
            if (edge)
                psc.emplace_back(static_cast<int>(x), static_cast<int>(y));
        }
    }
    return psc;
}

bool psc_acyclic(const graph& g)
{
    // Most programs have fewer than two seq_cst events, and no cycle to find.
    std::size_t sc_events = 0;
    for (const std::vector<event>& th : g.threads)
        sc_events += static_cast<std::size_t>(std::count_if(th.begin(), th.end(), sc));
    if (sc_events < 2)
        return true;
    thread_local std::vector<ref> chosen;
    const edges e = psc(g, chosen);
    return acyclic(static_cast<int>(chosen.size()), e);
}

bool consistent(const graph& g, const std::vector<ref>& changed)
{
    if (!coherent_in_program_order(g, changed) || !atomic_rmws(g, changed))
        return false;
    thread_local std::vector<ref> fresh;
    // False from happens_before: po ∪ rf has a cycle.
    return happens_before(g, &fresh) && coherent(g, fresh) && psc_acyclic(g);
}

// The language has no runs; any order that puts each event after those
// before it in its thread and each read after the write it reads will do
// to tell an execution.
void runs(const graph& g, run_order& r)
{
    thread_local numbering n;
    number(g, n);
    program_order_run(g, n, r);
    for (std::size_t t = 0; t < g.threads.size(); t++) {
        for (std::size_t i = 0; i < g.threads[t].size(); i++) {
            if (g.threads[t][i].what == kind::read)
                r.before.emplace_back(n.of(g.threads[t][i].rf), n.base[t] + static_cast<int>(i));
        }
    }
}

// Which part of scb takes A to B, if any: by the parts' order in scb().
const char* scb_part(const graph& g, ref a, ref b)
{
    if (!scb(g, a, b))
        return nullptr;
    const event& x = at(g, a);
    const event& y = at(g, b);
    if (a.thread == b.thread && a.index < b.index)
        return "po";
    if (same_location(x, y))
        return hb(g, a, b) ? "hb" : x.what == kind::write ? "co" : "fr";
    return "po;hb;po";
}

// psc's edges, each named by the part of scb it is when it is one, else "psc".
std::vector<named_edge> psc_edges(const graph& g)
{
    std::vector<ref> chosen;
    std::vector<named_edge> out;
    for (const auto& [x, y] : psc(g, chosen)) {
        const ref a = chosen[static_cast<std::size_t>(x)];
        const ref b = chosen[static_cast<std::size_t>(y)];
        const char* name = scb_part(g, a, b);
        out.push_back({a, b, name != nullptr ? name : "psc"});
    }
    return out;
}

// A broken read-modify-write; a cycle in po ∪ rf; an access that happens
// before one that is eco-before it, with the eco path back; or else psc's
// shortest cycle.
breach why(const graph& g)
{
    breach b = broken_atomicity(g);
    if (b.axiom != nullptr)
        return b;
    // Happens-before worked out afresh: the graph may come from anywhere.
    for (const auto& th : g.threads) {
        for (const event& e : th)
            e.known = false;
    }
    const numbering n = number(g);
    edges po;
    add_po(g, n, po, false);
    edges others;
    add_rf_co_fr(g, n, others);
    const std::vector<named_edge> order = named(n, g, po, [](const event&, const event&) { return "po"; });
    const std::vector<named_edge> eco_edges = named(n, g, others, rf_co_or_fr);
    if (!happens_before(g)) {
        std::vector<named_edge> e = order;
        std::copy_if(eco_edges.begin(), eco_edges.end(), std::back_inserter(e), [](const named_edge& x) { return std::string_view(x.relation) == "rf"; });
        return {"no thin air: acyclic(po ∪ rf)", shortest_cycle(e)};
    }
    for (const ref a : n.refs) {
        for (const ref c : n.refs) {
            if (is_initial(a) || is_initial(c) || !same_location(at(g, a), at(g, c)) || !hb(g, a, c) || !eco(g, c, a))
                continue;
            // The eco path from c back to a: the shortest cycle through the hb edge.
            std::vector<named_edge> e = eco_edges;
            e.push_back({a, c, a.thread == c.thread ? "po" : "hb"});
            // rf ∪ co ∪ fr alone has no cycle: this one goes through hb.
            const std::vector<named_edge> cycle = shortest_cycle(e);
            if (!cycle.empty() && (b.shown.empty() || cycle.size() < b.shown.size()))
                b = {"coherence: irreflexive(hb ; eco)", cycle};
        }
    }
    if (b.axiom != nullptr)
        return b;
    b.shown = shortest_cycle(psc_edges(g));
    if (!b.shown.empty())
        b.axiom = "SC: acyclic(psc)";
    return b;
}

} // namespace

const model rc11{consistent, runs, why};

} // namespace graphs
