#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A stand-in server for the probe's tests.

Usage: fake_server.py LISTEN_ADDRESS REPLY...

Binds LISTEN_ADDRESS port 60019, prints "ready", and waits (at most 10 s)
for one datagram. It prints "request ok" when that datagram is exactly the
probe's request (1028 bytes: "REQ", a zero byte, entry 0 zero, entries 1 to
1023 one), otherwise "bad request" and its length. Then it sends each REPLY,
ADDRESS:PORT:HEADER:DELAY_MS, to the datagram's source: after DELAY_MS, the
four bytes HEADER and 100 payload bytes, from ADDRESS:PORT.
"""
import socket
import sys
import time

SERVER_PORT = 60019


def expected_request():
    return b"REQ\0" + b"\0" + b"\1" * 1023


def main():
    listen_address = sys.argv[1]
    replies = [r.split(":") for r in sys.argv[2:]]
    listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listener.bind((listen_address, SERVER_PORT))
    senders = {}
    for address, port, _, _ in replies:
        key = (address, int(port))
        if key == (listen_address, SERVER_PORT):
            senders[key] = listener
        elif key not in senders:
            sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sender.bind(key)
            senders[key] = sender
    print("ready", flush=True)
    listener.settimeout(10)
    data, source = listener.recvfrom(2048)
    if data == expected_request():
        print("request ok", flush=True)
    else:
        print("bad request", len(data), flush=True)
    for address, port, header, delay_ms in replies:
        time.sleep(int(delay_ms) / 1000)
        senders[(address, int(port))].sendto(header.encode() + b"p" * 100, source)
    print("replied", flush=True)


if __name__ == "__main__":
    main()
