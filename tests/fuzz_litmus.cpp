// libFuzzer's bytes, read as a litmus test's text and as a C program's. A
// test the reader takes has its condition judged on a made-up outcome of the
// shape the explorer would give it; nothing is explored. A refusal must point
// into the text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "litmus_reader.h"

namespace {

// A refusal must point into the text; a test read has its condition judged
// on an outcome made from the bytes, as long as any execution's could be.
void check(const std::string& text, const std::uint8_t* data, std::size_t size, const std::variant<litmus_test, refusal>& got)
{
    if (const refusal* no = std::get_if<refusal>(&got)) {
        const auto lines = std::count(text.begin(), text.end(), '\n') + 1;
        if (no->line < 1 || no->line > lines || no->what.empty())
            __builtin_trap();
        return;
    }
    const litmus_test& t = std::get<litmus_test>(got);
    std::size_t registers = 0;
    for (const litmus_thread& th : t.threads)
        registers += static_cast<std::size_t>(std::count_if(th.registers.begin(), th.registers.end(), [](const std::string& r) { return r[0] != '#'; }));
    // Any value may come back from a load: take them from the bytes themselves.
    std::vector<std::int32_t> outcome(t.vars.size() + max_events);
    for (std::size_t i = 0; i < outcome.size(); i++)
        outcome[i] = static_cast<std::int32_t>(data[i % size]) - 128;
    const std::vector<std::int32_t> state = final_state(t, outcome);
    if (state.size() != registers + t.vars.size() || (t.prop.empty() && !t.asserting) || t.condition.empty())
        __builtin_trap();
    static_cast<void>(holds(t, state));
    static_cast<void>(state_text(t, state));
}

} // namespace

// Each input is read both as a litmus test and as a C program.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    check(text, data, size, read_test(text));
    check(text, data, size, read_program(text, "fuzzed"));
    return 0;
}
