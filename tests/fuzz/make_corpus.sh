#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Writes the seed corpus of both fuzz targets into corpus/ next to this
# script. The files are committed; run this again after changing a seed here
# so that they stay reproducible.
#
# client_chunks inputs are sequences of datagrams, each behind a two-byte
# big-endian length (the length the socket reports); server_requests inputs
# are one datagram each.
set -euo pipefail
corpus="$(cd "$(dirname "$0")" && pwd)/corpus"

# n bytes of one value, given as an octal escape such as '\001'.
repeat() { head -c "$1" /dev/zero | tr '\0' "$2"; }
# The two-byte big-endian length prefix of a datagram of n bytes.
prefix() { printf '%b' "$(printf '\\x%02x\\x%02x' $(($1 >> 8)) $(($1 & 255)))"; }
# One length-prefixed datagram: header (four bytes) and n payload bytes of a value.
chunk() { prefix $((4 + $2)); printf '%s' "$1"; repeat "$2" "$3"; }

rm -rf "$corpus/client_chunks" "$corpus/server_requests"
mkdir -p "$corpus/client_chunks" "$corpus/server_requests"

cd "$corpus/client_chunks"
chunk 0001 1024 'a' >valid_full_chunk
chunk 0512 10 'b' >short_chunk
chunk 1024 0 'c' >header_only
{ chunk 0000 8 'd'; chunk 9999 8 'd'; chunk -001 8 'd'; chunk abcd 8 'd'; chunk 1025 8 'd'; } >bogus_headers
# Headers the text-to-integer reading still takes: blanks, a sign, trailing junk.
{ chunk ' 12a' 16 'e'; chunk '+003' 16 'e'; printf '\x00\x06\t\t42zz'; } >lenient_headers
# Reported longer than the buffer: the client holds 1028 bytes and drops it.
{ prefix 1029; printf 0002; repeat 1024 'f'; } >oversized
{ prefix 3; printf 001; prefix 0; } >too_short
{ chunk 0001 1024 'a'; chunk 0002 1024 'b'; chunk 0001 10 'c'; chunk 1024 1024 'z'; } >sequence_with_repeat
# Announces a full chunk, but the input ends after 20 payload bytes.
{ prefix 1028; printf 0003; repeat 20 'g'; } >cut_short

cd "$corpus/server_requests"
printf INI >initial
printf INIxyz >initial_with_extra
printf IN >too_short
printf 'XYZ\000abc' >bogus_tag
printf ini >lowercase_tag
printf REQ >retransmit_tag_only
{ printf 'REQ\000'; repeat 1024 '\000'; } >retransmit_all_missing
{ printf 'REQ\000\000'; repeat 1023 '\001'; } >retransmit_all_received
{ printf 'REQ\000\000'; repeat 10 '\001'; } >retransmit_short
# Entries of value 2 and 255 count as missing, like 0.
{ printf 'REQ\000\000'; for _ in $(seq 255); do printf '\001\002\000\377'; done; printf '\001\001\001'; } >retransmit_mixed
# Longer than the server's receive takes: the bytes past 1028 are cut off.
{ printf 'REQ\000\000'; repeat 1100 '\001'; } >retransmit_oversized
