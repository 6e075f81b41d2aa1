# SPDX-License-Identifier: MIT
"""The answers a server sent, read from a packet capture of its link
(Ethernet frames, at least 46 bytes of each: headers and the first four
bytes of the datagram).

    python3 bench/answers.py CAPTURE SERVER_IP [LABEL]

prints one line per answer, tab-separated, after a header (LABEL first when
given); python3 bench/answers.py --check counts a made-up capture and fails
when the counts differ from what it holds. Columns:

    client  the requester, ip:port
    start_s, end_s  its first and last datagram, seconds from the capture's start
    datagrams, first_chunk, last_chunk
    kbit    what it achieved on the wire: the IP packets before its last
            datagram over the time from its first to its last (- with one)
    request the requester's request it answers (1 = its first): the latest
            one seen before the answer's first datagram
    current 1 for the first answer to that request, 0 for another answer to
            a request already answered (a stale request served again)
    superseded  how many newer requests of the requester the capture saw
            before the answer's last datagram

An answer's datagrams go in ascending chunk order, so a datagram to a
requester starts a new answer when its chunk number is not above the one
before it (and the first datagram does). A replacement answer that starts
above where the one it replaces stopped is counted with it.
"""

import struct
import sys

from pcap import frames

PORT = 60019


def datagrams(path, server_ip):
    """(seconds, direction, client, udp_length, first four payload bytes) of
    every UDP datagram to or from the server's port; direction "in" for a
    request, "out" for a chunk."""
    server = bytes(int(x) for x in server_ip.split("."))
    for t, frame in frames(path):
        if len(frame) < 42 or frame[12:14] != b"\x08\x00":
            continue
        ip = frame[14:]
        header = (ip[0] & 0x0F) * 4
        if ip[9] != 17 or len(ip) < header + 8:
            continue
        source, destination = ip[12:16], ip[16:20]
        sport, dport, length = struct.unpack("!HHH", ip[header:header + 6])
        payload = ip[header + 8:header + 12]
        if source == server and sport == PORT:
            client = f"{'.'.join(map(str, destination))}:{dport}"
            yield t, "out", client, length, payload
        elif destination == server and dport == PORT:
            client = f"{'.'.join(map(str, source))}:{sport}"
            yield t, "in", client, length, payload


def answers(path, server_ip):
    """The answers, in the order they started (see the module's text)."""
    start = None
    requests = {}   # client -> times of its requests
    open_answer = {}  # client -> the answer being sent
    done = []
    answered = {}   # client -> requests that had an answer
    for t, direction, client, length, payload in datagrams(path, server_ip):
        if start is None:
            start = t
        t -= start
        if direction == "in":
            requests.setdefault(client, []).append(t)
            continue
        try:
            chunk = int(payload[:4].decode("ascii"))
        except ValueError:
            continue
        a = open_answer.get(client)
        if a is None or chunk <= a["last_chunk"]:
            if a is not None:
                done.append(a)
            seen = requests.get(client, [])
            request = len(seen)
            current = request not in answered.setdefault(client, set())
            answered[client].add(request)
            a = {"client": client, "start": t, "end": t, "datagrams": 0, "first_chunk": chunk,
                 "last_chunk": chunk, "bits": 0, "last_bits": 0, "request": request, "current": current}
            open_answer[client] = a
        a["end"] = t
        a["datagrams"] += 1
        a["last_chunk"] = chunk
        a["bits"] += 8 * (length + 20)
        a["last_bits"] = 8 * (length + 20)
    done.extend(open_answer.values())
    for a in done:
        later = [r for r in requests.get(a["client"], [])[a["request"]:] if r <= a["end"]]
        a["superseded"] = len(later)
    done.sort(key=lambda a: a["start"])
    return done


# ---------------------------------------------------------------- self-check
def _frame(source, destination, sport, dport, payload):
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 28 + len(payload), 0, 0, 64, 17, 0,
                     bytes(map(int, source.split("."))), bytes(map(int, destination.split("."))))
    return b"\0" * 12 + b"\x08\x00" + ip + struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload


def check():
    """Counts on a made-up capture whose answers are known: a stale request
    served after a newer one (one current answer of two), an answer that goes
    on after a newer request arrived and its successor (both current), a
    replacement answer starting above where the one before stopped (counted
    with it). Returns the list of what came out wrong."""
    import tempfile
    server, a, b, c = "198.18.0.1", "198.18.0.2", "198.18.0.3", "198.18.0.4"
    events = [(0.0, _frame(a, server, 5000, PORT, b"INI")), (1.0, _frame(a, server, 5000, PORT, b"REQ\0"))]
    events += [(1.5 + k * 1e-5, _frame(server, a, PORT, 5000, b"%04d" % k)) for k in range(1, 1025)]
    events += [(2.0 + k * 1e-5, _frame(server, a, PORT, 5000, b"%04d" % k)) for k in range(1, 1025)]
    events += [(3.0, _frame(b, server, 6000, PORT, b"INI")), (3.2, _frame(b, server, 6000, PORT, b"REQ\0"))]
    events += [(3.1 + k * 1e-5, _frame(server, b, PORT, 6000, b"%04d" % k)) for k in range(1, 513)]
    events += [(3.3 + k * 1e-5, _frame(server, b, PORT, 6000, b"%04d" % k)) for k in range(513, 1025)]
    events += [(3.4 + k * 1e-5, _frame(server, b, PORT, 6000, b"%04d" % k)) for k in range(300, 1025)]
    events += [(4.0, _frame(c, server, 7000, PORT, b"INI")), (4.2, _frame(c, server, 7000, PORT, b"REQ\0"))]
    events += [(4.1 + k * 1e-5, _frame(server, c, PORT, 7000, b"%04d" % k)) for k in range(1, 101)]
    events += [(4.3 + k * 1e-5, _frame(server, c, PORT, 7000, b"%04d" % k)) for k in range(500, 1025)]
    events.sort(key=lambda e: e[0])
    with tempfile.NamedTemporaryFile(suffix=".pcap") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for t, frame in events:
            f.write(struct.pack("<IIII", 1000 + int(t), int(round((t - int(t)) * 1e6)), len(frame), len(frame)) + frame)
        f.flush()
        got = [(x["client"].split(":")[0], x["datagrams"], x["request"], int(x["current"]), x["superseded"])
               for x in answers(f.name, server)]
    want = [(a, 1024, 2, 1, 0), (a, 1024, 2, 0, 0), (b, 1024, 1, 1, 1), (b, 725, 2, 1, 0), (c, 625, 1, 1, 1)]
    return [] if got == want else [f"answers {got}, expected {want}"]


def main(argv):
    if argv[1:] == ["--check"]:
        problems = check()
        for p in problems:
            print(f"bench/answers.py: {p}", file=sys.stderr)
        return 1 if problems else 0
    if len(argv) not in (3, 4):
        print("usage: python3 bench/answers.py CAPTURE SERVER_IP [LABEL] | --check", file=sys.stderr)
        return 2
    label = argv[3:] and [argv[3]] or []
    header = ["client", "start_s", "end_s", "datagrams", "first_chunk", "last_chunk", "kbit", "request",
              "current", "superseded"]
    print("\t".join((["label"] if label else []) + header))
    for a in answers(argv[1], argv[2]):
        span = a["end"] - a["start"]
        kbit = f"{(a['bits'] - a['last_bits']) / span / 1000:.0f}" if a["datagrams"] > 1 and span > 0 else "-"
        row = label + [a["client"], f"{a['start']:.6f}", f"{a['end']:.6f}", str(a["datagrams"]),
                       str(a["first_chunk"]), str(a["last_chunk"]), kbit, str(a["request"]),
                       "1" if a["current"] else "0", str(a["superseded"])]
        print("\t".join(row))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
