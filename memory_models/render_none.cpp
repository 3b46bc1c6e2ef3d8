// For a build without Graphviz's library: no layout, and a plain word why.
#include "render.h"

bool render_svg(const std::string& /*dot*/, std::string& /*svg*/, std::string& why)
{
    why = "this build of litmus has no Graphviz library to lay out SVG; --dot writes the Graphviz text";
    return false;
}
