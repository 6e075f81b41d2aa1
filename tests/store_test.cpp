// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "intake.h"
#include "reassembly_store.h"

namespace {

using bytes = std::vector<unsigned char>;

// Copies exactly HEADER_SIZE characters, so the header needs no terminator but must be at least
// that long. Its text is not checked here, which lets the tests build headers such as "-001" or
// "abcd".
bytes chunk_datagram(const char* header, const bytes& payload)
{
    bytes d(HEADER_SIZE + payload.size());
    std::memcpy(d.data(), header, HEADER_SIZE);
    std::copy(payload.begin(), payload.end(), d.begin() + HEADER_SIZE);
    return d;
}

bytes chunk_datagram(int k, const bytes& payload)
{
    // There is no room for a terminator; the other overload copies by length and never looks for
    // one.
    char header[HEADER_SIZE];
    format_chunk_header(k, reinterpret_cast<unsigned char*>(header));
    return chunk_datagram(header, payload);
}

bytes filled(std::size_t n, unsigned char value) { return bytes(n, value); }

// The file's bytes; a missing file fails the test instead of reading as
// empty.
bytes read_all(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // The failure is non-fatal because gtest's ASSERT macros only work in functions returning
    // void; the caller then gets an empty vector.
    EXPECT_TRUE(in.is_open()) << "cannot open " << path;
    return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class StoreTest : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so this has to be a writable array, and it
        // holds the real directory name afterwards.
        char pattern[] = "/tmp/ugbits-store-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        path = dir + "/received_ugbits.txt";
        ASSERT_TRUE(set_up_store(*store, path.c_str()));
    }
    void TearDown() override
    {
        // write_image leaves output_file null, and closing a stream twice is undefined, so only a
        // stream still held is closed.
        if (store->output_file)
            std::fclose(store->output_file);
        // The file goes first because rmdir removes only an empty directory.
        std::remove(path.c_str());
        rmdir(dir.c_str());
    }
    bool record(const bytes& d) { return record_chunk(*store, d.data(), d.size()); }
    bytes request()
    {
        // The filler is neither 0 nor 1, so a byte that build_retransmit_request leaves unwritten
        // shows up in the comparisons instead of passing as a table entry.
        bytes out(RETRANSMIT_REQUEST_SIZE, 0xAA);
        build_retransmit_request(*store, out.data());
        return out;
    }

    std::unique_ptr<reassembly_store> store = std::make_unique<reassembly_store>();
    std::string dir;
    std::string path;
};

TEST_F(StoreTest, FreshStoreMissesEverythingAndAsksForAll)
{
    EXPECT_EQ(count_missing(*store), CHUNK_COUNT);
    bytes expected = {'R', 'E', 'Q', 0};
    expected.resize(RETRANSMIT_REQUEST_SIZE, 0);
    EXPECT_EQ(request(), expected);
    // The output file exists, empty, before any chunk has arrived.
    EXPECT_EQ(read_all(path).size(), 0u);
}

TEST_F(StoreTest, SetUpEmptiesAnExistingOutputFile)
{
    // The stream from SetUp is closed here because TearDown closes only the one that output_file
    // holds at the end.
    std::fclose(store->output_file);
    { std::ofstream(path) << "old content"; }
    ASSERT_TRUE(set_up_store(*store, path.c_str()));
    EXPECT_EQ(read_all(path).size(), 0u);
}

TEST_F(StoreTest, EveryChunkOnceInShuffledOrderCompletesTheImage)
{
    std::vector<int> order;
    for (int k = 1; k <= CHUNK_COUNT; ++k)
        order.push_back(k);
    // The fixed seed repeats the same order on every run with a given standard library, so a
    // failure can be reproduced.
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    for (std::size_t i = 0; i < order.size(); ++i) {
        // The payload byte is the chunk number modulo 256: chunk 257 carries 1, as chunk 1 does,
        // while neighbouring chunks always differ, so a payload put one slot off is noticed.
        ASSERT_TRUE(record(chunk_datagram(order[i], filled(CHUNK_SIZE, static_cast<unsigned char>(order[i])))));
        ASSERT_EQ(count_missing(*store), CHUNK_COUNT - static_cast<int>(i) - 1);
    }
    for (int k = 1; k <= CHUNK_COUNT; ++k)
        ASSERT_EQ(store->file_image[chunk_offset(k) + CHUNK_SIZE - 1], static_cast<unsigned char>(k)) << k;
    // Chunk 1024 has no byte in the request; every byte there says received.
    bytes req = request();
    // Chunk numbers start at 1, so entry 0 belongs to no chunk and stays 0 even when the image is
    // complete.
    EXPECT_EQ(req[REQUEST_TABLE_OFFSET], 0);
    EXPECT_TRUE(std::all_of(req.begin() + REQUEST_TABLE_OFFSET + 1, req.end(), [](unsigned char b) { return b == 1; }));
}

TEST_F(StoreTest, RepeatKeepsTheCountAndTheLaterPayloadWins)
{
    ASSERT_TRUE(record(chunk_datagram(3, filled(CHUNK_SIZE, 'a'))));
    EXPECT_EQ(count_missing(*store), CHUNK_COUNT - 1);
    ASSERT_TRUE(record(chunk_datagram(3, filled(CHUNK_SIZE, 'b'))));
    EXPECT_EQ(count_missing(*store), CHUNK_COUNT - 1);
    EXPECT_EQ(store->file_image[chunk_offset(3)], 'b');
    EXPECT_EQ(store->file_image[chunk_offset(3) + CHUNK_SIZE - 1], 'b');
}

TEST_F(StoreTest, ShortChunkFillsOnlyTheFrontOfItsSlot)
{
    // Filling the slot with 'x' first makes the bytes that the three-byte payload must leave alone
    // visible.
    ASSERT_TRUE(record(chunk_datagram(5, filled(CHUNK_SIZE, 'x'))));
    ASSERT_TRUE(record(chunk_datagram(5, {'a', 'b', 'c'})));
    const unsigned char* slot = store->file_image + chunk_offset(5);
    EXPECT_EQ(std::string(slot, slot + 4), "abcx");  // the rest of the slot is as before
    ASSERT_TRUE(record(chunk_datagram(6, {})));       // header alone: received, nothing copied
    EXPECT_EQ(store->receipt_table[6], ENTRY_RECEIVED);
    // Still zero, which also shows that the full-size payload for chunk 5 did not run over into
    // the next slot.
    EXPECT_EQ(store->file_image[chunk_offset(6)], 0);
}

TEST_F(StoreTest, ChunkSevenIsAtOffsetElevenOfTheRequest)
{
    ASSERT_TRUE(record(chunk_datagram("0007", {'a', 'b', 'c'})));
    bytes req = request();
    // The table starts at byte 4 and is indexed by chunk number, so chunk 7 is at 4 + 7 = 11.
    EXPECT_EQ(req[11], ENTRY_RECEIVED);
    EXPECT_EQ(std::count(req.begin() + REQUEST_TABLE_OFFSET, req.end(), ENTRY_RECEIVED), 1);
    EXPECT_EQ(std::string(store->file_image + chunk_offset(7), store->file_image + chunk_offset(7) + 3), "abc");
}

TEST_F(StoreTest, InvalidDatagramsChangeNothing)
{
    // Each case breaks one rule: a length below the header's, a number outside 1 to 1024, a header
    // that is not all digits, or a payload one byte over CHUNK_SIZE.
    struct {
        const char* what;
        bytes datagram;
    } cases[] = {
        {"empty", {}},
        {"three bytes", {'0', '0', '1'}},
        {"chunk 0", chunk_datagram("0000", filled(10, 'z'))},
        {"chunk 1025", chunk_datagram("1025", filled(10, 'z'))},
        {"chunk 9999", chunk_datagram("9999", filled(10, 'z'))},
        {"negative", chunk_datagram("-001", filled(10, 'z'))},
        {"letters", chunk_datagram("abcd", filled(10, 'z'))},
        {"payload too long", chunk_datagram(1, filled(CHUNK_SIZE + 1, 'z'))},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(record(c.datagram)) << c.what;
    // A datagram the socket reported longer than it delivered (cut to fit).
    bytes cut = chunk_datagram(1, filled(CHUNK_SIZE, 'z'));
    // The vector holds fewer bytes than the length claims, so record_chunk has to refuse on the
    // length before it copies; otherwise it would read past the end.
    EXPECT_FALSE(record_chunk(*store, cut.data(), DATAGRAM_MAX + 500));
    EXPECT_EQ(count_missing(*store), CHUNK_COUNT);
    // Every payload above is made of 'z', so even one copied byte would leave a nonzero value in
    // the image.
    EXPECT_TRUE(std::all_of(store->file_image, store->file_image + IMAGE_SIZE, [](unsigned char b) { return b == 0; }));
}

TEST_F(StoreTest, ImageIsWrittenWholeWithUnfilledBytesAsZero)
{
    ASSERT_TRUE(record(chunk_datagram(1, {'h', 'i'})));
    ASSERT_TRUE(record(chunk_datagram(1024, filled(CHUNK_SIZE, 0x5A))));
    ASSERT_TRUE(write_image(*store));
    // The stream must be closed before the file is read back, since stdio may still be holding
    // part of the image in its buffer.
    EXPECT_EQ(store->output_file, nullptr);
    bytes out = read_all(path);
    ASSERT_EQ(out.size(), static_cast<std::size_t>(IMAGE_SIZE));
    EXPECT_EQ(out[0], 'h');
    EXPECT_EQ(out[1], 'i');
    // Chunk 1 supplied only two bytes, so zeros run from byte 2 up to the last slot, which chunk
    // 1024 fills to the very end of the image.
    EXPECT_TRUE(std::all_of(out.begin() + 2, out.end() - CHUNK_SIZE, [](unsigned char b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(out.end() - CHUNK_SIZE, out.end(), [](unsigned char b) { return b == 0x5A; }));
}

TEST_F(StoreTest, WriteFailureIsReported)
{
    std::fclose(store->output_file);
    // On Linux this device opens normally and fails writes with ENOSPC, so the error arises inside
    // write_image and not at fopen.
    store->output_file = std::fopen("/dev/full", "wb");
    ASSERT_NE(store->output_file, nullptr);
    // Cleared so that the ENOSPC checked below can only have been set after this point.
    errno = 0;
    EXPECT_FALSE(write_image(*store));
    EXPECT_EQ(errno, ENOSPC);
    // The field is cleared on failure too, which keeps TearDown from closing the stream again.
    EXPECT_EQ(store->output_file, nullptr);
}

TEST(StoreSetUp, FailsWhenTheOutputCannotBeCreated)
{
    auto store = std::make_unique<reassembly_store>();
    errno = 0;
    // Opening a file for writing can create the file but not its parent directory, hence ENOENT.
    EXPECT_FALSE(set_up_store(*store, "/nonexistent-dir/received_ugbits.txt"));
    EXPECT_EQ(errno, ENOENT);
}

TEST(Intake, OnlyTheServersAddressAndPortCount)
{
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(SERVER_PORT);
    inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);

    // Each variant is a copy of the server's address with a single field changed, so a rejection
    // can have only one cause.
    sockaddr_in other_port = server;
    other_port.sin_port = htons(SERVER_PORT + 1);
    sockaddr_in other_host = server;
    inet_pton(AF_INET, "127.0.0.2", &other_host.sin_addr);
    sockaddr_in other_family = server;
    other_family.sin_family = AF_INET6;

    EXPECT_TRUE(is_from_server(server, sizeof(server), server));
    EXPECT_FALSE(is_from_server(other_port, sizeof(other_port), server));
    EXPECT_FALSE(is_from_server(other_host, sizeof(other_host), server));
    EXPECT_FALSE(is_from_server(other_family, sizeof(other_family), server));
    // The address is identical and only the reported length is one byte short, so the length alone
    // must cause the refusal.
    EXPECT_FALSE(is_from_server(server, sizeof(server) - 1, server));
}

}  // namespace
