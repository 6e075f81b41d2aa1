// SPDX-License-Identifier: MIT
// Neither program takes an argument: every setting is fixed when it is
// built. Given any, each prints one usage line on standard error and exits
// 2 before it does anything else (no socket, no file), so that
// "ugbits-client --help" explains itself instead of starting a transfer.
#pragma once

#include <cstdio>
#include <cstdlib>

inline constexpr int USAGE_EXIT_STATUS = 2;

inline constexpr char SERVER_USAGE[] =
    "usage: ugbits-server (no arguments): serves ugbits.txt of the working directory on UDP port 60019;"
    " its settings are fixed when it is built (man ugbits-server)\n";
inline constexpr char CLIENT_USAGE[] =
    "usage: ugbits-client (no arguments): fetches the 1 MiB file from the server it was built for"
    " into received_ugbits.txt; its settings are fixed when it is built (man ugbits-client)\n";

// The first step of each main: with an argument (argv[1] on), the usage line
// and status 2; with none (or no argv[0] at all), nothing.
inline void refuse_arguments(int argc, const char* usage)
{
    if (argc <= 1)
        return;
    std::fputs(usage, stderr);
    std::exit(USAGE_EXIT_STATUS);
}
