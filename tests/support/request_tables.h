// SPDX-License-Identifier: MIT
// Request tables for the unit tests of the server's decisions, made the way
// the server makes them: a retransmit request built from a client's
// holdings, then read by copy_request_table.
#pragma once

#include <algorithm>
#include <vector>

#include "protocol.h"
#include "request_table.h"

// The table a retransmit request gives the server when the client holds
// exactly the chunks for which holds(k) is true (chunk 1024, which the
// request has no entry for, is asked for whatever holds says).
template <typename Holds>
std::vector<unsigned char> table_where(Holds holds)
{
    std::vector<unsigned char> request(RETRANSMIT_REQUEST_SIZE, ENTRY_MISSING);
    std::copy(RETRANSMIT_TAG, RETRANSMIT_TAG + TAG_SIZE, request.begin());
    for (int k = FIRST_CHUNK; k < LAST_CHUNK; ++k)
        request[REQUEST_TABLE_OFFSET + k] = holds(k) ? ENTRY_RECEIVED : ENTRY_MISSING;
    std::vector<unsigned char> table(REQUEST_TABLE_SIZE);
    copy_request_table(request.data(), request.size(), table.data());
    return table;
}
