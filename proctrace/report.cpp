// The report's rules: how events become lines. Writes of one task to one
// stream, from one source, make one line until its process does anything
// else (a fork, a wait, an adoption, a stop...), and quote the first line
// they wrote together; a process is a zombie from its exit to the wait that
// returns it, unless the kernel reaps it at once; a pid or tid used again
// is a new task; the started program's reaping is where a shell would print
// its prompt. A wait is told where it began, once its return shows how long
// it blocked. Its cost grows with the events, not their square: no walk
// recurses, and the tree's indentation stops growing at a depth.
#include "report.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

namespace {

// How many levels deep the tree still indents; a line below says its depth.
constexpr std::size_t drawn_depth = 20;

struct process {
    int pid = 0;
    int parent = 0;
    std::string name{};
    std::vector<std::string> programs{};
    std::int64_t born = 0;
    std::int64_t ended = -1;
    std::int64_t zombie = -1;   // from when a wait could return it
    std::int64_t reaped = -1;
    std::string how{};      // how it ended
    std::string reaper{};   // empty when the kernel reaped it
    int why = 0;            // the kernel reaped it: a reaped_by_kernel
    bool adopted = false;
    std::vector<std::size_t> threads{};   // other than its first
    std::vector<std::size_t> children{};
    std::map<int, std::size_t> writing{};   // a task's run of writes still open: its line
    std::vector<std::pair<std::int64_t, std::int64_t>> waits{};   // its first thread's, in order
};

struct thread {
    int tid = 0;
    std::int64_t born = 0;
    std::int64_t ended = -1;
    bool execed = false;   // it called exec and carried on as the process
    std::vector<std::pair<std::int64_t, std::int64_t>> waits{};
};

// A task's row of the lanes: its times.
struct lane {
    std::string name{};
    std::int64_t born = 0;
    std::int64_t ended = 0;
    std::int64_t reaped = 0;
    const std::vector<std::pair<std::int64_t, std::int64_t>>* waits = nullptr;
    std::size_t depth = 0;   // in the family tree
};

// What a lane shows for the column [from, to): '#' if the task ran at any
// moment of it, 'w' if all that part of it was inside one wait, else 'z' if
// it was a zombie, '.' before it started, and nothing once it was gone. An
// instant counts in the column it falls in.
char mark(const lane& r, double from, double to)
{
    const auto during = [&](std::int64_t begin, std::int64_t end) {
        const auto a = static_cast<double>(begin);
        const auto b = static_cast<double>(end);
        return a < to && (b > from || (a == b && a >= from));
    };
    if (during(r.born, r.ended)) {
        const double a = std::max(from, static_cast<double>(r.born));
        const double b = std::min(to, static_cast<double>(r.ended));
        const auto covers = [&](const auto& w) { return static_cast<double>(w.first) <= a && static_cast<double>(w.second) >= b; };
        return r.waits != nullptr && std::any_of(r.waits->begin(), r.waits->end(), covers) ? 'w' : '#';
    }
    if (r.reaped > r.ended && during(r.ended, r.reaped))
        return 'z';
    return to <= static_cast<double>(r.born) ? '.' : ' ';
}

// A line of the timeline; a run of writes is completed as it grows.
struct line {
    std::int64_t ns = 0;
    std::string task{};
    std::string text{};
    int fd = 0;   // a run of writes: its stream
    std::int64_t bytes = 0;
    int calls = 0;
    std::string first{};
    std::string source{};
    bool quoted = false;   // first holds all the quote can show
    std::string target{};   // where the run's bytes went, as /proc names it
    std::string into{};     // that, in words
    std::int64_t until = -1;   // a wait's line: when it returned, told only if it blocked for a column
};

// A pipe that the run wrote into: who wrote, and who held its read end.
struct pipe_use {
    std::string target{};
    std::vector<std::size_t> writers{};   // processes, in the order they first wrote
    std::vector<std::size_t> readers{};
};

// "a, b and c".
std::string listed(const std::vector<std::string>& names)
{
    std::string words;
    for (std::size_t i = 0; i < names.size(); i++)
        words += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return words;
}

void add_once(std::vector<std::size_t>& to, std::size_t i)
{
    if (std::find(to.begin(), to.end(), i) == to.end())
        to.push_back(i);
}

std::string printed(const char* format, auto... args)
{
    char buf[512];
    // Every line made here fits; a longer one is cut, never overrun.
    static_cast<void>(std::snprintf(buf, sizeof buf, format, args...));
    return buf;
}

// Times are printed to the microsecond, and a span between two printed
// times is their difference, so that the printed times add up.
std::int64_t micros(std::int64_t ns)
{
    return ns >= 0 ? (ns + 500) / 1000 : -((-ns + 500) / 1000);
}

std::string ms(std::int64_t ns)
{
    return printed("%.3f ms", static_cast<double>(micros(ns)) / 1e3);
}

// From FROM to TO, as their printed times differ.
std::string ms_between(std::int64_t from, std::int64_t to)
{
    return ms((micros(to) - micros(from)) * 1000);
}

std::string signal_name(int sig)
{
    const char* abbrev = sigabbrev_np(sig);
    return abbrev != nullptr ? std::string("SIG") + abbrev : printed("signal %d", sig);
}

// TEXT with a line end shown as \n, anything else unprintable as \xNN, and
// each of ALSO after a backslash, so that it keeps to its line.
std::string escaped(const std::string& text, const char* also = "")
{
    std::string shown;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\n')
            shown += "\\n";
        else if (c != '\0' && std::strchr(also, c) != nullptr)
            shown += std::string("\\") + c;
        else if (u < 0x20 || u >= 0x7f)
            shown += printed("\\x%02x", u);
        else
            shown += c;
    }
    return shown;
}

// A program's path and its argument vector, escaped, as exec got them.
std::string command(const event& e)
{
    std::string words = escaped(e.argv.empty() ? e.name : e.argv[0]);
    for (std::size_t i = 1; i < e.argv.size(); i++)
        words += ' ' + escaped(e.argv[i]);
    return words;
}

// The first line written, cut to 40 bytes, escaped.
std::string quoted(const std::string& bytes)
{
    const std::size_t newline = bytes.find('\n');
    const std::size_t end = std::min({newline == std::string::npos ? bytes.size() : newline + 1, bytes.size(), quoted_bytes});
    std::string shown(1, '"');
    shown += escaped(bytes.substr(0, end), "\"\\");
    return shown += '"';
}

// Exec under ptrace keeps the caller's privileges: what the program file
// would have given it and did not, from a mask of lost_*.
std::string withheld(int lost)
{
    std::vector<const char*> kinds;
    for (const auto& [bit, kind] : {std::pair{lost_set_user_id, "set-user-ID bit"}, std::pair{lost_set_group_id, "set-group-ID bit"},
                                    std::pair{lost_capabilities, "file capabilities"}}) {
        if ((lost & bit) != 0)
            kinds.push_back(kind);
    }
    if (kinds.empty())
        return "";
    std::string words = kinds[0];
    for (std::size_t i = 1; i < kinds.size(); i++)
        words += std::string(i + 1 == kinds.size() ? " and " : ", ") + kinds[i];
    return "; it runs without the privileges of its " + words + " under ptrace";
}

// What a parent asked for that made the kernel reap its child at once.
const char* asked(int why)
{
    switch (why) {
    case parent_ignores_sigchld:
        return "ignores SIGCHLD";
    case parent_asks_not_to_wait:
        return "asks not to wait";
    default:
        return nullptr;
    }
}

// A run's quote grows from each call's first bytes, until it holds a line
// end or all the quote shows; a call of which only the start is known ends
// it, since the bytes after that start are unknown.
void quote(line& l, const event& e)
{
    if (l.quoted)
        return;
    l.first += e.text;
    l.quoted = l.first.find('\n') != std::string::npos || l.first.size() >= quoted_bytes || std::cmp_less(e.text.size(), e.bytes);
}

// Process P, or its task TID however it is numbered.
std::string title(const process& p, int tid = 0)
{
    const std::string name = escaped(p.name);
    return tid == 0 ? printed("%s[%d]", name.c_str(), p.pid) : printed("%s[%d/%d]", name.c_str(), p.pid, tid);
}

struct reporter {
    int tracer;
    std::vector<process> processes{};   // in the order they began, so a pid used again is a process of its own
    std::vector<thread> threads{};
    std::map<int, std::size_t> pids{};   // the newest process with a pid
    std::map<int, std::size_t> tids{};
    std::vector<line> lines{};
    std::vector<pipe_use> pipes{};
    std::optional<std::size_t> root{};
    std::int64_t last = 0;

    std::size_t begin(int pid, int parent, const std::string& name, std::int64_t ns)
    {
        pids[pid] = processes.size();
        processes.push_back({pid, parent, name, {name}, ns});
        return processes.size() - 1;
    }

    // The newest process with PID; one that no event began is taken to begin at NS.
    std::size_t of(int pid, std::int64_t ns)
    {
        const auto known = pids.find(pid);
        return known != pids.end() ? known->second : begin(pid, 0, "", ns);
    }

    std::string label(int pid, int tid = 0) const
    {
        if (pid == tracer)
            return printed("proctrace[%d]", pid);
        const auto known = pids.find(pid);
        if (known == pids.end())
            return printed("[%d]", pid);
        return title(processes[known->second], tid == pid ? 0 : tid);
    }

    void add(const event& e, const std::string& text)
    {
        lines.push_back({e.ns, label(e.pid, e.tid), text});
    }

    // What PID does next comes after the writes of its tasks so far.
    void interrupt(int pid)
    {
        const auto known = pids.find(pid);
        if (known != pids.end())
            processes[known->second].writing.clear();
    }

    // Where a write went, in words: "a pipe to wc[9018]", "the file a.txt".
    std::string destination(const event& e, std::size_t writer)
    {
        const std::string name = escaped(e.target);
        switch (e.into) {
        case sink::unknown:
            return "";
        case sink::file:
            return "the file " + name;
        case sink::terminal:
            return "the terminal " + name;
        case sink::null:
            return name;
        case sink::device:
            return "the device " + name;
        case sink::socket:
            return "a socket";
        case sink::other:
            return name;
        case sink::pipe:
        case sink::fifo:
            break;
        }
        auto use = std::find_if(pipes.begin(), pipes.end(), [&](const pipe_use& u) { return u.target == e.target; });
        if (use == pipes.end())
            use = pipes.insert(pipes.end(), {e.target});
        add_once(use->writers, writer);
        std::vector<std::string> readers;
        for (const int pid : e.readers) {
            add_once(use->readers, of(pid, e.ns));
            readers.push_back(label(pid));
        }
        const std::string pipe = e.into == sink::pipe ? "a pipe" : "the named pipe " + name;
        return readers.empty() ? pipe : pipe + " to " + listed(readers);
    }

    void write(const event& e, std::size_t i)
    {
        std::map<int, std::size_t>& open = processes[i].writing;
        const auto run = open.find(e.tid);
        if (run != open.end() && lines[run->second].fd == e.fd && lines[run->second].source == e.source && lines[run->second].target == e.target) {
            line& l = lines[run->second];
            l.bytes += e.bytes;
            l.calls++;
            quote(l, e);
            return;
        }
        open[e.tid] = lines.size();
        lines.push_back({e.ns, label(e.pid, e.tid), "", e.fd, e.bytes, 1, "", e.source, false, e.target, destination(e, i)});
        quote(lines.back(), e);
    }

    // Processes started and not yet ended.
    std::string running() const
    {
        std::string names;
        for (const auto& [pid, i] : pids) {
            if (processes[i].ended < 0)
                names += (names.empty() ? "" : ", ") + title(processes[i]);
        }
        return names;
    }

    // An exec from a thread other than the first ends every other thread,
    // the first too, and the caller takes the process's pid.
    void exec(const event& e, std::size_t i)
    {
        process& p = processes[i];
        const std::string lost = withheld(e.code);
        if (e.other == 0 || e.other == e.pid) {
            add(e, "execs " + command(e) + lost);
            p.name = e.name;
            p.programs.push_back(e.name);
            return;
        }
        // Labelled by the name the process had before the exec.
        const std::string caller = title(p, e.other);
        lines.push_back({e.ns, title(p, e.pid), "ends: its thread " + caller + " calls exec"});
        const auto t = tids.find(e.other);
        if (t != tids.end()) {
            threads[t->second].ended = e.ns;
            threads[t->second].execed = true;
        }
        p.name = e.name;
        p.programs.push_back(e.name);
        lines.push_back({e.ns, caller, "execs " + command(e) + ", and carries on as " + title(p) + lost});
    }

    // An exit is told as it begins; its process is a zombie only once the
    // exit is done, which the line says when that is another moment.
    static std::string became_zombie(const event& e)
    {
        if (micros(e.zombie_ns) <= micros(e.ns))
            return "";
        return " (starts to exit; is a zombie at " + ms(e.zombie_ns) + ")";
    }

    void reap(const event& e, std::size_t i)
    {
        process& p = processes[i];
        p.reaped = e.ns;
        if (e.other == 0) {
            p.why = e.code;
            const char* why = asked(e.code);
            add(e, "is reaped by the kernel at once" + (why == nullptr ? "" : ": its parent " + label(p.parent) + " " + why));
        } else {
            interrupt(e.other);
            p.reaper = label(e.other);
            add(e, "is reaped by " + p.reaper +  " after " + ms_between(std::max<std::int64_t>(p.zombie, 0), e.ns) + " as a zombie");
        }
        if (i == root) {
            const std::string still = running();
            lines.push_back({e.ns, "", "(a shell would print its next prompt now; " +
                                           (still.empty() ? std::string("nothing it started is still running)")
                                                          : "still running: " + still + ")")});
        }
    }

    void take(const event& e)
    {
        last = std::max(last, e.ns);
        if (e.what == happening::starts) {
            root = begin(e.pid, tracer, e.name, e.ns);
            add(e, "starts " + command(e) + withheld(e.code));
            return;
        }
        const std::size_t i = of(e.pid, e.ns);
        if (e.what == happening::writes) {
            write(e, i);
            return;
        }
        // Whatever else its process does comes between two lines of writes,
        // so that the timeline shows the writes on either side of it.
        processes[i].writing.clear();
        switch (e.what) {
        case happening::starts:
        case happening::writes:
            break;
        case happening::forks: {
            const std::size_t child = begin(e.other, e.pid, processes[i].name, e.ns);
            processes[i].children.push_back(child);
            add(e, "forks " + title(processes[child]));
            break;
        }
        case happening::creates_thread:
            tids[e.other] = threads.size();
            processes[i].threads.push_back(threads.size());
            threads.push_back({e.other, e.ns});
            add(e, "creates thread " + title(processes[i], e.other));
            break;
        case happening::execs:
            exec(e, i);
            break;
        case happening::exits:
            processes[i].ended = e.ns;
            processes[i].zombie = std::max(e.ns, e.zombie_ns);
            processes[i].how = printed("exited with status %d", e.code);
            add(e, printed("exits with status %d", e.code) + became_zombie(e));
            break;
        case happening::killed: {
            const std::string signal = signal_name(e.code) + (e.core ? " (core dumped)" : "");
            processes[i].ended = e.ns;
            processes[i].zombie = std::max(e.ns, e.zombie_ns);
            processes[i].how = "was killed by " + signal;
            add(e, "is killed by " + signal + became_zombie(e));
            break;
        }
        case happening::ends: {
            const auto t = tids.find(e.tid);
            if (t != tids.end())
                threads[t->second].ended = e.ns;
            add(e, "ends");
            break;
        }
        case happening::stopped:
            add(e, "is stopped by " + signal_name(e.code));
            break;
        case happening::continues:
            add(e, "continues");
            break;
        case happening::orphaned:
            interrupt(e.other);
            add(e, "is orphaned: its parent " + label(processes[i].parent) + " has exited; adopted by " + label(e.other));
            processes[i].parent = e.other;
            processes[i].adopted = true;
            break;
        case happening::reaped:
            reap(e, i);
            break;
        case happening::waits: {
            const auto t = tids.find(e.tid);
            auto& waits = e.tid == e.pid || t == tids.end() ? processes[i].waits : threads[t->second].waits;
            waits.emplace_back(e.from_ns, e.ns);
            lines.push_back({e.from_ns, label(e.pid, e.tid), "calls " + escaped(e.name) + ", and waits until " + ms(e.ns)});
            lines.back().until = e.ns;
            break;
        }
        }
    }

    // The timeline, in the order of the times; a wait is told where it
    // began, if it blocked for a lane's column, CELL, at least.
    void timeline(std::string& out, double cell) const
    {
        out += "Timeline\n";
        std::vector<std::size_t> order(lines.size());
        for (std::size_t i = 0; i < order.size(); i++)
            order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return lines[a].ns < lines[b].ns; });
        for (const std::size_t i : order) {
            const line& l = lines[i];
            if (l.until >= 0 && static_cast<double>(l.until - l.ns) < cell)
                continue;
            std::string text = l.text;
            if (l.calls > 0) {
                const char* stream = l.fd == 1 ? "standard output" : "standard error";
                text = l.calls == 1 ? printed("writes %lld bytes to %s", static_cast<long long>(l.bytes), stream)
                                    : printed("writes %lld bytes in %d calls to %s", static_cast<long long>(l.bytes), l.calls, stream);
                text += l.into.empty() ? "" : ", " + l.into;
                // Bytes from a source never passed through the program, which has nothing to quote.
                text += l.source.empty() ? ": " + quoted(l.first) : (l.into.empty() ? " from " : ", from ") + escaped(l.source);
            }
            out += printed("%10.3f ms  ", static_cast<double>(micros(l.ns)) / 1e3) + (l.task.empty() ? "" : l.task + "  ") + text + "\n";
        }
    }

    // Each pipe written into, its writers | its readers.
    std::vector<std::string> piped() const
    {
        std::vector<std::string> out;
        for (const pipe_use& u : pipes) {
            std::vector<std::string> writers;
            std::vector<std::string> readers;
            for (const std::size_t w : u.writers)
                writers.push_back(title(processes[w]));
            for (const std::size_t r : u.readers)
                readers.push_back(title(processes[r]));
            out.push_back(listed(writers) + " | " + (readers.empty() ? "nothing traced" : listed(readers)) + "  (" + escaped(u.target) + ")");
        }
        return out;
    }

    // Process P's line in the tree, from its label on.
    static std::string entry(const process& p)
    {
        std::string programs;
        for (const std::string& name : p.programs)
            programs += (programs.empty() ? "" : " → ") + escaped(name);
        std::string out = title(p) + ": " + programs;
        if (p.ended < 0)
            return out + ", still running at the end\n";
        out += ", " + p.how + " after " + ms(p.ended - p.born);
        const char* why = asked(p.why);
        if (p.reaped >= 0 && p.reaper.empty())
            out += std::string(", reaped by the kernel at once") + (why == nullptr ? "" : std::string(" (its parent ") + why + ")");
        else if (p.reaped >= 0)
            out += ", a zombie for " + ms_between(p.zombie, p.reaped) + ", reaped by " + p.reaper;
        return out + (p.adopted ? " (adopted)\n" : "\n");
    }

    // Thread T's line in the tree, of process P, from its label on.
    static std::string entry(const process& p, const thread& t)
    {
        std::string out = "thread " + title(p, t.tid);
        if (t.ended < 0)
            return out + ": still running at the end\n";
        return out + ": ran " + ms(t.ended - t.born) + (t.execed ? ", then called exec and carried on as the process\n" : "\n");
    }

    // The tree from process TOP down: each process's threads, then its
    // children, below it. A walk with a stack of its own, for a chain of
    // thousands of generations; and past drawn_depth the indentation stops
    // growing, so that no line grows with the depth but its number.
    void tree(std::string& out, const process& top) const
    {
        struct level {
            const process* p;
            std::size_t next;     // its next thread or child
            std::size_t depth;    // of its threads and children
            std::size_t indent;   // their indentation's length
        };
        std::string indent;
        std::vector<level> stack{{&top, 0, 1, 0}};
        out += entry(top);
        while (!stack.empty()) {
            const level at = stack.back();
            const process& p = *at.p;
            const std::size_t count = p.threads.size() + p.children.size();
            if (at.next == count) {
                stack.pop_back();
                continue;
            }
            stack.back().next++;
            const bool final = at.next + 1 == count;
            indent.resize(at.indent);
            out += indent + (at.depth > drawn_depth ? printed("[depth %zu] ", at.depth) : "") + (final ? "└─ " : "├─ ");
            if (at.next < p.threads.size()) {
                out += entry(p, threads[p.threads[at.next]]);
                continue;
            }
            const process& child = processes[p.children[at.next - p.threads.size()]];
            out += entry(child);
            if (at.depth < drawn_depth)
                indent += final ? "   " : "│  ";
            stack.push_back({&child, 0, at.depth + 1, indent.size()});
        }
    }

    // A row a task, its process's threads below it, then its children.
    std::vector<lane> rows(const process& top) const
    {
        std::vector<lane> out;
        std::vector<std::pair<const process*, std::size_t>> stack{{&top, 0}};
        while (!stack.empty()) {
            const auto [at, depth] = stack.back();
            const process& p = *at;
            stack.pop_back();
            // Until it is a zombie, it is still running its exit.
            const std::int64_t ended = p.ended < 0 ? last : p.zombie;
            // The kernel reaped it at once: no time as a zombie.
            out.push_back({title(p), p.born, ended, p.reaped < 0 || p.reaper.empty() ? ended : p.reaped, &p.waits, depth});
            for (const std::size_t t : p.threads) {
                const thread& r = threads[t];
                const std::int64_t gone = r.ended < 0 ? last : r.ended;
                out.push_back({title(p, r.tid), r.born, gone, gone, &r.waits, depth});
            }
            for (auto child = p.children.rbegin(); child != p.children.rend(); ++child)
                stack.emplace_back(&processes[*child], depth + 1);
        }
        return out;
    }

    // The lanes' columns, as many as fit COLUMNS beside the names of ROWS.
    static int cells(const std::vector<lane>& rows, int columns)
    {
        std::size_t width = 0;
        for (const lane& r : rows)
            width = std::max(width, r.name.size());
        return std::max(10, columns - static_cast<int>(width) - 3);
    }

    double cell(int cells) const
    {
        return std::max<double>(static_cast<double>(last), 1.0) / cells;
    }

    void lanes(std::string& out, const std::vector<lane>& rows, int columns) const
    {
        std::size_t width = 0;
        for (const lane& r : rows)
            width = std::max(width, r.name.size());
        const int count = cells(rows, columns);
        const double span = cell(count);
        out += printed("Lanes: one column is %.3f ms; . not yet started, # running, w blocked in a wait, z zombie\n", span / 1e6);
        for (const lane& r : rows) {
            std::string bar;
            for (int c = 0; c < count; c++)
                bar += mark(r, c * span, (c + 1) * span);
            out += r.name + std::string(width - r.name.size(), ' ') + " |" + bar + "|\n";
        }
        for (const std::string& p : piped())
            out += "pipe: " + p + "\n";
    }
};

} // namespace

std::string report(int tracer, const std::vector<event>& events, int columns)
{
    reporter r{tracer};
    for (const event& e : events)
        r.take(e);
    std::string out = printed("proctrace: orphans are adopted by proctrace[%d], which reaps them as init would; without it they would go to "
                              "the nearest subreaper, else to PID 1 of the PID namespace, which in a container with no init process may "
                              "never reap them\n\n",
                              tracer);
    if (!r.root) {
        r.timeline(out, 0);
        return out;
    }
    const std::vector<lane> rows = r.rows(r.processes[*r.root]);
    r.timeline(out, r.cell(r.cells(rows, columns)));
    out += "\nFamily tree\n";
    const process& top = r.processes[*r.root];
    r.tree(out, top);
    const std::vector<std::string> pipes = r.piped();
    for (const std::string& p : pipes)
        out += "pipe: " + p + "\n";
    out += '\n';
    r.lanes(out, rows, columns);
    return out;
}
