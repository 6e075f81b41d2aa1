# SPDX-License-Identifier: MIT
"""Reads the frames of a pcap capture file (either byte order, micro- or
nanosecond time stamps), for the benchmark scripts that time packets."""

import struct

MAGICS = (("<", b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1"),
          (">", b"\xa1\xb2\xc3\xd4", b"\xa1\xb2\x3c\x4d"))


def frames(path):
    """(seconds since the epoch, frame bytes) of each frame of the file; an
    empty file (a capture that saw nothing) has none."""
    with open(path, "rb") as f:
        blob = f.read()
    if len(blob) < 24:
        return
    magic = blob[:4]
    for order, micro, nano in MAGICS:
        if magic in (micro, nano):
            scale = 1e-6 if magic == micro else 1e-9
            break
    else:
        raise ValueError(f"{path}: not a pcap file")
    offset = 24
    while offset + 16 <= len(blob):
        seconds, fraction, included, _ = struct.unpack(order + "IIII", blob[offset:offset + 16])
        yield seconds + fraction * scale, blob[offset + 16:offset + 16 + included]
        offset += 16 + included
