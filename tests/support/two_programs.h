// SPDX-License-Identifier: MIT
// The base fixture of tests that run the real server and the real client:
// a working directory for each, the served content, and clean-up that always
// runs, whatever assertion ended the case.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "expected_output.h"
#include "harness.h"
#include "protocol.h"

class TwoProgramTest : public testing::Test {
protected:
    void SetUp() override
    {
        server_dir = scratch_dir();
        client_dir = scratch_dir();
        content = harness::random_bytes(IMAGE_SIZE, 2024);
    }
    void TearDown() override
    {
        for (harness::program& p : programs)
            harness::stop_program(p);
        for (const std::string& dir : dirs)
            harness::remove_tree(dir);
    }

    // A new directory, removed at the end of the case.
    std::string scratch_dir()
    {
        dirs.push_back(harness::make_temp_dir());
        return dirs.back();
    }
    // Starts the real server (or another server build) in dir (by default
    // the server's directory), serving content; stopped at the end of the
    // case.
    harness::program& start_server(const std::string& dir = "", const harness::launch_options& options = {},
                                   const char* binary = SERVER_BIN)
    {
        programs.push_back(harness::start_server(binary, dir.empty() ? server_dir : dir, content, options));
        return programs.back();
    }
    // Starts a client binary in dir (by default the client's directory);
    // stopped at the end of the case.
    harness::program& start_client(const char* binary = CLIENT_BIN, const std::string& dir = "")
    {
        const std::string& cwd = dir.empty() ? client_dir : dir;
        programs.push_back(harness::start_program(binary, cwd, cwd));
        return programs.back();
    }

    // The client in dir ended with status 0, nothing on standard error, and
    // received_ugbits.txt equal to the served content.
    void expect_received_intact(harness::program& client, const std::string& dir = "")
    {
        EXPECT_EQ(client.exit_status, 0) << harness::read_stderr(client);
        EXPECT_EQ(harness::read_stderr(client), "");
        const std::string path = (dir.empty() ? client_dir : dir) + "/received_ugbits.txt";
        ASSERT_TRUE(harness::file_exists(path)) << "no received_ugbits.txt";
        EXPECT_TRUE(harness::read_file(path) == content) << "received_ugbits.txt differs from ugbits.txt";
    }

    // In a process forked from the case: leaves the programs and directories
    // so far to the parent, which stops and removes them, and takes working
    // directories of its own.
    void start_afresh_in_child()
    {
        programs.clear();
        dirs.clear();
        server_dir = scratch_dir();
        client_dir = scratch_dir();
    }

    std::string server_dir;
    std::string client_dir;
    harness::bytes content;

private:
    // A deque keeps references to earlier elements valid as it grows.
    std::deque<harness::program> programs;
    std::deque<std::string> dirs;
};
