// SPDX-License-Identifier: MIT
// Pure decisions of the server's send path: how the datagrams of an answer
// are grouped into file reads and kernel calls, and how long a paced group takes on the
// wire. Kept apart from the sockets so the tests reach them directly.
#pragma once

#include <cstddef>

#include "protocol.h"

// One IP packet carries at most 64 KiB, and so at most this many datagrams of
// DATAGRAM_MAX bytes go to the kernel in one segmentation-offload call.
inline constexpr int GSO_MAX_SEGMENTS = 63;
static_assert(GSO_MAX_SEGMENTS * DATAGRAM_MAX + 8 + 20 <= 65535, "one call's datagrams fit one IP packet");

// What each datagram costs on the wire beyond its own bytes: the IPv4 and UDP
// headers. Pacing counts the whole packet.
inline constexpr int IP_UDP_HEADER_BYTES = 28;

// A paced answer leaves in bursts of this many datagrams, small enough for
// the queue of a slow link's bottleneck, while they are at least a
// millisecond apart at its rate; faster, bursts grow (burst_datagrams).
inline constexpr int PACE_BURST = 8;

// Where the queued datagrams of an answer are split into offload calls: the
// length of the run of equal-size datagrams that starts at sizes[from], at
// most limit long. Segmentation offload cuts one buffer into pieces of one
// size, so any change of size (a short chunk at the end of the file, then
// header-only chunks) ends a run.
inline int equal_size_run(const std::size_t* sizes, int from, int count, int limit)
{
    int end = from + 1;
    while (end < count && end - from < limit && sizes[end] == sizes[from])
        ++end;
    return end - from;
}

// The length of the run of consecutive chunk numbers that starts at
// chunks[from], at most limit long: such a run lies in one stretch of the
// data file and is read with one positional read.
inline int consecutive_run(const int* chunks, int from, int count, int limit)
{
    int end = from + 1;
    while (end < count && end - from < limit && chunks[end] == chunks[end - 1] + 1)
        ++end;
    return end - from;
}

// The payload bytes of chunk k in a data file of file_size bytes: a whole
// chunk, the file's last bytes, or none past its end.
inline std::size_t chunk_bytes_in_file(int k, long long file_size)
{
    const long long left = file_size - chunk_offset(k);
    if (left <= 0)
        return 0;
    return left < CHUNK_SIZE ? static_cast<std::size_t>(left) : static_cast<std::size_t>(CHUNK_SIZE);
}

// The bytes a group of datagrams puts on the wire, headers included.
inline long long wire_bytes(const std::size_t* sizes, int count)
{
    long long total = 0;
    for (int i = 0; i < count; ++i)
        total += IP_UDP_HEADER_BYTES + static_cast<long long>(sizes[i]);
    return total;
}

// How long bytes take on a link of rate_kbit kilobits (1000 bits) a second.
inline long long wire_nanoseconds(long long bytes, long rate_kbit)
{
    return bytes * 8 * 1000000LL / rate_kbit;
}
