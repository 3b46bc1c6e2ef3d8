// What the search asks of a memory model, and what the witness asks: whether
// a graph is consistent, and in what orders its events can be seen to
// happen. Each model is a file of its own, written from its published
// axioms; the search is given one and never asks which.
#pragma once

#include "graph.h"

namespace graphs {

struct model {
    bool (*consistent)(const graph& g);
    run_order (*runs)(const graph& g);
};

// acyclic(po ∪ rf ∪ co ∪ fr): one memory, each access in turn.
extern const model sequential_consistency;
// x86 as g++ compiles the language's orders: store buffers.
extern const model x86_tso;
// The language's own model, as repaired in RC11.
extern const model rc11;

} // namespace graphs
