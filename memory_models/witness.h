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

// Two threads' marks of being inside such that a run of G can have both
// inside at once, the pair that needs the fewest steps, with that number
// in FEWEST; empty when no run of G has them so.
std::vector<int> both_inside(const graph& g, const run_order& r, int& fewest);

// Which model's terms the words use: one memory; store buffers; what
// happens before what.
enum class voice { interleaving, buffers, views };

std::vector<std::string> words(const graph& g, const run_order& r, const std::vector<int>& run, voice v,
                               const std::vector<std::string>& names, bool both);

// Two racing accesses, as "thread 0's plain store to x (line 5) and thread
// 1's relaxed load of x (line 9)".
std::string race_words(const graph& g, const race& found, const std::vector<std::string>& names);

} // namespace graphs
