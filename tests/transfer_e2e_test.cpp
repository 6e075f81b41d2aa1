// The real client against the real server.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"
#include "protocol.h"

namespace {

using harness::bytes;

class TransferTest : public testing::Test {
protected:
    void SetUp() override
    {
        server_dir = harness::make_temp_dir();
        client_dir = harness::make_temp_dir();
        content = harness::random_bytes(IMAGE_SIZE, 2024);
    }
    void TearDown() override
    {
        harness::stop_program(client);
        harness::stop_program(server);
        harness::remove_tree(server_dir);
        harness::remove_tree(client_dir);
    }
    bytes received() { return harness::read_file(client_dir + "/received_ugbits.txt"); }

    std::string server_dir;
    std::string client_dir;
    bytes content;
    harness::program server;
    harness::program client;
};

TEST_F(TransferTest, OneMebibyteArrivesIntact)
{
    server = harness::start_server(SERVER_BIN, server_dir, content);
    client = harness::start_program(CLIENT_BIN, client_dir, client_dir);
    ASSERT_EQ(harness::wait_exit(client, 60), 0) << harness::read_stderr(client);
    EXPECT_TRUE(received() == content);
    EXPECT_EQ(harness::read_stdout(client),
              "Listening for file chunks...\n"
              "No messages received for 5 seconds, stopping...\n"
              "File transfer complete!\n");
    EXPECT_EQ(harness::read_stdout(server), "SETUP: Socket Created\nSETUP: Bind Completed \n\n"
                                            "Initial Send Request Received\n");
    // The server outlives the transfer, waiting for the next request.
    EXPECT_EQ(harness::wait_exit(server, 0.2), -1);
}

TEST_F(TransferTest, ClientStartedBeforeItsServerStillCompletes)
{
    client = harness::start_program(CLIENT_BIN, client_dir, client_dir);
    ASSERT_TRUE(harness::wait_for_output(client, "Listening for file chunks...\n", 10));
    server = harness::start_server(SERVER_BIN, server_dir, content);
    ASSERT_EQ(harness::wait_exit(client, 60), 0) << harness::read_stderr(client);
    EXPECT_TRUE(received() == content);
    EXPECT_EQ(harness::read_stdout(client),
              "Listening for file chunks...\n"
              "No messages received for 5 seconds, stopping...\n"
              "Total missing chunks: 1024, requesting retransmission...\n\n"
              "No messages received for 5 seconds, stopping...\n"
              "File transfer complete!\n");
    EXPECT_EQ(harness::read_stdout(server), "SETUP: Socket Created\nSETUP: Bind Completed \n\n"
                                            "Retransmit Request Received\n");
}

}  // namespace
