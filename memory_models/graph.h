// An execution as a graph: each thread's events in program order, the write
// each read reads from (rf), and the order of the writes to each location
// (co, coherence). The other relations the models speak of come from these:
// from-reads, synchronizes-with, happens-before. The search builds one graph
// an event at a time; the models judge it; the witness tells it as a run.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace graphs {

enum class kind : std::uint8_t { read, write, fence, inside };

// A memory order, with `plain` for an access that is not atomic at all.
enum class order : std::uint8_t { plain, relaxed, acquire, release, acq_rel, seq_cst };

inline bool acquires(order o)
{
    return o == order::acquire || o == order::acq_rel || o == order::seq_cst;
}

inline bool releases(order o)
{
    return o == order::release || o == order::acq_rel || o == order::seq_cst;
}

// Happens-before as an event's view: for each thread, how many of its
// events happen before the event or are it.
constexpr int max_graph_threads = 16;
using view = std::array<std::uint16_t, max_graph_threads>;

// Which read-modify-write an access belongs to, if any.
enum class rmw_op : std::uint8_t { none, exchange, add, cas };

// An event's place: thread and index in its program order. The initial
// write of location L is {-1, L}.
struct ref {
    std::int16_t thread = -1;
    std::int16_t index = 0;
    friend bool operator==(ref a, ref b) = default;
};

struct event {
    kind what = kind::fence;
    order ord = order::relaxed;
    rmw_op op = rmw_op::none;
    // A read that is the first half of a read-modify-write whose write
    // follows it; or that write.
    bool rmw = false;
    int loc = -1;
    std::int32_t value = 0;   // written, or read
    ref rf{};                 // a read's write
    int co = 0;               // a write's place in its location's coherence order
    std::uint32_t stamp = 0;  // when the search added it
    // Where in the program, and what a read-modify-write needs to be made again.
    const char* file = nullptr;
    int line = 0;
    std::int32_t operand = 0;    // what an exchange or compare-exchange stores, what an add adds
    std::int32_t expected = 0;   // a compare-exchange's
    order success = order::seq_cst;
    order failure = order::seq_cst;
    // Happens-before as far as this event, worked out once (graph.cpp) and
    // good while what comes before it in po ∪ rf stays: the search only
    // ever deletes what follows an event there, and an event made, or made
    // to read another write, has none until it is worked out again.
    mutable bool known = false;
    mutable view hb{};            // its view
    mutable view carried{};       // a write's: the view its release sequence hands on
    mutable view read_so_far{};   // the views carried by its thread's atomic reads up to it
    mutable view released{};      // its thread's view at its latest release fence up to it
};

struct graph {
    std::vector<event> inits;                 // per location, its initial write
    std::vector<std::vector<event>> threads;
    std::vector<std::vector<ref>> co;         // per location, its writes in order, the initial one first
    std::uint32_t stamp = 1;                  // the next event's
};

inline bool is_initial(ref r)
{
    return r.thread < 0;
}

inline const event& at(const graph& g, ref r)
{
    return is_initial(r) ? g.inits[static_cast<std::size_t>(r.index)] : g.threads[static_cast<std::size_t>(r.thread)][static_cast<std::size_t>(r.index)];
}

// A thread's event, to change it; never an initial write.
inline event& at(graph& g, ref r)
{
    return g.threads[static_cast<std::size_t>(r.thread)][static_cast<std::size_t>(r.index)];
}

inline bool is_access(const event& e)
{
    return e.what == kind::read || e.what == kind::write;
}

// Every event of G a number: the initial writes first, then thread by thread.
struct numbering {
    std::vector<int> base;   // per thread, the number of its first event
    std::vector<ref> refs;   // per number
    int total = 0;
    int of(ref r) const { return is_initial(r) ? r.index : base[static_cast<std::size_t>(r.thread)] + r.index; }
    int size() const { return total; }
};

numbering number(const graph& g);
// The same into N, whose memory is used again, and without N's refs: for
// the checks made at every step.
void number(const graph& g, numbering& n);

// The write co-after W, if any.
bool co_next(const graph& g, ref w, ref& next);

// Every event of G's threads, in program order thread by thread.
std::vector<ref> every_event(const graph& g);

// The checks below are made at every step of the search, of a graph that
// was consistent until the events CHANGED were added to it or made to read
// another write, each of them the last of its thread: what they would break
// must take in one of those. Given every event, they check the whole graph.

// Whether a read-modify-write's write comes straight after the write its
// read read, with nothing between them in coherence: in every model.
bool atomic_rmws(const graph& g, const std::vector<ref>& changed);

// Whether each thread's accesses of a location, in program order, write or
// read writes in coherence order. This is acyclic(po|loc ∪ rf ∪ co ∪ fr),
// "SC per location": take each access's place as the co place of the write
// it is or reads; rf keeps it, co and fr raise it, and so, when this holds,
// does po|loc, strictly into a write. A cycle would have to keep one place
// throughout, and no edge of one place leads into a write. Conversely two
// accesses of a thread out of order close a cycle through co, fr and rf.
// Every model here implies it, and most graphs a model rejects break it, so
// each tests it first, cheaply. An access out of order with any earlier one
// is so with the latest before it, so each changed access is held against
// that one alone.
bool coherent_in_program_order(const graph& g, const std::vector<ref>& changed);

// The event numbered K.
inline ref ref_of(const numbering& n, int k)
{
    if (k < n.base.front())
        return {-1, static_cast<std::int16_t>(k)};
    std::size_t t = 0;
    while (t + 1 < n.base.size() && n.base[t + 1] <= k)
        t++;
    return {static_cast<std::int16_t>(t), static_cast<std::int16_t>(k - n.base[t])};
}

// Relations between numbered events, as lists of edges.
using edges = std::vector<std::pair<int, int>>;
bool acyclic(int size, const edges& e);

// Whether a cycle runs through one of the events FROM, in the relation
// whose edges out of event A (by number) are those OUT(A, add) gives to
// add. A depth-first search from them: a graph that was acyclic before
// FROM changed can have a new cycle only through them, and any cycle it
// meets is one, so given every event it tells whether there is any cycle.
template <class successors>
bool cycle_through(const numbering& n, const std::vector<ref>& from, const successors& out)
{
    thread_local std::vector<std::uint8_t> colour;   // 0 not yet met, 1 on the path, 2 left
    thread_local std::vector<int> next;              // the path's events' successors not yet followed
    thread_local std::vector<std::pair<int, std::size_t>> path;   // an event, and where its successors begin in `next`
    colour.assign(static_cast<std::size_t>(n.size()), 0);
    next.clear();
    const auto add = [](int b) { next.push_back(b); };
    for (const ref f : from) {
        const int root = n.of(f);
        if (colour[static_cast<std::size_t>(root)] != 0)
            continue;
        colour[static_cast<std::size_t>(root)] = 1;
        path.assign(1, {root, next.size()});
        out(root, add);
        while (!path.empty()) {
            if (next.size() == path.back().second) {
                colour[static_cast<std::size_t>(path.back().first)] = 2;
                path.pop_back();
                continue;
            }
            const int b = next.back();
            next.pop_back();
            if (colour[static_cast<std::size_t>(b)] == 1)
                return true;
            if (colour[static_cast<std::size_t>(b)] == 2)
                continue;
            colour[static_cast<std::size_t>(b)] = 1;
            path.emplace_back(b, next.size());
            out(b, add);
        }
    }
    return false;
}

// po ∪ rf ∪ co ∪ fr, each by its immediate edges; rf between threads
// only, unless INTERNAL_RF. Model files add their own.
void add_rf_co_fr(const graph& g, const numbering& n, edges& e, bool internal_rf = true);
void add_po(const graph& g, const numbering& n, edges& e, bool per_location);

// The same edges out of the event numbered K, each given to ADD. A
// write's readers are looked for in every thread: a search of a cycle
// meets few writes, and this is cheaper than an index made for each.
template <class adder>
void rf_co_fr_out(const graph& g, const numbering& n, int k, bool internal_rf, const adder& add)
{
    const ref a = ref_of(n, k);
    const event& x = at(g, a);
    ref next;
    if (x.what == kind::write) {
        if (co_next(g, a, next))
            add(n.of(next));
        for (std::size_t t = 0; t < g.threads.size(); t++) {
            if (!internal_rf && static_cast<int>(t) == a.thread)
                continue;
            const std::vector<event>& th = g.threads[t];
            for (std::size_t i = 0; i < th.size(); i++) {
                if (th[i].what == kind::read && th[i].rf == a)
                    add(n.base[t] + static_cast<int>(i));
            }
        }
    }
    if (x.what == kind::read && co_next(g, x.rf, next))
        add(n.of(next));
}

// Works out happens-before for the events of G that do not know it yet,
// and lists them in FRESH. False when po ∪ rf has a cycle. The initial
// writes happen before everything.
bool happens_before(const graph& g, std::vector<ref>* fresh = nullptr);

// Whether A happens before B, once happens_before has worked it out.
inline bool hb(const graph& g, ref a, ref b)
{
    if (is_initial(a))
        return !is_initial(b);
    if (is_initial(b) || a == b)
        return false;
    return at(g, b).hb[static_cast<std::size_t>(a.thread)] > a.index;
}

// Synchronizes-with, between events of two threads, as happens_before's
// views carry it: a release write, or a release fence before an atomic
// write, whose release sequence an atomic read reads from, to that read if
// it acquires and to each acquire fence after it.
edges synchronizes_with(const graph& g, const numbering& n);

// Extended coherence, eco = (rf ∪ co ∪ fr)+, between two accesses of one location.
bool eco(const graph& g, ref a, ref b);

// A race under the language's rules: two accesses of one location by two
// threads, one a write and one plain, neither happening before the other.
struct race {
    ref a, b;
};
bool find_race(const graph& g, race& found);

// One moment of a run: an event, or under x86-TSO a store's drain from the
// buffer into memory, apart from its issue.
struct moment {
    ref e;
    bool drain = false;
};

// A model's account of how a consistent graph runs: its moments, the
// events first by their numbers, and what must come before what.
struct run_order {
    std::vector<moment> moments;
    edges before;
};

// A run order with a moment for each event of G and program order between
// them: what every model's runs keep; each adds what else must come first.
// Made in R's memory, as it is for every execution.
void program_order_run(const graph& g, const numbering& n, run_order& r);

} // namespace graphs
