// SPDX-License-Identifier: MIT
// Fuzz target: the client's handling of whatever arrives from the server's
// address and port.
//
// One input is a sequence of datagrams, each a two-byte big-endian length
// (the length the socket reports) followed by the datagram's bytes. A
// reported length above DATAGRAM_MAX stands for an oversized datagram: the
// client's buffer then holds its first DATAGRAM_MAX bytes and the socket
// reports the full length (the client receives with MSG_TRUNC). Where the
// input runs out early, the last datagram is whatever is left.
//
// Every datagram goes through record_chunk on one store, so state builds up
// over the sequence, and is applied to a model store by an independent
// reading of the header (the C library's strtol). After each datagram the
// receipt table must equal the model's, entry 0 must stay 0, count_missing
// must agree with the model's count, the guard bytes around the store must
// be intact, and a recorded chunk's slot must equal the model's. At the end
// the whole image must equal the model's, count_missing must agree with a
// recount of the table, and the retransmit request built from the table must
// carry it exactly and, read back the way the server reads it, ask for every
// missing chunk and the last chunk and for nothing else.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_check.h"
#include "reassembly_store.h"
#include "request_table.h"

namespace {

constexpr int GUARD_SIZE = 64;
constexpr unsigned char GUARD_BYTE = 0xa5;
constexpr int LENGTH_PREFIX_SIZE = 2;

// The store under test between guard bytes: a write just outside either of
// its buffers lands in a guard (AddressSanitizer does not see overflows
// inside one object).
struct guarded_store {
    unsigned char guard_before[GUARD_SIZE];
    reassembly_store store;
    unsigned char guard_after[GUARD_SIZE];
};

// What the store must hold: table and image kept by the target itself.
struct store_model {
    unsigned char receipt_table[CHUNK_COUNT + 1];
    unsigned char image[IMAGE_SIZE];
    // Kept as chunks arrive, so that checking count_missing after every
    // datagram costs no second pass over the table.
    int missing;
};

guarded_store subject;
store_model model;

bool guards_intact()
{
    for (int i = 0; i < GUARD_SIZE; ++i)
        if (subject.guard_before[i] != GUARD_BYTE || subject.guard_after[i] != GUARD_BYTE)
            return false;
    return true;
}

// Brings the store and the model to the start of a transfer.
void start_transfer()
{
    std::memset(subject.guard_before, GUARD_BYTE, GUARD_SIZE);
    std::memset(subject.guard_after, GUARD_BYTE, GUARD_SIZE);
    // The real set-up routine clears the store; its output file is not used.
    require(set_up_store(subject.store, "/dev/null"), "the store can be set up");
    require(std::fclose(subject.store.output_file) == 0, "the store's output file closes");
    subject.store.output_file = nullptr;
    std::memset(model.receipt_table, ENTRY_MISSING, sizeof(model.receipt_table));
    std::memset(model.image, 0, sizeof(model.image));
    model.missing = CHUNK_COUNT;
    require(std::memcmp(subject.store.receipt_table, model.receipt_table, sizeof(model.receipt_table)) == 0,
            "a new store has no chunk received");
    require(std::memcmp(subject.store.file_image, model.image, sizeof(model.image)) == 0,
            "a new store's image is all zero bytes");
    require(guards_intact(), "setting up the store writes only inside it");
}

// The chunk a datagram of reported_length bytes carries, read independently
// of the client: the four header bytes as strtol reads a string. 0 when the
// datagram is no valid chunk.
int expected_chunk(const unsigned char* datagram, std::size_t reported_length)
{
    if (reported_length < static_cast<std::size_t>(HEADER_SIZE)
        || reported_length > static_cast<std::size_t>(DATAGRAM_MAX))
        return 0;
    char header[HEADER_SIZE + 1] = {};
    std::memcpy(header, datagram, HEADER_SIZE);
    long k = std::strtol(header, nullptr, 10);
    return k >= 1 && k <= CHUNK_COUNT ? static_cast<int>(k) : 0;
}

// Chunks 1 to 1024 not marked received in the store's own table.
int recount_missing()
{
    int missing = 0;
    for (int k = 1; k <= CHUNK_COUNT; ++k)
        if (subject.store.receipt_table[k] != ENTRY_RECEIVED)
            ++missing;
    return missing;
}

// Feeds one datagram to the store and the model, then checks the store.
void take_datagram(const unsigned char* datagram, std::size_t reported_length)
{
    int k = expected_chunk(datagram, reported_length);
    if (k != 0) {
        if (model.receipt_table[k] != ENTRY_RECEIVED)
            --model.missing;
        model.receipt_table[k] = ENTRY_RECEIVED;
        std::memcpy(model.image + static_cast<std::size_t>(k - 1) * CHUNK_SIZE, datagram + HEADER_SIZE,
                    reported_length - HEADER_SIZE);
    }
    bool recorded = record_chunk(subject.store, datagram, reported_length);
    require(recorded == (k != 0), "record_chunk takes exactly the valid chunk datagrams");
    require(guards_intact(), "record_chunk writes only inside the store");
    require(subject.store.receipt_table[0] == ENTRY_MISSING, "entry 0 of the receipt table stays 0");
    require(std::memcmp(subject.store.receipt_table, model.receipt_table, sizeof(model.receipt_table)) == 0,
            "a valid datagram marks exactly its chunk, an invalid one marks nothing");
    if (k != 0) {
        std::size_t slot = static_cast<std::size_t>(k - 1) * CHUNK_SIZE;
        require(std::memcmp(subject.store.file_image + slot, model.image + slot, CHUNK_SIZE) == 0,
                "a chunk's payload lands exactly at its slot");
    }
    require(count_missing(subject.store) == model.missing, "count_missing agrees with the chunks received so far");
}

// Checks the request built at the end of a sequence, byte for byte, and how
// the server reads it.
void check_retransmit_request()
{
    // Exactly the request's size on the heap: AddressSanitizer sees a byte
    // written past it.
    unsigned char* request = new unsigned char[RETRANSMIT_REQUEST_SIZE];
    std::memset(request, 0xee, RETRANSMIT_REQUEST_SIZE);
    build_retransmit_request(subject.store, request);
    require(std::memcmp(request, "REQ", 3) == 0 && request[3] == 0, "the request opens with REQ and a zero byte");
    require(std::memcmp(request + 4, model.receipt_table, CHUNK_COUNT) == 0,
            "the request carries entries 0 to 1023 of the receipt table");
    require(guards_intact(), "building the request reads the store and writes only the request");

    unsigned char table[REQUEST_TABLE_SIZE];
    copy_request_table(request, RETRANSMIT_REQUEST_SIZE, table);
    for (int k = 1; k < CHUNK_COUNT; ++k)
        require(chunk_requested(table, k) == (model.receipt_table[k] != ENTRY_RECEIVED),
                "the server resends exactly the chunks the client misses");
    require(chunk_requested(table, CHUNK_COUNT), "the server resends the last chunk with every request");
    delete[] request;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    start_transfer();
    std::size_t offset = 0;
    while (size - offset >= static_cast<std::size_t>(LENGTH_PREFIX_SIZE)) {
        std::size_t reported = static_cast<std::size_t>(data[offset]) << 8 | data[offset + 1];
        offset += LENGTH_PREFIX_SIZE;
        std::size_t left = size - offset;
        std::size_t held = reported < left ? reported : left;
        if (held > static_cast<std::size_t>(DATAGRAM_MAX))
            held = DATAGRAM_MAX;
        bool oversized = reported > static_cast<std::size_t>(DATAGRAM_MAX);
        if (!oversized)
            reported = held;
        // The receive buffer, exactly as large as what the socket filled
        // (the client's whole buffer for an oversized datagram), on the heap
        // so that AddressSanitizer sees any read past it.
        std::size_t buffer_size = oversized ? static_cast<std::size_t>(DATAGRAM_MAX) : held;
        unsigned char* datagram = new unsigned char[buffer_size]();
        std::memcpy(datagram, data + offset, held);
        offset += held;
        take_datagram(datagram, reported);
        delete[] datagram;
    }
    require(std::memcmp(subject.store.file_image, model.image, sizeof(model.image)) == 0,
            "the image holds exactly the payloads recorded, each at its slot");
    require(count_missing(subject.store) == recount_missing(), "count_missing agrees with a recount of the table");
    check_retransmit_request();
    return 0;
}
