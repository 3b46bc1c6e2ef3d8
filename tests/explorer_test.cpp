// The explorer's search checked against the plainest search there is: every
// order of steps, every write for every read, every place in coherence for
// every write, nothing left out and nothing judged until the end. The
// search must find the same complete executions, each exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "litmus_reader.h"
#include "lock_programs.h"
#include "process.h"
#include "search.h"

namespace {

using namespace graphs;


// A graph as text: each thread's events with what they read and wrote, and
// each location's coherence order.
std::string key_of(const graph& g)
{
    std::ostringstream k;
    for (const auto& th : g.threads) {
        for (const event& e : th)
            k << static_cast<int>(e.what) << ':' << e.value << ':' << e.rf.thread << '.' << e.rf.index << ' ';
        k << '|';
    }
    for (const auto& order : g.co) {
        for (const ref w : order)
            k << w.thread << '.' << w.index << ' ';
        k << '|';
    }
    return k.str();
}

// Every graph reached by some order of steps, each grown once however many
// orders reach it (SEEN); the complete and consistent ones into FOUND.
void every_graph(const model& m, void (*program)(std::int32_t), const graph& g, std::set<std::string>& seen,
                 std::map<std::string, int>& found)
{
    if (!seen.insert(key_of(g)).second)
        return;
    bool moved = false;
    for (int t = 0; t < static_cast<int>(g.threads.size()); t++) {
        const step next = next_step(program, g, t);
        if (next.what == step::finished || spinning(g, t, next))
            continue;
        moved = true;
        const event e = event_of(g, t, next);
        const ref added{static_cast<std::int16_t>(t), static_cast<std::int16_t>(g.threads[static_cast<std::size_t>(t)].size())};
        const int choices = e.what == kind::read || e.what == kind::write ? static_cast<int>(g.co[static_cast<std::size_t>(e.loc)].size()) : 1;
        for (int c = 0; c < choices; c++) {
            graph h = g;
            h.threads[static_cast<std::size_t>(t)].push_back(e);
            if (e.what == kind::read)
                read_from(h, added, h.co[static_cast<std::size_t>(e.loc)][static_cast<std::size_t>(c)]);
            if (e.what == kind::write)
                place(h, added, c + 1);
            every_graph(m, program, h, seen, found);
        }
    }
    if (moved)
        return;
    // Complete only when no thread is left waiting.
    for (int t = 0; t < static_cast<int>(g.threads.size()); t++) {
        if (next_step(program, g, t).what != step::finished)
            return;
    }
    if (m.consistent(g, every_event(g)))
        found[key_of(g)] = 1;
}

struct program_case {
    std::string name;
    void (*run)(std::int32_t);
    int threads;
    std::vector<model_cell*> cells;
};

void expect_same(const program_case& p)
{
    const model* rules[] = {&sequential_consistency, &x86_tso, &rc11};
    const char* names[] = {"SC", "x86-TSO", "RC11"};
    for (int m = 0; m < 3; m++) {
        const graph first = first_graph(p.cells, p.threads);
        std::map<std::string, int> plain;
        std::set<std::string> seen;
        every_graph(*rules[m], p.run, first, seen, plain);
        std::map<std::string, int> searched;
        search(*rules[m], p.run, first, {200, 1'000'000}, [&](const graph& g, ending end) {
            if (end == ending::complete)
                searched[key_of(g)]++;
        });
        for (const auto& [k, n] : searched)
            EXPECT_EQ(n, 1) << p.name << " under " << names[m] << ": found more than once: " << k;
        EXPECT_EQ(searched.size(), plain.size()) << p.name << " under " << names[m];
        for (const auto& [k, n] : plain)
            EXPECT_EQ(searched.count(k), 1U) << p.name << " under " << names[m] << ": missed " << k;
    }
}

std::string text_of(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(Explorer, FindsEveryConsistentExecutionOnce)
{
    std::vector<std::filesystem::path> paths;
    for (const char* dir : {LITMUS_DIR, AGREEMENT_DIR}) {
        const std::filesystem::directory_iterator files(dir);
        std::transform(begin(files), end(files), std::back_inserter(paths), [](const auto& entry) { return entry.path(); });
    }
    std::sort(paths.begin(), paths.end());
    for (const auto& path : paths) {
        // The lock's files are the lock below, matched to it by litmus's tests.
        if (path.stem().string().starts_with("Peterson"))
            continue;
        const auto got = path.extension() == ".c" ? read_program(text_of(path), path.stem()) : read_test(text_of(path));
        ASSERT_TRUE(std::holds_alternative<litmus_test>(got)) << path;
        const litmus_test& t = std::get<litmus_test>(got);
        const litmus_program p = program_of(t);
        expect_same({path.stem(), p.run, static_cast<int>(t.threads.size()), p.cells});
        // Every execution a verdict counts can be told as a run.
        for (const memory_model m : {memory_model::interleaving, memory_model::x86_tso, memory_model::cpp}) {
            const exploration e = explore_test(t, m);
            EXPECT_EQ(e.witness.empty(), e.wanted == 0) << path << ", model " << static_cast<int>(m);
            EXPECT_EQ(e.race_witness.empty(), e.racy == 0) << path << ", model " << static_cast<int>(m);
        }
    }
    // The lock, whose waits block, with every order and every repair.
    for (const order_choice& o : orders)
        expect_same({std::string("the lock, ") + o.name, o.program, 2, {&flags[0], &flags[1], &turns}});
    for (const repair& r : repairs)
        expect_same({r.name, r.program, 2, {&flags[0], &flags[1], &turns}});
}

// Whether E is an edge of G's relation that it names, where the graph alone tells.
bool holds_in(const graph& g, const named_edge& e)
{
    const std::string_view name = e.relation;
    const event& a = at(g, e.from);
    const event& b = at(g, e.to);
    if (name == "po" || name == "ppo" || name == "implied" || name == "rmw")
        return e.from.thread == e.to.thread && e.from.index < e.to.index && (name != "rmw" || e.to.index == e.from.index + 1);
    if (name == "rf")
        return b.what == kind::read && b.rf == e.from;
    const bool later = a.loc == b.loc && b.what == kind::write && (a.what == kind::read ? at(g, a.rf).co : a.co) < b.co;
    if (name == "co" || name == "fr")
        return later && (a.what == kind::read) == (name == "fr");
    return name == "hb" ? hb(g, e.from, e.to) : name == "psc" || name == "po;hb;po";
}

// Each model's account of every candidate of the kit's tests that it
// rejects: a rule, and real edges that close a cycle (but for atomicity,
// which a write put between breaks); and no account of those it allows.
TEST(Explorer, SaysWhyAModelRejectsEachCandidate)
{
    const auto afresh = [](const graph& g) {
        graph copy = g;
        for (const auto& th : copy.threads) {
            for (const event& e : th)
                e.known = false;
        }
        return copy;
    };
    for (const auto& entry : std::filesystem::directory_iterator(LITMUS_DIR)) {
        // The lock's candidates are too many to go through.
        if (entry.path().stem().string().starts_with("Peterson"))
            continue;
        const auto got = entry.path().extension() == ".c" ? read_program(text_of(entry.path()), entry.path().stem()) : read_test(text_of(entry.path()));
        const litmus_test& t = std::get<litmus_test>(got);
        const litmus_program p = program_of(t);
        std::vector<graph> all;
        search(candidates, p.run, first_graph(p.cells, static_cast<int>(t.threads.size())), {200, 1'000'000},
               [&all](const graph& found, ending) { all.push_back(found); });
        for (const graph& found : all) {
            for (const model& m : {sequential_consistency, x86_tso, rc11}) {
                const graph g = afresh(found);
                const breach b = m.why(g);
                EXPECT_EQ(b.axiom == nullptr, m.consistent(afresh(found), every_event(found))) << entry.path();
                const bool cycle = b.axiom != nullptr && !std::string_view(b.axiom).starts_with("atomicity");
                for (std::size_t k = 0; k < b.shown.size(); k++) {
                    const ref next = b.shown[(k + 1) % b.shown.size()].from;
                    EXPECT_TRUE(holds_in(g, b.shown[k])) << entry.path() << ": " << b.shown[k].relation;
                    EXPECT_TRUE(!cycle || next == b.shown[k].to) << entry.path();
                }
                EXPECT_EQ(b.shown.empty(), b.axiom == nullptr) << entry.path();
            }
        }
    }
}

// Past its limit of executions the search stops, with the error litmus and
// lockmodel report.
TEST(Explorer, StopsAtItsLimitOfExecutions)
{
    const graph first = first_graph({&flags[0], &flags[1], &turns}, 2);
    EXPECT_THROW(search(rc11, orders[1].program, first, {200, 17}, [](const graph&, ending) {}), std::length_error);
}

} // namespace
