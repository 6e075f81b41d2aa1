// SPDX-License-Identifier: MIT
// The programs' status lines, exactly as they print them, for every test
// that compares their output.
#pragma once

#include <string>
#include <vector>

namespace expected {

// The server.
inline const std::string SOCKET_CREATED = "SETUP: Socket Created\n";
// The second line ends in a blank and is followed by an empty line.
inline const std::string SERVER_SETUP = SOCKET_CREATED + "SETUP: Bind Completed \n\n";
inline const std::string INITIAL = "Initial Send Request Received\n";
inline const std::string RETRANSMIT = "Retransmit Request Received\n";

// The server's line on standard error when its send budget dropped requests
// (at most one a minute): since the last such line, since start-up, and the
// source the last one named.
inline std::string budget_drops(long long since_last, long long total, const std::string& last_source)
{
    return "server: send budget: " + std::to_string(since_last) + " requests dropped since the last line, " +
           std::to_string(total) + " since start-up; the last named " + last_source + "\n";
}

// Whether text is nothing but such lines.
inline bool only_budget_drops(const std::string& text)
{
    const std::string head = "server: send budget: ";
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos || text.compare(at, head.size(), head) != 0)
            return false;
        at = end + 1;
    }
    return true;
}

// The client.
inline const std::string LISTENING = "Listening for file chunks...\n";
inline const std::string COMPLETE = "File transfer complete!\n";
// The client built to decide at an answer's end says why it decides: every
// chunk is in, an answer ended, or a receive failed (the quiet period keeps
// its line, printed only once the period has passed).
inline const std::string ALL_RECEIVED = "All 1024 chunks received, stopping...\n";
inline const std::string ANSWER_ENDED = "Answer ended after chunk 1024, stopping...\n";
inline const std::string RECEIVE_FAILED = "Receive failed, stopping...\n";

inline std::string quiet(int seconds)
{
    return "No messages received for " + std::to_string(seconds) + " seconds, stopping...\n";
}

inline std::string missing_line(int count)
{
    return "Total missing chunks: " + std::to_string(count) + ", requesting retransmission...\n\n";
}

// The client's whole output for a transfer whose quiet periods found the
// given numbers of chunks missing, in turn, before the last one found none.
inline std::string client_output(int quiet_seconds, const std::vector<int>& missing_each_round)
{
    std::string out = LISTENING;
    for (int missing : missing_each_round)
        out += quiet(quiet_seconds) + missing_line(missing);
    return out + quiet(quiet_seconds) + COMPLETE;
}

}  // namespace expected
