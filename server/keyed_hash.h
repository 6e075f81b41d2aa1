// SPDX-License-Identifier: MIT
// The hash of the server's tables keyed by an address that a datagram
// names: mixed with a key drawn at start-up, so that no sender can tell
// which addresses meet in one bucket, nor aim a flood at one.
#pragma once

#include <cstdint>

// The finaliser of MurmurHash3 over value and key: every bit of the value
// moves every bit of the result.
inline std::uint32_t keyed_hash32(std::uint32_t value, std::uint32_t key)
{
    std::uint32_t h = value ^ key;
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    return h;
}
