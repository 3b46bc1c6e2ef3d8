#include "prompt.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>

#include "fail.h"

bool prompt_and_read(const char* prompt, std::int32_t& n)
{
    // A pipe or a file is fully buffered: without the flush the prompt would
    // sit in the buffer while the program waits for the answer to it.
    if (std::fputs(prompt, stdout) == EOF || std::fflush(stdout) == EOF) {
        fail("write", errno);
        return false;
    }

    // No number needs a megabyte: endless white space or digits (yes '' |
    // factworker) are refused there rather than read for ever.
    constexpr long most_read = 1024L * 1024;
    long count = 0;
    const auto next = [&count] { return ++count > most_read ? EOF : std::getchar(); };
    int c = next();
    while (c != EOF && std::isspace(c))
        c = next();
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = next();
    }
    // The magnitude is held at the limit once it reaches it, so it never grows
    // past what a 64-bit value can hold however many digits follow.
    const std::int64_t limit = negative ? -static_cast<std::int64_t>(INT32_MIN) : INT32_MAX;
    std::int64_t magnitude = 0;
    bool digits = false;
    for (; c != EOF && std::isdigit(c); c = next()) {
        digits = true;
        magnitude = std::min(magnitude * 10 + (c - '0'), limit);
    }
    if (count > most_read) {
        static_cast<void>(std::fprintf(stderr, "%s: standard input: longer than %ld bytes before the number ends\n",
                                       program_invocation_short_name, most_read));
        return false;
    }
    if (c != EOF) {
        // One character pushed back after a read always fits.
        static_cast<void>(std::ungetc(c, stdin));
    } else if (std::ferror(stdin)) {
        fail("read", errno);
        return false;
    }
    n = digits ? static_cast<std::int32_t>(negative ? -magnitude : magnitude) : 0;
    return true;
}
