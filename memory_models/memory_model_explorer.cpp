// The explorer's face: a program and its cells made into the search's first
// graph, the model chosen, and each execution the search finds counted,
// judged, and the shortest of those worth showing kept to be told.
#include "memory_model_explorer.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <memory>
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

// N is how many steps the run to TARGETS takes.
void keep_if_shorter(shortest& best, const graph& g, const run_order& r, std::vector<int> targets, int n)
{
    if (best.steps >= 0 && best.steps <= n)
        return;
    best = {g, r, std::move(targets), n};
}

} // namespace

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

const graphs::model& rules_of(memory_model model)
{
    return model == memory_model::interleaving ? sequential_consistency : model == memory_model::x86_tso ? x86_tso : rc11;
}

exploration explore(memory_model model, void (*program)(std::int32_t self), std::int32_t threads,
                    const std::vector<model_cell*>& cells, const wanted_end& wanted)
{
    if (threads > max_threads || threads < 1)
        throw std::length_error("more threads than the explorer runs");
    const graph start = first_graph(cells, threads);
    std::vector<std::string> names(cells.size());
    std::transform(cells.begin(), cells.end(), names.begin(), [](const model_cell* c) { return std::string(c->name); });
    const graphs::model& rules = rules_of(model);
    const voice told = model == memory_model::interleaving ? voice::interleaving
                       : model == memory_model::x86_tso    ? voice::buffers
                                                           : voice::views;
    exploration out;
    std::set<std::vector<std::int32_t>> outcomes;
    shortest best;
    shortest first_race;
    race raced{};
    const auto found = [&](const graph& g, ending end) {
        if (end != ending::complete) {
            (end == ending::cut ? out.cut : out.blocked)++;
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
        thread_local run_order order;
        rules.runs(g, order);
        if (marked) {
            inside_pair in = both_inside(g, order, wanted ? 0 : best.steps < 0 ? std::numeric_limits<int>::max() : best.steps);
            if (in.any) {
                out.both_inside++;
                if (!in.pair.empty())
                    keep_if_shorter(best, g, order, std::move(in.pair), in.steps);
            }
        }
        if (wants) {
            out.wanted++;
            std::vector<int> all(order.moments.size());
            for (std::size_t k = 0; k < all.size(); k++)
                all[k] = static_cast<int>(k);
            const int n = steps(g, order, needed(order, all));
            keep_if_shorter(best, g, order, std::move(all), n);
        }
        if (racy && out.racy++ == 0) {
            const numbering n = number(g);
            first_race = {g, order, {n.of(r.a), n.of(r.b)}, 0};
            raced = r;
        }
    };
    search(rules, program, start, {max_events, max_executions}, found);
    out.outcomes.assign(outcomes.begin(), outcomes.end());
    if (best.steps >= 0) {
        out.witness = words(best.g, best.r, run_to(best.r, best.targets), told, names, !wanted);
        out.witness_graph = std::make_shared<const graph>(best.g);
    }
    if (out.racy > 0) {
        out.race_graph = std::make_shared<const graph>(first_race.g);
        out.race = race_words(first_race.g, raced, names);
        out.race_witness = words(first_race.g, first_race.r, run_to(first_race.r, first_race.targets), told, names, false);
        out.race_witness.push_back(out.race + " race: neither happens before the other");
    }
    return out;
}

void each_execution(memory_model model, void (*program)(std::int32_t self), std::int32_t threads,
                    const std::vector<model_cell*>& cells, const std::function<void(const graphs::graph& g)>& each)
{
    if (threads > max_threads || threads < 1)
        throw std::length_error("more threads than the explorer runs");
    search(rules_of(model), program, first_graph(cells, threads), {max_events, max_executions}, [&each](const graph& g, ending end) {
        if (end == ending::complete)
            each(g);
    });
}

namespace {

// Thrown to stop the search at the candidate it was looking for.
struct found_one {
    graph g;
};

} // namespace

std::shared_ptr<const graphs::graph> first_candidate(void (*program)(std::int32_t self), std::int32_t threads,
                                                     const std::vector<model_cell*>& cells, const wanted_end& wanted)
{
    if (threads > max_threads || threads < 1)
        throw std::length_error("more threads than the explorer runs");
    try {
        search(candidates, program, first_graph(cells, threads), {max_events, max_executions}, [&wanted](const graph& g, ending end) {
            if (end == ending::complete && wanted(outcome_of(g)))
                throw found_one{g};
        });
    } catch (const found_one& found) {
        return std::make_shared<const graph>(found.g);
    }
    return nullptr;
}
