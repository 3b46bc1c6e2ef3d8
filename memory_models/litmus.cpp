// litmus: the tests the memory-model literature publishes, in their C form,
// and small C programs of pthreads and atomics, explored in every execution
// under interleaving, x86-TSO and the language's own rules. For each model:
// how many executions and final states there are, and whether the
// condition's proposition holds (or the program's assertion fails) never,
// sometimes or always; and, drawn by Graphviz, the execution that meets it
// or why none can. With --run, each also runs on this machine's own CPUs,
// and each final state is shown with how often it came about here beside
// the verdicts.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "drawing.h"
#include "fail.h"
#include "litmus_machine.h"
#include "litmus_reader.h"
#include "render.h"

namespace {

const char* const usage = "usage: litmus [--states] [--witness] [--unroll N] [--run N] [--dot DIR] [--svg DIR] [--all] [--hb] FILE...";
const char* const help =
    "litmus: every execution of each C litmus test under interleaving, x86-TSO and the language's\n"
    "rules: how many there are, their final states, and whether the condition holds never,\n"
    "sometimes or always. A FILE.c is a C program whose main starts threads, joins them and\n"
    "asserts: whether the assertion can fail.\n"
    "usage: litmus [--states] [--witness] [--unroll N] [--run N] [--dot DIR] [--svg DIR] [--all] [--hb] FILE...\n"
    "options:\n"
    "  --states   list every final state, marking with * those that meet the proposition\n"
    "  --witness  show the shortest execution that meets it, a step a line\n"
    "  --unroll N run a loop that stores at most N passes (1 to 100, 2 unless given); an\n"
    "             execution that would go further is cut, counted and not judged\n"
    "  --run N    also run each test N times on this machine, each thread on a CPU of its own,\n"
    "             and show each final state with how often it came about beside the verdicts\n"
    "  --dot DIR  draw, for each model, that execution as a Graphviz graph, TEST.MODEL.dot in\n"
    "             DIR; where none meets it, a candidate that does, and the cycle the model\n"
    "             forbids in bold\n"
    "  --svg DIR  the same drawings laid out by Graphviz, as TEST.MODEL.svg\n"
    "  --all      draw every execution besides, numbered: TEST.MODEL.1.dot, ...\n"
    "  --hb       draw synchronizes-with and happens-before too, under C++\n"
    "  --help     print this and exit";

// A litmus test is a page at most: a longer file, such as /dev/zero, is a
// mistake, and is not read to its end.
constexpr std::size_t most_read = std::size_t{1024} * 1024;

// The file's text, or false after saying why it cannot be read.
bool read_file(const char* path, std::string& text)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        static_cast<void>(fail("open", errno, path));
        return false;
    }
    ssize_t got = 0;
    try {
        std::array<char, 65536> buf{};
        while (text.size() <= most_read && (got = read(fd, buf.data(), buf.size())) > 0)
            text.append(buf.data(), static_cast<std::size_t>(got));
    } catch (const std::bad_alloc&) {
        close(fd);
        static_cast<void>(fail(path, ENOMEM));
        return false;
    }
    const int err = errno;
    close(fd);
    if (got < 0)
        static_cast<void>(fail("read", err, path));
    else if (text.size() > most_read)
        static_cast<void>(std::fprintf(stderr, "litmus: %s: longer than %zu bytes, more than any litmus test\n", path, most_read));
    return got == 0;
}

const char* plural(long long n, const char* one, const char* many)
{
    return n == 1 ? one : many;
}

void print_steps(const std::vector<std::string>& lines)
{
    int step = 0;
    for (const std::string& line : lines)
        std::printf("%3d. %s\n", ++step, line.c_str());
}

// Where the drawings go, and which are drawn.
struct drawings {
    const char* dot = nullptr;   // a directory, or none
    const char* svg = nullptr;
    bool all = false;
    bool sw_hb = false;
};

// What a run was asked for.
struct choices {
    bool states = false;
    bool witness = false;
    int unroll = default_unroll;
    long long runs = 0;   // on this machine, with --run
    drawings d;
};

void show(const litmus_test& t, const model_name& m, const exploration& e, const choices& o)
{
    const bool states = o.states;
    const bool witness = o.witness;
    std::vector<std::vector<std::int32_t>> finals(e.outcomes.size());
    std::transform(e.outcomes.begin(), e.outcomes.end(), finals.begin(), [&t](const auto& outcome) { return final_state(t, outcome); });
    std::sort(finals.begin(), finals.end());
    finals.erase(std::unique(finals.begin(), finals.end()), finals.end());
    const long long n = e.executions;
    const long long k = e.wanted;
    const long long distinct = static_cast<long long>(finals.size());
    // Only complete executions are judged: those blocked in a wait or cut at
    // the loop bound are counted beside them.
    const bool incomplete = e.blocked > 0 || e.cut > 0;
    std::printf("%s: %lld %s%s", m.name, n, incomplete ? "complete " : "", plural(n, "execution", "executions"));
    if (incomplete) {
        std::printf(" (%lld blocked", static_cast<long long>(e.blocked));
        if (e.cut > 0)
            std::printf(", %lld cut at the bound of %d %s", static_cast<long long>(e.cut), o.unroll, plural(o.unroll, "pass", "passes"));
        std::printf(")");
    }
    std::printf(", %lld final %s, ", distinct, plural(distinct, "state", "states"));
    const char* fails = t.asserting ? "the assertion " : "";
    // A race makes the program's behaviour undefined: no verdict holds.
    if (e.racy > 0)
        std::printf("undefined: a data race in %lld of %lld executions\n  the first: %s\n", static_cast<long long>(e.racy), n, e.race.c_str());
    else if (n == 0)
        std::puts("no verdict: no execution is complete");
    else if (k == 0 || k == n)
        std::printf("%s%s\n", fails, k == 0 ? (t.asserting ? "never fails" : "never") : (t.asserting ? "always fails" : "always"));
    else
        std::printf("%s%s (%lld of %lld executions)\n", fails, t.asserting ? "can fail" : "sometimes", k, n);
    for (std::size_t i = 0; states && i < finals.size(); i++)
        std::printf("  %s%s\n", state_text(t, finals[i]).c_str(), holds(t, finals[i]) ? " *" : "");
    if (!witness)
        return;
    if (e.racy > 0) {
        std::printf("%s: the shortest execution that races\n", m.name);
        print_steps(e.race_witness);
        return;
    }
    const char* meets = t.asserting ? "in which the assertion fails" : "that meets the proposition";
    if (n == 0) {
        std::printf("%s: no execution is complete, and none is shown\n", m.name);
        return;
    }
    if (k == 0) {
        std::printf("%s: no %sexecution %s\n", m.name, incomplete ? "complete " : "", t.asserting ? "fails the assertion" : "meets the proposition");
        return;
    }
    std::printf("%s: the shortest execution %s\n", m.name, meets);
    print_steps(e.witness);
}

// The CPUs in SET, as "0, 1 and 2".
std::string cpu_list(const cpu_set_t& set, int count)
{
    std::string text;
    for (int cpu = 0, listed = 0; listed < count; cpu++) {
        if (!CPU_ISSET(cpu, &set))
            continue;
        text += (listed == 0 ? "" : listed + 1 == count ? " and " : ", ") + std::to_string(cpu);
        listed++;
    }
    return text;
}

// Runs the test RUNS times on CPUS and shows each final state, those seen and
// those a model allows, with how often it came about and each model's
// verdict. Returns 0; 1 after saying that this x86-64 machine did what
// x86-TSO forbids; 2 when the runs failed.
int show_runs(const char* path, const litmus_test& t, const std::vector<exploration>& found, const choices& o, const cpu_set_t& cpus)
{
    const long long runs = o.runs;
    const int threads = static_cast<int>(t.threads.size());
    const int free = CPU_COUNT(&cpus);
    if (free < threads) {
        std::printf("this machine (%s): not run: %d threads and %d %s for litmus, so they would not all run at once\n", this_machine, threads, free,
                    plural(free, "CPU", "CPUs"));
        return 0;
    }
    machine_runs got;
    const std::map<std::vector<std::int32_t>, long long>& seen = got.seen;
    const char* call = "";
    if (const int err = run_on_cpus(t, runs, cpus, o.unroll, got, &call); err != 0) {
        static_cast<void>(fail(call, err, path));
        return 2;
    }
    std::set<std::vector<std::int32_t>> allowed[std::size(litmus_models)];
    constexpr std::size_t x86_tso = 1;
    static_assert(litmus_models[x86_tso].model == memory_model::x86_tso);
    std::set<std::vector<std::int32_t>> states;
    for (std::size_t m = 0; m < found.size(); m++) {
        for (const std::vector<std::int32_t>& outcome : found[m].outcomes)
            allowed[m].insert(final_state(t, outcome));
        states.insert(allowed[m].begin(), allowed[m].end());
    }
    long long held = 0;
    for (const auto& [state, count] : seen) {
        states.insert(state);
        held += holds(t, state) ? count : 0;
    }
    std::printf("this machine (%s), CPUs %s: %lld %s, ", this_machine, cpu_list(cpus, threads).c_str(), runs, plural(runs, "run", "runs"));
    if (got.cut > 0)
        std::printf("%lld cut at the bound of %d %s and not counted, ", got.cut, o.unroll, plural(o.unroll, "pass", "passes"));
    std::printf("%s in %lld of them\n", t.asserting ? "the assertion failed" : "the proposition held", held);
    int status = 0;
    for (const std::vector<std::int32_t>& state : states) {
        const auto at = seen.find(state);
        const long long count = at == seen.end() ? 0 : at->second;
        std::string verdicts;
        for (std::size_t m = 0; m < found.size(); m++) {
            const char* verdict = allowed[m].count(state) != 0 ? "allowed" : "forbidden";
            // A race leaves the language no verdict on any state.
            if (found[m].racy > 0)
                verdict = "undefined";
            verdicts += std::string(m == 0 ? "" : ", ") + litmus_models[m].name + ": " + verdict;
        }
        std::printf("  %s%s seen in %lld of %lld runs; %s\n", state_text(t, state).c_str(), holds(t, state) ? " *" : "", count, runs,
                    verdicts.c_str());
        const bool tso_forbids = allowed[x86_tso].count(state) == 0;
        if (held_to_tso && count > 0 && tso_forbids) {
            static_cast<void>(std::fprintf(stderr, "litmus: %s: this machine ended in %s in %lld of %lld runs, which x86-TSO forbids: the model or this machine is broken\n",
                                           path, state_text(t, state).c_str(), count, runs));
            status = 1;
        }
    }
    return status;
}

// TEXT written to DIR/NAME; false after saying why not, with nothing left behind.
bool write_file(const std::string& dir, const std::string& name, const std::string& text)   // NOLINT(bugprone-easily-swappable-parameters): where, then what
{
    const std::string path = dir + "/" + name;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd == -1) {
        static_cast<void>(fail("open", errno, path.c_str()));
        return false;
    }
    std::size_t done = 0;
    ssize_t put = 0;
    while (done < text.size() && (put = write(fd, text.data() + done, text.size() - done)) > 0)
        done += static_cast<std::size_t>(put);
    int err = put < 0 ? errno : ENOSPC;
    if (close(fd) == -1 && done == text.size()) {
        err = errno;
        done = 0;
    }
    if (done == text.size())
        return true;
    static_cast<void>(fail("write", err, path.c_str()));
    unlink(path.c_str());
    return false;
}

// One picture, as Graphviz text, laid out as SVG, or both, as asked.
bool put_picture(const drawings& d, const graphs::graph& g, const graphs::picture& p)
{
    const std::string text = graphs::dot(g, p);
    if (d.dot != nullptr && !write_file(d.dot, p.name + ".dot", text))
        return false;
    if (d.svg == nullptr)
        return true;
    std::string svg;
    std::string why;
    if (!render_svg(text, svg, why)) {
        static_cast<void>(std::fprintf(stderr, "litmus: %s: %s\n", p.name.c_str(), why.c_str()));
        return false;
    }
    return write_file(d.svg, p.name + ".svg", svg);
}

// The drawings of test T under model M, whose exploration is E: its witness,
// its race, or why it never meets the proposition; and with --all every
// execution. False after saying why one could not be made.
bool draw(const litmus_test& t, const model_name& m, const exploration& e, const drawings& d, int unroll)
{
    // A test's name may hold a slash, which no file's name can.
    std::string name = t.name;
    std::replace(name.begin(), name.end(), '/', '_');
    // Races, sw and hb are the language's: the machines' models have none.
    const bool cpp = m.model == memory_model::cpp;
    graphs::picture p{name + "." + m.name, {}, t.vars, cpp, cpp && d.sw_hb, nullptr};
    const std::string under = t.name + " under " + m.name + ": ";
    const litmus_program program = program_of(t, unroll);
    const auto threads = static_cast<std::int32_t>(t.threads.size());
    graphs::breach why;
    std::shared_ptr<const graphs::graph> g;
    if (e.racy > 0) {
        g = e.race_graph;
        p.title = under + "a data race (the two accesses filled and joined): undefined";
    } else if (e.wanted > 0) {
        g = e.witness_graph;
        p.title = under + "the shortest execution that meets\n" + t.condition;
    } else {
        g = first_candidate(program.run, threads, program.cells, [&t](const std::vector<std::int32_t>& outcome) { return holds(t, final_state(t, outcome)); });
        if (g == nullptr) {
            std::printf("%s: no candidate execution without a cycle in po ∪ rf meets the proposition: nothing to draw\n", m.name);
        } else {
            why = rules_of(m.model).why(*g);
            if (why.axiom == nullptr)
                throw std::logic_error("a candidate that meets the proposition breaks no rule of " + std::string(m.name));
            p.why = &why;
            p.title = under + "no execution meets " + t.condition + "\na candidate that meets it breaks " + why.axiom + ": the edges in bold";
        }
    }
    if (g != nullptr && !put_picture(d, *g, p))
        return false;
    if (!d.all)
        return true;
    p.why = nullptr;
    long long k = 0;
    bool ok = true;
    each_execution(m.model, program.run, threads, program.cells, [&](const graphs::graph& x) {
        const std::vector<std::int32_t> state = final_state(t, outcome_of(x));
        p.name = name + "." + m.name + "." + std::to_string(++k);
        p.title = under + "execution " + std::to_string(k) + "\n" + state_text(t, state) + (holds(t, state) ? " (meets the proposition)" : "");
        ok = ok && put_picture(d, x, p);
    });
    return ok;
}

// Explores and shows the test in PATH, a C program when it ends in .c,
// draws it and runs it on CPUS as asked; FIRST until a test has been shown.
// Returns 0, or the exit status its failure calls for.
int litmus(const char* path, const choices& o, const cpu_set_t& cpus, bool& first)
{
    std::string text;
    if (!read_file(path, text))
        return 2;
    std::variant<litmus_test, refusal> got;
    const std::string name = path;
    try {
        if (name.ends_with(".c")) {
            const std::size_t slash = name.find_last_of('/');
            const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
            got = read_program(text, base.substr(0, base.size() - 2));
        } else {
            got = read_test(text);
        }
    } catch (const std::bad_alloc&) {
        static_cast<void>(fail(path, ENOMEM));
        return 2;
    }
    if (const refusal* no = std::get_if<refusal>(&got)) {
        static_cast<void>(std::fprintf(stderr, "litmus: %s:%d: %s\n", path, no->line, no->what.c_str()));
        return 2;
    }
    const litmus_test& t = std::get<litmus_test>(got);
    std::vector<exploration> found;
    for (const model_name& m : litmus_models) {
        try {
            found.push_back(explore_test(t, m.model, o.unroll));
        } catch (const std::length_error& e) {
            static_cast<void>(std::fprintf(stderr, "litmus: %s: under %s, %s\n", path, m.name, e.what()));
            return 2;
        } catch (const std::bad_alloc&) {
            static_cast<void>(fail(path, ENOMEM));
            return 2;
        }
    }
    std::printf("%s%s (%s): %s\n", first ? "" : "\n", t.name.c_str(), path, t.condition.c_str());
    first = false;
    for (std::size_t i = 0; i < found.size(); i++)
        show(t, litmus_models[i], found[i], o);
    for (std::size_t i = 0; i < found.size() && (o.d.dot != nullptr || o.d.svg != nullptr); i++) {
        try {
            if (!draw(t, litmus_models[i], found[i], o.d, o.unroll))
                return 2;
        } catch (const std::length_error& e) {
            static_cast<void>(std::fprintf(stderr, "litmus: %s: drawing under %s, %s\n", path, litmus_models[i].name, e.what()));
            return 2;
        } catch (const std::bad_alloc&) {
            static_cast<void>(fail(path, ENOMEM));
            return 2;
        }
    }
    return o.runs > 0 ? show_runs(path, t, found, o, cpus) : 0;
}

// Whether DIR is a directory that drawings can be written into; if not, says why.
bool usable(const char* dir)
{
    const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd == -1 || access(dir, W_OK) == -1) {
        static_cast<void>(fail(dir, errno));
        if (fd != -1)
            close(fd);
        return false;
    }
    close(fd);
    return true;
}


int run(int argc, char** argv)
{
    choices o;
    std::vector<const char*> files;
    bool options = true;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (options && arg == "--help") {
            std::puts(help);
            return flush_output();
        }
        if (options && (arg == "--states" || arg == "--witness")) {
            (arg == "--states" ? o.states : o.witness) = true;
        } else if (options && arg == "--unroll") {
            const std::string n = i + 1 < argc ? argv[++i] : "";
            if (n.empty() || n.size() > 3 || n.find_first_not_of("0123456789") != std::string::npos || std::stoi(n) < 1 || std::stoi(n) > 100) {
                static_cast<void>(std::fprintf(stderr, "litmus: --unroll wants a number of passes from 1 to 100, not '%s'\n", n.c_str()));
                return 2;
            }
            o.unroll = std::stoi(n);
        } else if (options && arg == "--run") {
            const char* n = i + 1 < argc ? argv[++i] : "";
            char* end = nullptr;
            errno = 0;
            o.runs = std::strtoll(n, &end, 10);
            if (*n < '0' || *n > '9' || *end != '\0' || errno != 0 || o.runs < 1 || o.runs > most_runs) {
                static_cast<void>(std::fprintf(stderr, "litmus: --run takes a number of runs from 1 to %lld, not '%s'; %s\n", most_runs, n, usage));
                return 2;
            }
        } else if (options && (arg == "--dot" || arg == "--svg")) {
            if (++i == argc) {
                static_cast<void>(std::fprintf(stderr, "litmus: %s wants a directory; %s\n", arg.c_str(), usage));
                return 2;
            }
            (arg == "--dot" ? o.d.dot : o.d.svg) = argv[i];
        } else if (options && (arg == "--all" || arg == "--hb")) {
            (arg == "--all" ? o.d.all : o.d.sw_hb) = true;
        } else if (options && arg == "--") {
            options = false;
        } else if (options && arg.size() > 1 && arg[0] == '-') {
            static_cast<void>(std::fprintf(stderr, "litmus: unknown option %s; %s\n", arg.c_str(), usage));
            return 2;
        } else {
            files.push_back(argv[i]);
        }
    }
    if (files.empty()) {
        static_cast<void>(std::fprintf(stderr, "%s\n", usage));
        return 2;
    }
    if ((o.d.all || o.d.sw_hb) && o.d.dot == nullptr && o.d.svg == nullptr) {
        static_cast<void>(std::fprintf(stderr, "litmus: %s draws only with --dot or --svg; %s\n", o.d.all ? "--all" : "--hb", usage));
        return 2;
    }
    const std::array<const char*, 2> dirs{o.d.dot, o.d.svg};
    if (std::any_of(dirs.begin(), dirs.end(), [](const char* dir) { return dir != nullptr && !usable(dir); }))
        return 2;
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (o.runs > 0 && sched_getaffinity(0, sizeof cpus, &cpus) == -1)
        return fail("sched_getaffinity", errno) + 1;
    // A test this machine broke outweighs one that could not be read.
    int status = 0;
    bool first = true;
    for (const char* path : files) {
        const int got = litmus(path, o, cpus, first);
        if (got == 1 || status == 0)
            status = got;
    }
    return flush_output() != 0 ? 1 : status;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        static_cast<void>(fail("malloc", ENOMEM));
        return 2;
    } catch (const std::exception& e) {
        static_cast<void>(std::fprintf(stderr, "litmus: %s\n", e.what()));
        return 2;
    }
}
