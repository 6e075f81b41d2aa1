// SPDX-License-Identifier: MIT
#include "reassembly_store.h"

#include <cerrno>
#include <cstring>

// Tracks which chunks have arrived and where their bytes belong. set_up_store must succeed first;
// record_chunk then updates flag and image together, the count and the retransmit request read
// only the flags, and write_image ends the cycle by closing the file.
bool set_up_store(reassembly_store& store, const char* path)
{
    std::memset(store.receipt_table, ENTRY_MISSING, sizeof(store.receipt_table));
    std::memset(store.file_image, 0, sizeof(store.file_image));
    store.output_file = std::fopen(path, "wb");
    return store.output_file != nullptr;
}

bool is_valid_chunk(const unsigned char* datagram, std::size_t length)
{
    // The socket may report more bytes than its buffer holds, so this bound must pass before the
    // header is parsed or a payload copied.
    if (length < static_cast<std::size_t>(HEADER_SIZE) || length > static_cast<std::size_t>(DATAGRAM_MAX))
        return false;
    return is_chunk_number(parse_chunk_number(datagram));
}

bool record_chunk(reassembly_store& store, const unsigned char* datagram, std::size_t length)
{
    if (!is_valid_chunk(datagram, length))
        return false;
    int k = parse_chunk_number(datagram);
    store.receipt_table[k] = ENTRY_RECEIVED;
    // A 1028-byte datagram fills its slot; a shorter one leaves the slot's tail as it was.
    std::memcpy(store.file_image + chunk_offset(k), datagram + HEADER_SIZE, length - HEADER_SIZE);
    return true;
}

int count_missing(const reassembly_store& store)
{
    int missing = 0;
    for (int k = FIRST_CHUNK; k <= LAST_CHUNK; ++k)
        if (store.receipt_table[k] != ENTRY_RECEIVED)
            ++missing;
    return missing;
}

void build_retransmit_request(const reassembly_store& store, unsigned char* out)
{
    std::memcpy(out, RETRANSMIT_TAG, TAG_SIZE);
    out[TAG_SIZE] = 0;
    // The flags go out unconverted, so the ENTRY_ values are also wire values.
    std::memcpy(out + REQUEST_TABLE_OFFSET, store.receipt_table, REQUEST_TABLE_ENTRIES);
}

bool write_image(reassembly_store& store)
{
    bool written = std::fwrite(store.file_image, 1, sizeof(store.file_image), store.output_file)
                   == sizeof(store.file_image);
    // Saved now because the flush and close below may overwrite errno; the first failure is the
    // one reported.
    int error = errno;
    if (std::fflush(store.output_file) != 0 && written) {
        written = false;
        error = errno;
    }
    if (std::fclose(store.output_file) != 0 && written) {
        written = false;
        error = errno;
    }
    store.output_file = nullptr;
    errno = error;
    return written;
}
