// The explorer's face: a program and its cells made into the search's first
// graph, the model chosen, and each execution the search finds counted,
// judged, and the shortest of those worth showing kept to be told.
#include "memory_model_explorer.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <stdexcept>

#include "model.h"
#include "search.h"
#include "witness.h"

namespace {

using namespace graphs;

// The best witness so far: its graph, and the moments it must show.
struct shortest {
    graph g;
    run_order r;
    std::vector<int> targets;
    int steps = -1;
};

void keep_if_shorter(shortest& best, const graph& g, const run_order& r, std::vector<int> targets)
{
    const int n = steps(g, r, needed(r, targets));
    if (best.steps >= 0 && best.steps <= n)
        return;
    best = {g, r, std::move(targets), n};
}

std::vector<std::int32_t> outcome_of(const graph& g)
{
    std::vector<std::int32_t> o;
    for (const auto& th : g.threads) {
        for (const event& e : th) {
            if (e.what == kind::read)
                o.push_back(e.value);
        }
    }
    std::transform(g.co.begin(), g.co.end(), std::back_inserter(o), [&g](const auto& order) { return at(g, order.back()).value; });
    return o;
}

} // namespace

exploration explore(memory_model model, void (*program)(std::int32_t self), std::int32_t threads,
                    const std::vector<model_cell*>& cells, const wanted_end& wanted)
{
    if (threads > max_threads || threads < 1)
        throw std::length_error("more threads than the explorer runs");
    const graph start = first_graph(cells, threads);
    std::vector<std::string> names(cells.size());
    std::transform(cells.begin(), cells.end(), names.begin(), [](const model_cell* c) { return std::string(c->name); });
    const graphs::model& rules = model == memory_model::interleaving ? sequential_consistency
                                 : model == memory_model::x86_tso   ? x86_tso
                                                                    : rc11;
    const voice told = model == memory_model::interleaving ? voice::interleaving
                       : model == memory_model::x86_tso    ? voice::buffers
                                                           : voice::views;
    exploration out;
    std::set<std::vector<std::int32_t>> outcomes;
    shortest best;
    shortest first_race;
    race raced{};
    const auto found = [&](const graph& g, bool complete) {
        if (!complete) {
            // A cut thread is unfinished too: the search tells it from a
            // wait by its next step only.
            bool cut = false;
            for (int t = 0; t < threads && !cut; t++)
                cut = next_step(program, g, t).what == step::cut;
            (cut ? out.cut : out.blocked)++;
            return;
        }
        out.executions++;
        const std::vector<std::int32_t> o = outcome_of(g);
        outcomes.insert(o);
        const bool marked = std::any_of(g.threads.begin(), g.threads.end(), [](const auto& th) {
            return std::any_of(th.begin(), th.end(), [](const event& e) { return e.what == kind::inside; });
        });
        const bool wants = wanted && wanted(o);
        race r{};
        // Only a plain access can race.
        const bool plain = std::any_of(g.threads.begin(), g.threads.end(), [](const auto& th) {
            return std::any_of(th.begin(), th.end(), [](const event& e) { return is_access(e) && e.ord == order::plain; });
        });
        const bool racy = model == memory_model::cpp && plain && find_race(g, r);
        if (!marked && !wants && !racy)
            return;
        const run_order order = rules.runs(g);
        if (marked) {
            std::vector<int> marks = both_inside(g, order);
            if (!marks.empty()) {
                out.both_inside++;
                if (!wanted)
                    keep_if_shorter(best, g, order, std::move(marks));
            }
        }
        if (wants) {
            out.wanted++;
            std::vector<int> all(order.moments.size());
            for (std::size_t k = 0; k < all.size(); k++)
                all[k] = static_cast<int>(k);
            keep_if_shorter(best, g, order, std::move(all));
        }
        if (racy && out.racy++ == 0) {
            const numbering n = number(g);
            first_race = {g, order, {n.of(r.a), n.of(r.b)}, 0};
            raced = r;
        }
    };
    search(rules, program, start, {max_events, max_executions}, found);
    out.outcomes.assign(outcomes.begin(), outcomes.end());
    if (best.steps >= 0)
        out.witness = words(best.g, best.r, run_to(best.r, best.targets), told, names, !wanted);
    if (out.racy > 0) {
        out.race = race_words(first_race.g, raced, names);
        out.race_witness = words(first_race.g, first_race.r, run_to(first_race.r, first_race.targets), told, names, false);
        out.race_witness.push_back(out.race + " race: neither happens before the other");
    }
    return out;
}
