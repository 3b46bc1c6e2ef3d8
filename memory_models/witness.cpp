// The witness's words: what each moment of a run did, in the terms of the
// model that allowed it.
#include "witness.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <iterator>
#include <cstdio>

namespace graphs {
namespace {

std::string printed(const char* format, auto... args)
{
    char line[512];
    // Every line made here is far shorter than the buffer.
    static_cast<void>(std::snprintf(line, sizeof line, format, args...));
    return line;
}

const char* order_name(order o)
{
    switch (o) {
    case order::plain:
        return "plain";
    case order::relaxed:
        return "relaxed";
    case order::acquire:
        return "acquire";
    case order::release:
        return "release";
    case order::acq_rel:
        return "acq_rel";
    case order::seq_cst:
        break;
    }
    return "seq_cst";
}

const char* rmw_name(rmw_op op)
{
    return op == rmw_op::exchange ? "exchange" : op == rmw_op::add ? "fetch_add" : "compare-exchange";
}

// A write's own moment is its number; a read-modify-write's write is told
// with its read, and the initial writes are no step.
bool told(const graph& g, const moment& m)
{
    return !is_initial(m.e) && !(at(g, m.e).what == kind::write && at(g, m.e).rmw);
}

std::string whose(const graph& /*g*/, ref w)
{
    return is_initial(w) ? "the initial value" : printed("thread %d's store", w.thread);
}

} // namespace

namespace {

// Each moment's direct predecessors, laid out flat: those of moment k are
// list[start[k]] up to list[start[k + 1]].
struct predecessors {
    std::vector<int> start;
    std::vector<int> list;
};

void predecessors_of(const run_order& r, predecessors& p)
{
    thread_local std::vector<int> fill;
    p.start.assign(r.moments.size() + 1, 0);
    for (const auto& edge : r.before)
        p.start[static_cast<std::size_t>(edge.second) + 1]++;
    for (std::size_t k = 0; k < r.moments.size(); k++)
        p.start[k + 1] += p.start[k];
    p.list.resize(r.before.size());
    fill.assign(p.start.begin(), p.start.end() - 1);
    for (const auto& [a, b] : r.before)
        p.list[static_cast<std::size_t>(fill[static_cast<std::size_t>(b)]++)] = a;
}

void close_over(const predecessors& p, const std::vector<int>& targets, std::vector<bool>& in)
{
    thread_local std::vector<int> todo;
    in.assign(p.start.size() - 1, false);
    todo.assign(targets.begin(), targets.end());
    while (!todo.empty()) {
        const auto k = static_cast<std::size_t>(todo.back());
        todo.pop_back();
        if (in[k])
            continue;
        in[k] = true;
        for (int i = p.start[k]; i < p.start[k + 1]; i++)
            todo.push_back(p.list[static_cast<std::size_t>(i)]);
    }
}

} // namespace

std::vector<bool> needed(const run_order& r, const std::vector<int>& targets)
{
    predecessors p;
    predecessors_of(r, p);
    std::vector<bool> in;
    close_over(p, targets, in);
    return in;
}

std::vector<int> run_to(const run_order& r, const std::vector<int>& targets)
{
    const std::vector<bool> in = needed(r, targets);
    const auto size = r.moments.size();
    std::vector<std::vector<int>> after(size);
    std::vector<int> waits(size, 0);
    for (const auto& [a, b] : r.before) {
        if (in[static_cast<std::size_t>(a)] && in[static_cast<std::size_t>(b)]) {
            after[static_cast<std::size_t>(a)].push_back(b);
            waits[static_cast<std::size_t>(b)]++;
        }
    }
    // Each step taken from the thread that took the last, while it can go
    // on, else from the first thread that can: the fewest switches to
    // follow. A store buffer drains only when nothing else can happen, so
    // that what waits in it is seen waiting.
    const auto rank = [&](int k, int thread) {
        const moment& m = r.moments[static_cast<std::size_t>(k)];
        return std::make_pair(m.drain ? 2 : m.e.thread == thread ? 0 : 1, k);
    };
    std::vector<int> ready;
    for (std::size_t k = 0; k < size; k++) {
        if (in[k] && waits[k] == 0)
            ready.push_back(static_cast<int>(k));
    }
    std::vector<int> run;
    int thread = -1;
    while (!ready.empty()) {
        const auto pick = std::min_element(ready.begin(), ready.end(), [&](int a, int b) { return rank(a, thread) < rank(b, thread); });
        const int m = *pick;
        ready.erase(pick);
        run.push_back(m);
        thread = r.moments[static_cast<std::size_t>(m)].e.thread;
        std::copy_if(after[static_cast<std::size_t>(m)].begin(), after[static_cast<std::size_t>(m)].end(), std::back_inserter(ready),
                     [&waits](int a) { return --waits[static_cast<std::size_t>(a)] == 0; });
    }
    if (run.size() != static_cast<std::size_t>(std::count(in.begin(), in.end(), true)))
        return {};
    return run;
}

inside_pair both_inside(const graph& g, const run_order& r, int fewer_than)
{
    inside_pair out;
    thread_local numbering n;
    number(g, n);
    thread_local std::vector<ref> marks;
    marks.clear();
    for (std::size_t t = 0; t < g.threads.size(); t++) {
        for (std::size_t i = 0; i < g.threads[t].size(); i++) {
            if (g.threads[t][i].what == kind::inside)
                marks.push_back({static_cast<std::int16_t>(t), static_cast<std::int16_t>(i)});
        }
    }
    if (marks.size() < 2)
        return out;
    // The step after a mark, which ends its stay inside, or -1.
    const auto after = [&](ref mark) {
        const auto& th = g.threads[static_cast<std::size_t>(mark.thread)];
        return static_cast<std::size_t>(mark.index) + 1 < th.size() ? n.of({mark.thread, static_cast<std::int16_t>(mark.index + 1)}) : -1;
    };
    // Which marks' leaving must come before each moment, a bit a mark:
    // handed on along the run order, each moment taken after those it
    // needs (Kahn's order), when what it has is whole.
    const std::size_t size = r.moments.size();
    const std::size_t width = (marks.size() + 63) / 64;
    thread_local std::vector<int> start;
    thread_local std::vector<int> next;
    thread_local std::vector<int> ins;
    thread_local std::vector<int> ready;
    thread_local std::vector<std::uint64_t> left;
    start.assign(size + 1, 0);
    ins.assign(size, 0);
    for (const auto& [a, b] : r.before) {
        start[static_cast<std::size_t>(a) + 1]++;
        ins[static_cast<std::size_t>(b)]++;
    }
    for (std::size_t k = 0; k < size; k++)
        start[k + 1] += start[k];
    next.resize(r.before.size());
    ready.assign(start.begin(), start.end() - 1);
    for (const auto& [a, b] : r.before)
        next[static_cast<std::size_t>(ready[static_cast<std::size_t>(a)]++)] = b;
    left.assign(size * width, 0);
    for (std::size_t m = 0; m < marks.size(); m++) {
        if (after(marks[m]) >= 0)
            left[static_cast<std::size_t>(after(marks[m])) * width + m / 64] |= std::uint64_t{1} << (m % 64);
    }
    ready.clear();
    for (std::size_t k = 0; k < size; k++) {
        if (ins[k] == 0)
            ready.push_back(static_cast<int>(k));
    }
    std::size_t done = 0;
    while (!ready.empty()) {
        const auto a = static_cast<std::size_t>(ready.back());
        ready.pop_back();
        done++;
        for (int j = start[a]; j < start[a + 1]; j++) {
            const auto b = static_cast<std::size_t>(next[static_cast<std::size_t>(j)]);
            for (std::size_t w = 0; w < width; w++)
                left[b * width + w] |= left[a * width + w];
            if (--ins[b] == 0)
                ready.push_back(static_cast<int>(b));
        }
    }
    // A consistent graph's run order has no cycle.
    if (done < size)
        return out;
    const auto has_left = [&](std::size_t m, std::size_t before) {
        return (left[static_cast<std::size_t>(n.of(marks[m])) * width + before / 64] >> (before % 64) & 1) != 0;
    };
    // Each mark needs its thread's steps before it, at least.
    const auto least = [&](ref mark) {
        const auto& th = g.threads[static_cast<std::size_t>(mark.thread)];
        return static_cast<int>(std::count_if(th.begin(), th.begin() + mark.index + 1, [&](const event& e) { return !(e.what == kind::write && e.rmw); }));
    };
    for (std::size_t a = 0; a < marks.size(); a++) {
        for (std::size_t b = a + 1; b < marks.size(); b++) {
            // Both inside at once: neither's mark needs the other to have left.
            if (marks[a].thread == marks[b].thread || has_left(b, a) || has_left(a, b))
                continue;
            out.any = true;
            const int at_least = least(marks[a]) + least(marks[b]);
            if (at_least >= fewer_than || (!out.pair.empty() && at_least >= out.steps))
                continue;
            std::vector<int> pair = {n.of(marks[a]), n.of(marks[b])};
            const int count = steps(g, r, needed(r, pair));
            if (count < fewer_than && (out.pair.empty() || count < out.steps)) {
                out.pair = std::move(pair);
                out.steps = count;
            }
        }
    }
    return out;
}

int steps(const graph& g, const run_order& r, const std::vector<bool>& in)
{
    int n = 0;
    for (std::size_t k = 0; k < in.size(); k++)
        n += in[k] && told(g, r.moments[k]) ? 1 : 0;
    return n;
}

std::vector<std::string> words(const graph& g, const run_order& r, const std::vector<int>& run, voice v,
                               const std::vector<std::string>& names, bool both)
{
    const numbering n = number(g);
    if (v == voice::views)
        happens_before(g);
    std::vector<int> when(r.moments.size(), -1);
    for (std::size_t s = 0; s < run.size(); s++)
        when[static_cast<std::size_t>(run[s])] = static_cast<int>(s);
    std::vector<std::string> lines;
    for (std::size_t s = 0; s < run.size(); s++) {
        const moment& m = r.moments[static_cast<std::size_t>(run[s])];
        if (!told(g, m))
            continue;
        const event& e = at(g, m.e);
        const int t = m.e.thread;
        const char* name = e.loc >= 0 ? names[static_cast<std::size_t>(e.loc)].c_str() : "";
        std::string line;
        if (e.what == kind::inside) {
            const bool last = both && s + 1 == run.size();
            lines.push_back(printed("thread %d is inside", t) + (last ? ", and so both threads are" : ""));
            continue;
        }
        if (e.what == kind::fence) {
            line = printed("thread %d fences (%s)", t, order_name(e.ord));
            if (v == voice::buffers)
                line += e.ord == order::seq_cst ? ": mfence, with its store buffer empty" : ": no instruction";
            lines.push_back(line);
            continue;
        }
        if (e.what == kind::write) {
            if (m.drain) {
                lines.push_back(printed("thread %d's store buffer drains %s = %d into memory", t, name, e.value));
                continue;
            }
            line = printed("thread %d stores %s = %d", t, name, e.value);
            if (v == voice::buffers)
                line += e.ord == order::seq_cst ? " straight into memory (xchg), with its store buffer empty" : " into its store buffer";
            else if (v == voice::views || e.ord == order::plain)
                line += printed(" (%s)", order_name(e.ord));
            // A write placed before one already made says so.
            const auto& order = g.co[static_cast<std::size_t>(e.loc)];
            for (std::size_t k = static_cast<std::size_t>(e.co) + 1; k < order.size() && v != voice::buffers; k++) {
                const int other = n.of(order[k]);
                if (when[static_cast<std::size_t>(other)] >= 0 && when[static_cast<std::size_t>(other)] < static_cast<int>(s)) {
                    line += printed(", placed before %s (%s = %d) in coherence order", whose(g, order[k]).c_str(), name, at(g, order[k]).value);
                    break;
                }
            }
            lines.push_back(line);
            continue;
        }
        const event& w = at(g, e.rf);
        if (e.op != rmw_op::none) {
            line = printed("thread %d's %s of %s reads %d (%s)", t, rmw_name(e.op), name, e.value, whose(g, e.rf).c_str());
            line += e.rmw ? printed(" and stores %d", at(g, {m.e.thread, static_cast<std::int16_t>(m.e.index + 1)}).value) : " and fails";
            if (v == voice::buffers)
                line += ", locked, with its store buffer empty";
            else if (v == voice::views)
                line += printed(" (%s)", order_name(e.ord));
            lines.push_back(line);
            continue;
        }
        line = printed("thread %d loads %s = %d", t, name, e.value);
        if (v == voice::buffers) {
            // Its own store, not yet drained at this moment, is in its buffer.
            bool buffered = false;
            if (!is_initial(e.rf) && e.rf.thread == t && w.ord != order::seq_cst) {
                int drained = -1;
                for (std::size_t k = n.refs.size(); k < r.moments.size(); k++) {
                    if (r.moments[k].e == e.rf)
                        drained = when[k];
                }
                buffered = drained < 0 || drained > static_cast<int>(s);
            }
            lines.push_back(line + (buffered ? " from its own store buffer" : " from memory: " + whose(g, e.rf)));
            continue;
        }
        if (v != voice::views) {
            lines.push_back(line + (e.ord == order::plain ? " (plain): " : ": ") + whose(g, e.rf));
            continue;
        }
        // Why it may: nothing later in coherence happens before it.
        line += printed(" (%s): %s", order_name(e.ord), whose(g, e.rf).c_str());
        if (!is_initial(e.rf) && e.rf.thread != t && hb(g, e.rf, m.e))
            line += ", which happens before this load";
        ref next;
        if (co_next(g, e.rf, next))
            line += printed("; %s (%s = %d) is later in coherence order but does not happen before this load", whose(g, next).c_str(), name,
                            at(g, next).value);
        else
            line += ", the latest in coherence order";
        lines.push_back(line);
    }
    return lines;
}

std::string race_words(const graph& g, const race& found, const std::vector<std::string>& names)
{
    const auto one = [&](ref r) {
        const event& e = at(g, r);
        const bool write = e.what == kind::write;
        return printed("thread %d's %s %s %s %s (line %d)", r.thread, order_name(e.ord), write ? "store" : "load", write ? "to" : "of",
                       names[static_cast<std::size_t>(e.loc)].c_str(), e.line);
    };
    return one(found.a) + " and " + one(found.b);
}

} // namespace graphs
