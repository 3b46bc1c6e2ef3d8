// The candidate executions: every graph the search can build, each read
// reading any write of its location and each write anywhere in coherence,
// so long as po ∪ rf has no cycle, which the search never builds anyway.
// Explored with these, the search finds executions a model rejects, and the
// model tells why.
#include <string_view>

#include "model.h"

namespace graphs {
namespace {

// The whole graph each time, whatever changed: happens-before knows what
// it has worked out already.
bool consistent(const graph& g, const std::vector<ref>& /*changed*/)
{
    return happens_before(g);
}

// Each event after those before it in its thread and each read after the write it reads.
void runs(const graph& g, run_order& r)
{
    const numbering n = number(g);
    program_order_run(g, n, r);
    for (std::size_t t = 0; t < g.threads.size(); t++) {
        for (std::size_t i = 0; i < g.threads[t].size(); i++) {
            if (g.threads[t][i].what == kind::read)
                r.before.emplace_back(n.of(g.threads[t][i].rf), n.base[t] + static_cast<int>(i));
        }
    }
}

breach why(const graph& g)
{
    if (happens_before(g))
        return {};
    const numbering n = number(g);
    edges po;
    add_po(g, n, po, false);
    edges others;
    add_rf_co_fr(g, n, others);
    std::vector<named_edge> e = named(n, g, po, [](const event&, const event&) { return "po"; });
    for (const named_edge& x : named(n, g, others, rf_co_or_fr)) {
        if (std::string_view(x.relation) == "rf")
            e.push_back(x);
    }
    return {"acyclic(po ∪ rf)", shortest_cycle(e)};
}

} // namespace

const model candidates{consistent, runs, why};

} // namespace graphs
