// Litmus tests in the C format of the memory-model literature (herdtools7's
// "C" tests), and small C programs of pthreads and C11 atomics, read into
// plain data and run on the explorer's cells: atomic and plain accesses,
// registers, if, while and for. Anything else is refused with the line it is
// on, so that a learner is never shown a verdict about a program other than
// the one written.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "memory_model_explorer.h"

// jump goes to `to` when its value is 0; pass begins a loop's next pass,
// counting it in `target`, and past the bound the thread is cut there.
enum class op : std::uint8_t { set, load, store, exchange, fetch_add, fetch_sub, cas, fence, jump, pass };

// A constant, the value a register holds when the instruction runs, or what
// an expression of them comes to.
struct operand {
    std::int32_t value = 0;
    int reg = -1;    // a register of the thread, or -1
    int expr = -1;   // an expression of the thread, or -1
};

// An expression over registers and constants; C's operators, on 32-bit
// values that wrap.
struct expr_node {
    enum kind_t : std::uint8_t { add, sub, eq, ne, lt, le, gt, ge, both, either, negation, opposite } kind = add;
    operand left{};
    operand right{};   // unused by negation (!) and opposite (-)
};

struct instruction {
    op kind = op::set;
    int var = -1;                 // the variable accessed
    operand value{};              // what a store or read-modify-write writes; what set sets; what jump tests
    int to = 0;                   // jump: the instruction it goes to
    int expected = -1;            // cas: the register holding the expected value
    int target = -1;              // the register given the result, or -1
    std::memory_order order = std::memory_order_seq_cst;
    std::memory_order failure = std::memory_order_seq_cst;   // cas
    bool plain = false;           // load, store: through an int*, not atomic
    int line = 0;                 // in the file
};

struct litmus_thread {
    // Its registers; those the reader made for itself, which no condition
    // names, begin with #.
    std::vector<std::string> registers;
    std::vector<expr_node> exprs;
    std::vector<instruction> code;
    // Each instruction's own name, for the explorer to tell its accesses apart.
    std::vector<std::string> sites;
};

// The condition's proposition, as a tree whose nodes point at one another
// by their place in litmus_test::prop.
struct prop_node {
    enum kind_t : std::uint8_t { reg, var, negation, conjunction, disjunction, truth, falsity } kind = truth;
    int at = -1;                  // reg, var: its place in a final state
    std::int32_t value = 0;       // reg, var: the value it is compared with
    int left = -1;
    int right = -1;
};

struct litmus_test {
    std::string name;
    std::vector<std::string> vars;
    std::vector<std::int32_t> initial;
    std::vector<litmus_thread> threads;
    enum quantifier_t : std::uint8_t { exists, not_exists, forall } quantifier = exists;
    std::vector<prop_node> prop;  // the root is the last node
    std::string condition;        // as written, its spaces made single
    // A C program's: its assertions over the final values of the variables,
    // each expression's registers being the variables; the proposition is
    // that they fail.
    bool asserting = false;
    std::vector<expr_node> checks;
    operand check{1};
};

struct refusal {
    int line = 0;
    std::string what;
};

// The test TEXT holds, or the first thing in it that is not understood.
std::variant<litmus_test, refusal> read_test(const std::string& text);
// The same of a C program's TEXT, to be called NAME.
std::variant<litmus_test, refusal> read_program(const std::string& text, const std::string& name);

// The most passes of a loop that stores, unless told otherwise.
constexpr int default_unroll = 2;

// What an operand comes to, given the registers.
std::int32_t evaluate(const std::vector<expr_node>& exprs, const operand& o, const std::vector<std::int32_t>& regs);

// Runs THREAD's instructions with REGS as its registers, each access made
// by MEMORY:
//   load(in, i), store(in, i, value): the instruction and its place in the code;
//   exchange(in, i, value), fetch_add(in, i, value): what they read;
//   cas(in, i, expected, desired): what it read;
//   fence(in, i); cut(): a loop passed UNROLL passes, and the thread stops.
// The explorer's replay, the final state of an outcome and a run on real
// atomics all come through here, so they cannot disagree.
template <typename Memory>
void interpret(const litmus_thread& thread, int unroll, std::vector<std::int32_t>& regs, Memory& memory)
{
    const auto reg = [&regs](int r) -> std::int32_t& { return regs[static_cast<std::size_t>(r)]; };
    for (std::size_t i = 0; i < thread.code.size();) {
        const instruction& in = thread.code[i++];
        const std::int32_t v = evaluate(thread.exprs, in.value, regs);
        std::int32_t got = v;
        switch (in.kind) {
        case op::set:
            break;
        case op::jump:
            if (v == 0)
                i = static_cast<std::size_t>(in.to);
            continue;
        case op::pass:
            // Counted up to one past the bound at most, so never wrapping.
            if (++reg(in.target) > unroll) {
                memory.cut();
                return;
            }
            continue;
        case op::load:
            got = memory.load(in, i - 1);
            break;
        case op::store:
            memory.store(in, i - 1, v);
            continue;
        case op::exchange:
            got = memory.exchange(in, i - 1, v);
            break;
        case op::fetch_add:
        case op::fetch_sub:
            got = memory.fetch_add(in, i - 1, in.kind == op::fetch_add ? v : static_cast<std::int32_t>(0U - static_cast<std::uint32_t>(v)));
            break;
        case op::cas: {
            // A compare-exchange sets its register to 1 when it succeeds and
            // its expected register to what it read.
            std::int32_t& expected = reg(in.expected);
            got = memory.cas(in, i - 1, expected, v);
            const std::int32_t succeeded = got == expected ? 1 : 0;
            expected = got;
            got = succeeded;
            break;
        }
        case op::fence:
            memory.fence(in, i - 1);
            continue;
        }
        if (in.target >= 0)
            reg(in.target) = got;
    }
}

// The registers of every thread that a condition can name, thread by
// thread, then the variables: the final state of a complete execution whose
// outcome, as the explorer gives it, is OUTCOME.
std::vector<std::int32_t> final_state(const litmus_test& t, const std::vector<std::int32_t>& outcome);

// Whether the proposition holds in STATE, a final state.
bool holds(const litmus_test& t, const std::vector<std::int32_t>& state);

// STATE as a line of "0:r0=1; x=1;" entries.
std::string state_text(const litmus_test& t, const std::vector<std::int32_t>& state);

// T as a program for the explorer: the code each thread runs, and a cell
// for each variable. It holds on to T until the next call.
struct litmus_program {
    void (*run)(std::int32_t self);
    std::vector<model_cell*> cells;
};
litmus_program program_of(const litmus_test& t, int unroll = default_unroll);

// Every execution of T under MODEL, each loop that stores run at most UNROLL
// passes; `wanted` counts those whose end meets the proposition, and the
// witness is the shortest of them. Throws as explore() does.
exploration explore_test(const litmus_test& t, memory_model model, int unroll = default_unroll);

struct model_name {
    memory_model model;
    const char* name;
};
inline constexpr model_name litmus_models[] = {
    {memory_model::interleaving, "interleaving"}, {memory_model::x86_tso, "x86-TSO"}, {memory_model::cpp, "C++"}};
