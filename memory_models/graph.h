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

// Whether a read-modify-write's write comes straight after the write its
// read read, with nothing between them in coherence: in every model.
bool atomic_rmws(const graph& g);

// Whether each thread's accesses of a location, in program order, write or
// read writes in coherence order. This is acyclic(po|loc ∪ rf ∪ co ∪ fr),
// "SC per location": take each access's place as the co place of the write
// it is or reads; rf keeps it, co and fr raise it, and so, when this holds,
// does po|loc, strictly into a write. A cycle would have to keep one place
// throughout, and no edge of one place leads into a write. Conversely two
// accesses of a thread out of order close a cycle through co, fr and rf.
// Every model here implies it, and most graphs a model rejects break it, so
// each tests it first, cheaply.
bool coherent_in_program_order(const graph& g);

// Relations between numbered events: as lists of edges, and, for the
// checks made at every step, as each event's predecessors a bit each.
using edges = std::vector<std::pair<int, int>>;
bool acyclic(int size, const edges& e);

struct relation {
    int size = 0;
    std::size_t words = 0;
    std::vector<std::uint64_t> bits;   // event a's successors from bits[a * words]
    std::vector<int> ins;              // each event's number of predecessors

    void clear(int events)
    {
        size = events;
        words = (static_cast<std::size_t>(events) + 63) / 64;
        bits.assign(static_cast<std::size_t>(events) * words, 0);
        ins.assign(static_cast<std::size_t>(events), 0);
    }
    void add(int a, int b)
    {
        std::uint64_t& word = bits[static_cast<std::size_t>(a) * words + static_cast<std::size_t>(b) / 64];
        const std::uint64_t bit = std::uint64_t{1} << (b % 64);
        if ((word & bit) == 0)
            ins[static_cast<std::size_t>(b)]++;
        word |= bit;
    }
};
bool acyclic(const relation& r);

// po ∪ rf ∪ co ∪ fr, each by its immediate edges; rf between threads
// only, unless INTERNAL_RF; po restricted to one location at a time, if
// PER_LOCATION. Model files add their own.
void add_rf_co_fr(const graph& g, const numbering& n, edges& e, bool internal_rf = true);
void add_rf_co_fr(const graph& g, const numbering& n, relation& e, bool internal_rf = true);
void add_po(const graph& g, const numbering& n, edges& e, bool per_location);
void add_po(const graph& g, const numbering& n, relation& e, bool per_location);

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
run_order program_order_run(const graph& g, const numbering& n);

} // namespace graphs
