#include "litmus_reader.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace {

// Thrown inside the reader only, and caught by read_test.
struct refused : std::runtime_error {
    int line;
    refused(int at, const std::string& what) : std::runtime_error(what), line(at) {}
};

// The test's text with its comments blanked out, line ends kept, so that
// every line number still points into the file as written. In C, (* is code.
std::string uncommented(std::string text, bool c_form = false)
{
    int line = 1;
    for (std::size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\n')
            line++;
        // A quoted doc string may hold "//" or "(*", as in a web address.
        if (text[i] == '"') {
            const std::size_t close = text.find('"', i + 1);
            line += static_cast<int>(std::count(text.begin() + static_cast<std::ptrdiff_t>(i),
                                                close == std::string::npos ? text.end() : text.begin() + static_cast<std::ptrdiff_t>(close), '\n'));
            i = close == std::string::npos ? text.size() : close;
            continue;
        }
        const std::string two = text.substr(i, 2);
        const char* end = two == "(*" && !c_form ? "*)" : two == "/*" ? "*/" : two == "//" ? "\n" : nullptr;
        if (end == nullptr)
            continue;
        std::size_t stop = text.find(end, i + 2);
        if (stop == std::string::npos && two != "//")
            throw refused(line, "a comment that never ends");
        stop = stop == std::string::npos ? text.size() : stop + (two == "//" ? 0 : 2);
        for (; i < stop; i++) {
            if (text[i] == '\n')
                line++;
            else
                text[i] = ' ';
        }
        i--;
    }
    return text;
}

struct token {
    std::string text;   // empty at the end of the file
    int line;
    std::size_t at;     // where it starts in the text
};

bool word_char(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// The tokens of two characters: the condition's and C's operators.
const char* const pairs[] = {"/\\", "\\/", "==", "!=", "<=", ">=", "&&", "||", "++", "--", "+=", "-="};

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): where to start, then the line it is on
std::vector<token> tokens_of(const std::string& text, std::size_t from, int line)
{
    const int start = line;
    std::vector<token> out;
    for (std::size_t i = from; i < text.size();) {
        const char c = text[i];
        if (c == '\n')
            line++;
        if (std::isspace(static_cast<unsigned char>(c)) != 0) {
            i++;
            continue;
        }
        std::size_t end = i + 1;
        if (word_char(c)) {
            while (end < text.size() && word_char(text[end]))
                end++;
        } else if (std::any_of(std::begin(pairs), std::end(pairs), [&](const char* p) { return text.compare(i, 2, p) == 0; })) {
            end = i + 2;
        } else if (c == '"') {
            end = text.find('"', i + 1);
            if (end == std::string::npos)
                throw refused(line, "a quoted string that never ends");
            end++;
        }
        out.push_back({text.substr(i, end - i), line, i});
        line += static_cast<int>(std::count(out.back().text.begin(), out.back().text.end(), '\n'));
        i = end;
    }
    // What is missing at the end is missing from the last line written.
    out.push_back({"", out.empty() ? start : out.back().line, text.size()});
    return out;
}

// A token as a message can show it: a byte that is not printable by its code.
std::string shown(const token& t)
{
    if (t.text.empty())
        return "the end of the file";
    const auto odd = std::find_if(t.text.begin(), t.text.end(), [](char c) { return std::isprint(static_cast<unsigned char>(c)) == 0; });
    if (odd == t.text.end())
        return t.text;
    if (t.text[0] == '"')
        return "a quoted string";
    char code[16];
    static_cast<void>(std::snprintf(code, sizeof code, "a byte 0x%02x", static_cast<unsigned char>(*odd)));
    return code;
}

bool is_number(const std::string& s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

bool is_word(const std::string& s)
{
    return !s.empty() && std::isdigit(static_cast<unsigned char>(s[0])) == 0 && std::all_of(s.begin(), s.end(), word_char);
}

// An array's elements are variables of their own, "flag[0]" and on.
struct array_of {
    std::string name;
    int first;
    int size;
};

// The jumps out of a loop, each put in place once its end is known.
// (cppcheck does not see them read through r.loops.back().)
struct loop_exits {
    // cppcheck-suppress unusedStructMember
    std::vector<std::size_t> breaks{};
    // cppcheck-suppress unusedStructMember
    std::vector<std::size_t> continues{};
};

// Where the reader is, and what it has read so far.
struct reader {
    std::vector<token> tokens;
    std::size_t at = 0;
    litmus_test t{};
    std::vector<int> params{};   // the current thread's variables (an array's first element)
    std::vector<bool> plain{};   // whether each is an int*, not an atomic_int*
    int depth = 0;               // of the condition's brackets and negations, of statements, of expressions
    bool c_form = false;         // a C program, whose variables are globals, reached by &x
    std::vector<array_of> arrays{};
    std::vector<bool> plain_var{};   // in C: whether each variable is a plain int
    litmus_thread* th = nullptr;     // the thread whose code is being read
    std::vector<loop_exits> loops{};
    std::vector<std::size_t> returns{};
    bool asserting = false;          // in C's assert: variables stand for their final values
    const std::string* text = nullptr;   // as read, its comments blanked
};

const token& peek(const reader& r)
{
    return r.tokens[r.at];
}

const token& next(reader& r)
{
    const token& t = r.tokens[r.at];
    if (!t.text.empty())
        r.at++;
    return t;
}

[[noreturn]] void unexpected(const reader& r, const std::string& wanted)
{
    throw refused(peek(r).line, "expected " + wanted + " but found " + shown(peek(r)));
}

void expect(reader& r, const char* text)
{
    if (peek(r).text != text)
        unexpected(r, text);
    next(r);
}

bool accept(reader& r, const char* text)
{
    if (peek(r).text != text)
        return false;
    next(r);
    return true;
}

// A 32-bit value, with its sign.
std::int32_t value(reader& r)
{
    const bool negative = accept(r, "-");
    const token& t = next(r);
    if (!is_number(t.text))
        throw refused(t.line, "expected a number but found " + shown(t));
    long long v = 0;
    for (const char c : t.text) {
        v = v * 10 + (c - '0');
        if (v > 2147483648LL)
            break;
    }
    v = negative ? -v : v;
    if (v < INT32_MIN || v > INT32_MAX)
        throw refused(t.line, t.text + " does not fit in 32 bits");
    return static_cast<std::int32_t>(v);
}

int var_index(const litmus_test& t, const std::string& name)
{
    const auto found = std::find(t.vars.begin(), t.vars.end(), name);
    return found == t.vars.end() ? -1 : static_cast<int>(found - t.vars.begin());
}

int reg_index(const litmus_thread& th, const std::string& name)
{
    const auto found = std::find(th.registers.begin(), th.registers.end(), name);
    return found == th.registers.end() ? -1 : static_cast<int>(found - th.registers.begin());
}

// A variable of the test, given its initial value, or one met first in a
// thread's parameters, which starts at 0.
int add_var(litmus_test& t, const std::string& name, std::int32_t initial)
{
    t.vars.push_back(name);
    t.initial.push_back(initial);
    return static_cast<int>(t.vars.size()) - 1;
}

// The array NAME, or null.
const array_of* array_named(const reader& r, const std::string& name)
{
    const auto found = std::find_if(r.arrays.begin(), r.arrays.end(), [&name](const array_of& a) { return a.name == name; });
    return found == r.arrays.end() ? nullptr : &*found;
}

// NAME declared as a variable, or, with SIZE, an array of SIZE variables,
// starting at INITIAL, or at the values in braces when they follow.
void declare(reader& r, const token& name, int size)
{
    if (var_index(r.t, name.text) >= 0 || array_named(r, name.text) != nullptr)
        throw refused(name.line, name.text + " is declared twice");
    // Far more than any program the explorer can follow reaches.
    if (r.t.vars.size() + static_cast<std::size_t>(size) > 1000)
        throw refused(name.line, "more than 1000 variables");
    std::vector<std::int32_t> values(static_cast<std::size_t>(std::max(size, 1)));
    if (accept(r, "=")) {
        const bool braced = size > 0;
        if (braced)
            expect(r, "{");
        for (std::size_t i = 0; i < values.size() && (i == 0 || (braced && accept(r, ","))); i++) {
            if (braced && peek(r).text == "}")
                break;
            values[i] = value(r);
        }
        if (braced)
            expect(r, "}");
    }
    if (size == 0) {
        add_var(r.t, name.text, values[0]);
        return;
    }
    r.arrays.push_back({name.text, static_cast<int>(r.t.vars.size()), size});
    for (std::size_t i = 0; i < values.size(); i++)
        add_var(r.t, name.text + "[" + std::to_string(i) + "]", values[i]);
}

// An array's size: [N], 1 to 64.
int array_size(reader& r)
{
    if (!accept(r, "["))
        return 0;
    const token& n = peek(r);
    const std::int32_t size = value(r);
    if (size < 1 || size > 64)
        throw refused(n.line, "an array of " + n.text + " elements: from 1 to 64 are explored");
    expect(r, "]");
    return size;
}

void initial_state(reader& r)
{
    expect(r, "{");
    while (!accept(r, "}")) {
        const bool bracketed = accept(r, "[");
        // A declaration's type says nothing here: each thread's parameters say what is atomic.
        const bool typed = !bracketed && (accept(r, "atomic_int") || accept(r, "int"));
        const token& name = next(r);
        if (!is_word(name.text))
            throw refused(name.line, "expected a variable but found " + shown(name));
        if (bracketed)
            expect(r, "]");
        if (!typed && peek(r).text == "[")
            throw refused(name.line, name.text + "[...]: an array is declared whole, as in atomic_int " + name.text + "[2] = {0, 0};");
        const int size = typed ? array_size(r) : 0;
        if (var_index(r.t, name.text) >= 0)
            throw refused(name.line, name.text + " is given twice in the initial state");
        if (size == 0 && peek(r).text != "=")
            expect(r, "=");
        declare(r, name, size);
        if (peek(r).text != "}")
            expect(r, ";");
    }
}

bool is_param(const reader& r, int var)
{
    return std::find(r.params.begin(), r.params.end(), var) != r.params.end();
}

bool plain_param(const reader& r, int var)
{
    return r.plain[static_cast<std::size_t>(std::find(r.params.begin(), r.params.end(), var) - r.params.begin())];
}

// Why NAME cannot stand where a value or a pointer is wanted.
[[noreturn]] void misplaced(const reader& r, const token& name, bool pointer_wanted)
{
    const int var = var_index(r.t, name.text);
    if (!r.c_form && var >= 0 && !is_param(r, var))
        throw refused(name.line, name.text + " is not a parameter of P" + std::to_string(r.t.threads.size() - 1));
    if (var >= 0)
        throw refused(name.line, name.text + " is a pointer used as a value");
    if (pointer_wanted && reg_index(*r.th, name.text) >= 0)
        throw refused(name.line, name.text + " is used as a pointer");
    if (!is_word(name.text))
        throw refused(name.line, "expected " + std::string(pointer_wanted ? "a variable" : "a value") + " but found " + shown(name));
    throw refused(name.line, name.text + " is not declared before it is used");
}

// The variable NAME, or the element of the array NAME that follows in
// brackets; -1 when NAME is neither, or, in a litmus test, not a parameter.
int variable(reader& r, const token& name)
{
    const array_of* a = array_named(r, name.text);
    const int var = a != nullptr ? a->first : var_index(r.t, name.text);
    if (var < 0 || (!r.c_form && !is_param(r, var)))
        return -1;
    if (a == nullptr) {
        if (peek(r).text == "[")
            throw refused(name.line, name.text + " is not an array");
        return var;
    }
    if (!accept(r, "["))
        throw refused(name.line, name.text + " is an array: name an element, " + name.text + "[0]");
    const token& n = peek(r);
    const std::int32_t index = value(r);
    if (index < 0 || index >= a->size)
        throw refused(n.line, name.text + "[" + n.text + "] is outside " + name.text + "[" + std::to_string(a->size) + "]");
    expect(r, "]");
    return var + index;
}

bool plain_variable(const reader& r, int var)
{
    if (r.c_form)
        return r.plain_var[static_cast<std::size_t>(var)];
    const auto a = std::find_if(r.arrays.begin(), r.arrays.end(), [var](const array_of& x) { return var >= x.first && var < x.first + x.size; });
    return plain_param(r, a == r.arrays.end() ? var : a->first);
}

// The variable a plain access *NAME reaches; it must be an int* parameter.
int plain_location(reader& r)
{
    expect(r, "*");
    const token& name = next(r);
    const int var = variable(r, name);
    if (var < 0 || array_named(r, name.text) != nullptr)
        misplaced(r, name, true);
    if (!plain_variable(r, var))
        throw refused(name.line, "*" + name.text + " is a plain access to an atomic_int*: use atomic_load or atomic_store");
    return var;
}

// The variable an atomic call reaches: in a litmus test the pointer x or
// &a[i]; in C, &x or &a[i].
int location(reader& r)
{
    const bool address = accept(r, "&");
    const token& name = next(r);
    const int var = variable(r, name);
    if (var < 0)
        misplaced(r, name, true);
    const bool array = array_named(r, name.text) != nullptr;
    if ((r.c_form || array) && !address)
        throw refused(name.line, name.text + (array ? "[...]" : "") + " is not a pointer: pass &" + name.text + (array ? "[...]" : ""));
    if (!r.c_form && address && !array)
        throw refused(name.line, "&" + name.text + ": " + name.text + " is a pointer already");
    if (plain_variable(r, var) && r.c_form)
        throw refused(name.line, name.text + " is a plain int, not atomic: atomic calls need an atomic_int");
    if (plain_variable(r, var))
        throw refused(name.line, name.text + " is an int*, not atomic: reach it with *" + name.text);
    return var;
}

int expected_register(reader& r)
{
    expect(r, "&");
    const token& name = next(r);
    const int reg = reg_index(*r.th, name.text);
    if (reg < 0 || name.text[0] == '#')
        misplaced(r, name, false);
    return reg;
}

struct order_name {
    const char* name;
    std::memory_order order;
};

std::memory_order order_of(reader& r)
{
    static const order_name orders[] = {{"memory_order_relaxed", std::memory_order_relaxed},
                  // Every compiler takes consume for acquire, and the explorer follows them.
                  {"memory_order_consume", std::memory_order_acquire},
                  {"memory_order_acquire", std::memory_order_acquire},
                  {"memory_order_release", std::memory_order_release},
                  {"memory_order_acq_rel", std::memory_order_acq_rel},
                  {"memory_order_seq_cst", std::memory_order_seq_cst}};
    const token& t = next(r);
    const auto* found = std::find_if(std::begin(orders), std::end(orders), [&t](const order_name& o) { return t.text == o.name; });
    if (found == std::end(orders))
        throw refused(t.line, "expected a memory order but found " + shown(t));
    return found->order;
}

struct call_form {
    const char* name;
    op kind;
    const char* args;   // l: a variable, v: a value, e: &register, o: an order
};

const call_form calls[] = {
    {"atomic_load_explicit", op::load, "lo"},
    {"atomic_load", op::load, "l"},
    {"atomic_store_explicit", op::store, "lvo"},
    {"atomic_store", op::store, "lv"},
    {"atomic_exchange_explicit", op::exchange, "lvo"},
    {"atomic_exchange", op::exchange, "lv"},
    {"atomic_fetch_add_explicit", op::fetch_add, "lvo"},
    {"atomic_fetch_add", op::fetch_add, "lv"},
    {"atomic_fetch_sub_explicit", op::fetch_sub, "lvo"},
    {"atomic_fetch_sub", op::fetch_sub, "lv"},
    {"atomic_compare_exchange_strong_explicit", op::cas, "levoo"},
    {"atomic_compare_exchange_strong", op::cas, "lev"},
    {"atomic_thread_fence", op::fence, "o"},
};

// The orders C leaves undefined for each kind of access.
void check_order(const token& call, const instruction& in)
{
    using mo = std::memory_order;
    const bool bad = (in.kind == op::load && (in.order == mo::release || in.order == mo::acq_rel)) ||
                     (in.kind == op::store && in.order != mo::relaxed && in.order != mo::release && in.order != mo::seq_cst) ||
                     (in.kind == op::cas && (in.failure == mo::release || in.failure == mo::acq_rel));
    if (bad)
        throw refused(call.line, call.text + " with that memory order is undefined");
}

// An expression as read, before its code is made: what it accesses is
// made in place, where C's order and the short cuts of && and || put it.
struct tree {
    enum kind_t : std::uint8_t { number, reg_value, access, unary, binary, assign } kind = number;
    expr_node::kind_t oper = expr_node::add;
    std::int32_t value = 0;
    int reg = -1;
    instruction in{};
    int left = -1;    // unary, binary; access: its value argument, if any; assign: the value
    int right = -1;
    bool accesses = false;   // whether an access is in it
};

using trees = std::vector<tree>;

int add_tree(reader& r, trees& n, const tree& t)
{
    // Longer than any expression a test needs; short enough for the recursions over it.
    if (n.size() == 1000)
        throw refused(peek(r).line, "the expression is too long");
    n.push_back(t);
    tree& added = n.back();
    added.accesses = t.kind == tree::access || (t.left >= 0 && n[static_cast<std::size_t>(t.left)].accesses) ||
                     (t.right >= 0 && n[static_cast<std::size_t>(t.right)].accesses);
    return static_cast<int>(n.size()) - 1;
}

int expression(reader& r, trees& n);

int call(reader& r, trees& n)
{
    const token& name = next(r);
    const auto* found = std::find_if(std::begin(calls), std::end(calls), [&name](const call_form& f) { return name.text == f.name; });
    if (found == std::end(calls))
        throw refused(name.line, name.text + " is an unknown call");
    const call_form& form = *found;
    tree t{.kind = tree::access, .in = {.kind = form.kind, .line = name.line}};
    instruction& in = t.in;
    expect(r, "(");
    const std::string args = form.args;
    for (std::size_t i = 0; i < args.size(); i++) {
        if (i > 0 && peek(r).text == ")")
            throw refused(peek(r).line, name.text + " takes " + std::to_string(args.size()) + " arguments");
        if (i > 0)
            expect(r, ",");
        if (args[i] == 'l')
            in.var = location(r);
        else if (args[i] == 'v')
            t.left = expression(r, n);
        else if (args[i] == 'e')
            in.expected = expected_register(r);
        else if (args[i] == 'o' && (i == 0 || args[i - 1] != 'o'))
            in.order = in.failure = order_of(r);
        else
            in.failure = order_of(r);
    }
    if (peek(r).text == ",")
        throw refused(peek(r).line, name.text + " takes " + std::to_string(args.size()) + " arguments");
    expect(r, ")");
    check_order(name, in);
    return add_tree(r, n, t);
}

// A load of the variable NAME (in a C program), or its final value (in an assertion).
int variable_value(reader& r, trees& n, const token& name, int var)
{
    if (r.asserting)
        return add_tree(r, n, {.kind = tree::reg_value, .reg = var});
    const bool plain = r.plain_var[static_cast<std::size_t>(var)];
    return add_tree(r, n, {.kind = tree::access, .in = {.kind = op::load, .var = var, .plain = plain, .line = name.line}});
}

int primary(reader& r, trees& n)
{
    const token& t = peek(r);
    if (is_number(t.text))
        return add_tree(r, n, {.value = value(r)});
    if (accept(r, "(")) {
        const int inner = expression(r, n);
        expect(r, ")");
        return inner;
    }
    if (t.text == "*" && !r.c_form) {
        const int var = plain_location(r);
        return add_tree(r, n, {.kind = tree::access, .in = {.kind = op::load, .var = var, .plain = true, .line = t.line}});
    }
    if (is_word(t.text) && r.tokens[r.at + 1].text == "(") {
        const int c = call(r, n);
        const tree& made = n[static_cast<std::size_t>(c)];
        if (made.in.kind == op::store || made.in.kind == op::fence)
            throw refused(t.line, t.text + " returns no value");
        if (r.asserting && made.in.kind != op::load)
            throw refused(t.line, t.text + " in an assertion: it may only read the final values");
        return r.asserting ? add_tree(r, n, {.kind = tree::reg_value, .reg = made.in.var}) : c;
    }
    next(r);
    const int reg = r.asserting ? -1 : reg_index(*r.th, t.text);
    // (r = v) gives r its value, and is it, as in C.
    if (reg >= 0 && accept(r, "="))
        return add_tree(r, n, {.kind = tree::assign, .reg = reg, .left = expression(r, n)});
    if (reg >= 0)
        return add_tree(r, n, {.kind = tree::reg_value, .reg = reg});
    if (r.c_form && is_word(t.text)) {
        const int var = variable(r, t);
        if (var >= 0)
            return variable_value(r, n, t, var);
    }
    if (!r.c_form && array_named(r, t.text) != nullptr && is_param(r, array_named(r, t.text)->first)) {
        const int var = variable(r, t);
        if (!plain_variable(r, var))
            throw refused(t.line, t.text + "[...] is a plain access to an atomic_int*: use atomic_load or atomic_store");
        return add_tree(r, n, {.kind = tree::access, .in = {.kind = op::load, .var = var, .plain = true, .line = t.line}});
    }
    misplaced(r, t, false);
}

int unary(reader& r, trees& n)
{
    if (++r.depth > 100)
        throw refused(peek(r).line, "the expression is nested too deeply");
    int node = 0;
    if (accept(r, "!")) {
        node = add_tree(r, n, {.kind = tree::unary, .oper = expr_node::negation, .left = unary(r, n)});
    } else if (peek(r).text == "-" && is_number(r.tokens[r.at + 1].text)) {
        node = add_tree(r, n, {.value = value(r)});
    } else if (accept(r, "-")) {
        node = add_tree(r, n, {.kind = tree::unary, .oper = expr_node::opposite, .left = unary(r, n)});
    } else {
        node = primary(r, n);
    }
    r.depth--;
    return node;
}

struct binary_op {
    const char* text;
    expr_node::kind_t kind;
    int level;   // the tighter, the higher
};

const binary_op binary_ops[] = {
    {"||", expr_node::either, 0}, {"&&", expr_node::both, 1}, {"==", expr_node::eq, 2}, {"!=", expr_node::ne, 2},
    {"<", expr_node::lt, 3},      {"<=", expr_node::le, 3},   {">", expr_node::gt, 3},  {">=", expr_node::ge, 3},
    {"+", expr_node::add, 4},     {"-", expr_node::sub, 4},
};

int binary(reader& r, trees& n, int level)
{
    if (level > 4)
        return unary(r, n);
    int node = binary(r, n, level + 1);
    for (;;) {
        const std::string& text = peek(r).text;
        const auto* found = std::find_if(std::begin(binary_ops), std::end(binary_ops),
                                         [&](const binary_op& b) { return b.level == level && text == b.text; });
        if (found == std::end(binary_ops))
            return node;
        next(r);
        const int right = binary(r, n, level + 1);
        node = add_tree(r, n, {.kind = tree::binary, .oper = found->kind, .left = node, .right = right});
    }
}

int expression(reader& r, trees& n)
{
    return binary(r, n, 0);
}

// Code: each instruction added to the thread being read.
std::size_t emit(const reader& r, const instruction& in)
{
    // Far more than the explorer follows in one execution.
    if (r.th->code.size() == 10000)
        throw refused(peek(r).line, "the thread is too long");
    r.th->code.push_back(in);
    return r.th->code.size() - 1;
}

// Points each jump in JUMPS at the next instruction to be made.
void land(reader& r, const std::vector<std::size_t>& jumps)
{
    for (const std::size_t j : jumps)
        r.th->code[j].to = static_cast<int>(r.th->code.size());
}

int hidden_register(reader& r)
{
    r.th->registers.push_back(std::string("#").append(std::to_string(r.th->registers.size())));
    return static_cast<int>(r.th->registers.size()) - 1;
}

operand combined(reader& r, expr_node::kind_t kind, const operand& left, const operand& right = {})
{
    r.th->exprs.push_back({kind, left, right});
    return {0, -1, static_cast<int>(r.th->exprs.size()) - 1};
}

operand value_of(reader& r, const trees& n, int i);
void jump_if(reader& r, const trees& n, int i, bool when, std::vector<std::size_t>& jumps);

// Makes the access tree I, its result into register TARGET, or nowhere.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the tree, then the register
void emit_access(reader& r, const trees& n, int i, int target)
{
    const tree& t = n[static_cast<std::size_t>(i)];
    instruction in = t.in;
    if (t.left >= 0)
        in.value = value_of(r, n, t.left);
    in.target = target;
    emit(r, in);
}

// Makes what tree I comes to into register TARGET.
void emit_into(reader& r, const trees& n, int i, int target)
{
    if (n[static_cast<std::size_t>(i)].kind == tree::access) {
        emit_access(r, n, i, target);
        return;
    }
    const operand v = value_of(r, n, i);
    emit(r, {.kind = op::set, .value = v, .target = target, .line = peek(r).line});
}

operand value_of(reader& r, const trees& n, int i)
{
    const tree& t = n[static_cast<std::size_t>(i)];
    switch (t.kind) {
    case tree::number:
        return {t.value};
    case tree::reg_value:
        return {0, t.reg};
    case tree::access: {
        const int temp = hidden_register(r);
        emit_access(r, n, i, temp);
        return {0, temp};
    }
    case tree::unary:
        return combined(r, t.oper, value_of(r, n, t.left));
    case tree::assign:
        emit_into(r, n, t.left, t.reg);
        return {0, t.reg};
    case tree::binary:
        break;
    }
    if ((t.oper == expr_node::both || t.oper == expr_node::either) && t.accesses) {
        // The right side's accesses are made only when the left does not decide.
        const bool either = t.oper == expr_node::either;
        const int temp = hidden_register(r);
        emit(r, {.kind = op::set, .value = {either ? 1 : 0}, .target = temp});
        std::vector<std::size_t> decided;
        jump_if(r, n, i, either, decided);
        emit(r, {.kind = op::set, .value = {either ? 0 : 1}, .target = temp});
        land(r, decided);
        return {0, temp};
    }
    const operand left = value_of(r, n, t.left);
    return combined(r, t.oper, left, value_of(r, n, t.right));
}

// Makes code that jumps, through JUMPS, when tree I is true (WHEN) or false.
void jump_if(reader& r, const trees& n, int i, bool when, std::vector<std::size_t>& jumps)
{
    const tree& t = n[static_cast<std::size_t>(i)];
    if (t.kind == tree::unary && t.oper == expr_node::negation) {
        jump_if(r, n, t.left, !when, jumps);
        return;
    }
    if (t.kind == tree::binary && (t.oper == expr_node::both || t.oper == expr_node::either)) {
        // a && b is false when a is, and a || b true when a is.
        const bool settles = t.oper == expr_node::either;
        if (when == settles) {
            jump_if(r, n, t.left, when, jumps);
        } else {
            std::vector<std::size_t> skip;
            jump_if(r, n, t.left, settles, skip);
            jump_if(r, n, t.right, when, jumps);
            land(r, skip);
            return;
        }
        jump_if(r, n, t.right, when, jumps);
        return;
    }
    const operand v = value_of(r, n, i);
    jumps.push_back(emit(r, {.kind = op::jump, .value = when ? combined(r, expr_node::negation, v) : v}));
}

// A condition in parentheses, read and made into code that jumps through
// JUMPS when it is false.
void condition_of(reader& r, std::vector<std::size_t>& jumps)
{
    expect(r, "(");
    trees n;
    const int root = expression(r, n);
    expect(r, ")");
    jump_if(r, n, root, false, jumps);
}

// A register, or in C a global variable, given a value: = v, += v, -= v, ++ or --.
void assignment(reader& r)
{
    const token& name = next(r);
    if (!is_word(name.text))
        throw refused(name.line, "expected a statement but found " + shown(name));
    const int reg = reg_index(*r.th, name.text);
    int var = -1;
    if (reg < 0 && !r.c_form && array_named(r, name.text) != nullptr && is_param(r, array_named(r, name.text)->first)) {
        var = variable(r, name);
        if (!plain_variable(r, var))
            throw refused(name.line, name.text + "[...] is a plain access to an atomic_int*: use atomic_load or atomic_store");
    } else if (reg < 0 && r.c_form) {
        var = variable(r, name);
    } else if (reg < 0 && is_param(r, var_index(r.t, name.text))) {
        throw refused(name.line, "an assignment to " + name.text + ": a variable is reached through its pointer");
    }
    if (reg < 0 && var < 0)
        throw refused(name.line, name.text + " is not declared before it is used");
    const token& how = next(r);
    trees n;
    int rhs = -1;
    if (how.text == "++" || how.text == "--")
        rhs = add_tree(r, n, {.value = 1});
    else if (how.text == "=" || how.text == "+=" || how.text == "-=")
        rhs = expression(r, n);
    else
        throw refused(how.line, "expected = after " + name.text + " but found " + shown(how));
    const bool adds = how.text != "=";
    const bool minus = how.text == "-=" || how.text == "--";
    if (reg >= 0 && !adds) {
        emit_into(r, n, rhs, reg);
    } else if (reg >= 0) {
        const operand v = value_of(r, n, rhs);
        emit(r, {.kind = op::set, .value = combined(r, minus ? expr_node::sub : expr_node::add, {0, reg}, v), .target = reg});
    } else if (adds && !r.plain_var[static_cast<std::size_t>(var)] && r.c_form) {
        // On an atomic, x += v is one atomic read-modify-write, seq_cst.
        const operand v = value_of(r, n, rhs);
        emit(r, {.kind = minus ? op::fetch_sub : op::fetch_add, .var = var, .value = v, .line = name.line});
    } else {
        const bool plain = plain_variable(r, var);
        operand v = value_of(r, n, rhs);
        if (adds) {
            const int old = hidden_register(r);
            emit(r, {.kind = op::load, .var = var, .target = old, .plain = plain, .line = name.line});
            v = combined(r, minus ? expr_node::sub : expr_node::add, {0, old}, v);
        }
        emit(r, {.kind = op::store, .var = var, .value = v, .plain = plain, .line = name.line});
    }
}

// int a = v, b; registers, 0 unless given.
void declaration(reader& r)
{
    expect(r, "int");
    do {
        const token& name = next(r);
        if (!is_word(name.text))
            throw refused(name.line, "expected a register but found " + shown(name));
        if (reg_index(*r.th, name.text) >= 0 || (!r.c_form && is_param(r, var_index(r.t, name.text))) ||
            (r.c_form && (var_index(r.t, name.text) >= 0 || array_named(r, name.text) != nullptr)))
            throw refused(name.line, name.text + " is declared twice");
        trees n;
        const int init = accept(r, "=") ? expression(r, n) : -1;
        r.th->registers.push_back(name.text);
        const int reg = static_cast<int>(r.th->registers.size()) - 1;
        if (init >= 0)
            emit_into(r, n, init, reg);
    } while (accept(r, ","));
}

void statement(reader& r);

// while (c) s, and for (i; c; s) s: each pass counted, so that a loop that
// stores is cut at the bound; one that does not is a wait, which the
// explorer blocks as it comes round to the same load.
void loop(reader& r)
{
    const bool is_for = next(r).text == "for";
    const int passes = hidden_register(r);
    std::vector<std::size_t> exits;
    std::size_t step = 0;
    if (is_for) {
        expect(r, "(");
        if (peek(r).text == "int")
            declaration(r);
        else if (peek(r).text != ";")
            assignment(r);
        expect(r, ";");
    }
    emit(r, {.kind = op::set, .value = {0}, .target = passes});
    const auto top = static_cast<int>(r.th->code.size());
    if (!is_for) {
        condition_of(r, exits);
    } else {
        if (peek(r).text != ";") {
            trees n;
            const int root = expression(r, n);
            jump_if(r, n, root, false, exits);
        }
        expect(r, ";");
        // The step is made after the body: skipped now, read again then.
        step = r.at;
        for (int open = 0; open > 0 || peek(r).text != ")";) {
            const std::string& text = next(r).text;
            if (text.empty())
                unexpected(r, ")");
            open += text == "(" ? 1 : text == ")" ? -1 : 0;
        }
        next(r);
    }
    emit(r, {.kind = op::pass, .target = passes});
    r.loops.emplace_back();
    statement(r);
    land(r, r.loops.back().continues);
    if (is_for && r.tokens[step].text != ")") {
        const std::size_t after = r.at;
        r.at = step;
        assignment(r);
        if (peek(r).text != ")")
            unexpected(r, ")");
        r.at = after;
    }
    emit(r, {.kind = op::jump, .value = {0}, .to = top});
    land(r, exits);
    land(r, r.loops.back().breaks);
    r.loops.pop_back();
}

void statement(reader& r)
{
    if (++r.depth > 100)
        throw refused(peek(r).line, "the statements are nested too deeply");
    const token& t = peek(r);
    static const char* const unread[] = {"do", "goto", "switch", "?"};
    if (std::find(std::begin(unread), std::end(unread), t.text) != std::end(unread))
        throw refused(t.line, t.text + ": only if, while and for are read");
    if (accept(r, "{")) {
        while (!accept(r, "}")) {
            if (peek(r).text.empty())
                unexpected(r, "}");
            statement(r);
        }
    } else if (accept(r, "if")) {
        std::vector<std::size_t> otherwise;
        condition_of(r, otherwise);
        statement(r);
        if (accept(r, "else")) {
            const std::size_t past = emit(r, {.kind = op::jump, .value = {0}});
            land(r, otherwise);
            statement(r);
            land(r, {past});
        } else {
            land(r, otherwise);
        }
    } else if (t.text == "while" || t.text == "for") {
        loop(r);
    } else if (t.text == "break" || t.text == "continue") {
        if (r.loops.empty())
            throw refused(t.line, t.text + " outside a loop");
        const std::size_t j = emit(r, {.kind = op::jump, .value = {0}});
        (t.text == "break" ? r.loops.back().breaks : r.loops.back().continues).push_back(j);
        next(r);
        expect(r, ";");
    } else if (r.c_form && accept(r, "return")) {
        if (!accept(r, "NULL") && !accept(r, "0"))
            unexpected(r, "NULL");
        r.returns.push_back(emit(r, {.kind = op::jump, .value = {0}}));
        expect(r, ";");
    } else if (t.text == "*" && !r.c_form) {
        const int var = plain_location(r);
        expect(r, "=");
        trees n;
        const int stored = expression(r, n);
        const operand v = value_of(r, n, stored);
        emit(r, {.kind = op::store, .var = var, .value = v, .plain = true, .line = t.line});
        expect(r, ";");
    } else if (t.text == "int") {
        declaration(r);
        expect(r, ";");
    } else if (is_word(t.text) && r.tokens[r.at + 1].text == "(") {
        trees n;
        const int made = call(r, n);
        emit_access(r, n, made, -1);
        expect(r, ";");
    } else if (accept(r, ";")) {
    } else {
        assignment(r);
        expect(r, ";");
    }
    r.depth--;
}

// Each instruction's own name, for the explorer to tell its accesses apart.
void name_sites(litmus_test& t)
{
    for (std::size_t n = 0; n < t.threads.size(); n++) {
        litmus_thread& th = t.threads[n];
        th.sites.clear();
        for (std::size_t i = 0; i < th.code.size(); i++)
            // Appended piece by piece: g++ 12 warns falsely of an overlap in "P" + std::to_string(n).
            th.sites.push_back(std::string("P").append(std::to_string(n)).append(".").append(std::to_string(i)));
    }
}

void thread(reader& r)
{
    accept(r, "void");
    const token& name = next(r);
    const std::string number = std::to_string(r.t.threads.size());
    if (r.t.threads.size() == static_cast<std::size_t>(max_threads))
        throw refused(name.line, "thread " + shown(name) + ": the explorer runs at most " + std::to_string(max_threads));
    if (name.text != "P" + number)
        throw refused(name.line, shown(name) + " where P" + number + " was expected");
    r.t.threads.emplace_back();
    r.th = &r.t.threads.back();
    r.params.clear();
    r.plain.clear();
    expect(r, "(");
    while (!accept(r, ")")) {
        if (!r.params.empty())
            expect(r, ",");
        accept(r, "volatile");
        const token& type = next(r);
        expect(r, "*");
        const token& param = next(r);
        if (!is_word(param.text))
            throw refused(param.line, "expected a parameter name but found " + shown(param));
        if (type.text != "atomic_int" && type.text != "int")
            throw refused(type.line, shown(type) + " is not a type the explorer runs: only atomic_int* and int* variables are explored");
        const array_of* a = array_named(r, param.text);
        const int known = a != nullptr ? a->first : var_index(r.t, param.text);
        if (is_param(r, known))
            throw refused(param.line, param.text + " is a parameter twice");
        r.params.push_back(known >= 0 ? known : add_var(r.t, param.text, 0));
        r.plain.push_back(type.text == "int");
    }
    expect(r, "{");
    while (!accept(r, "}")) {
        if (peek(r).text.empty())
            unexpected(r, "}");
        statement(r);
    }
}
// A C program: its globals, its thread functions, and main, which starts
// the threads, joins them, and asserts what must hold at the end.

// A global: atomic_int, _Atomic int, _Atomic(int) or int; NAME or NAME[N], with its initial values.
void global(reader& r)
{
    const token& type = next(r);
    bool plain = type.text == "int";
    if (type.text == "_Atomic" && accept(r, "(")) {
        expect(r, "int");
        expect(r, ")");
    } else if (type.text == "_Atomic") {
        expect(r, "int");
    } else if (type.text != "atomic_int" && !plain) {
        throw refused(type.line, shown(type) + " is not understood here: only atomic_int and int variables, thread functions and main are read");
    }
    do {
        const token& name = next(r);
        if (!is_word(name.text))
            throw refused(name.line, "expected a variable but found " + shown(name));
        declare(r, name, array_size(r));
        r.plain_var.resize(r.t.vars.size(), plain);
    } while (accept(r, ","));
    expect(r, ";");
}

struct function {
    std::string name;
    // cppcheck-suppress unusedStructMember ; copied into each thread that runs it
    litmus_thread code;
};

// void *NAME(void *arg) { ... }: a thread's code.
void thread_function(reader& r, std::vector<function>& functions)
{
    expect(r, "*");
    const token& name = next(r);
    if (!is_word(name.text))
        throw refused(name.line, "expected a function's name but found " + shown(name));
    if (std::any_of(functions.begin(), functions.end(), [&name](const function& f) { return f.name == name.text; }))
        throw refused(name.line, name.text + " is defined twice");
    expect(r, "(");
    expect(r, "void");
    expect(r, "*");
    if (is_word(peek(r).text))
        next(r);
    expect(r, ")");
    functions.push_back({name.text, {}});
    r.th = &functions.back().code;
    r.returns.clear();
    if (peek(r).text != "{")
        unexpected(r, "{");
    statement(r);
    land(r, r.returns);
}

// `if (CALL) abort();` and the like: a call whose failure ends the program.
bool checked(reader& r)
{
    if (!accept(r, "if"))
        return false;
    expect(r, "(");
    return true;
}

void end_of_check(reader& r, bool check)
{
    if (!check)
        return;
    if (accept(r, "!=") || accept(r, "<"))
        expect(r, "0");
    expect(r, ")");
    if (accept(r, "abort") || accept(r, "exit")) {
        expect(r, "(");
        if (peek(r).text != ")")
            value(r);
        expect(r, ")");
    } else if (accept(r, "return")) {
        value(r);
    } else {
        unexpected(r, "abort()");
    }
}

void null_argument(reader& r)
{
    if (!accept(r, "NULL") && !accept(r, "0"))
        unexpected(r, "NULL");
}

void main_function(reader& r, const std::vector<function>& functions)
{
    expect(r, "(");
    if (accept(r, "int")) {
        // int argc, char **argv, or char *argv[]: not used.
        next(r);
        expect(r, ",");
        expect(r, "char");
        expect(r, "*");
        const bool twice = accept(r, "*");
        next(r);
        if (!twice) {
            expect(r, "[");
            expect(r, "]");
        }
    } else {
        accept(r, "void");
    }
    expect(r, ")");
    expect(r, "{");
    // Each thread handle, and the thread it runs, or -1 once joined.
    std::vector<std::pair<std::string, int>> handles;
    int joined = 0;
    bool returned = false;
    while (!accept(r, "}")) {
        const token& t = peek(r);
        if (returned)
            throw refused(t.line, shown(t) + " after main returns");
        if (accept(r, "pthread_t")) {
            do {
                const token& h = next(r);
                if (!is_word(h.text))
                    throw refused(h.line, "expected a thread's name but found " + shown(h));
                handles.emplace_back(h.text, -2);
            } while (accept(r, ","));
            expect(r, ";");
            continue;
        }
        const bool check = checked(r);
        const token& called = next(r);
        const auto handle = [&handles](const token& h) {
            const auto found = std::find_if(handles.begin(), handles.end(), [&h](const auto& x) { return x.first == h.text; });
            if (found == handles.end())
                throw refused(h.line, shown(h) + " is not a pthread_t of main");
            return found;
        };
        if (called.text == "pthread_create") {
            expect(r, "(");
            expect(r, "&");
            const auto h = handle(next(r));
            if (joined > 0)
                throw refused(called.line, "a thread started after another is joined: the explorer runs every thread from the start");
            if (h->second != -2)
                throw refused(called.line, h->first + " is started twice");
            if (r.t.threads.size() == static_cast<std::size_t>(max_threads))
                throw refused(called.line, "more threads than the explorer runs, " + std::to_string(max_threads));
            expect(r, ",");
            null_argument(r);
            expect(r, ",");
            accept(r, "&");
            const token& f = next(r);
            const auto code = std::find_if(functions.begin(), functions.end(), [&f](const function& x) { return x.name == f.text; });
            if (code == functions.end())
                throw refused(f.line, shown(f) + " is not a thread function defined before main");
            expect(r, ",");
            if (!accept(r, "NULL") && !accept(r, "0"))
                throw refused(peek(r).line, "an argument to " + f.text + ": each thread is given NULL");
            expect(r, ")");
            h->second = static_cast<int>(r.t.threads.size());
            r.t.threads.push_back(code->code);
        } else if (called.text == "pthread_join") {
            expect(r, "(");
            const auto h = handle(next(r));
            if (h->second < 0)
                throw refused(called.line, h->first + (h->second == -2 ? " is joined before it is started" : " is joined twice"));
            h->second = -1;
            joined++;
            expect(r, ",");
            null_argument(r);
            expect(r, ")");
        } else if (called.text == "assert" && !check) {
            if (joined == 0 || joined < static_cast<int>(r.t.threads.size()))
                throw refused(called.line, "an assertion before every thread is joined: only the final values are judged");
            expect(r, "(");
            litmus_thread scratch;
            scratch.exprs = std::move(r.t.checks);
            r.th = &scratch;
            r.asserting = true;
            trees n;
            const int asserted = expression(r, n);
            const operand v = value_of(r, n, asserted);
            r.asserting = false;
            r.t.checks = std::move(scratch.exprs);
            if (r.t.asserting) {
                r.t.checks.push_back({expr_node::both, r.t.check, v});
                r.t.check = {0, -1, static_cast<int>(r.t.checks.size()) - 1};
            } else {
                r.t.check = v;
            }
            r.t.asserting = true;
            expect(r, ")");
            // As written, its spaces made single.
            r.t.condition += r.t.condition.empty() ? "" : "; ";
            const std::size_t end = peek(r).at;
            for (std::size_t k = called.at; k < end; k++) {
                const bool space = std::isspace(static_cast<unsigned char>((*r.text)[k])) != 0;
                if (!space)
                    r.t.condition += (*r.text)[k];
                else if (r.t.condition.back() != ' ')
                    r.t.condition += ' ';
            }
        } else if (called.text == "return" && !check) {
            value(r);
            returned = true;
        } else {
            throw refused(called.line, shown(called) + " is not understood in main: only pthread_create, pthread_join, assert and return are read");
        }
        end_of_check(r, check);
        expect(r, ";");
    }
    if (r.t.threads.empty())
        throw refused(peek(r).line, "main starts no thread");
    if (!r.t.asserting)
        throw refused(peek(r).line, "main asserts nothing: an assertion is what the explorer judges");
}
// How many registers of TH a condition can name, of all or of the first UPTO.
int nameable(const litmus_thread& th, int upto = -1)
{
    const auto end = upto < 0 ? th.registers.end() : th.registers.begin() + upto;
    return static_cast<int>(std::count_if(th.registers.begin(), end, [](const std::string& name) { return name[0] != '#'; }));
}

int add_node(reader& r, const prop_node& n)
{
    // Long enough for any condition over fifteen threads; far too short to overflow the stack.
    if (r.t.prop.size() == 256)
        throw refused(peek(r).line, "the condition is too long");
    r.t.prop.push_back(n);
    return static_cast<int>(r.t.prop.size()) - 1;
}

int disjunction(reader& r);

// A leaf: N:REG=V, VAR=V or [VAR]=V.
int comparison(reader& r)
{
    const token& first = next(r);
    if (first.text.empty())
        throw refused(first.line, "the condition is not complete");
    prop_node leaf{};
    if (is_number(first.text) && accept(r, ":")) {
        const token& reg = next(r);
        if (!is_word(reg.text))
            throw refused(reg.line, "expected a register but found " + shown(reg));
        const std::size_t n = first.text.size() < 3 ? std::stoul(first.text) : 99;
        if (n >= r.t.threads.size())
            throw refused(first.line, first.text + ":" + reg.text + " names P" + first.text + ", which the test does not have");
        const int index = reg_index(r.t.threads[n], reg.text);
        if (index < 0 || reg.text[0] == '#')
            throw refused(reg.line, first.text + ":" + reg.text + " names a register P" + first.text + " never declares");
        leaf.kind = prop_node::reg;
        leaf.at = nameable(r.t.threads[n], index);
        for (std::size_t i = 0; i < n; i++)
            leaf.at += nameable(r.t.threads[i]);
    } else {
        const bool bracketed = first.text == "[";
        const token& name = bracketed ? next(r) : first;
        if (bracketed)
            expect(r, "]");
        std::string element = name.text;
        // An array's element, a[1], is a variable of its own.
        if (!bracketed && array_named(r, name.text) != nullptr && accept(r, "[")) {
            element += "[" + std::to_string(value(r)) + "]";
            expect(r, "]");
        }
        leaf.kind = prop_node::var;
        leaf.at = var_index(r.t, element);
        if (leaf.at < 0 && !is_word(name.text))
            throw refused(name.line, "expected a register or a variable but found " + shown(name));
        if (leaf.at < 0)
            throw refused(name.line, name.text + " is not a variable of the test");
        for (const litmus_thread& th : r.t.threads)
            leaf.at += nameable(th);
    }
    if (peek(r).text.empty())
        throw refused(peek(r).line, "the condition is not complete");
    expect(r, "=");
    if (peek(r).text.empty())
        throw refused(peek(r).line, "the condition is not complete");
    leaf.value = value(r);
    return add_node(r, leaf);
}

int unary(reader& r)
{
    if (++r.depth > 100)
        throw refused(peek(r).line, "the condition is nested too deeply");
    int node = 0;
    if (accept(r, "~")) {
        node = add_node(r, {.kind = prop_node::negation, .left = unary(r)});
    } else if (accept(r, "(")) {
        node = disjunction(r);
        if (peek(r).text.empty())
            throw refused(peek(r).line, "the condition is not complete");
        expect(r, ")");
    } else if (accept(r, "true")) {
        node = add_node(r, {.kind = prop_node::truth});
    } else if (accept(r, "false")) {
        node = add_node(r, {.kind = prop_node::falsity});
    } else {
        node = comparison(r);
    }
    r.depth--;
    return node;
}

int conjunction(reader& r)
{
    int node = unary(r);
    while (accept(r, "/\\"))
        node = add_node(r, {.kind = prop_node::conjunction, .left = node, .right = unary(r)});
    return node;
}

int disjunction(reader& r)
{
    int node = conjunction(r);
    while (accept(r, "\\/"))
        node = add_node(r, {.kind = prop_node::disjunction, .left = node, .right = conjunction(r)});
    return node;
}

void condition(reader& r, const std::string& text)
{
    const token& first = peek(r);
    if (first.text.empty())
        throw refused(first.line, "no condition: a test ends with exists, ~exists or forall");
    const std::size_t from = first.at;
    if (accept(r, "~")) {
        if (peek(r).text != "exists")
            unexpected(r, "exists after ~");
        r.t.quantifier = litmus_test::not_exists;
    } else if (peek(r).text == "forall") {
        r.t.quantifier = litmus_test::forall;
    } else if (peek(r).text != "exists") {
        unexpected(r, r.t.threads.empty() ? "P0" : "a thread or the condition");
    }
    next(r);
    disjunction(r);
    if (!peek(r).text.empty())
        throw refused(peek(r).line, shown(peek(r)) + " after the end of the condition");
    for (std::size_t i = from; i < text.size(); i++) {
        const bool space = std::isspace(static_cast<unsigned char>(text[i])) != 0;
        if (!space)
            r.t.condition += text[i];
        else if (r.t.condition.back() != ' ')
            r.t.condition += ' ';
    }
    if (r.t.condition.back() == ' ')
        r.t.condition.pop_back();
}

// The name line, "C NAME": its name, and where the rest of the test starts.
std::size_t name_line(const std::string& text, litmus_test& t, int& line)
{
    std::size_t start = 0;
    for (line = 1; start < text.size(); line++) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string words = text.substr(start, end - start);
        std::replace_if(words.begin(), words.end(), [](char c) { return c == '\t' || c == '\r'; }, ' ');
        words.erase(0, words.find_first_not_of(' '));
        words.erase(words.find_last_not_of(' ') + 1);
        if (words.empty()) {
            start = end + 1;
            continue;
        }
        const std::size_t gap = words.find(' ');
        const std::string arch = words.substr(0, gap);
        const std::string name = gap == std::string::npos ? "" : words.substr(words.find_first_not_of(' ', gap));
        // A name is one word of printable characters, any of them outside
        // ASCII (a name in UTF-8) included.
        const bool named = !name.empty() && name.find(' ') == std::string::npos &&
                           std::all_of(name.begin(), name.end(), [](char c) {
                               const auto u = static_cast<unsigned char>(c);
                               return u >= 0x80 || std::isgraph(u) != 0;
                           });
        if (arch == "C" && named) {
            t.name = name;
            return end;
        }
        if (arch == "C" && name.find(' ') != std::string::npos) {
            if (text.find('\n') == std::string::npos && text.find('\r') != std::string::npos)
                throw refused(line, "its lines end in a carriage return alone: only a line feed ends a line");
            throw refused(line, "the test's name, " + name.substr(0, name.find(' ')) + "..., is more than one word");
        }
        if (is_word(arch) && named)
            throw refused(line, "a test for " + arch + ": only C tests are explored");
        break;
    }
    throw refused(std::min(line, 1 + static_cast<int>(std::count(text.begin(), text.end(), '\n'))),
                  "not a litmus test: it does not begin with C and the test's name");
}

} // namespace

std::variant<litmus_test, refusal> read_test(const std::string& text)
{
    try {
        reader r{};
        const std::string plain = uncommented(text);
        r.text = &plain;
        int line = 0;
        const std::size_t from = name_line(plain, r.t, line);
        r.tokens = tokens_of(plain, from, line);
        // The doc string says what the test is for; it does not change the test.
        if (peek(r).text.compare(0, 1, "\"") == 0)
            next(r);
        initial_state(r);
        while (peek(r).text == "void" || (peek(r).text.size() > 1 && peek(r).text[0] == 'P' && is_number(peek(r).text.substr(1))))
            thread(r);
        if (r.t.threads.empty() && (peek(r).text == "exists" || peek(r).text == "forall" || peek(r).text == "~"))
            throw refused(peek(r).line, "no thread: a test has at least P0");
        condition(r, plain);
        name_sites(r.t);
        return r.t;
    } catch (const refused& no) {
        return refusal{no.line, no.what()};
    }
}


// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the text, then its name
std::variant<litmus_test, refusal> read_program(const std::string& text, const std::string& name)
{
    try {
        reader r{};
        r.c_form = true;
        r.t.name = name;
        std::string plain = uncommented(text, true);
        r.text = &plain;
        // #include lines say nothing the reader needs; any other directive changes the code.
        int line = 1;
        for (std::size_t at = 0; at < plain.size(); at = plain.find('\n', at) + 1) {
            const std::size_t hash = plain.find_first_not_of(" \t\r", at);
            const std::size_t end = std::min(plain.find('\n', at), plain.size());
            if (hash < end && plain[hash] == '#') {
                if (plain.compare(hash, 8, "#include") != 0)
                    throw refused(line, plain.substr(hash, plain.find_first_of(" \t\r\n", hash) - hash) + ": only #include lines are read");
                std::fill(plain.begin() + static_cast<std::ptrdiff_t>(hash), plain.begin() + static_cast<std::ptrdiff_t>(end), ' ');
            }
            line++;
            if (end == plain.size())
                break;
        }
        r.tokens = tokens_of(plain, 0, 1);
        std::vector<function> functions;
        while (!peek(r).text.empty()) {
            accept(r, "static");
            if (accept(r, "void")) {
                thread_function(r, functions);
            } else if (peek(r).text == "int" && r.tokens[r.at + 1].text == "main") {
                r.at += 2;
                main_function(r, functions);
                if (!peek(r).text.empty())
                    throw refused(peek(r).line, shown(peek(r)) + " after main");
                name_sites(r.t);
                return r.t;
            } else if (accept(r, "pthread_t")) {
                while (next(r).text != ";" && !peek(r).text.empty()) {
                }
            } else {
                global(r);
            }
        }
        throw refused(peek(r).line, "no main: a program starts its threads in main");
    } catch (const refused& no) {
        return refusal{no.line, no.what()};
    }
}
std::int32_t evaluate(const std::vector<expr_node>& exprs, const operand& o, const std::vector<std::int32_t>& regs)
{
    if (o.expr < 0)
        return o.reg < 0 ? o.value : regs[static_cast<std::size_t>(o.reg)];
    const expr_node& e = exprs[static_cast<std::size_t>(o.expr)];
    const std::int32_t a = evaluate(exprs, e.left, regs);
    if (e.kind == expr_node::negation || e.kind == expr_node::opposite)
        return e.kind == expr_node::negation ? (a == 0 ? 1 : 0) : static_cast<std::int32_t>(0U - static_cast<std::uint32_t>(a));
    if (e.kind == expr_node::both && a == 0)
        return 0;
    if (e.kind == expr_node::either && a != 0)
        return 1;
    const std::int32_t b = evaluate(exprs, e.right, regs);
    switch (e.kind) {
    case expr_node::add:
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
    case expr_node::sub:
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
    case expr_node::eq:
        return a == b ? 1 : 0;
    case expr_node::ne:
        return a != b ? 1 : 0;
    case expr_node::lt:
        return a < b ? 1 : 0;
    case expr_node::le:
        return a <= b ? 1 : 0;
    case expr_node::gt:
        return a > b ? 1 : 0;
    case expr_node::ge:
        return a >= b ? 1 : 0;
    default:
        break;
    }
    return b != 0 ? 1 : 0;   // both, either: decided by b
}

namespace {

// The test being explored, and its cells: the explorer takes a plain function.
const litmus_test* running = nullptr;
int running_unroll = default_unroll;
std::vector<model_cell> running_cells;

// A thread's accesses made on the explorer's cells. Each instruction has a
// name of its own, which tells its accesses apart; its line in the file
// names it in a race.
struct on_cells {
    const litmus_thread* th;
    static model_cell& cell(const instruction& in) { return running_cells[static_cast<std::size_t>(in.var)]; }
    const char* site(std::size_t i) const { return th->sites[i].c_str(); }
    std::int32_t load(const instruction& in, std::size_t i) const
    {
        return in.plain ? cell(in).read(site(i), in.line) : cell(in).load(in.order, site(i), in.line);
    }
    void store(const instruction& in, std::size_t i, std::int32_t v) const
    {
        if (in.plain)
            cell(in).write(v, site(i), in.line);
        else
            cell(in).store(v, in.order, site(i), in.line);
    }
    std::int32_t exchange(const instruction& in, std::size_t i, std::int32_t v) const { return cell(in).exchange(v, in.order, site(i), in.line); }
    std::int32_t fetch_add(const instruction& in, std::size_t i, std::int32_t v) const { return cell(in).fetch_add(v, in.order, site(i), in.line); }
    std::int32_t cas(const instruction& in, std::size_t i, std::int32_t expected, std::int32_t desired) const
    {
        static_cast<void>(cell(in).compare_exchange_strong(expected, desired, in.order, in.failure, site(i), in.line));
        return expected;
    }
    void fence(const instruction& in, std::size_t i) const { model_fence(in.order, site(i), in.line); }
    static void cut() { model_cut(); }
};

void run_thread(std::int32_t self)
{
    const litmus_thread& th = running->threads[static_cast<std::size_t>(self)];
    std::vector<std::int32_t> regs(th.registers.size());
    on_cells memory{&th};
    interpret(th, running_unroll, regs, memory);
}

// The values an execution's loads returned, handed out again in order:
// each thread runs again to its end as it ran then. An outcome too short,
// which the explorer never gives, reads 0.
struct from_outcome {
    const std::vector<std::int32_t>* values;
    std::size_t at;
    std::size_t end;
    std::int32_t next() { return at < end ? (*values)[at++] : 0; }
    std::int32_t load(const instruction& /*in*/, std::size_t /*i*/) { return next(); }
    void store(const instruction& /*in*/, std::size_t /*i*/, std::int32_t /*v*/) {}
    std::int32_t exchange(const instruction& /*in*/, std::size_t /*i*/, std::int32_t /*v*/) { return next(); }
    std::int32_t fetch_add(const instruction& /*in*/, std::size_t /*i*/, std::int32_t /*v*/) { return next(); }
    std::int32_t cas(const instruction& /*in*/, std::size_t /*i*/, std::int32_t /*expected*/, std::int32_t /*desired*/) { return next(); }
    void fence(const instruction& /*in*/, std::size_t /*i*/) {}
    void cut() {}
};

} // namespace

std::vector<std::int32_t> final_state(const litmus_test& t, const std::vector<std::int32_t>& outcome)
{
    std::vector<std::int32_t> state;
    // The variables' final values end the outcome.
    const std::size_t vars = std::min(t.vars.size(), outcome.size());
    from_outcome replay{&outcome, 0, outcome.size() - vars};
    for (const litmus_thread& th : t.threads) {
        std::vector<std::int32_t> regs(th.registers.size());
        interpret(th, running_unroll, regs, replay);
        for (std::size_t i = 0; i < regs.size(); i++) {
            if (th.registers[i][0] != '#')
                state.push_back(regs[i]);
        }
    }
    for (std::size_t i = 0; i < t.vars.size(); i++)
        state.push_back(i < vars ? outcome[outcome.size() - vars + i] : 0);
    return state;
}

namespace {

bool holds_at(const litmus_test& t, int node, const std::vector<std::int32_t>& state)
{
    const prop_node& n = t.prop[static_cast<std::size_t>(node)];
    switch (n.kind) {
    case prop_node::reg:
    case prop_node::var:
        return state.at(static_cast<std::size_t>(n.at)) == n.value;
    case prop_node::negation:
        return !holds_at(t, n.left, state);
    case prop_node::conjunction:
        return holds_at(t, n.left, state) && holds_at(t, n.right, state);
    case prop_node::disjunction:
        return holds_at(t, n.left, state) || holds_at(t, n.right, state);
    case prop_node::truth:
        return true;
    case prop_node::falsity:
        break;
    }
    return false;
}

} // namespace

bool holds(const litmus_test& t, const std::vector<std::int32_t>& state)
{
    if (!t.asserting)
        return holds_at(t, static_cast<int>(t.prop.size()) - 1, state);
    // The assertion's registers are the variables, which end the state.
    const std::vector<std::int32_t> vars(state.end() - static_cast<std::ptrdiff_t>(std::min(t.vars.size(), state.size())), state.end());
    return evaluate(t.checks, t.check, vars) == 0;
}

std::string state_text(const litmus_test& t, const std::vector<std::int32_t>& state)
{
    std::string text;
    std::size_t at = 0;
    for (std::size_t n = 0; n < t.threads.size(); n++) {
        for (const std::string& reg : t.threads[n].registers) {
            if (reg[0] == '#')
                continue;
            text += std::to_string(n) + ":" + reg + "=" + std::to_string(state.at(at++)) + "; ";
        }
    }
    for (const std::string& var : t.vars)
        text += var + "=" + std::to_string(state.at(at++)) + "; ";
    if (!text.empty())
        text.pop_back();
    return text;
}

litmus_program program_of(const litmus_test& t, int unroll)
{
    running_unroll = unroll;
    running_cells.clear();
    for (std::size_t i = 0; i < t.vars.size(); i++)
        running_cells.push_back({t.vars[i].c_str(), t.initial[i]});
    std::vector<model_cell*> pointers(running_cells.size());
    std::transform(running_cells.begin(), running_cells.end(), pointers.begin(), [](model_cell& c) { return &c; });
    running = &t;
    return {run_thread, pointers};
}

exploration explore_test(const litmus_test& t, memory_model model, int unroll)
{
    const litmus_program p = program_of(t, unroll);
    const auto meets = [&t](const std::vector<std::int32_t>& outcome) { return holds(t, final_state(t, outcome)); };
    return explore(model, p.run, static_cast<std::int32_t>(t.threads.size()), p.cells, meets);
}
