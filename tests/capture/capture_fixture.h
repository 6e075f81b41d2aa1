// SPDX-License-Identifier: MIT
// What both capture suites stand on: the two send paths, and a fixture that
// holds a recording, a server and the requesting socket, all ended after
// each case, and that can run variants of a case at once.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"
#include "packet_capture.h"
#include "protocol.h"
#include "side_by_side.h"

// The server's two ways of sending: segmentation offload, and the fallback
// it keeps to once the kernel refuses offload (made here by a preloaded
// library that fails every UDP_SEGMENT send with EIO).
enum class send_path { offload, fallback };

inline std::string path_name(send_path path) { return path == send_path::offload ? "offload" : "fallback"; }
inline void PrintTo(send_path path, std::ostream* out) { *out << path_name(path); }

class CaptureTest : public testing::Test {
protected:
    void SetUp() override
    {
        capture::keep_offload_packets_whole();
        dir = harness::make_temp_dir();
    }
    void TearDown() override
    {
        harness::stop_program(server);
        if (client_fd >= 0)
            close(client_fd);
        capture::stop_recording(recording);
        harness::remove_tree(dir);
    }

    // Starts the recording and the server binary serving content (on the
    // chosen path), and opens the requesting socket.
    void start(const std::string& binary, const harness::bytes& content, send_path path)
    {
        recording = capture::start_recording(SERVER_PORT);
        harness::launch_options options;
        if (path == send_path::fallback)
            options = harness::failing("udp_segment");
        server = harness::start_server(binary, dir, content, options);
        client_fd = harness::udp_socket(0);
    }

    // Runs the variants at_once at a time, each in a process forked from the
    // case (side_by_side.h) with a network namespace, a directory, and so a
    // recording, a server and a requesting socket of its own, which the
    // variant starts with start. Each child reports its failures under its
    // variant's name; the case fails for each child that failed.
    void run_side_by_side(const std::vector<side_by_side::variant>& variants, std::size_t at_once)
    {
        side_by_side::run(variants, {[this] { start_afresh_in_child(); }, [this] { TearDown(); }}, at_once);
    }

    // Ends the server, socket and recording so far, for start once more.
    void again()
    {
        harness::stop_program(server);
        if (client_fd >= 0)
            close(client_fd);
        client_fd = -1;
        capture::stop_recording(recording);
        recording = capture::recording{};
    }

    std::string dir;
    capture::recording recording;
    harness::program server;
    int client_fd = -1;

private:
    // In a process forked from the case, in a network namespace of its own:
    // leaves the server, socket, recording and directory so far to the
    // parent, which ends and removes them, and takes a directory of its own.
    // Its namespace keeps offload packets whole, as the parent's does.
    void start_afresh_in_child()
    {
        server = harness::program{};
        client_fd = -1;
        recording = capture::recording{};
        capture::keep_offload_packets_whole();
        dir = harness::make_temp_dir();
    }
};
