// litmus, run as a program on the kit's own litmus tests, whose verdicts the
// literature publishes, and on tests it must refuse; the reader driven
// directly for what each construct means.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "litmus_machine.h"
#include "litmus_reader.h"
#include "lock_programs.h"
#include "process.h"

namespace {

const char* const kit = LITMUS_DIR;

#ifdef SANITIZED
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#ifdef __SANITIZE_THREAD__
constexpr bool thread_sanitized = true;
#else
constexpr bool thread_sanitized = false;
#endif


struct verdict {
    bool allowed;   // whether the condition's outcome can happen
    long long executions;
    long long racy = 0;   // of them, those with a data race
};

// The kit's tests, and the published verdicts of each under interleaving,
// x86-TSO and the language's rules (RC11, as C++20 has them). x86 runs a
// relaxed access as the release or acquire one; RC11 forbids load
// buffering, which no machine shows, by making po ∪ rf acyclic.
struct published {
    const char* test;
    verdict under[3];
};

const published kit_tests[] = {
    {"SB", {{false, 3}, {true, 4}, {true, 4}}},
    {"SB+rel+acq", {{false, 3}, {true, 4}, {true, 4}}},
    {"SB+rfi-pos", {{false, 3}, {true, 4}, {true, 4}}},
    {"SB+rfi-pos+rel+acq", {{false, 3}, {true, 4}, {true, 4}}},
    {"MP", {{false, 3}, {false, 3}, {true, 4}}},
    {"MP+rel+acq", {{false, 3}, {false, 3}, {false, 3}}},
    {"LB", {{false, 3}, {false, 3}, {false, 3}}},
    {"LB+rel+acq", {{false, 3}, {false, 3}, {false, 3}}},
    {"CoRR", {{false, 3}, {false, 3}, {false, 3}}},
    {"CoRR+rel+acq", {{false, 3}, {false, 3}, {false, 3}}},
    {"2+2W", {{false, 3}, {false, 3}, {true, 4}}},
    {"2+2W+rel", {{false, 3}, {false, 3}, {true, 4}}},
    {"SB+fences", {{false, 3}, {false, 3}, {false, 3}}},
    {"SB+fences+rel+acq", {{false, 3}, {false, 3}, {false, 3}}},
    {"SB+fetch_adds", {{false, 3}, {false, 3}, {true, 4}}},
    {"SB+fetch_adds+rel+acq", {{false, 3}, {false, 3}, {true, 4}}},
    {"MP+fences", {{false, 3}, {false, 3}, {false, 3}}},
    {"MP+rel+fetch_add+acq", {{false, 9}, {false, 9}, {false, 9}}},
    {"lost-update+fetch_adds", {{false, 2}, {false, 2}, {false, 2}}},
    {"lost-update+fetch_adds+acq_rel", {{false, 2}, {false, 2}, {false, 2}}},
    {"lost-update+loads-stores", {{true, 4}, {true, 4}, {true, 4}}},
    {"lost-update+loads-stores+rel+acq", {{true, 4}, {true, 4}, {true, 4}}},
    {"CAS-race", {{false, 2}, {false, 2}, {false, 2}}},
    {"CAS-race+acq_rel", {{false, 2}, {false, 2}, {false, 2}}},
    {"IRIW", {{false, 15}, {false, 15}, {true, 16}}},
    {"IRIW+rel+acq", {{false, 15}, {false, 15}, {true, 16}}},
    {"IRIW+fences", {{false, 15}, {false, 15}, {false, 15}}},
    {"IRIW+fences+rel+acq", {{false, 15}, {false, 15}, {false, 15}}},
    {"SB+seq_cst", {{false, 3}, {false, 3}, {false, 3}}},
    {"SB+seq_cst-stores", {{false, 3}, {false, 3}, {true, 4}}},
    {"SB+acq_rel-fences", {{false, 3}, {true, 4}, {true, 4}}},
    {"CoWW", {{false, 1}, {false, 1}, {false, 1}}},
    // A seq_cst fence meets seq_cst accesses in one order: the repaired rules.
    {"SB+seq_cst+fence", {{false, 3}, {false, 3}, {false, 3}}},
    {"W+R+plain", {{true, 2}, {true, 2}, {true, 2, 2}}},
    {"MP+plain+rel+acq", {{false, 3}, {false, 3}, {false, 3, 2}}},
};

std::string path_of(const std::string& test)
{
    return std::string(kit) + "/" + test + ".litmus";
}

template <int rounds>
void lock_rounds(std::int32_t self)
{
    for (int r = 0; r < rounds; r++)
        one_round<std::memory_order_acq_rel>(self);
}

// The kit's lock as litmus files, each beside the C++ lock lockmodel
// explores; whether its condition is lockmodel's both inside.
struct lock_file {
    const char* test;
    void (*program)(std::int32_t);
    bool both_inside;
};

const lock_file lock_files[] = {
    {"Peterson+rel+acq", lock_rounds<1>, true},
    {"Peterson+rel+acq+fence", repairs[0].program, true},
    {"Peterson+rel+acq+exchange", repairs[1].program, true},
    {"Peterson+rel+acq+fences", repairs[2].program, true},
    {"Peterson+rel+acq+2rounds", lock_rounds<2>, false},
};

// The kit's C programs, and whether each assertion can fail under
// interleaving, x86-TSO and the language's rules. SB and IRIW: allowed by
// x86-TSO and forbidden by it (Sewell et al., "x86-TSO", CACM 2010, SB and
// IRIW); SB with relaxed accesses, IRIW with release/acquire allowed and LB
// forbidden by RC11 (Lahav et al., "Repairing sequential consistency in
// C/C++11", PLDI 2017, sections 2 and 3). MP by release/acquire, a
// fetch_add's atomicity and the lost update of a load and a store are the
// language's own: C11 7.17.3 and 7.17.7.5.
// With the complete executions a published model checker counts, where it
// has been run on them (0 where not): store buffering 3 under interleaving
// and 4 under x86-TSO and C++, load buffering 3 under C++, and the lock
// once each 4, 10 and 10, as the lock's own rows.
struct published_program {
    const char* program;
    bool fails[3];
    long long executions[3];
};

const published_program kit_programs[] = {
    {"sb", {false, true, true}, {3, 4, 4}},
    {"mp", {false, false, false}, {}},
    {"lb", {false, false, false}, {0, 0, 3}},
    {"iriw", {false, false, true}, {}},
    {"counter", {false, false, false}, {}},
    {"lost-update", {true, true, true}, {}},
    {"peterson", {false, true, true}, {4, 10, 10}},
};

std::string text_of(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(Litmus, GivesThePublishedVerdictsOfTheKitsTests)
{
    std::set<std::string> files;
    std::set<std::string> rows;
    for (const auto& entry : std::filesystem::directory_iterator(kit))
        files.insert(entry.path().stem());
    for (const published& p : kit_tests)
        rows.insert(p.test);
    for (const lock_file& l : lock_files)
        rows.insert(l.test);
    for (const published_program& c : kit_programs)
        rows.insert(c.program);
    EXPECT_EQ(files, rows) << "every test the kit ships has its published verdicts here";
    for (const published& p : kit_tests) {
        const run_result r = run(program("litmus"), {.args = {path_of(p.test)}});
        std::vector<std::string> lines = lines_of(r.out);
        // A race's line names its accesses; the verdicts are the rest.
        std::erase_if(lines, [](const std::string& line) { return line.starts_with("  "); });
        ASSERT_EQ(lines.size(), 4U) << p.test << ":\n" << r.out << r.err;
        for (int m = 0; m < 3; m++) {
            const std::string& line = lines[static_cast<std::size_t>(m) + 1];
            const verdict& v = p.under[m];
            const long long n = v.executions;
            const std::string head = litmus_models[m].name + (": " + std::to_string(n) + (n == 1 ? " execution, " : " executions, "));
            EXPECT_EQ(line.rfind(head, 0), 0U) << p.test << ": " << line;
            if (v.racy > 0) {
                const std::string race = "undefined: a data race in " + std::to_string(v.racy) + " of " + std::to_string(n) + " executions";
                EXPECT_TRUE(line.ends_with(race)) << p.test << ": " << line;
                continue;
            }
            EXPECT_EQ(!line.ends_with(", never"), v.allowed) << p.test << ": " << line;
        }
        EXPECT_EQ(r.status, 0) << p.test;
    }
}

TEST(Litmus, GivesThePublishedVerdictsOfTheKitsPrograms)
{
    for (const published_program& c : kit_programs) {
        const run_result r = run(program("litmus"), {.args = {std::string(kit) + "/" + c.program + ".c"}});
        const std::vector<std::string> lines = lines_of(r.out);
        ASSERT_EQ(lines.size(), 4U) << c.program << ":\n" << r.out << r.err;
        for (std::size_t m = 0; m < 3; m++) {
            EXPECT_EQ(lines[m + 1].rfind(std::string(litmus_models[m].name) + ": ", 0), 0U) << lines[m + 1];
            EXPECT_EQ(!lines[m + 1].ends_with("the assertion never fails"), c.fails[m]) << c.program << ": " << lines[m + 1];
            const std::string counted = std::string(litmus_models[m].name) + ": " + std::to_string(c.executions[m]) + " ";
            EXPECT_TRUE(c.executions[m] == 0 || lines[m + 1].starts_with(counted)) << c.program << ": " << lines[m + 1];
        }
        EXPECT_EQ(r.status, 0) << c.program;
    }
}

TEST(Litmus, ExploresTheLockFilesAsLockmodelExploresTheLock)
{
    for (const lock_file& l : lock_files) {
        const auto got = read_test(text_of(path_of(l.test)));
        ASSERT_TRUE(std::holds_alternative<litmus_test>(got)) << l.test << ": " << std::get<refusal>(got).what;
        for (const model_name& m : litmus_models) {
            const exploration lock = explore(m.model, l.program, 2, {&flags[0], &flags[1], &turns});
            const exploration e = explore_test(std::get<litmus_test>(got), m.model);
            EXPECT_EQ(e.executions, lock.executions) << l.test << ", " << m.name;
            EXPECT_EQ(e.blocked, lock.blocked) << l.test << ", " << m.name;
            EXPECT_EQ(e.cut, 0) << l.test << ", " << m.name;
            EXPECT_TRUE(!l.both_inside || e.wanted == lock.both_inside) << l.test << ", " << m.name;
        }
    }
}

// A store of every access as seq_cst is an xchg, which empties the store
// buffer: x86 is then sequentially consistent.
TEST(Litmus, SeqCstEverywhereMakesX86TsoInterleaving)
{
    for (const published& p : kit_tests) {
        std::string text = text_of(path_of(p.test));
        const std::string order = "memory_order_";
        for (std::size_t at = text.find(order); at != std::string::npos; at = text.find(order, at + 1)) {
            const std::size_t end = text.find_first_of(",)", at);
            text.replace(at, end - at, "memory_order_seq_cst");
        }
        const auto got = read_test(text);
        ASSERT_TRUE(std::holds_alternative<litmus_test>(got)) << p.test << ": " << std::get<refusal>(got).what;
        const litmus_test& t = std::get<litmus_test>(got);
        EXPECT_EQ(explore_test(t, memory_model::x86_tso).outcomes, explore_test(t, memory_model::interleaving).outcomes) << p.test;
    }
}

// A test of one or two threads, each taking x and y, with BODY0 on line 4.
std::string test_of(const std::string& body0, const std::string& condition = "exists (x=1)", const std::string& init = "x=0;",
                    const std::string& body1 = "")
{
    const std::string head = "(atomic_int* x, atomic_int* y) {\n";
    return "C T\n{ " + init + " }\nP0" + head + body0 + "\n}\n" + (body1.empty() ? "" : "P1" + head + body1 + "\n}\n") + condition + "\n";
}

std::string threads(int n)
{
    std::string text = "C T\n{}\n";
    // Appended piece by piece: g++ 12 warns falsely of an overlap in "P" + std::to_string(i).
    for (int i = 0; i < n; i++)
        text.append("P").append(std::to_string(i)).append("(atomic_int* x) {}\n");
    return text + "exists (x=1)\n";
}

struct reading {
    std::string text;
    memory_model model;
    const char* verdict;   // of the condition's proposition
};

// What each construct means, seen in the verdict it leads to.
TEST(Litmus, ReadsEachConstructAsTheLanguageMeansIt)
{
    const std::string relaxed = "memory_order_relaxed";
    const reading readings[] = {
        // A name may be any one word, in UTF-8 too.
        {"C Ünïcödé\n{}\nP0(atomic_int* x) {\natomic_store(x, 1);\n}\nexists (x=1)\n", memory_model::interleaving, "always"},
        // A release sequence runs through read-modify-writes only, as in
        // C++20: not through a later relaxed store of the releasing thread.
        {test_of("atomic_store_explicit(x, 1, " + relaxed + ");\natomic_store_explicit(y, 1, memory_order_release);\n"
                 "atomic_store_explicit(y, 2, " + relaxed + ");",
                 "exists (1:r0=2 /\\ 1:r1=0)", "",
                 "int r0 = atomic_load_explicit(y, memory_order_acquire);\nint r1 = atomic_load_explicit(x, " + relaxed + ");"),
         memory_model::cpp, "sometimes"},
        // consume orders like acquire, as every compiler makes it.
        {test_of("atomic_store_explicit(x, 1, " + relaxed + ");\natomic_store_explicit(y, 1, memory_order_release);",
                 "exists (1:r0=1 /\\ 1:r1=0)", "",
                 "int r0 = atomic_load_explicit(y, memory_order_consume);\nint r1 = atomic_load_explicit(x, " + relaxed + ");"),
         memory_model::cpp, "never"},
        {test_of("int r0 = atomic_fetch_sub_explicit(x, 1, " + relaxed + ");", "forall (0:r0=-2147483648 /\\ x=2147483647)", "x=-2147483648;"),
         memory_model::interleaving, "always"},
        {test_of("int r0 = 5;\nint r1 = atomic_fetch_sub(x, r0);", "forall (0:r1=3 /\\ x=-2)", "x=3;"), memory_model::interleaving, "always"},
        {test_of("int r0 = atomic_fetch_add(x, 2);", "forall (0:r0=7 /\\ x=9)", "x=7;"), memory_model::interleaving, "always"},
        {test_of("int r0 = atomic_exchange_explicit(x, 2, " + relaxed + ");", "forall (0:r0=7 /\\ x=2)", "x=7;"), memory_model::cpp, "always"},
        // A compare-exchange that fails gives back what it found.
        {test_of("int r0 = 0;\nint r1 = atomic_compare_exchange_strong(x, &r0, 5);", "forall (0:r0=1 /\\ 0:r1=0 /\\ x=1)", "x=1;"),
         memory_model::interleaving, "always"},
        {test_of("int r0 = 1;\nint r1 = atomic_compare_exchange_strong_explicit(x, &r0, 5, " + relaxed + ", " + relaxed + ");",
                 "forall (0:r0=1 /\\ 0:r1=1 /\\ x=5)", "x=1;"),
         memory_model::x86_tso, "always"},
        // Registers in program order, copied, set again, and added to.
        {test_of("int r0 = atomic_load(x);\nint r1 = atomic_load(y);\nint r2 = r1 - r0;\nr0 = 9;", "forall (0:r0=9 /\\ 0:r1=2 /\\ 0:r2=1)",
                 "x=1; y=2;"),
         memory_model::interleaving, "always"},
        {test_of("int r0 = 2147483647 + 1;\natomic_store(y, r0);", "forall y=-2147483648"), memory_model::interleaving, "always"},
        {test_of("atomic_store(x, 1);", "exists ~(x=1)"), memory_model::interleaving, "never"},
        {test_of("atomic_store(x, 1);", "exists x=1 \\/ x=1 /\\ false"), memory_model::interleaving, "always"},
        {test_of("atomic_store(x, 1);", "exists ~x=2 /\\ x=2"), memory_model::interleaving, "never"},
        {test_of("(* a *) atomic_store(x, /* b */ 1); // c", "forall (x=1 /\\ z=5) (* d *)", "[x]=0; z=5;"), memory_model::interleaving, "always"},
        {test_of("int r0 = atomic_load(x);", "exists (0:r0=0)", "x=0;", "atomic_store(x, 1);"), memory_model::interleaving, "sometimes"},
        // A wait, then the data: message passing by a spin.
        {test_of("while (atomic_load(x) == 0) {}\nint r0 = atomic_load(y);", "exists (0:r0=0)", "x=0; y=0;", "atomic_store(y, 1);\natomic_store(x, 1);"),
         memory_model::interleaving, "never"},
        {test_of("int r0 = atomic_load(x);\nif (r0 == 1) atomic_store(y, 2); else { atomic_store(y, 3); }", "forall (y=2)", "x=1; y=0;"),
         memory_model::interleaving, "always"},
        {test_of("int i = 0;\nint s = 0;\nfor (i = 0; i < 5; i++) { s = s + 10; if (i >= 1) break; }\natomic_store(x, s - i + -(!(i != 1) && 1 < 2 || 0));",
                 "forall (x=18)"),
         memory_model::interleaving, "always"},
        {test_of("if (!(atomic_load(x) == 1 && atomic_load(y) == 1) || atomic_load(y) == 7) atomic_store(x, 5);", "forall (x=5)", "x=1; y=0;"),
         memory_model::interleaving, "always"},
        {test_of("int r0 = atomic_load(&x[1]);", "forall (0:r0=4 /\\ x[0]=3)", "atomic_int x[2] = {3, 4};"), memory_model::interleaving, "always"},
    };
    for (const reading& c : readings) {
        const auto got = read_test(c.text);
        ASSERT_TRUE(std::holds_alternative<litmus_test>(got)) << c.text << std::get<refusal>(got).what;
        const exploration e = explore_test(std::get<litmus_test>(got), c.model);
        const char* verdict = e.wanted == 0 ? "never" : e.wanted == e.executions ? "always" : "sometimes";
        EXPECT_STREQ(verdict, c.verdict) << c.text;
    }
}

struct refused_test {
    std::string text;
    int line;
    const char* what;
    std::string file = "bad.litmus";
};

// A C program: GLOBALS on line 2, f's BODY on line 5, MAIN from line 11.
std::string c_of(const std::string& globals, const std::string& body,
                 const std::string& main = "pthread_create(&t, NULL, f, NULL);\npthread_join(t, NULL);\nassert(x == 1);")
{
    return "#include <pthread.h>\n" + globals + "\nvoid *f(void *arg)\n{\n" + body + "\nreturn NULL;\n}\nint main(void)\n{\npthread_t t;\n" + main + "\n}\n";
}

// Each refused file gets its line, and the good file after it is still explored.
TEST(Litmus, RefusesWhatItCannotExploreAndGoesOn)
{
    const refused_test cases[] = {
        {test_of("*x = 1;"), 4, "*x is a plain access to an atomic_int*: use atomic_load or atomic_store"},
        {test_of("int r0 = *y;"), 4, "*y is a plain access to an atomic_int*: use atomic_load or atomic_store"},
        {"C T\n{}\nP0(atomic_int* x,\n int* y) {\natomic_store(y, 1);\n}\nexists (x=1)\n", 5, "y is an int*, not atomic: reach it with *y"},
        {threads(16), 18, "thread P15: the explorer runs at most 15"},
        {test_of("goto end;"), 4, "goto: only if, while and for are read"},
        {test_of("atomic_store(x, 1);\ndo {} while (0);"), 5, "do: only if, while and for are read"},
        {test_of("switch (1) {}"), 4, "switch: only if, while and for are read"},
        {test_of("atomic_store(x, y);"), 4, "y is a pointer used as a value"},
        {test_of("int r0 = 0;\natomic_store(r0, 1);"), 5, "r0 is used as a pointer"},
        {test_of("", "exists (x=1 /\\"), 6, "the condition is not complete"},
        {test_of("", "exists x=1 x=2"), 6, "x after the end of the condition"},
        {test_of("", "exists (x=1)\nlocations [x;]"), 7, "locations after the end of the condition"},
        {test_of("atomic_thing(x);"), 4, "atomic_thing is an unknown call"},
        {test_of("atomic_load_explicit(x);"), 4, "atomic_load_explicit takes 2 arguments"},
        {test_of("atomic_store_explicit(x, 1, memory_order_acquire);"), 4, "atomic_store_explicit with that memory order is undefined"},
        {test_of("atomic_store(x, r3);"), 4, "r3 is not declared before it is used"},
        {"C a b\n{}\nP0(atomic_int* x) {}\nexists (x=1)\n", 1, "the test's name, a..., is more than one word"},
        {"C SB\r{}\rP0(atomic_int* x) {}\rexists (x=1)\r", 1, "its lines end in a carriage return alone: only a line feed ends a line"},
        {test_of("int r0 = atomic_load(x);", "exists (0:r1=1)"), 6, "0:r1 names a register P0 never declares"},
        {test_of("", "exists (1:r0=1)"), 6, "1:r0 names P1, which the test does not have"},
        {test_of("", "exists (z=1)"), 6, "z is not a variable of the test"},
        {test_of("(* never closed"), 4, "a comment that never ends"},
        {"", 1, "not a litmus test: it does not begin with C and the test's name"},
        {std::string("\x7f" "ELF\x02\x01\x01\0\0\n\x03", 11), 1, "not a litmus test: it does not begin with C and the test's name"},
        {"\n\nX86 SB\n{ x=0; }\n P0 | P1 ;\n", 3, "a test for X86: only C tests are explored"},
        // Found by the fuzzer: a message shows a byte it cannot print by its code, never the byte.
        {std::string("C T\n{}\nP0(int* \0y) {}\n", 22), 3, "expected a parameter name but found a byte 0x00"},
        {c_of("#define N 2", ""), 2, "#define: only #include lines are read", "bad.c"},
        {c_of("atomic_int x;", "atomic_store(x, 1);"), 5, "x is not a pointer: pass &x", "bad.c"},
        {c_of("int x;", "atomic_store(&x, 1);"), 5, "x is a plain int, not atomic: atomic calls need an atomic_int", "bad.c"},
        {c_of("atomic_int x;", "", "pthread_create(&t, NULL, f, &t);"), 11, "an argument to f: each thread is given NULL", "bad.c"},
        {c_of("atomic_int x;", "", "pthread_create(&t, NULL, f, NULL);\nassert(x == 1);"), 12,
         "an assertion before every thread is joined: only the final values are judged", "bad.c"},
        {c_of("atomic_int x;", "", "pthread_t u;\npthread_create(&t, NULL, f, NULL);\npthread_join(t, NULL);\npthread_create(&u, NULL, f, NULL);"), 14,
         "a thread started after another is joined: the explorer runs every thread from the start", "bad.c"},
        {c_of("atomic_int x;", "", "printf(\"hi\");"), 11,
         "printf is not understood in main: only pthread_create, pthread_join, assert and return are read", "bad.c"},
        {c_of("atomic_int x;", "", "pthread_create(&t, NULL, f, NULL);\npthread_join(t, NULL);"), 13,
         "main asserts nothing: an assertion is what the explorer judges", "bad.c"},
        {c_of("double x;", ""), 2, "double is not understood here: only atomic_int and int variables, thread functions and main are read", "bad.c"},
        {c_of("atomic_int x, a[2];", "atomic_store(&a[2], 1);"), 5, "a[2] is outside a[2]", "bad.c"},
        {c_of("atomic_int x, a[2];", "atomic_store(&a, 1);"), 5, "a is an array: name an element, a[0]", "bad.c"},
        {c_of("atomic_int x;", "break;"), 5, "break outside a loop", "bad.c"},
        {c_of("atomic_int x;", "", "pthread_create(&t, NULL, g, NULL);"), 11, "g is not a thread function defined before main", "bad.c"},
        {c_of("atomic_int x;", "int r = 0;\nr(1);"), 6, "r is an unknown call", "bad.c"},
        {test_of("int r0 = (atomic_load(x);"), 4, "expected ) but found ;"},
    };
    const scratch s;
    for (const refused_test& c : cases) {
        s.write(c.file, c.text);
        const run_result r = run(program("litmus"), {.args = {c.file, path_of("SB")}, .dir = s.path});
        EXPECT_EQ(r.err, "litmus: " + c.file + ":" + std::to_string(c.line) + ": " + c.what + "\n") << c.text;
        EXPECT_EQ(r.out.rfind("SB (" + path_of("SB") + "): ", 0), 0U) << c.text;
        EXPECT_EQ(r.status, 2) << c.text;
    }
}

struct command_case {
    std::vector<std::string> args;
    std::string out_file;
    std::string out;   // what standard output begins with
    std::string err;   // what standard error begins with
    int status;
    std::vector<std::string> env{};
};

TEST(Litmus, SaysWhyAFileIsNotExploredAndAnswersItsOptions)
{
    const scratch s;
    // Each store to a variable of its own, so that the explorer gets to the
    // limit fast.
    std::string params;
    std::string stores;
    for (int i = 0; i <= max_events; i++) {
        params += (i == 0 ? "atomic_int* v" : ", atomic_int* v") + std::to_string(i);
        stores += "atomic_store(v" + std::to_string(i) + ", 1);\n";
    }
    s.write("big.litmus", "C big\n{}\nP0(" + params + ") {\n" + stores + "}\nexists (v0=1)\n");
    const std::string usage = "usage: litmus [--states] [--witness] [--unroll N] [--run N] [--dot DIR] [--svg DIR] [--all] [--hb] FILE...\n";
    const std::string help = "litmus: every execution of each C litmus test under interleaving, x86-TSO and the language's\n"
                             "rules: how many there are, their final states, and whether the condition holds never,\n"
                             "sometimes or always. A FILE.c is a C program whose main starts threads, joins them and\n"
                             "asserts: whether the assertion can fail.\n" + usage + "options:\n  --states ";
    // Twenty-five times CoWW, by a name of fixed length: the printf of the
    // last line crosses the end of the buffer, fails, and drops its rest,
    // leaving nothing to flush.
    s.write("CoWW.litmus", text_of(path_of("CoWW")));
    const std::vector<std::string> many(25, "CoWW.litmus");
    s.write("huge.litmus", std::string(std::size_t{1024} * 1024 + 1, ' '));
    s.write("long.litmus", std::string(std::size_t{1024} * 1024, ' '));
    s.write("loop.litmus", "C loop\n{}\nP0(atomic_int* x) {\nwhile (1) atomic_store(x, 1);\n}\nexists (x=1)\n");
    const command_case cases[] = {
        {{"--help"}, "", help, "", 0},
        // A loop that stores is cut at the bound, counted, and not judged.
        {{"--unroll", "3", "loop.litmus"}, "",
         "loop (loop.litmus): exists (x=1)\ninterleaving: 0 complete executions (0 blocked, 1 cut at the bound of 3 passes), 0 final states, "
         "no verdict: no execution is complete\n", "", 0},
        {{"--unroll", "0", "loop.litmus"}, "", "", "litmus: --unroll wants a number of passes from 1 to 100, not '0'\n", 2},
        {{"--unroll"}, "", "", "litmus: --unroll wants a number of passes from 1 to 100, not ''\n", 2},
        {{"--bogus", "SB.litmus"}, "", "", "litmus: unknown option --bogus; " + usage, 2},
        {{"--states"}, "", "", usage, 2},
        {{"--dot", "nosuch", "CoWW.litmus"}, "", "", "litmus: nosuch: No such file or directory\n", 2},
        {{"--svg", "CoWW.litmus", "CoWW.litmus"}, "", "", "litmus: CoWW.litmus: Not a directory\n", 2},
        {{"--all", "CoWW.litmus"}, "", "", "litmus: --all draws only with --dot or --svg; " + usage, 2},
        {{"--dot"}, "", "", "litmus: --dot wants a directory; " + usage, 2},
        {{"--run", "0", "SB.litmus"}, "", "", "litmus: --run takes a number of runs from 1 to 100000000, not '0'; " + usage, 2},
        {{"--run", "1e3", "SB.litmus"}, "", "", "litmus: --run takes a number of runs from 1 to 100000000, not '1e3'; " + usage, 2},
        {{"SB.litmus", "--run"}, "", "", "litmus: --run takes a number of runs from 1 to 100000000, not ''; " + usage, 2},
        {{"nosuch.litmus", path_of("MP")}, "", "MP (", "litmus: open nosuch.litmus: No such file or directory\n", 2},
        {{"."}, "", "", "litmus: read .: Is a directory\n", 2},
        // The explorer gives up on an execution of more accesses than it follows.
        {{"big.litmus", path_of("MP")}, "", "MP (",
         "litmus: big.litmus: under interleaving, an execution made more accesses than the explorer follows\n", 2},
        {{path_of("SB")}, "/dev/full", "", "litmus: write: No space left on device\n", 1},
        {many, "/dev/full", "", "litmus: write: No space left on device\n", 1},
        {{"/dev/zero", path_of("MP")}, "", "MP (", "litmus: /dev/zero: longer than 1048576 bytes, more than any litmus test\n", 2},
        {{"huge.litmus"}, "", "", "litmus: huge.litmus: longer than 1048576 bytes, more than any litmus test\n", 2},
        // Memory that runs out as a file is read: the file named, and 2.
        {{"long.litmus"}, "", "", "litmus: long.litmus: Cannot allocate memory\n", 2, shimmed({"FAIL_OVER=500000"})},
    };
    for (const command_case& c : cases) {
        // A sanitizer's own malloc stands before the shim's: it cannot fail one.
        if (sanitized && !c.env.empty())
            continue;
        const run_result r = run(program("litmus"), {.args = c.args, .env = c.env, .dir = s.path, .out_file = c.out_file});
        EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << c.args[0];
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << c.args[0];
        EXPECT_EQ(r.err.empty(), c.err.empty()) << c.args[0];
        EXPECT_EQ(r.status, c.status) << c.args[0];
    }
}

TEST(Litmus, ShowsEveryFinalStateAndTheShortestWitness)
{
    const run_result r = run(program("litmus"), {.args = {"--states", "--witness", "SB.litmus", "MP+fences.litmus"}, .dir = kit});
    const std::vector<std::string> expected = {
        "SB (SB.litmus): exists (0:r0=0 /\\ 1:r0=0)",
        "interleaving: 3 executions, 3 final states, never",
        "  0:r0=0; 1:r0=1; x=1; y=1;",
        "  0:r0=1; 1:r0=0; x=1; y=1;",
        "  0:r0=1; 1:r0=1; x=1; y=1;",
        "interleaving: no execution meets the proposition",
        "x86-TSO: 4 executions, 4 final states, sometimes (1 of 4 executions)",
        "  0:r0=0; 1:r0=0; x=1; y=1; *",
        "  0:r0=0; 1:r0=1; x=1; y=1;",
        "  0:r0=1; 1:r0=0; x=1; y=1;",
        "  0:r0=1; 1:r0=1; x=1; y=1;",
        "x86-TSO: the shortest execution that meets the proposition",
        "  1. thread 0 stores x = 1 into its store buffer",
        "  2. thread 0 loads y = 0 from memory: the initial value",
        "  3. thread 1 stores y = 1 into its store buffer",
        "  4. thread 1 loads x = 0 from memory: the initial value",
        "  5. thread 0's store buffer drains x = 1 into memory",
        "  6. thread 1's store buffer drains y = 1 into memory",
        "C++: 4 executions, 4 final states, sometimes (1 of 4 executions)",
        "  0:r0=0; 1:r0=0; x=1; y=1; *",
        "  0:r0=0; 1:r0=1; x=1; y=1;",
        "  0:r0=1; 1:r0=0; x=1; y=1;",
        "  0:r0=1; 1:r0=1; x=1; y=1;",
        "C++: the shortest execution that meets the proposition",
        "  1. thread 0 stores x = 1 (relaxed)",
        "  2. thread 0 loads y = 0 (relaxed): the initial value; thread 1's store (y = 1) is later in coherence order but does not happen before this load",
        "  3. thread 1 stores y = 1 (relaxed)",
        "  4. thread 1 loads x = 0 (relaxed): the initial value; thread 0's store (x = 1) is later in coherence order but does not happen before this load",
        "",
        "MP+fences (MP+fences.litmus): exists (1:r0=1 /\\ 1:r1=0)",
    };
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_GE(lines.size(), expected.size()) << r.out;
    for (std::size_t i = 0; i < expected.size(); i++)
        EXPECT_EQ(lines[i], expected[i]) << "line " << i + 1;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// Runs on this machine, counted: every run once, and the proposition's
// state as often as the lines say. Store buffering must show within a
// while (ThreadSanitizer, its runtime between each store and load, shows
// it in one run of some 100000); message passing with release and acquire
// never, x86-TSO forbids it.
TEST(Litmus, RunsEachTestOnThisMachine)
{
    if (emulated())
        GTEST_SKIP() << under_emulation;
    if (!two_cpus())
        GTEST_SKIP() << "only one CPU is available: the threads never run at the same moment";
    const struct {
        const char* test;
        bool shows;
        std::chrono::seconds budget;
    } cases[] = {{"MP+rel+acq", false, std::chrono::seconds(0)}, {"SB", true, std::chrono::seconds(sanitized ? 60 : 20)}};
    for (const auto& c : cases) {
        if (c.shows && thread_sanitized)
            GTEST_SKIP() << "ThreadSanitizer's calls between a thread's store and its load leave the store waiting in the buffer "
                            "too briefly for store buffering to show within a budget; the other builds show it";
        std::string out;
        const bool shown = within(c.budget, [&] {
            const run_result r = run(program("litmus"), {.args = {"--run", "50000", path_of(c.test)}});
            EXPECT_EQ(r.status, 0) << r.err;
            out = r.out;
            long long runs = 0;
            long long held = 0;
            for (const std::string& line : lines_of(r.out)) {
                const auto at = line.find(" seen in ");
                const long long n = at == std::string::npos ? 0 : std::stoll(line.substr(at + 9));
                runs += n;
                held += line.find(" * seen in ") != std::string::npos ? n : 0;
            }
            EXPECT_EQ(runs, 50000) << r.out;
            EXPECT_NE(r.out.find(", the proposition held in " + std::to_string(held) + " of them\n"), std::string::npos) << r.out;
            return held > 0;
        });
        EXPECT_EQ(shown, c.shows) << c.test << ":\n" << out;
    }
}

TEST(Litmus, RunsNothingWithFewerCPUsThanThreads)
{
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; CPU_COUNT(&one) == 0; cpu++)
        if (CPU_ISSET(cpu, &all))
            CPU_SET(cpu, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const run_result r = run(program("litmus"), {.args = {"--run", "1000", path_of("SB")}});
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_TRUE(r.out.ends_with("C++: 4 executions, 4 final states, sometimes (1 of 4 executions)\nthis machine (" + std::string(this_machine) +
                                "): not run: 2 threads and 1 CPU for litmus, so they would not all run at once\n")) << r.out;
    EXPECT_EQ(r.err + std::to_string(r.status), "0");
}

} // namespace

namespace {

const char* const drawings = DRAWINGS_DIR;

// MP's witness and SB+seq_cst's forbidden cycle as the kit's Graphviz
// text; for outcomes a model forbids, the rule the literature names; a
// race, sw, the SVG Graphviz lays out, and nothing for load buffering, whose
// outcome needs a value read before it is written.
TEST(Litmus, DrawsExecutionsAndTheCycleThatForbidsAnOutcome)
{
    const scratch s;
    const std::string dir = s.path.string();
#ifdef SVG_DRAWN
    std::vector<std::string> args = {"--dot", dir, "--svg", dir, "--hb"};
#else
    std::vector<std::string> args = {"--dot", dir, "--hb"};
#endif
    const std::vector<std::string> tests = {"MP", "SB+seq_cst", "MP+rel+acq", "CoRR", "lost-update+fetch_adds", "W+R+plain", "LB", "MP+fences"};
    std::transform(tests.begin(), tests.end(), std::back_inserter(args), path_of);
    // Graphviz's own leaks left out, known by the whole stack of each, and
    // what its fonts' thread hands over through glib.
    const char* tsan = std::getenv("TSAN_OPTIONS");   // NOLINT(concurrency-mt-unsafe): no thread sets the environment
    const std::vector<std::string> env = {asan_options("fast_unwind_on_malloc=0"), "LSAN_OPTIONS=suppressions=" GRAPHVIZ_LEAKS,
                                          std::string("TSAN_OPTIONS=") + (tsan != nullptr ? tsan : "") + ":suppressions=" GRAPHVIZ_RACES};
    const run_result r = run(program("litmus"), {.args = args, .env = env});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* name : {"MP.C++.dot", "SB+seq_cst.C++.dot"})
        EXPECT_EQ(text_of((s.path / name).string()), text_of((std::filesystem::path(drawings) / name).string())) << name;
    const std::pair<const char*, const char*> seen[] = {
        {"SB+seq_cst.interleaving", "breaks acyclic(po ∪ rf ∪ co ∪ fr)"},
        {"MP.x86-TSO", "breaks acyclic(ppo ∪ implied ∪ rfe ∪ co ∪ fr)"},
        {"CoRR.x86-TSO", "breaks SC per location"},
        {"MP+rel+acq.C++", "breaks coherence: irreflexive(hb ; eco)"},
        {"MP+rel+acq.C++", "e0_1 -> e1_0 [xlabel=\"sw\""},
        {"lost-update+fetch_adds.C++", "breaks atomicity"},
        {"W+R+plain.C++", "e0_0 -> e1_0 [xlabel=\"race\""},
    };
    for (const auto& [file, line] : seen)
        EXPECT_NE(text_of(dir + "/" + file + ".dot").find(line), std::string::npos) << file << ": " << line;
    // The fences synchronize, and nothing else does.
    const std::string fenced = text_of(dir + "/MP+fences.C++.dot");
    EXPECT_NE(fenced.find("e0_1 -> e1_1 [xlabel=\"sw\""), std::string::npos);
    EXPECT_EQ(fenced.find("\"sw\""), fenced.rfind("\"sw\""));
    EXPECT_FALSE(std::filesystem::exists(dir + "/LB.C++.dot"));
    EXPECT_NE(r.out.find("C++: no candidate execution without a cycle in po ∪ rf meets the proposition"), std::string::npos);
#ifdef SVG_DRAWN
    const run_result png = run("/usr/bin/rsvg-convert", {.args = {"-o", dir + "/SB.png", dir + "/SB+seq_cst.C++.svg"}});
    EXPECT_EQ(png.status, 0) << png.err;
    EXPECT_TRUE(text_of(dir + "/SB+seq_cst.C++.svg").starts_with("<?xml"));
#endif
}

} // namespace
