// The search: TruSt (Kokologiannakis, Marmanis, Gladstein and Vafeiadis,
// "Truly stateless, optimal dynamic partial order reduction", POPL 2022).
// One graph grows an event at a time: the next step of the first thread that
// can move. A read is tried reading each write already there (forward); a
// write is tried at each place in its location's coherence order, and then
// also as what an earlier read reads instead (a backward revisit), with the
// events added after that read, and not before the write in po ∪ rf,
// deleted. A revisit is taken only when the read and everything deleted were
// added maximally, which makes each consistent graph come about exactly once,
// and nothing is kept of the graphs already seen.
#include <pthread.h>

#include <array>
#include <deque>
#include <exception>
#include <numeric>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "search.h"

namespace graphs {
namespace {

// The graph, and each thread's next step as far as it is known.
struct node {
    graph g;
    std::vector<step> next;
    std::vector<bool> known;
};

struct search_state {
    const model* m;
    void (*program)(std::int32_t self);
    limits most;
    std::int64_t executions = 0;
    const std::function<void(const graph& g, ending end)>* found;
    // A thread's next step depends on nothing but its number, how far it
    // has gone and what its reads returned: each found once by running the
    // program, then looked up. Emptied should it grow past a bound.
    std::unordered_map<std::string, step> steps{};
    // The nodes of the revisits under way, one a level, and more kept to
    // be used again; a deque, so that those lent stay where they are.
    std::deque<node> spare{};
    std::size_t lent = 0;
};

constexpr std::size_t most_steps_kept = 1 << 20;

step next_of(search_state& s, const graph& g, int t)
{
    const std::vector<event>& th = g.threads[static_cast<std::size_t>(t)];
    // Made in the same memory each time: it is copied only when it is new.
    thread_local std::string key;
    key.clear();
    const auto put = [](std::int32_t v) { key.append(reinterpret_cast<const char*>(&v), sizeof v); };
    put(t);
    put(static_cast<std::int32_t>(th.size()));
    for (const event& e : th) {
        if (e.what == kind::read)
            put(e.value);
    }
    const auto found = s.steps.find(key);
    if (found != s.steps.end())
        return found->second;
    const step next = next_step(s.program, g, t);
    if (s.steps.size() >= most_steps_kept)
        s.steps.clear();
    s.steps.emplace(key, next);
    return next;
}

order read_half(order o)
{
    return o == order::seq_cst ? order::seq_cst : acquires(o) ? order::acquire : order::relaxed;
}

order write_half(order o)
{
    return o == order::seq_cst ? order::seq_cst : releases(o) ? order::release : order::relaxed;
}

} // namespace

void read_from(graph& g, ref read, ref w)   // NOLINT(bugprone-easily-swappable-parameters): the read, then its write
{
    event& r = at(g, read);
    r.rf = w;
    r.known = false;
    r.value = at(std::as_const(g), w).value;
    if (r.op == rmw_op::none)
        return;
    r.rmw = r.op != rmw_op::cas || r.value == r.expected;
    r.ord = r.rmw ? read_half(r.success) : r.failure;
}

event event_of(const graph& g, int t, const step& st)
{
    event e;
    e.loc = st.loc;
    e.file = st.file;
    e.line = st.line;
    e.ord = st.ord;
    e.op = st.op;
    e.operand = st.value;
    e.expected = st.expected;
    e.success = st.ord;
    e.failure = st.failure;
    switch (st.what) {
    case step::fence:
        e.what = kind::fence;
        break;
    case step::inside:
        e.what = kind::inside;
        break;
    case step::load:
    case step::rmw:
        e.what = kind::read;
        break;
    case step::store: {
        e.what = kind::write;
        e.value = st.value;
        const auto& th = g.threads[static_cast<std::size_t>(t)];
        if (!th.empty() && th.back().what == kind::read && th.back().rmw) {
            e.rmw = true;
            e.ord = write_half(st.ord);
        }
        break;
    }
    case step::finished:
    case step::cut:
        break;
    }
    return e;
}

void place(graph& g, ref w, int p)
{
    std::vector<ref>& order = g.co[static_cast<std::size_t>(at(g, w).loc)];
    order.insert(order.begin() + p, w);
    for (std::size_t k = static_cast<std::size_t>(p); k < order.size(); k++)
        at(g, order[k]).co = static_cast<int>(k);
}

graph first_graph(const std::vector<model_cell*>& cells, int threads)
{
    graph start;
    for (std::size_t v = 0; v < cells.size(); v++) {
        cells[v]->var = static_cast<int>(v);
        event init;
        init.what = kind::write;
        init.loc = static_cast<int>(v);
        init.value = cells[v]->initial;
        start.inits.push_back(init);
        start.co.push_back({{-1, static_cast<std::int16_t>(v)}});
    }
    start.threads.resize(static_cast<std::size_t>(threads));
    return start;
}

namespace {

// Adds E at the end of thread T, and takes it away again: the graph, its
// stamps and the thread's next step are then as they were.
ref append(node& n, int t, event e)
{
    auto& th = n.g.threads[static_cast<std::size_t>(t)];
    e.stamp = n.g.stamp++;
    th.push_back(e);
    n.known[static_cast<std::size_t>(t)] = false;
    return {static_cast<std::int16_t>(t), static_cast<std::int16_t>(th.size() - 1)};
}

void take_back(node& n, int t, const step& next)
{
    n.g.threads[static_cast<std::size_t>(t)].pop_back();
    n.g.stamp--;
    n.next[static_cast<std::size_t>(t)] = next;
    n.known[static_cast<std::size_t>(t)] = true;
}

// Takes the write at place P of LOC's coherence order out of it.
void unplace(graph& g, int loc, int p)   // NOLINT(bugprone-easily-swappable-parameters): a location, then a place in its order
{
    std::vector<ref>& order = g.co[static_cast<std::size_t>(loc)];
    order.erase(order.begin() + p);
    for (std::size_t k = static_cast<std::size_t>(p); k < order.size(); k++)
        at(g, order[k]).co = static_cast<int>(k);
}

void visit(search_state& s, node& n);

// Visits N if it is consistent: it was, before the events CHANGED.
void try_node(search_state& s, node& n, const std::vector<ref>& changed)
{
    if (s.m->consistent(n.g, changed))
        visit(s, n);
}

// The events before the write thread T is about to add, in po ∪ rf: as
// they are closed under po, so many events of each thread.
using lengths = std::array<std::size_t, max_graph_threads>;

lengths prefix_of(const graph& g, int t)
{
    lengths in{};
    lengths looked{};
    in[static_cast<std::size_t>(t)] = g.threads[static_cast<std::size_t>(t)].size();
    // What each event in it read is in it too, and so what came before that.
    for (bool grew = true; grew;) {
        grew = false;
        for (std::size_t v = 0; v < g.threads.size(); v++) {
            for (; looked[v] < in[v]; looked[v]++) {
                const event& e = g.threads[v][looked[v]];
                if (e.what != kind::read || is_initial(e.rf))
                    continue;
                const auto u = static_cast<std::size_t>(e.rf.thread);
                if (in[u] <= static_cast<std::size_t>(e.rf.index)) {
                    in[u] = static_cast<std::size_t>(e.rf.index) + 1;
                    grew = true;
                }
            }
        }
    }
    return in;
}

bool in_prefix(const lengths& prefix, ref x)
{
    return is_initial(x) || static_cast<std::size_t>(x.index) < prefix[static_cast<std::size_t>(x.thread)];
}

// Whether E was added maximally, for a revisit whose write has PREFIX before
// it: taking B as the events added up to E and those in PREFIX, E is a
// fence, or a write that no write of B follows in co, or a read of a write
// in B that no write of B follows in co.
bool maximal(const graph& g, const lengths& prefix, const event& e)
{
    if (!is_access(e))
        return true;
    const auto in_b = [&](ref x) { return is_initial(x) || at(g, x).stamp <= e.stamp || in_prefix(prefix, x); };
    const ref m = e.what == kind::write ? g.co[static_cast<std::size_t>(e.loc)][static_cast<std::size_t>(e.co)] : e.rf;
    if (!in_b(m))
        return false;
    const std::vector<ref>& order = g.co[static_cast<std::size_t>(e.loc)];
    for (std::size_t k = static_cast<std::size_t>(at(g, m).co) + 1; k < order.size(); k++) {
        if (in_b(order[k]))
            return false;
    }
    return true;
}

// Each place the new write W of thread T may take in co, then the graph
// visited; with the read REVISITED, if any, reading W. N is as it was after.
void place_everywhere(search_state& s, node& n, int t, const event& w, const ref* revisited = nullptr)
{
    // Every place, a read-modify-write's too: which places the model allows is for it to say.
    const int size = static_cast<int>(n.g.co[static_cast<std::size_t>(w.loc)].size());
    const step next = n.next[static_cast<std::size_t>(t)];
    std::vector<ref> changed;
    for (int p = 1; p <= size; p++) {
        const ref added = append(n, t, w);
        place(n.g, added, p);
        changed.assign(1, added);
        if (revisited != nullptr) {
            read_from(n.g, *revisited, added);
            changed.push_back(*revisited);
        }
        try_node(s, n, changed);
        unplace(n.g, w.loc, p);
        take_back(n, t, next);
    }
}

// The backward revisits of W, about to be added to thread T: each read of
// its location not before it in po ∪ rf may read it instead.
void revisit(search_state& s, node& n, int t, const event& w)
{
    const graph& g = n.g;
    const lengths prefix = prefix_of(g, t);
    for (std::size_t u = 0; u < g.threads.size(); u++) {
        for (std::size_t i = prefix[u]; i < g.threads[u].size(); i++) {
            const event& r = g.threads[u][i];
            if (r.what != kind::read || r.loc != w.loc || !maximal(g, prefix, r))
                continue;
            // Deleted: what came after r and is not before w, and so in
            // each thread a tail; then, so that no read is left reading a
            // deleted write, its readers and what follows them.
            lengths keep{};
            for (std::size_t v = 0; v < g.threads.size(); v++) {
                const auto& th = g.threads[v];
                std::size_t k = 0;
                while (k < th.size() && (th[k].stamp <= r.stamp || k < prefix[v]))
                    k++;
                keep[v] = v == u ? i + 1 : k;
            }
            for (bool changed = true; changed;) {
                changed = false;
                for (std::size_t v = 0; v < g.threads.size(); v++) {
                    for (std::size_t k = 0; k < keep[v]; k++) {
                        const event& e = g.threads[v][k];
                        if (e.what == kind::read && !(v == u && k == i) && !is_initial(e.rf) &&
                            static_cast<std::size_t>(e.rf.index) >= keep[static_cast<std::size_t>(e.rf.thread)]) {
                            keep[v] = k;
                            changed = true;
                            break;
                        }
                    }
                }
            }
            bool allowed = true;
            for (std::size_t v = 0; v < g.threads.size() && allowed; v++) {
                for (std::size_t k = keep[v]; k < g.threads[v].size() && allowed; k++)
                    allowed = maximal(g, prefix, g.threads[v][k]);
            }
            if (!allowed)
                continue;
            // The revisited graph, in a node kept from an earlier revisit
            // at this depth: copying into it reuses its memory.
            if (s.spare.size() == s.lent)
                s.spare.emplace_back();
            node& c = s.spare[s.lent++];
            c = n;
            for (std::size_t v = 0; v < g.threads.size(); v++) {
                if (keep[v] < c.g.threads[v].size()) {
                    c.g.threads[v].resize(keep[v]);
                    c.known[v] = false;
                }
            }
            for (auto& order : c.g.co) {
                std::erase_if(order, [&](ref x) { return !is_initial(x) && static_cast<std::size_t>(x.index) >= keep[static_cast<std::size_t>(x.thread)]; });
                for (std::size_t k = 0; k < order.size(); k++) {
                    if (!is_initial(order[k]))
                        at(c.g, order[k]).co = static_cast<int>(k);
                }
            }
            c.known[u] = false;
            const ref read{static_cast<std::int16_t>(u), static_cast<std::int16_t>(i)};
            place_everywhere(s, c, t, w, &read);
            s.lent--;
        }
    }
}

void visit(search_state& s, node& n)
{
    int t = -1;
    bool waiting = false;
    bool cut = false;
    for (std::size_t u = 0; u < n.g.threads.size(); u++) {
        if (!n.known[u]) {
            n.next[u] = next_of(s, n.g, static_cast<int>(u));
            n.known[u] = true;
        }
        if (n.next[u].what == step::finished)
            continue;
        if (n.next[u].what == step::cut || spinning(n.g, static_cast<int>(u), n.next[u])) {
            waiting = true;
            cut = cut || n.next[u].what == step::cut;
            continue;
        }
        t = static_cast<int>(u);
        break;
    }
    if (t < 0) {
        if (++s.executions > s.most.executions)
            throw std::length_error("the exploration passed the explorer's limit of executions");
        (*s.found)(n.g, cut ? ending::cut : waiting ? ending::blocked : ending::complete);
        return;
    }
    const std::size_t events = std::accumulate(n.g.threads.begin(), n.g.threads.end(), std::size_t{0},
                                               [](std::size_t sum, const auto& th) { return sum + th.size(); });
    if (events >= static_cast<std::size_t>(s.most.events))
        throw std::length_error("an execution made more accesses than the explorer follows");
    const step st = n.next[static_cast<std::size_t>(t)];
    const event e = event_of(n.g, t, st);
    switch (e.what) {
    case kind::fence:
    case kind::inside:
        try_node(s, n, {append(n, t, e)});
        take_back(n, t, st);
        return;
    case kind::read:
        // By place, not by reference: the visits below change the order
        // while they run, and put it back.
        for (std::size_t k = 0; k < n.g.co[static_cast<std::size_t>(st.loc)].size(); k++) {
            const ref w = n.g.co[static_cast<std::size_t>(st.loc)][k];
            const ref r = append(n, t, e);
            read_from(n.g, r, w);
            try_node(s, n, {r});
            take_back(n, t, st);
        }
        return;
    case kind::write:
        place_everywhere(s, n, t, e);
        revisit(s, n, t, e);
        return;
    }
}

// Each event added is a level of the search's recursion, some kilobytes of
// stack where a sanitizer sizes the frames: the search runs on a thread of
// its own with room for the most events it follows. The caller waits for it,
// and what it throws is thrown again here.
constexpr std::size_t deep_stack = std::size_t{64} << 20;

void* run_work(void* work)
{
    (*static_cast<std::function<void()>*>(work))();
    return nullptr;
}

void on_a_deep_stack(const std::function<void()>& work)
{
    std::exception_ptr thrown;
    std::function<void()> guarded = [&] {
        try {
            work();
        } catch (...) {
            thrown = std::current_exception();
        }
    };
    pthread_attr_t attributes;
    pthread_t thread;
    bool started = pthread_attr_init(&attributes) == 0;
    if (started) {
        started = pthread_attr_setstacksize(&attributes, deep_stack) == 0 && pthread_create(&thread, &attributes, run_work, &guarded) == 0;
        pthread_attr_destroy(&attributes);
    }
    // Without a thread, the ordinary stack does for the programs explored here.
    if (!started)
        guarded();
    else if (pthread_join(thread, nullptr) != 0)
        throw std::runtime_error("the explorer's thread could not be joined");
    if (thrown)
        std::rethrow_exception(thrown);
}

} // namespace

void search(const model& m, void (*program)(std::int32_t self), const graph& start, const limits& most,
            const std::function<void(const graph& g, ending end)>& found)
{
    search_state s{&m, program, most, 0, &found};
    node n{start, std::vector<step>(start.threads.size()), std::vector<bool>(start.threads.size(), false)};
    if (m.consistent(n.g, every_event(n.g)))
        on_a_deep_stack([&] { visit(s, n); });
}

} // namespace graphs
