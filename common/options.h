// The command line of a program that takes no arguments but --help.
#pragma once

#include <cstdio>
#include <cstring>

#include "fail.h"

// With no arguments, -1: the program goes on. With --help, prints HELP on
// standard output and returns the exit status. With anything else, names
// it in one line on standard error and returns 2.
inline int help_only(int argc, char** argv, const char* help)
{
    if (argc == 1)
        return -1;
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        static_cast<void>(std::fputs(help, stdout));
        return flush_output();
    }
    static_cast<void>(std::fprintf(stderr, "%s: %s %s: it takes no arguments; --help says what it does\n", program_invocation_short_name,
                                   argv[1][0] == '-' ? "unknown option" : "unexpected argument", argv[1]));
    return 2;
}
