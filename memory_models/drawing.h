// An execution graph as Graphviz text, drawn as the memory-model literature
// draws it (herd's pictures): a column for each thread, its events in
// program order downwards, each named by a letter; rf red, co blue, fr
// orange; the initial writes small points. Graphviz lays it out.
#pragma once

#include <string>
#include <vector>

#include "graph.h"
#include "model.h"

namespace graphs {

struct picture {
    std::string name;                  // the graph's, and its title
    std::string title;
    std::vector<std::string> names;    // each location's
    bool race = false;                 // fill and join a data race's two accesses, if there is one
    bool sw_hb = false;                // draw sw, and where hb reaches another thread
    const breach* why = nullptr;       // drawn bold
};

std::string dot(const graph& g, const picture& p);

// An event as the picture labels it, without its letter: "Wrel x=1",
// "Racq y=0", "F sc".
std::string event_label(const event& e, const std::vector<std::string>& names);

} // namespace graphs
