// SPDX-License-Identifier: MIT
// Both programs when a start-up step fails: each status line is printed only
// once its step succeeded, the failed step prints one line on standard error
// naming what failed and why, and the program exits 1 at once.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>

#include "expected_output.h"
#include "harness.h"
#include "protocol.h"

namespace {

// What the working directory (and the host) hold when the program starts.
enum class preparation {
    nothing,                // an empty directory
    data_file,              // ugbits.txt, 100 bytes
    data_file_port_taken,   // ugbits.txt, and the test holds UDP port 60019
    data_file_server_running,  // ugbits.txt, and another real server holds the port
    data_file_sharing_server_running,  // the same, a server that shares the port
    data_file_fifo,         // ugbits.txt is a FIFO nobody writes to
    data_file_directory,    // ugbits.txt is a directory
    output_directory,       // received_ugbits.txt is a directory
};

struct startup_case {
    const char* name;
    const char* binary;
    preparation prepared;
    const char* failing_call;  // made to fail by the preloaded library, or ""
    std::string out;
    std::string err;
};

const std::string NOT_REGULAR = "server: \"ugbits.txt\" is not a regular file\n";

const startup_case CASES[] = {
    {"ServerWithoutDataFile", SERVER_BIN, preparation::nothing, "", expected::SERVER_SETUP,
     "server: cannot open \"ugbits.txt\" in the working directory: No such file or directory\n"},
    {"ServerDataFileIsAFifo", SERVER_BIN, preparation::data_file_fifo, "", expected::SERVER_SETUP, NOT_REGULAR},
    {"ServerDataFileIsADirectory", SERVER_BIN, preparation::data_file_directory, "", expected::SERVER_SETUP,
     NOT_REGULAR},
    {"ServerPortTaken", SERVER_BIN, preparation::data_file_port_taken, "", expected::SOCKET_CREATED,
     "server: cannot bind UDP port 60019: Address already in use\n"},
    // Two servers that both set SO_REUSEADDR would share the port, the
    // second taking requests meant for the first without a word.
    {"SecondServerOnTheHost", OWN_PORT_SERVER_BIN, preparation::data_file_server_running, "",
     expected::SOCKET_CREATED, "server: cannot bind UDP port 60019: Address already in use\n"},
    // A port is shared only among sockets that all ask for it: neither kind
    // of server joins the other.
    {"SharingServerBesideOneThatDoesNot", SHARED_SERVER_BIN, preparation::data_file_server_running, "",
     expected::SOCKET_CREATED, "server: cannot bind UDP port 60019: Address already in use\n"},
    {"ServerBesideOneThatShares", OWN_PORT_SERVER_BIN, preparation::data_file_sharing_server_running, "",
     expected::SOCKET_CREATED, "server: cannot bind UDP port 60019: Address already in use\n"},
    {"SharingServerWithoutTheOption", SHARED_SERVER_BIN, preparation::data_file, "no_reuseport",
     expected::SOCKET_CREATED, "server: cannot share UDP port 60019 with other servers: Protocol not available\n"},
    {"ServerWithoutSocket", SERVER_BIN, preparation::data_file, "socket", "",
     "server: cannot create UDP socket: Permission denied\n"},
    {"ClientOutputIsADirectory", CLIENT_BIN, preparation::output_directory, "", "",
     "client: cannot create \"received_ugbits.txt\": Is a directory\n"},
    {"ClientWithoutSocket", CLIENT_BIN, preparation::nothing, "socket", "",
     "client: cannot create UDP socket: Permission denied\n"},
};

// Names each case in test listings.
void PrintTo(const startup_case& c, std::ostream* out) { *out << c.name; }

// Far more than a start-up takes; a program that blocks instead of failing
// (on a FIFO, say) is caught by it.
constexpr double EXIT_DEADLINE = 5;

class StartUpFailureTest : public testing::TestWithParam<startup_case> {
protected:
    void SetUp() override { dir = harness::make_temp_dir(); }
    void TearDown() override
    {
        harness::stop_program(program);
        harness::stop_program(first_server);
        if (!first_server_dir.empty())
            harness::remove_tree(first_server_dir);
        if (port_holder >= 0)
            close(port_holder);
        harness::remove_tree(dir);
    }
    void prepare(preparation p)
    {
        const std::string data_file = dir + "/ugbits.txt";
        switch (p) {
        case preparation::nothing:
            break;
        case preparation::data_file_server_running:
        case preparation::data_file_sharing_server_running:
            first_server_dir = harness::make_temp_dir();
            first_server = harness::start_server(
                p == preparation::data_file_server_running ? OWN_PORT_SERVER_BIN : SHARED_SERVER_BIN,
                first_server_dir, harness::random_bytes(100, 2));
            harness::write_file(data_file, harness::random_bytes(100, 1));
            break;
        case preparation::data_file_port_taken:
            port_holder = harness::udp_socket(SERVER_PORT);
            [[fallthrough]];
        case preparation::data_file:
            harness::write_file(data_file, harness::random_bytes(100, 1));
            break;
        case preparation::data_file_fifo:
            ASSERT_EQ(mkfifo(data_file.c_str(), 0600), 0) << std::strerror(errno);
            break;
        case preparation::data_file_directory:
            ASSERT_EQ(mkdir(data_file.c_str(), 0700), 0) << std::strerror(errno);
            break;
        case preparation::output_directory:
            ASSERT_EQ(mkdir((dir + "/received_ugbits.txt").c_str(), 0700), 0) << std::strerror(errno);
            break;
        }
    }

    std::string dir;
    harness::program program;
    harness::program first_server;
    std::string first_server_dir;
    int port_holder = -1;
};

TEST_P(StartUpFailureTest, OneLineOnStandardErrorAndStatusOne)
{
    const startup_case& c = GetParam();
    prepare(c.prepared);
    const harness::launch_options options = *c.failing_call ? harness::failing(c.failing_call)
                                                            : harness::launch_options{};
    program = harness::start_program(c.binary, dir, dir, options);
    EXPECT_EQ(harness::wait_exit(program, EXIT_DEADLINE), 1) << "still running, or another status";
    harness::stop_program(program);
    EXPECT_EQ(harness::read_stdout(program), c.out);
    EXPECT_EQ(harness::read_stderr(program), c.err);
    // A client that failed before its store was set up has created no file.
    if (c.binary == std::string(CLIENT_BIN) && c.prepared == preparation::nothing) {
        EXPECT_FALSE(harness::file_exists(dir + "/received_ugbits.txt"));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, StartUpFailureTest, testing::ValuesIn(CASES));

}  // namespace
