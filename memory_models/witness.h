// An execution told as a run, a step a line: the moments a model's run
// order puts before what is to be shown, in an order a run may take them,
// and the words for each.
#pragma once

#include <string>
#include <vector>

#include "graph.h"

namespace graphs {

// The moments of R that must come before TARGETS, and they, in one order a
// run may take; empty if R's order has a cycle.
std::vector<int> run_to(const run_order& r, const std::vector<int>& targets);

// The moments of R that must come before TARGETS, and they.
std::vector<bool> needed(const run_order& r, const std::vector<int>& targets);

// How many lines the moments IN are told in.
int steps(const graph& g, const run_order& r, const std::vector<bool>& in);

// Whether a run of G can have two threads' marks of being inside at once;
// and, of the pairs that can, the one that needs the fewest steps, if it
// needs fewer than FEWER_THAN, with that number.
struct inside_pair {
    bool any = false;
    std::vector<int> pair;
    int steps = 0;
};
inside_pair both_inside(const graph& g, const run_order& r, int fewer_than);

// Which model's terms the words use: one memory; store buffers; what
// happens before what.
enum class voice { interleaving, buffers, views };

std::vector<std::string> words(const graph& g, const run_order& r, const std::vector<int>& run, voice v,
                               const std::vector<std::string>& names, bool both);

// Two racing accesses, as "thread 0's plain store to x (line 5) and thread
// 1's relaxed load of x (line 9)".
std::string race_words(const graph& g, const race& found, const std::vector<std::string>& names);

} // namespace graphs
