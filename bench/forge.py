#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Sends initial requests ("INI") to the server at 127.0.0.1 with source
addresses that are not the sender's own: each from a socket bound to one of
SOURCES addresses counted up from FIRST (they must be local to the
namespace, as a whole prefix on loopback makes them), evenly over SECONDS,
the sources taken in a scattered order that visits each before repeating
one (SOURCES a power of two).

    forge.py FIRST SOURCES REQUESTS SECONDS
"""
import ipaddress
import socket
import sys
import time


def main():
    first = int(ipaddress.IPv4Address(sys.argv[1]))
    sources, requests, seconds = int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
    start = time.monotonic()
    for n in range(requests):
        due = start + seconds * n / requests
        wait = due - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            # The sources in a scattered order, each in turn.
            s.bind((str(ipaddress.IPv4Address(first + n * 2654435761 % sources)), 0))
            s.sendto(b"INI", ("127.0.0.1", 60019))


if __name__ == "__main__":
    main()
