// The relations every model derives from a graph's po, rf and co.
#include "graph.h"

#include <algorithm>
#include <numeric>
#include <bit>

namespace graphs {

void number(const graph& g, numbering& n)
{
    n.refs.clear();
    n.base.resize(g.threads.size());
    n.total = static_cast<int>(g.inits.size());
    for (std::size_t t = 0; t < g.threads.size(); t++) {
        n.base[t] = n.total;
        n.total += static_cast<int>(g.threads[t].size());
    }
}

numbering number(const graph& g)
{
    numbering n;
    number(g, n);
    for (std::size_t l = 0; l < g.inits.size(); l++)
        n.refs.push_back({-1, static_cast<std::int16_t>(l)});
    for (std::size_t t = 0; t < g.threads.size(); t++) {
        for (std::size_t i = 0; i < g.threads[t].size(); i++)
            n.refs.push_back({static_cast<std::int16_t>(t), static_cast<std::int16_t>(i)});
    }
    return n;
}

bool co_next(const graph& g, ref w, ref& next)
{
    const event& e = at(g, w);
    const std::vector<ref>& order = g.co[static_cast<std::size_t>(e.loc)];
    const auto after = static_cast<std::size_t>(e.co) + 1;
    if (after >= order.size())
        return false;
    next = order[after];
    return true;
}

std::vector<ref> every_event(const graph& g)
{
    std::vector<ref> all;
    for (std::size_t t = 0; t < g.threads.size(); t++) {
        for (std::size_t i = 0; i < g.threads[t].size(); i++)
            all.push_back({static_cast<std::int16_t>(t), static_cast<std::int16_t>(i)});
    }
    return all;
}

namespace {

// The read of the read-modify-write whose write is W.
const event& its_read(const graph& g, ref w)
{
    return g.threads[static_cast<std::size_t>(w.thread)][static_cast<std::size_t>(w.index) - 1];
}

} // namespace

bool atomic_rmws(const graph& g, const std::vector<ref>& changed)
{
    for (const ref w : changed) {
        const event& e = at(g, w);
        if (e.what != kind::write)
            continue;
        if (e.rmw && e.co != at(g, its_read(g, w).rf).co + 1)
            return false;
        // Nor may it come between another's read and write.
        ref next;
        if (co_next(g, w, next) && at(g, next).rmw && at(g, its_read(g, next).rf).co + 1 != at(g, next).co)
            return false;
    }
    return true;
}

bool coherent_in_program_order(const graph& g, const std::vector<ref>& changed)
{
    const auto place = [&g](const event& e) { return e.what == kind::write ? e.co : at(g, e.rf).co; };
    for (const ref r : changed) {
        const event& e = at(g, r);
        if (!is_access(e))
            continue;
        const std::vector<event>& th = g.threads[static_cast<std::size_t>(r.thread)];
        for (auto i = static_cast<std::size_t>(r.index); i-- > 0;) {
            if (!is_access(th[i]) || th[i].loc != e.loc)
                continue;
            if (e.what == kind::write ? place(e) <= place(th[i]) : place(e) < place(th[i]))
                return false;
            break;
        }
    }
    return true;
}

bool acyclic(int size, const edges& e)
{
    // Kahn's algorithm, in memory kept from one call to the next.
    thread_local std::vector<int> start;
    thread_local std::vector<int> ins;
    thread_local std::vector<int> to;
    thread_local std::vector<int> ready;
    const auto n = static_cast<std::size_t>(size);
    start.assign(n + 1, 0);
    ins.assign(n, 0);
    for (const auto& [a, b] : e) {
        start[static_cast<std::size_t>(a) + 1]++;
        ins[static_cast<std::size_t>(b)]++;
    }
    for (std::size_t i = 0; i < n; i++)
        start[i + 1] += start[i];
    to.resize(e.size());
    for (const auto& [a, b] : e)
        to[static_cast<std::size_t>(start[static_cast<std::size_t>(a)]++)] = b;
    // start[a] now ends a's edges; the one before it, or 0, begins them.
    ready.clear();
    for (int i = 0; i < size; i++) {
        if (ins[static_cast<std::size_t>(i)] == 0)
            ready.push_back(i);
    }
    int done = 0;
    while (!ready.empty()) {
        const int a = ready.back();
        ready.pop_back();
        done++;
        const int from = a == 0 ? 0 : start[static_cast<std::size_t>(a) - 1];
        for (int k = from; k < start[static_cast<std::size_t>(a)]; k++) {
            if (--ins[static_cast<std::size_t>(to[static_cast<std::size_t>(k)])] == 0)
                ready.push_back(to[static_cast<std::size_t>(k)]);
        }
    }
    return done == size;
}

namespace {

void put(edges& e, int a, int b)
{
    e.emplace_back(a, b);
}

template <class to>
void rf_co_fr(const graph& g, const numbering& n, to& e, bool internal_rf)
{
    for (const std::vector<ref>& order : g.co) {
        for (std::size_t k = 1; k < order.size(); k++)
            put(e, n.of(order[k - 1]), n.of(order[k]));
    }
    for (std::size_t t = 0; t < g.threads.size(); t++) {
        for (std::size_t i = 0; i < g.threads[t].size(); i++) {
            const event& r = g.threads[t][i];
            if (r.what != kind::read)
                continue;
            const int self = n.base[t] + static_cast<int>(i);
            if (internal_rf || r.rf.thread != static_cast<int>(t))
                put(e, n.of(r.rf), self);
            ref next;
            if (co_next(g, r.rf, next))
                put(e, self, n.of(next));
        }
    }
}

template <class to>
void po(const graph& g, const numbering& n, to& e, bool per_location)
{
    thread_local std::vector<int> last;
    last.resize(g.inits.size());
    for (std::size_t t = 0; t < g.threads.size(); t++) {
        const std::vector<event>& th = g.threads[t];
        std::fill(last.begin(), last.end(), -1);
        for (std::size_t i = 0; i < th.size(); i++) {
            const int self = n.base[t] + static_cast<int>(i);
            if (!per_location) {
                if (i > 0)
                    put(e, self - 1, self);
                continue;
            }
            if (!is_access(th[i]))
                continue;
            int& before = last[static_cast<std::size_t>(th[i].loc)];
            if (before >= 0)
                put(e, before, self);
            before = self;
        }
    }
}

} // namespace

void add_rf_co_fr(const graph& g, const numbering& n, edges& e, bool internal_rf)
{
    rf_co_fr(g, n, e, internal_rf);
}

void add_po(const graph& g, const numbering& n, edges& e, bool per_location)
{
    po(g, n, e, per_location);
}

// sw = [E ⊒ rel] ; ([F] ; po)? ; rs ; rf ; [R ⊒ rlx] ; (po ; [F])? ; [E ⊒ acq],
// with rs = [W] ; (rf ; rmw)*. Each write carries the view its release
// sequence hands on; an acquire takes on the views of what it read, an
// acquire fence those of every atomic read before it. The events are taken
// in an order that po and rf respect, each thread as far as it can go,
// round and round; if none can go on, po ∪ rf has a cycle.
bool happens_before(const graph& g, std::vector<ref>* fresh)
{
    const std::size_t threads = g.threads.size();
    std::array<std::size_t, max_graph_threads> done{};
    const auto join = [threads](view& into, const view& from) {
        for (std::size_t t = 0; t < threads; t++)
            into[t] = std::max(into[t], from[t]);
    };
    if (fresh != nullptr)
        fresh->clear();
    std::size_t left = std::accumulate(g.threads.begin(), g.threads.end(), std::size_t{0}, [](std::size_t n, const auto& th) { return n + th.size(); });
    // What is known is a prefix of each thread, and reads only what is
    // known: the search makes and re-points events only at a thread's end.
    for (std::size_t t = 0; t < threads; t++) {
        const std::vector<event>& th = g.threads[t];
        while (done[t] < th.size() && th[done[t]].known)
            done[t]++;
        left -= done[t];
    }
    for (bool moved = true; moved;) {
        moved = false;
        for (std::size_t t = 0; t < threads; t++) {
            const std::vector<event>& th = g.threads[t];
            for (std::size_t& i = done[t]; i < th.size(); i++) {
                const event& e = th[i];
                const bool reads = e.what == kind::read && !is_initial(e.rf);
                if (!e.known && reads && static_cast<std::size_t>(e.rf.index) >= done[static_cast<std::size_t>(e.rf.thread)])
                    break;
                moved = true;
                left--;
                if (e.known)
                    continue;
                const event* before = i > 0 ? &th[i - 1] : nullptr;
                e.hb = before != nullptr ? before->hb : view{};
                e.read_so_far = before != nullptr ? before->read_so_far : view{};
                e.released = before != nullptr ? before->released : view{};
                e.carried = view{};
                e.hb[t] = static_cast<std::uint16_t>(i + 1);
                if (reads && e.ord != order::plain) {
                    const view& m = at(g, e.rf).carried;
                    join(e.read_so_far, m);
                    if (acquires(e.ord))
                        join(e.hb, m);
                }
                if (e.what == kind::fence && acquires(e.ord))
                    join(e.hb, e.read_so_far);
                if (e.what == kind::fence && releases(e.ord))
                    e.released = e.hb;
                if (e.what == kind::write && e.ord != order::plain) {
                    e.carried = e.released;
                    if (releases(e.ord))
                        join(e.carried, e.hb);
                    // A read-modify-write's write continues the release
                    // sequence of the write its read read.
                    if (e.rmw && !is_initial(before->rf))
                        join(e.carried, at(g, before->rf).carried);
                }
                e.known = true;
                if (fresh != nullptr)
                    fresh->push_back({static_cast<std::int16_t>(t), static_cast<std::int16_t>(i)});
            }
        }
    }
    return left == 0;
}

bool eco(const graph& g, ref a, ref b)   // NOLINT(bugprone-easily-swappable-parameters): a relation's two ends, in order
{
    const event& x = at(g, a);
    const event& y = at(g, b);
    const int from = x.what == kind::write ? x.co : at(g, x.rf).co;
    if (y.what == kind::write)
        return y.co > from;
    const int to = at(g, y.rf).co;
    return x.what == kind::write ? to >= from : to > from;
}

bool find_race(const graph& g, race& found)
{
    const numbering n = number(g);
    if (!happens_before(g))
        return false;
    for (int j = 0; j < n.size(); j++) {
        const ref b = n.refs[static_cast<std::size_t>(j)];
        if (is_initial(b) || !is_access(at(g, b)))
            continue;
        for (int i = 0; i < j; i++) {
            const ref a = n.refs[static_cast<std::size_t>(i)];
            if (is_initial(a) || a.thread == b.thread || !is_access(at(g, a)))
                continue;
            const event& x = at(g, a);
            const event& y = at(g, b);
            if (x.loc != y.loc || (x.what == kind::read && y.what == kind::read))
                continue;
            if (x.ord != order::plain && y.ord != order::plain)
                continue;
            if (!hb(g, a, b) && !hb(g, b, a)) {
                found = {a, b};
                return true;
            }
        }
    }
    return false;
}

void program_order_run(const graph& g, const numbering& n, run_order& r)
{
    r.moments.clear();
    r.before.clear();
    for (std::size_t l = 0; l < g.inits.size(); l++)
        r.moments.push_back({{-1, static_cast<std::int16_t>(l)}, false});
    for (std::size_t t = 0; t < g.threads.size(); t++) {
        for (std::size_t i = 0; i < g.threads[t].size(); i++)
            r.moments.push_back({{static_cast<std::int16_t>(t), static_cast<std::int16_t>(i)}, false});
    }
    add_po(g, n, r.before, false);
}

edges synchronizes_with(const graph& g, const numbering& n)
{
    edges out;
    const auto thread_of = [&g](std::size_t t) -> const std::vector<event>& { return g.threads[t]; };
    for (std::size_t t = 0; t < g.threads.size(); t++) {
        for (std::size_t i = 0; i < thread_of(t).size(); i++) {
            const event& a = thread_of(t)[i];
            if (!releases(a.ord) || (a.what != kind::write && a.what != kind::fence))
                continue;
            // The atomic writes a's release heads, and their release sequences: rs = [W] ; (rf ; rmw)*.
            std::vector<ref> heads;
            for (std::size_t k = i; k < thread_of(t).size() && (k == i || a.what == kind::fence); k++) {
                if (thread_of(t)[k].what == kind::write && thread_of(t)[k].ord != order::plain)
                    heads.push_back({static_cast<std::int16_t>(t), static_cast<std::int16_t>(k)});
            }
            for (std::size_t h = 0; h < heads.size(); h++) {
                for (std::size_t u = 0; u < g.threads.size(); u++) {
                    for (std::size_t j = 0; j < thread_of(u).size(); j++) {
                        const event& r = thread_of(u)[j];
                        if (r.what != kind::read || r.ord == order::plain || r.rf != heads[h])
                            continue;
                        const ref read{static_cast<std::int16_t>(u), static_cast<std::int16_t>(j)};
                        if (r.rmw && j + 1 < thread_of(u).size() &&
                            std::find(heads.begin(), heads.end(), ref{read.thread, static_cast<std::int16_t>(j + 1)}) == heads.end())
                            heads.push_back({read.thread, static_cast<std::int16_t>(j + 1)});
                        if (u == t)
                            continue;
                        for (std::size_t k = j; k < thread_of(u).size(); k++) {
                            const event& b = thread_of(u)[k];
                            if ((k == j && acquires(b.ord)) || (b.what == kind::fence && acquires(b.ord)))
                                out.emplace_back(n.base[t] + static_cast<int>(i), n.base[u] + static_cast<int>(k));
                        }
                    }
                }
            }
        }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

} // namespace graphs
