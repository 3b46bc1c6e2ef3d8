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
constexpr std::size_t none = static_cast<std::size_t>(-1);

// What a process ran and the names it took, in order: "a → b, renamed c".
struct step {
    std::string name{};
    bool renamed = false;   // a name it took, not a program it exec'd
};

struct process {
    int pid = 0;
    int parent = 0;
    std::string name{};
    std::string program{};   // the name of what it runs, which a rename leaves
    std::vector<step> steps{};
    std::int64_t born = 0;
    std::int64_t ended = -1;
    std::int64_t zombie = -1;   // from when a wait could return it
    std::int64_t reaped = -1;
    std::string how{};      // how it ended
    std::string reaper{};   // empty when the kernel reaped it
    std::size_t reaped_by = none;   // the reaper, unless that was proctrace or the kernel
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
    std::size_t process = 0;
    bool thread = false;     // a thread other than its process's first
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

// The picture's colours.
constexpr const char* running_colour = "#3a9d5d";
constexpr const char* waiting_colour = "#f0b429";
constexpr const char* zombie_colour = "#9e9e9e";
constexpr const char* fork_colour = "#222222";
constexpr const char* reap_colour = "#c0392b";
constexpr const char* pipe_colour = "#7b3fbf";

// TEXT, already escaped as the report has it, as XML text.
std::string xml(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// A run of writes, completed as it grows.
struct run {
    int fd = 0;   // its stream
    std::int64_t bytes = 0;
    int calls = 0;
    std::string first{};
    std::string source{};
    bool quoted = false;    // first holds all the quote can show
    std::string target{};   // where the bytes went, as /proc names it
    std::string into{};     // that, in words
};

// A line of the timeline: its text, or a run of writes, or a wait told
// only if it blocked for a column. Kept small: a long run has a line for
// each of its thousands of processes.
struct line {
    std::int64_t ns = 0;
    std::string task{};
    std::string text{};
    std::size_t writes = none;   // its run
    std::int64_t until = -1;     // a wait's: when it returned
};

// A pipe that the run wrote into: who wrote, and who held its read end.
struct pipe_use {
    std::string target{};
    std::int64_t first = 0;   // its first write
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
void quote(run& l, const event& e)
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
    std::vector<struct run> runs{};
    std::vector<pipe_use> pipes{};
    std::map<std::string, std::size_t> pipe_at{};   // by its name in /proc
    std::optional<std::size_t> root{};
    std::int64_t last = 0;

    std::size_t begin(int pid, int parent, const std::string& name, const std::string& program, std::int64_t ns) // NOLINT(bugprone-easily-swappable-parameters): a fork copies both
    {
        pids[pid] = processes.size();
        processes.push_back({pid, parent, name, program, {{program}}, ns});
        return processes.size() - 1;
    }

    // The newest process with PID; one that no event began is taken to begin at NS.
    std::size_t of(int pid, std::int64_t ns)
    {
        const auto known = pids.find(pid);
        return known != pids.end() ? known->second : begin(pid, 0, "", "", ns);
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
        std::string name = escaped(e.target);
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
        const auto [at, added] = pipe_at.try_emplace(e.target, pipes.size());
        if (added)
            pipes.push_back({e.target, e.ns});
        pipe_use* use = &pipes[at->second];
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
        if (run != open.end()) {
            struct run& r = runs[lines[run->second].writes];
            if (r.fd == e.fd && r.source == e.source && r.target == e.target) {
                r.bytes += e.bytes;
                r.calls++;
                quote(r, e);
                return;
            }
        }
        open[e.tid] = lines.size();
        lines.push_back({e.ns, label(e.pid, e.tid), "", runs.size()});
        runs.push_back({e.fd, e.bytes, 1, "", e.source, false, e.target, destination(e, i)});
        quote(runs.back(), e);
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
            p.program = e.name;
            p.steps.push_back({e.name});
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
        p.program = e.name;
        p.steps.push_back({e.name});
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
            p.reaped_by = e.other == tracer ? none : of(e.other, e.ns);
            add(e, "is reaped by " + p.reaper + " after " + ms_between(std::max<std::int64_t>(p.zombie, 0), e.ns) + " as a zombie");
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
            root = begin(e.pid, tracer, e.name, e.name, e.ns);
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
            const std::size_t child = begin(e.other, e.pid, processes[i].name, processes[i].program, e.ns);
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
        case happening::renamed: {
            // Told under the name it had until now.
            const std::string before = label(e.pid, e.tid);
            processes[i].name = e.name;
            processes[i].steps.push_back({e.name, true});
            const std::string after = title(processes[i]) + " from here on";
            lines.push_back({e.ns, before, e.tid == e.pid ? "takes the name " + escaped(e.name) + ": " + after
                                                          : "gives its process the name " + escaped(e.name) + ": " + after});
            break;
        }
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
            if (l.writes != none) {
                const struct run& r = runs[l.writes];
                const char* stream = r.fd == 1 ? "standard output" : "standard error";
                text = r.calls == 1 ? printed("writes %lld bytes to %s", static_cast<long long>(r.bytes), stream)
                                    : printed("writes %lld bytes in %d calls to %s", static_cast<long long>(r.bytes), r.calls, stream);
                text += r.into.empty() ? "" : ", " + r.into;
                // Bytes from a source never passed through the program, which has nothing to quote.
                text += r.source.empty() ? ": " + quoted(r.first) : (r.into.empty() ? " from " : ", from ") + escaped(r.source);
            }
            out += printed("%10.3f ms  ", static_cast<double>(micros(l.ns)) / 1e3) + (l.task.empty() ? "" : l.task + "  ") + text + "\n";
        }
    }

    // Each pipe written into, its writers | its readers.
    std::vector<std::string> piped() const
    {
        std::vector<std::string> out;
        for (const pipe_use& u : pipes) {
            std::vector<std::string> writers(u.writers.size());
            std::vector<std::string> readers(u.readers.size());
            const auto named = [&](std::size_t i) { return title(processes[i]); };
            std::transform(u.writers.begin(), u.writers.end(), writers.begin(), named);
            std::transform(u.readers.begin(), u.readers.end(), readers.begin(), named);
            out.push_back(listed(writers) + " | " + (readers.empty() ? "no traced reader" : listed(readers)) + "  (" + escaped(u.target) + ")");
        }
        return out;
    }

    // Process P's line in the tree, from its label on.
    static std::string entry(const process& p)
    {
        std::string story;
        for (const step& s : p.steps)
            story += (s.renamed ? ", renamed " : story.empty() ? "" : " → ") + escaped(s.name);
        std::string out = title(p) + ": " + story;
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
            const auto index = static_cast<std::size_t>(&p - processes.data());
            out.push_back({title(p), p.born, ended, p.reaped < 0 || p.reaper.empty() ? ended : p.reaped, &p.waits, depth, index});
            for (const std::size_t t : p.threads) {
                const thread& r = threads[t];
                const std::int64_t gone = r.ended < 0 ? last : r.ended;
                out.push_back({title(p, r.tid), r.born, gone, gone, &r.waits, depth, index, true});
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

    // The run as one SVG picture: the family tree on the left, beside a
    // lane a task, time across; running, waiting and zombie times in
    // colours; forks and reapings as arrows, pipes as dashed links from
    // writers to readers. Row 0 is proctrace, which reaps the program and
    // the orphans. Every name has had the report's escaping, and XML's.
    std::string svg(const std::vector<lane>& rows) const
    {
        constexpr double row_height = 20;
        constexpr double top = 70;
        constexpr double indent = 12;
        constexpr double char_width = 7.3;
        constexpr double lane_width = 900;
        std::vector<std::size_t> row_of(processes.size(), none);
        std::vector<std::size_t> parent_of(processes.size(), none);
        std::size_t name_width = 12;
        std::size_t depth = 0;
        for (std::size_t r = 0; r < rows.size(); r++) {
            if (!rows[r].thread)
                row_of[rows[r].process] = r + 1;
            name_width = std::max(name_width, rows[r].name.size() + (rows[r].depth > drawn_depth ? 14 : 0));
            depth = std::max(depth, std::min(rows[r].depth, drawn_depth) + (rows[r].thread ? 1 : 0));
        }
        for (std::size_t i = 0; i < processes.size(); i++) {
            for (const std::size_t child : processes[i].children)
                parent_of[child] = i;
        }
        const double left = 20 + indent * static_cast<double>(depth + 1) + char_width * static_cast<double>(name_width);
        const double span = std::max<double>(static_cast<double>(last), 1.0);
        const auto x = [&](std::int64_t ns) { return left + lane_width * static_cast<double>(ns) / span; };
        const auto y = [&](std::size_t row) { return top + row_height * static_cast<double>(row) + row_height / 2; };
        const auto name_x = [&](std::size_t depth) { return 10 + indent * static_cast<double>(std::min(depth, drawn_depth) + 1); };
        const double width = left + lane_width + 50;
        const double height = top + row_height * static_cast<double>(rows.size() + 1) + 40;
        std::string out = printed("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
                                  "viewBox=\"0 0 %.0f %.0f\" font-family=\"monospace\" font-size=\"12\">\n",
                                  width, height, width, height);
        out += "<defs>";
        for (const auto& [id, colour] : {std::pair{"fork", fork_colour}, {"reap", reap_colour}, {"pipe", pipe_colour}})
            out += printed("<marker id=\"%s\" viewBox=\"0 0 10 10\" refX=\"10\" refY=\"5\" markerWidth=\"6\" markerHeight=\"6\" orient=\"auto\">"
                           "<path d=\"M0,0 L10,5 L0,10 z\" fill=\"%s\"/></marker>",
                           id, colour);
        out += "</defs>\n<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
        // The legend.
        double at = 10;
        for (const auto& [what, colour, line] : {std::tuple{"running", running_colour, false}, {"blocked in a wait", waiting_colour, false},
                                                 {"zombie", zombie_colour, false}, {"fork", fork_colour, true},
                                                 {"reaping", reap_colour, true}, {"pipe, writer to reader", pipe_colour, true}}) {
            out += line ? printed("<line x1=\"%.1f\" y1=\"20\" x2=\"%.1f\" y2=\"20\" stroke=\"%s\" stroke-width=\"2\"%s/>", at, at + 24, colour,
                                  std::string(colour) == pipe_colour ? " stroke-dasharray=\"4 3\"" : "")
                        : printed("<rect x=\"%.1f\" y=\"14\" width=\"24\" height=\"12\" fill=\"%s\"/>", at, colour);
            out += printed("<text x=\"%.1f\" y=\"24\">%s</text>\n", at + 30, what);
            at += 30 + char_width * static_cast<double>(std::strlen(what)) + 20;
        }
        out += printed("<text x=\"10\" y=\"50\">Family tree</text><text x=\"%.1f\" y=\"50\">Lanes: time across, %s in all</text>\n", left,
                       xml(ms(last)).c_str());
        out += printed("<g class=\"tracer\"><text x=\"10\" y=\"%.1f\">proctrace[%d]</text></g>\n", y(0) + 4, tracer);
        for (std::size_t r = 0; r < rows.size(); r++) {
            const lane& l = rows[r];
            const double row_y = y(r + 1);
            // The tree: a line from its parent's row, or for a thread its process's.
            const std::size_t parent = l.thread ? row_of[l.process] : parent_of[l.process] == none ? 0 : row_of[parent_of[l.process]];
            const double from_x = l.thread ? name_x(l.depth) + 3 : parent == 0 ? 13 : name_x(l.depth - 1) + 3;
            if (parent != none)
                out += printed("<path d=\"M%.1f,%.1f V%.1f H%.1f\" fill=\"none\" stroke=\"#999\"/>", from_x, y(parent) + 5, row_y,
                               name_x(l.depth) + (l.thread ? indent : 0) - 2);
            out += printed("<g class=\"%s\"><text x=\"%.1f\" y=\"%.1f\">%s%s</text>", l.thread ? "thread" : "process", name_x(l.depth) + (l.thread ? indent : 0),
                           row_y + 4, l.depth > drawn_depth ? printed("[depth %zu] ", l.depth).c_str() : "", xml(l.name).c_str());
            const auto bar = [&](std::int64_t from, std::int64_t to, const char* colour, const char* what) {
                out += printed("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.2f\" height=\"12\" fill=\"%s\"><title>%s</title></rect>", x(from), row_y - 6,
                               std::max(x(to) - x(from), 0.5), colour, (xml(l.name) + " " + what + " from " + xml(ms(from)) + " to " + xml(ms(to))).c_str());
            };
            bar(l.born, l.ended, running_colour, "runs");
            for (const auto& [from, to] : *l.waits)
                bar(from, to, waiting_colour, "waits");
            if (l.reaped > l.ended)
                bar(l.ended, l.reaped, zombie_colour, "is a zombie");
            out += "</g>\n";
        }
        const auto arrow = [&](std::int64_t ns, std::size_t from, std::size_t to, const char* kind, const char* colour, const std::string& what) {
            const double end = y(to) + (to > from ? -6 : 6);
            out += printed("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" stroke-width=\"1.5\"%s marker-end=\"url(#%s)\"><title>%s</title></line>\n",
                           x(ns), y(from), x(ns), end, colour, std::string(kind) == "pipe" ? " stroke-dasharray=\"4 3\"" : "", kind, what.c_str());
        };
        for (std::size_t i = 0; i < processes.size(); i++) {
            const process& p = processes[i];
            if (row_of[i] == none)
                continue;
            if (parent_of[i] != none && row_of[parent_of[i]] != none)
                arrow(p.born, row_of[parent_of[i]], row_of[i], "fork", fork_colour, xml(title(processes[parent_of[i]]) + " forks " + title(p)));
            if (p.reaped >= 0 && !p.reaper.empty()) {
                const std::size_t by = p.reaped_by == none ? 0 : row_of[p.reaped_by];
                if (by != none)
                    arrow(p.reaped, row_of[i], by, "reap", reap_colour, xml(title(p) + " is reaped by " + p.reaper));
            }
        }
        for (const pipe_use& u : pipes) {
            for (const std::size_t w : u.writers) {
                for (const std::size_t r : u.readers) {
                    if (row_of[w] != none && row_of[r] != none && w != r)
                        arrow(u.first, row_of[w], row_of[r], "pipe", pipe_colour,
                              xml(title(processes[w]) + " | " + title(processes[r]) + "  (" + escaped(u.target) + ")"));
                }
            }
        }
        // The time axis.
        const double axis = top + row_height * static_cast<double>(rows.size() + 1) + 8;
        out += printed("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"black\"/>\n", left, axis, left + lane_width, axis);
        for (int tick = 0; tick <= 4; tick++) {
            const auto ns = static_cast<std::int64_t>(span * tick / 4);
            out += printed("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"black\"/><text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%s</text>\n",
                           x(ns), axis, x(ns), axis + 5, x(ns), axis + 18, xml(ms(ns)).c_str());
        }
        return out + "</svg>\n";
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

std::string picture(int tracer, const std::vector<event>& events)
{
    reporter r{tracer};
    for (const event& e : events)
        r.take(e);
    return r.svg(r.root ? r.rows(r.processes[*r.root]) : std::vector<lane>{});
}

std::string report(int tracer, const std::vector<event>& events, int columns)
{
    reporter r{tracer};
    for (const event& e : events)
        r.take(e);
    std::string out = printed("proctrace: orphans are adopted by proctrace[%d], which reaps them as init would; without it they would go to "
                              "the nearest subreaper, else to PID 1 of the PID namespace, which in a container with no init process may "
                              "never reap them\n\n",
                              tracer);
    // Room enough at once, never filled: a string that grew by doubling
    // would hold its old copy and its new at the end of a long run.
    out.reserve((r.lines.size() + r.processes.size() + r.threads.size()) * 2 * (static_cast<std::size_t>(std::max(columns, 80)) + 64));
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
