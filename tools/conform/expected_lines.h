// The programs' status lines, exactly as a conforming program prints them.
// The same names as the test suite's list of expected lines, so that both
// can share one once it is in the test harness.
#pragma once

#include <string>

namespace expected {

// The server.
inline const std::string SOCKET_CREATED = "SETUP: Socket Created\n";
// The second line ends in a blank and is followed by an empty line.
inline const std::string SERVER_SETUP = SOCKET_CREATED + "SETUP: Bind Completed \n\n";
inline const std::string INITIAL = "Initial Send Request Received\n";
inline const std::string RETRANSMIT = "Retransmit Request Received\n";

// The client.
inline const std::string LISTENING = "Listening for file chunks...\n";
inline const std::string COMPLETE = "File transfer complete!\n";

inline std::string quiet(int seconds)
{
    return "No messages received for " + std::to_string(seconds) + " seconds, stopping...\n";
}

inline std::string missing_line(int count)
{
    return "Total missing chunks: " + std::to_string(count) + ", requesting retransmission...\n\n";
}

}  // namespace expected
