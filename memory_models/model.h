// What the search asks of a memory model, and what the witness asks: whether
// a graph is consistent, and in what orders its events can be seen to
// happen. Each model is a file of its own, written from its published
// axioms; the search is given one and never asks which.
#pragma once

#include "graph.h"

namespace graphs {

struct model {
    // Whether G is consistent, given that it was before the events CHANGED
    // were added or made to read another write, each the last of its
    // thread (graph.h); given every event, the whole check.
    bool (*consistent)(const graph& g, const std::vector<ref>& changed);
    // Made in R's memory.
    void (*runs)(const graph& g, run_order& r);
};

// acyclic(po ∪ rf ∪ co ∪ fr): one memory, each access in turn.
extern const model sequential_consistency;
// x86 as g++ compiles the language's orders: store buffers.
extern const model x86_tso;
// The language's own model, as repaired in RC11.
extern const model rc11;

} // namespace graphs
