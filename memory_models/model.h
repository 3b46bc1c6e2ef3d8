// What the search asks of a memory model, and what the witness asks: whether
// a graph is consistent, and in what orders its events can be seen to
// happen; and, for a picture, why a graph it rejects breaks it. Each model
// is a file of its own, written from its published axioms; the search is
// given one and never asks which.
#pragma once

#include <vector>

#include "graph.h"

namespace graphs {

// An edge of a relation between two events, named as the model names it:
// "po", "rf", "co", "fr", "hb", "psc", ...
struct named_edge {
    ref from, to;
    const char* relation;
};

// Why a graph breaks a model: the axiom it breaks, and the edges that break
// it, a cycle where the axiom asks for none. No axiom when nothing is broken.
struct breach {
    const char* axiom = nullptr;
    std::vector<named_edge> shown;
};

struct model {
    // Whether G is consistent, given that it was before the events CHANGED
    // were added or made to read another write, each the last of its
    // thread (graph.h); given every event, the whole check.
    bool (*consistent)(const graph& g, const std::vector<ref>& changed);
    // Made in R's memory.
    void (*runs)(const graph& g, run_order& r);
    // Why G breaks the model, when it does; for a picture.
    breach (*why)(const graph& g);
};

// acyclic(po ∪ rf ∪ co ∪ fr): one memory, each access in turn.
extern const model sequential_consistency;
// x86 as g++ compiles the language's orders: store buffers.
extern const model x86_tso;
// The language's own model, as repaired in RC11.
extern const model rc11;
// Not a memory model: every graph acyclic in po ∪ rf, each read reading any
// write, each write anywhere in coherence; the executions a model chooses from.
extern const model candidates;

// The pairs of E, or of R, between G's events numbered by N (with its refs),
// as named edges, each named by NAME from its two events: the models build
// their relations with graph.h's rules and the others here, and name them so.
using namer = const char* (*)(const event& a, const event& b);
std::vector<named_edge> named(const numbering& n, const graph& g, const edges& e, namer name);
// For add_rf_co_fr's edges: rf into a read, co between writes, fr from a read.
const char* rf_co_or_fr(const event& a, const event& b);

// The shortest cycle in po ∪ rf ∪ co ∪ fr, po only between accesses of a
// location if PER_LOCATION; empty when there is none. N numbers G's events,
// with its refs.
std::vector<named_edge> po_rf_co_fr_cycle(const graph& g, const numbering& n, bool per_location);

// A shortest cycle among EDGES, in order, each edge's end the next one's
// start; empty when there is none.
std::vector<named_edge> shortest_cycle(const std::vector<named_edge>& edges);

// A broken atomicity: a read-modify-write whose write is not straight after
// the write its read read in co, as its read's fr to the write between and
// that write's co to the read-modify-write's.
breach broken_atomicity(const graph& g);

} // namespace graphs
