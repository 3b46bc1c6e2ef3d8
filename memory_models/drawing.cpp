// An execution graph as Graphviz text. The edges are gathered first, each
// with its relation, so that a breach's edge that is already drawn is made
// bold rather than drawn twice; the text is made from them at the end.
#include "drawing.h"

#include <algorithm>
#include <string_view>

namespace graphs {
namespace {

struct line {
    ref from, to;
    std::string relation;
    bool bold = false;
};

const char* colour(std::string_view relation)
{
    if (relation == "rf")
        return "red";
    if (relation == "co")
        return "blue";
    if (relation == "fr")
        return "orange";
    if (relation == "sw")
        return "darkgreen";
    if (relation == "hb")
        return "purple";
    return "black";
}

const char* order_name(order o)
{
    switch (o) {
    case order::plain:
        return "na";
    case order::relaxed:
        return "rlx";
    case order::acquire:
        return "acq";
    case order::release:
        return "rel";
    case order::acq_rel:
        return "acq_rel";
    case order::seq_cst:
        break;
    }
    return "sc";
}

// A string as the dot language quotes it.
std::string quoted(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\' || c == '\n')
            out += '\\';
        out += c == '\n' ? 'n' : c;
    }
    return out + "\"";
}

std::string node(ref r)
{
    std::string out(is_initial(r) ? "i" : "e");
    if (!is_initial(r))
        out += std::to_string(r.thread) + "_";
    return out += std::to_string(r.index);
}

// a, b, ..., z, aa, ab, ...
std::string letter(int k)
{
    std::string out;
    for (k++; k > 0; k = (k - 1) / 26)
        out.insert(out.begin(), static_cast<char>('a' + (k - 1) % 26));
    return out;
}

ref ref_of(std::size_t t, std::size_t i)
{
    return {static_cast<std::int16_t>(t), static_cast<std::int16_t>(i)};
}

std::vector<line> lines_of(const graph& g, const picture& p)
{
    std::vector<line> out;
    for (std::size_t t = 0; t < g.threads.size(); t++) {
        int before = -1;
        for (std::size_t i = 0; i < g.threads[t].size(); i++) {
            const event& e = g.threads[t][i];
            if (e.what == kind::inside)
                continue;
            // A read-modify-write's two halves are one instruction: rmw, not po, joins them.
            if (before >= 0)
                out.push_back({ref_of(t, static_cast<std::size_t>(before)), ref_of(t, i), e.what == kind::write && e.rmw ? "rmw" : "po"});
            before = static_cast<int>(i);
        }
    }
    for (std::size_t t = 0; t < g.threads.size(); t++) {
        for (std::size_t i = 0; i < g.threads[t].size(); i++) {
            const event& e = g.threads[t][i];
            if (e.what != kind::read)
                continue;
            out.push_back({e.rf, ref_of(t, i), "rf"});
            ref next;
            if (co_next(g, e.rf, next))
                out.push_back({ref_of(t, i), next, "fr"});
        }
    }
    // co from the initial write goes without saying.
    for (const std::vector<ref>& order : g.co) {
        for (std::size_t k = 2; k < order.size(); k++)
            out.push_back({order[k - 1], order[k], "co"});
    }
    if (p.sw_hb && happens_before(g)) {
        const numbering n = number(g);
        const edges sw = synchronizes_with(g, n);
        for (const auto& [a, b] : sw)
            out.push_back({n.refs[static_cast<std::size_t>(a)], n.refs[static_cast<std::size_t>(b)], "sw"});
        // hb into an event from the latest event of another thread that
        // happens before it, where the event before it in its thread did
        // not already have that one before it.
        for (std::size_t t = 0; t < g.threads.size(); t++) {
            for (std::size_t i = 0; i < g.threads[t].size(); i++) {
                for (std::size_t u = 0; u < g.threads.size(); u++) {
                    const int seen = g.threads[t][i].hb[u];
                    if (u == t || seen == 0 || (i > 0 && g.threads[t][i - 1].hb[u] == seen))
                        continue;
                    const int a = n.base[u] + seen - 1;
                    const int b = n.base[t] + static_cast<int>(i);
                    if (std::find(sw.begin(), sw.end(), std::pair{a, b}) == sw.end())
                        out.push_back({ref_of(u, static_cast<std::size_t>(seen) - 1), ref_of(t, i), "hb"});
                }
            }
        }
    }
    race r{};
    if (p.race && find_race(g, r))
        out.push_back({r.a, r.b, "race"});
    if (p.why != nullptr) {
        // A model's own name for a po edge (ppo, say) replaces po's.
        for (const named_edge& e : p.why->shown) {
            const auto drawn = std::find_if(out.begin(), out.end(), [&e](const line& l) {
                return l.from == e.from && l.to == e.to && (l.relation == e.relation || l.relation == "po");
            });
            if (drawn != out.end())
                *drawn = {e.from, e.to, e.relation, true};
            else
                out.push_back({e.from, e.to, e.relation, true});
        }
    }
    return out;
}

} // namespace

std::string event_label(const event& e, const std::vector<std::string>& names)
{
    if (e.what == kind::fence)
        return std::string("F ") + order_name(e.ord);
    std::string out(e.what == kind::read ? "R" : "W");
    out += order_name(e.ord);
    return out += " " + names[static_cast<std::size_t>(e.loc)] + "=" + std::to_string(e.value);
}

std::string dot(const graph& g, const picture& p)
{
    const std::vector<line> lines = lines_of(g, p);
    const auto raced = [&lines](ref r) {
        return std::any_of(lines.begin(), lines.end(), [r](const line& l) { return l.relation == "race" && (l.from == r || l.to == r); });
    };
    std::string out = "digraph " + quoted(p.name) + " {\n";
    out += "  label=" + quoted(p.title) + ";\n  labelloc=t;\n  fontsize=12;\n  nodesep=0.5;\n";
    out += "  node [shape=none, margin=0.05, height=0.3, fontsize=12];\n  edge [fontsize=10, arrowsize=0.7];\n";
    // The initial writes, small points above the threads.
    for (std::size_t l = 0; l < g.inits.size(); l++) {
        const ref r{-1, static_cast<std::int16_t>(l)};
        out += "  " + node(r) + " [shape=point, width=0.08, xlabel=" + quoted(p.names[l] + "=" + std::to_string(g.inits[l].value)) + "];\n";
    }
    // Each thread's name above its column, the columns in order from left
    // to right, held so by edges along the row. (Graphviz 2.42 frees
    // memory twice laying out such a row across clusters: no clusters.)
    int k = 0;
    std::string heads = "  {rank=same";
    for (std::size_t t = 0; t < g.threads.size(); t++) {
        const std::string column = std::to_string(t);
        const std::string head = "t" + column;
        out.append("  ").append(head).append(" [label=\"P").append(column).append("\", fontcolor=gray30];\n");
        heads += t == 0 ? "; " : " -> ";
        heads += head;
        for (std::size_t l = 0; l < g.inits.size(); l++)
            out += "  " + node({-1, static_cast<std::int16_t>(l)}) + " -> " + head + " [style=invis];\n";
        std::string last = head;
        for (std::size_t i = 0; i < g.threads[t].size(); i++) {
            const event& e = g.threads[t][i];
            if (e.what == kind::inside)
                continue;
            if (last == head)
                out += "  " + head + " -> " + node(ref_of(t, i)) + " [style=invis, weight=10];\n";
            last = node(ref_of(t, i));
            out += "  " + last + " [label=" + quoted(letter(k++) + ": " + event_label(e, p.names)) + "";
            out += raced(ref_of(t, i)) ? ", shape=box, style=filled, fillcolor=mistyrose];\n" : "];\n";
        }
    }
    out += heads + " [style=invis];}\n";
    if (g.inits.size() > 1) {
        out += "  {rank=same; i0";
        for (std::size_t l = 1; l < g.inits.size(); l++)
            out += " -> i" + std::to_string(l);
        out += " [style=invis];}\n";
    }
    for (const line& l : lines) {
        // Edges down a thread hold its column straight; the others bend round.
        const bool order = !is_initial(l.from) && l.from.thread == l.to.thread && l.from.index < l.to.index;
        // An edge's name beside it, not as a label of dot's own placing,
        // on which Graphviz 2.42 fails when the edge joins a row.
        out += "  " + node(l.from) + " -> " + node(l.to) + " [xlabel=" + quoted(l.relation) + ", color=" + colour(l.relation) +
               ", fontcolor=" + colour(l.relation);
        if (order)
            out += ", weight=10";
        else
            out += ", constraint=false";
        if (l.relation == "race")
            out += ", dir=none, style=dashed";
        if (l.bold)
            out += ", style=bold, penwidth=2.5";
        out += "];\n";
    }
    return out + "}\n";
}

} // namespace graphs
