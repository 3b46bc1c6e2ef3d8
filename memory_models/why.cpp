// What the models' accounts of a broken graph are made of: the edges of
// their relations named, and the shortest cycle among named edges, which is
// the one a picture shows most plainly.
#include <algorithm>
#include <deque>

#include "model.h"

namespace graphs {

std::vector<named_edge> named(const numbering& n, const graph& g, const edges& e, namer name)
{
    std::vector<named_edge> out;
    for (const auto& [a, b] : e) {
        const ref x = n.refs[static_cast<std::size_t>(a)];
        const ref y = n.refs[static_cast<std::size_t>(b)];
        out.push_back({x, y, name(at(g, x), at(g, y))});
    }
    return out;
}

const char* rf_co_or_fr(const event& a, const event& b)
{
    return b.what == kind::read ? "rf" : a.what == kind::read ? "fr" : "co";
}

std::vector<named_edge> po_rf_co_fr_cycle(const graph& g, const numbering& n, bool per_location)
{
    edges po;
    add_po(g, n, po, per_location);
    edges others;
    add_rf_co_fr(g, n, others);
    std::vector<named_edge> e = named(n, g, po, [](const event&, const event&) { return "po"; });
    const std::vector<named_edge> more = named(n, g, others, rf_co_or_fr);
    e.insert(e.end(), more.begin(), more.end());
    return shortest_cycle(e);
}

std::vector<named_edge> shortest_cycle(const std::vector<named_edge>& edges)
{
    std::vector<ref> nodes;
    const auto index = [&nodes](ref r) {
        const auto at = std::find(nodes.begin(), nodes.end(), r);
        if (at != nodes.end())
            return static_cast<std::size_t>(at - nodes.begin());
        nodes.push_back(r);
        return nodes.size() - 1;
    };
    std::vector<std::vector<std::size_t>> out;   // per node, its edges by their place in EDGES
    for (std::size_t k = 0; k < edges.size(); k++) {
        const std::size_t from = index(edges[k].from);
        static_cast<void>(index(edges[k].to));
        out.resize(nodes.size());
        out[from].push_back(k);
    }
    std::vector<named_edge> best;
    // From each node, breadth first, the shortest way back to it.
    for (std::size_t s = 0; s < nodes.size(); s++) {
        std::vector<std::size_t> came(nodes.size(), edges.size());   // the edge each node was reached by
        std::deque<std::size_t> todo{s};
        bool closed = false;
        while (!todo.empty() && !closed) {
            const std::size_t a = todo.front();
            todo.pop_front();
            for (const std::size_t k : out[a]) {
                const std::size_t b = index(edges[k].to);
                if (came[b] != edges.size())
                    continue;
                came[b] = k;
                if (b == s) {
                    closed = true;
                    break;
                }
                todo.push_back(b);
            }
        }
        if (!closed)
            continue;
        std::vector<named_edge> cycle;
        std::size_t here = s;
        do {
            cycle.push_back(edges[came[here]]);
            here = index(edges[came[here]].from);
        } while (here != s);
        std::reverse(cycle.begin(), cycle.end());
        if (best.empty() || cycle.size() < best.size())
            best = cycle;
    }
    return best;
}

breach broken_atomicity(const graph& g)
{
    for (std::size_t t = 0; t < g.threads.size(); t++) {
        const std::vector<event>& th = g.threads[t];
        for (std::size_t i = 1; i < th.size(); i++) {
            const int read_from = at(g, th[i - 1].rf).co;
            if (th[i].what != kind::write || !th[i].rmw || th[i].co <= read_from + 1)
                continue;
            // A write put between: the read's fr to it, co on to the read-modify-write's write.
            const ref r{static_cast<std::int16_t>(t), static_cast<std::int16_t>(i - 1)};
            const ref w{static_cast<std::int16_t>(t), static_cast<std::int16_t>(i)};
            const std::vector<ref>& order = g.co[static_cast<std::size_t>(th[i].loc)];
            breach b{"atomicity: no write between a read-modify-write's read and its write in co", {{r, w, "rmw"}}};
            b.shown.push_back({r, order[static_cast<std::size_t>(read_from) + 1], "fr"});
            for (int k = read_from + 2; k <= th[i].co; k++)
                b.shown.push_back({order[static_cast<std::size_t>(k) - 1], order[static_cast<std::size_t>(k)], "co"});
            return b;
        }
    }
    return {};
}

} // namespace graphs
