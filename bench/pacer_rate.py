#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The rate a paced server achieves per answer, from the kernel's receive
time stamps of its datagrams on loopback (bench/pacer_rate.sh runs it in a
network namespace of its own, beside a server built for RATE_KBIT).

    python3 bench/pacer_rate.py RATE_KBIT ANSWERS IDLE_SECONDS

Asks for ANSWERS full answers, one at a time, each after IDLE_SECONDS of
silence, and prints one tab-separated line per answer: the setting, the
answer's number, the achieved kbit/s (the packets of all bursts but the last
over the time from the first burst to the last, headers counted as the
server counts them) and achieved/setting. A datagram lost on the way ends
the run with status 1: the figure would be meaningless.
"""
import math
import socket
import struct
import sys
import time

SERVER = ("127.0.0.1", 60019)
CHUNKS = 1024
DATAGRAM_MAX = 1028
HEADER_BYTES = 28          # IPv4 and UDP, as the server counts a packet
PACE_BURST = 8
MIN_BURST_GAP_S = 0.001
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
SO_RCVBUFFORCE = 33


def burst_datagrams(rate_kbit):
    """The server's burst at this rate: 8, or a millisecond's worth."""
    per_ms = math.ceil(rate_kbit * 1000 * MIN_BURST_GAP_S / (8 * (HEADER_BYTES + DATAGRAM_MAX)))
    return min(CHUNKS, max(PACE_BURST, per_ms))


def receive_answer(sock):
    """(kernel stamp, size) of the 1024 datagrams of one full answer."""
    got = []
    while len(got) < CHUNKS:
        data, ancillary, _, _ = sock.recvmsg(2048, socket.CMSG_SPACE(16))
        stamp = None
        for level, kind, value in ancillary:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                sec, nsec = struct.unpack("qq", value[:16])
                stamp = sec + nsec * 1e-9
        if stamp is None:
            sys.exit("pacer_rate: a datagram without a receive time stamp")
        got.append((stamp, len(data)))
    return got


def achieved_kbit(answer, burst):
    last_burst = (len(answer) - 1) // burst * burst
    total = sum(HEADER_BYTES + size for _, size in answer[:last_burst])
    return total * 8 / 1000 / (answer[last_burst][0] - answer[0][0])


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    rate, answers, idle = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 8 << 20)
    sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    sock.settimeout(5)
    burst = burst_datagrams(rate)
    for n in range(1, answers + 1):
        time.sleep(idle)
        sock.sendto(b"INI", SERVER)
        try:
            answer = receive_answer(sock)
        except socket.timeout:
            sys.exit("pacer_rate: fewer than 1024 datagrams arrived (a datagram lost on loopback)")
        kbit = achieved_kbit(answer, burst)
        print(f"{rate}\t{n}\t{kbit:.0f}\t{kbit / rate:.4f}", flush=True)


if __name__ == "__main__":
    main()
