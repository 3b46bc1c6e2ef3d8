// The relations every model derives from a graph's po, rf and co.
#include "graph.h"

#include <algorithm>

namespace graphs {

numbering number(const graph& g)
{
    numbering n;
    for (std::size_t l = 0; l < g.inits.size(); l++)
        n.refs.push_back({-1, static_cast<std::int16_t>(l)});
    for (std::size_t t = 0; t < g.threads.size(); t++) {
        n.base.push_back(n.size());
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

bool atomic_rmws(const graph& g)
{
    for (const std::vector<event>& th : g.threads) {
        for (std::size_t i = 1; i < th.size(); i++) {
            if (th[i].what == kind::write && th[i].rmw && th[i].co != at(g, th[i - 1].rf).co + 1)
                return false;
        }
    }
    return true;
}

bool acyclic(int size, const edges& e)
{
    std::vector<int> start(static_cast<std::size_t>(size) + 1, 0);
    std::vector<int> ins(static_cast<std::size_t>(size), 0);
    for (const auto& [a, b] : e) {
        start[static_cast<std::size_t>(a) + 1]++;
        ins[static_cast<std::size_t>(b)]++;
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(size); i++)
        start[i + 1] += start[i];
    std::vector<int> to(e.size());
    std::vector<int> fill(start.begin(), start.end() - 1);
    for (const auto& [a, b] : e)
        to[static_cast<std::size_t>(fill[static_cast<std::size_t>(a)]++)] = b;
    std::vector<int> ready;
    for (int i = 0; i < size; i++) {
        if (ins[static_cast<std::size_t>(i)] == 0)
            ready.push_back(i);
    }
    int done = 0;
    while (!ready.empty()) {
        const int a = ready.back();
        ready.pop_back();
        done++;
        for (int k = start[static_cast<std::size_t>(a)]; k < start[static_cast<std::size_t>(a) + 1]; k++) {
            if (--ins[static_cast<std::size_t>(to[static_cast<std::size_t>(k)])] == 0)
                ready.push_back(to[static_cast<std::size_t>(k)]);
        }
    }
    return done == size;
}

void add_rf_co_fr(const graph& g, const numbering& n, edges& e, bool internal_rf)
{
    for (const std::vector<ref>& order : g.co) {
        for (std::size_t k = 1; k < order.size(); k++)
            e.emplace_back(n.of(order[k - 1]), n.of(order[k]));
    }
    for (std::size_t t = 0; t < g.threads.size(); t++) {
        for (std::size_t i = 0; i < g.threads[t].size(); i++) {
            const event& r = g.threads[t][i];
            if (r.what != kind::read)
                continue;
            const int self = n.base[t] + static_cast<int>(i);
            if (internal_rf || r.rf.thread != static_cast<int>(t))
                e.emplace_back(n.of(r.rf), self);
            ref next;
            if (co_next(g, r.rf, next))
                e.emplace_back(self, n.of(next));
        }
    }
}

void add_po(const graph& g, const numbering& n, edges& e, bool per_location)
{
    std::vector<int> last(g.inits.size());
    for (std::size_t t = 0; t < g.threads.size(); t++) {
        const std::vector<event>& th = g.threads[t];
        std::fill(last.begin(), last.end(), -1);
        for (std::size_t i = 0; i < th.size(); i++) {
            const int self = n.base[t] + static_cast<int>(i);
            if (!per_location) {
                if (i > 0)
                    e.emplace_back(self - 1, self);
                continue;
            }
            if (!is_access(th[i]))
                continue;
            int& before = last[static_cast<std::size_t>(th[i].loc)];
            if (before >= 0)
                e.emplace_back(before, self);
            before = self;
        }
    }
}

namespace {

void join(view& into, const view& from)
{
    for (std::size_t t = 0; t < into.size(); t++)
        into[t] = std::max(into[t], from[t]);
}

// The events in an order that po and rf respect, or false when po ∪ rf has a cycle.
bool porf_order(const graph& g, const numbering& n, std::vector<int>& order)
{
    std::vector<int> waits(static_cast<std::size_t>(n.size()), 0);
    std::vector<std::vector<int>> readers(static_cast<std::size_t>(n.size()));
    for (std::size_t t = 0; t < g.threads.size(); t++) {
        for (std::size_t i = 0; i < g.threads[t].size(); i++) {
            const int self = n.base[t] + static_cast<int>(i);
            waits[static_cast<std::size_t>(self)] = i > 0 ? 1 : 0;
            const event& e = g.threads[t][i];
            if (e.what == kind::read && !is_initial(e.rf)) {
                waits[static_cast<std::size_t>(self)]++;
                readers[static_cast<std::size_t>(n.of(e.rf))].push_back(self);
            }
        }
    }
    std::vector<int> ready;
    for (int k = n.size() - 1; k >= 0; k--) {
        if (waits[static_cast<std::size_t>(k)] == 0)
            ready.push_back(k);
    }
    while (!ready.empty()) {
        const int k = ready.back();
        ready.pop_back();
        order.push_back(k);
        const ref r = n.refs[static_cast<std::size_t>(k)];
        std::vector<int> next = readers[static_cast<std::size_t>(k)];
        if (!is_initial(r) && static_cast<std::size_t>(r.index) + 1 < g.threads[static_cast<std::size_t>(r.thread)].size())
            next.push_back(k + 1);
        for (int m : next) {
            if (--waits[static_cast<std::size_t>(m)] == 0)
                ready.push_back(m);
        }
    }
    return static_cast<int>(order.size()) == n.size();
}

} // namespace

// sw = [E ⊒ rel] ; ([F] ; po)? ; rs ; rf ; [R ⊒ rlx] ; (po ; [F])? ; [E ⊒ acq],
// with rs = [W] ; (rf ; rmw)*. Each write carries the view its release
// sequence hands on; an acquire takes on the views of what it read, an
// acquire fence those of every atomic read before it.
std::vector<view> happens_before(const graph& g, const numbering& n)
{
    std::vector<int> order;
    if (!porf_order(g, n, order))
        return {};
    const auto size = static_cast<std::size_t>(n.size());
    std::vector<view> views(size, view{});
    std::vector<view> carried(size, view{});    // a write's: what its release sequence hands on
    std::vector<view> read_so_far(size, view{});  // the views carried by the atomic reads up to here
    std::vector<view> released(size, view{});   // the view at the latest release fence up to here
    for (int k : order) {
        const ref r = n.refs[static_cast<std::size_t>(k)];
        if (is_initial(r))
            continue;
        const auto self = static_cast<std::size_t>(k);
        const event& e = at(g, r);
        view v{};
        if (r.index > 0) {
            v = views[self - 1];
            read_so_far[self] = read_so_far[self - 1];
            released[self] = released[self - 1];
        }
        v[static_cast<std::size_t>(r.thread)] = static_cast<std::uint16_t>(r.index + 1);
        if (e.what == kind::read && e.ord != order::plain && !is_initial(e.rf)) {
            const view& m = carried[static_cast<std::size_t>(n.of(e.rf))];
            join(read_so_far[self], m);
            if (acquires(e.ord))
                join(v, m);
        }
        if (e.what == kind::fence && acquires(e.ord))
            join(v, read_so_far[self]);
        if (e.what == kind::fence && releases(e.ord))
            released[self] = v;
        if (e.what == kind::write && e.ord != order::plain) {
            view c = released[self];
            if (releases(e.ord))
                join(c, v);
            if (e.rmw && !is_initial(at(g, {r.thread, static_cast<std::int16_t>(r.index - 1)}).rf))
                join(c, carried[static_cast<std::size_t>(n.of(at(g, {r.thread, static_cast<std::int16_t>(r.index - 1)}).rf))]);
            carried[self] = c;
        }
        views[self] = v;
    }
    return views;
}

bool eco(const graph& g, ref a, ref b)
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
    const std::vector<view> views = happens_before(g, n);
    if (views.empty())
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
            if (!hb(views, n, a, b) && !hb(views, n, b, a)) {
                found = {a, b};
                return true;
            }
        }
    }
    return false;
}

} // namespace graphs
