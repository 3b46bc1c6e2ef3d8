// A graph in Graphviz's dot language laid out and drawn by Graphviz's own
// library, so that the kit writes no layout of its own.
#pragma once

#include <string>

// DOT drawn as SVG, into SVG; false, with why Graphviz could not, in WHY.
bool render_svg(const std::string& dot, std::string& svg, std::string& why);
