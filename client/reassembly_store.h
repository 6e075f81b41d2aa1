// SPDX-License-Identifier: MIT
// The client's record of a transfer: one flag per chunk and an image of the
// whole file, both fixed for the run. Decisions on datagrams are made here,
// on plain bytes; the socket stays in the client's main routine.
#pragma once

#include <cstddef>
#include <cstdio>

#include "protocol.h"

struct reassembly_store {
    // Entry k belongs to chunk k (entry 0 names no chunk): ENTRY_MISSING or
    // ENTRY_RECEIVED.
    unsigned char receipt_table[CHUNK_COUNT + 1];
    // Chunk k's payload lands at chunk_offset(k). Bytes no chunk filled stay
    // zero, so the file written is always IMAGE_SIZE bytes of known content.
    unsigned char file_image[IMAGE_SIZE];
    FILE* output_file;
};

// Clears the table and the image and creates (or empties) the output file at
// path, so that it exists from the start of the transfer. Returns false with
// errno set when the file cannot be opened for writing.
bool set_up_store(reassembly_store& store, const char* path);

// Whether a datagram of length bytes, as the socket reported it, is a chunk
// datagram the store can take: a header, at most CHUNK_SIZE payload bytes,
// and a number from 1 to CHUNK_COUNT.
bool is_valid_chunk(const unsigned char* datagram, std::size_t length);

// Records a chunk datagram: marks its chunk received and copies its payload
// over the chunk's slot in the image (a repeat simply overwrites). Returns
// false, and changes nothing, for a datagram that is not a valid chunk.
bool record_chunk(reassembly_store& store, const unsigned char* datagram, std::size_t length);

// How many of chunks 1 to CHUNK_COUNT are not yet received.
int count_missing(const reassembly_store& store);

// Fills out (RETRANSMIT_REQUEST_SIZE bytes) with a retransmit request:
// "REQ", a zero byte, then entries 0 to 1023 of the receipt table. The last
// chunk has no byte there; the server always resends it.
void build_retransmit_request(const reassembly_store& store, unsigned char* out);

// Writes the whole image to the output file in one write and closes it.
// Returns false with errno set when the write, the flush or the close fails;
// the file is closed in every case.
bool write_image(reassembly_store& store);
