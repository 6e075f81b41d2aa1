// SPDX-License-Identifier: MIT
// What the fuzz targets share: the libFuzzer entry point's declaration and
// the check that stops a run at the first broken invariant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// libFuzzer calls this once per input; the replay program calls it once per
// corpus file. It returns 0 and aborts on any broken invariant.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

// Names the broken invariant and aborts, so that libFuzzer keeps the input
// that broke it and the replay test fails.
inline void require(bool holds, const char* invariant)
{
    if (holds)
        return;
    std::fprintf(stderr, "fuzz invariant broken: %s\n", invariant);
    std::abort();
}
