// Graphviz's library: the text read into a graph, laid out by dot and
// rendered as SVG in the process's one context, then freed.
#include "render.h"

#include <gvc.h>

namespace {

// Graphviz reports through a function it is given, with no room for the
// caller's own data: what it says lands here, the first error kept.
std::string* said = nullptr;

int keep(char* message)
{
    if (said != nullptr && said->empty() && message != nullptr) {
        *said = message;
        while (!said->empty() && (said->back() == '\n' || said->back() == ' '))
            said->pop_back();
    }
    return 0;
}

// One context for the process, kept to its end: Graphviz 2.42's text
// measurer holds on to fonts of a context freed before, and reads them
// after they are gone in the next.
GVC_t* context()
{
    static GVC_t* const gvc = gvContext();
    return gvc;
}

} // namespace

bool render_svg(const std::string& dot, std::string& svg, std::string& why)   // NOLINT(bugprone-easily-swappable-parameters): the picture, then the reason
{
    std::string message;
    said = &message;
    static_cast<void>(agseterr(AGERR));
    static_cast<void>(agseterrf(keep));
    const auto failed = [&](const char* call) {
        why = std::string(call) + ": " + (message.empty() ? "Graphviz gave no reason" : message);
        said = nullptr;
        return false;
    };
    GVC_t* const gvc = context();
    if (gvc == nullptr)
        return failed("gvContext");
    Agraph_t* g = agmemread(dot.c_str());
    if (g == nullptr)
        return failed("agmemread");
    bool ok = gvLayout(gvc, g, "dot") == 0;
    if (!ok) {
        agclose(g);
        return failed("gvLayout");
    }
    char* data = nullptr;
    unsigned int length = 0;
    ok = gvRenderData(gvc, g, "svg", &data, &length) == 0 && data != nullptr;
    if (ok)
        svg.assign(data, length);
    gvFreeRenderData(data);
    gvFreeLayout(gvc, g);
    agclose(g);
    if (!ok)
        return failed("gvRenderData");
    said = nullptr;
    return true;
}
