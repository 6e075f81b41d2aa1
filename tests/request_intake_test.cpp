// SPDX-License-Identifier: MIT
// The unpaced server's table of pending requests (built with
// SERVER_DROP_STALE_REQUESTS=ON): each requester's newest request is
// answered, in the order the requesters came, older ones are superseded,
// one that waited too long is expired; a request kept in the table is
// answered as the datagram it came in; the counts are reported at most once
// a minute.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "request_intake.h"
#include "request_table.h"

namespace {

constexpr long long SECOND = 1000000000LL;
constexpr long long NOW = 1000 * SECOND;
const long long FRESH = SECOND / 100;
const long long LIMIT = intake::REQUEST_MAX_WAIT_NS;
// An age that stands for a datagram the kernel gave no receive time.
constexpr long long NO_TIME = -1;

// Requesters by letter: A and B on different hosts, C on A's host from
// another port, D A's address and port asking at another local address.
// Upper case an initial request, lower case a retransmit request.
intake::source source_of(char who)
{
    const char w = static_cast<char>(who & ~0x20);
    intake::source s;
    s.address = w == 'B' ? 0x0200000a : 0x0100000a;
    s.port = w == 'C' ? 4001 : 4000;
    s.local_address = w == 'D' ? 0x0101a8c0 : 0x0100007f;
    return s;
}

char letter_of(const intake::request& r)
{
    char who = 'A';
    for (char w : {'A', 'B', 'C', 'D'})
        if (intake::same_requester(r.from, source_of(w)))
            who = w;
    return r.retransmit ? static_cast<char>(who | 0x20) : who;
}

struct arrival {
    char who;
    long long age_ns;  // how long it waited by NOW, or NO_TIME; negative: received after NOW
};

intake::request request_of(const arrival& a)
{
    intake::request r;
    r.from = source_of(a.who);
    r.retransmit = (a.who & 0x20) != 0;
    r.received_ns = a.age_ns == NO_TIME ? 0 : NOW - a.age_ns;
    return r;
}

struct table_case {
    const char* name;
    std::vector<arrival> arrivals;
    std::string answered;  // the requests next() gives, in turn
    long superseded;
    long expired;
};

const table_case CASES[] = {
    {"OneRequestAlone", {{'A', FRESH}}, "A", 0, 0},
    {"AskedAgainOnlyTheNewest", {{'A', 2 * SECOND}, {'a', FRESH}}, "a", 1, 0},
    {"NewerRequestKeepsItsPlace", {{'A', 3 * FRESH}, {'B', 2 * FRESH}, {'a', FRESH}}, "aB", 1, 0},
    {"ThreeTimesTheLastOne", {{'A', 3 * SECOND}, {'A', 2 * SECOND}, {'a', FRESH}}, "a", 2, 0},
    {"TwoRequestersInterleaved", {{'A', 4 * FRESH}, {'B', 3 * FRESH}, {'a', 2 * FRESH}, {'b', FRESH}}, "ab", 2, 0},
    {"SameHostOtherPortIsAnotherRequester", {{'A', FRESH}, {'C', FRESH}}, "AC", 0, 0},
    {"OtherLocalAddressIsAnotherRequester", {{'A', FRESH}, {'D', FRESH}}, "AD", 0, 0},
    {"WaitedJustTheBound", {{'A', LIMIT}}, "A", 0, 0},
    {"WaitedPastTheBound", {{'A', LIMIT + 1}, {'B', FRESH}}, "B", 0, 1},
    {"NoReceiveTimeNeverExpires", {{'A', NO_TIME}, {'B', LIMIT + 1}}, "A", 0, 1},
    {"ReceivedAfterNowIsNoWait", {{'A', -5 * SECOND}}, "A", 0, 0},
    {"OldOneAskedAgainIsFresh", {{'A', LIMIT + SECOND}, {'a', FRESH}}, "a", 1, 0},
    {"AskedAgainAndStillOld", {{'A', LIMIT + SECOND}, {'A', LIMIT + 1}}, "", 1, 1},
    {"NothingWaiting", {}, "", 0, 0},
};

void PrintTo(const table_case& c, std::ostream* out) { *out << c.name; }

class PendingTableTest : public testing::TestWithParam<table_case> {};

TEST_P(PendingTableTest, NewestOfEachRequesterOldestRequesterFirst)
{
    const table_case& c = GetParam();
    auto table = std::make_unique<intake::pending_table>();
    for (const arrival& a : c.arrivals)
        ASSERT_TRUE(intake::take(*table, request_of(a)));
    std::string got;
    intake::request r;
    while (intake::next(*table, NOW, r))
        got += letter_of(r);
    EXPECT_EQ(got, c.answered);
    EXPECT_EQ(table->drops.superseded, c.superseded);
    EXPECT_EQ(table->drops.expired, c.expired);
    EXPECT_EQ(table->count, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, PendingTableTest, testing::ValuesIn(CASES));

// A full table takes no new requester, still a newer request of one
// waiting; once some are answered it takes new ones again, after the rest,
// around the end of its ring.
TEST(PendingTable, FullTableAndItsRing)
{
    auto table = std::make_unique<intake::pending_table>();
    intake::request r;
    r.received_ns = NOW - FRESH;
    for (int i = 0; i < intake::PENDING_MAX; ++i) {
        r.from.port = static_cast<std::uint16_t>(i + 1);
        ASSERT_TRUE(intake::take(*table, r)) << "requester " << i;
    }
    EXPECT_EQ(intake::room(*table), 0);
    r.from.port = static_cast<std::uint16_t>(intake::PENDING_MAX + 1);
    EXPECT_FALSE(intake::take(*table, r)) << "a new requester in a full table";
    r.from.port = 7;
    r.retransmit = true;
    EXPECT_TRUE(intake::take(*table, r)) << "a newer request of a requester waiting";
    EXPECT_EQ(table->count, intake::PENDING_MAX);

    intake::request out;
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(intake::next(*table, NOW, out));
        EXPECT_EQ(out.from.port, i + 1);
        EXPECT_EQ(out.retransmit, i + 1 == 7) << "requester " << i + 1;
    }
    r.retransmit = false;
    for (int i = 0; i < 10; ++i) {
        r.from.port = static_cast<std::uint16_t>(intake::PENDING_MAX + 1 + i);
        ASSERT_TRUE(intake::take(*table, r));
    }
    // Requesters 11 to 20 still wait: a newer request of theirs is found.
    const long superseded = table->drops.superseded;
    for (int i = 11; i <= 20; ++i) {
        r.from.port = static_cast<std::uint16_t>(i);
        ASSERT_TRUE(intake::take(*table, r));
    }
    EXPECT_EQ(table->drops.superseded, superseded + 10);
    int answered = 0;
    int last_port = 10;
    while (intake::next(*table, NOW, out)) {
        EXPECT_EQ(out.from.port, last_port + 1) << "out of arrival order";
        last_port = out.from.port;
        ++answered;
    }
    EXPECT_EQ(answered, intake::PENDING_MAX);
}

// Requesters whose index entries share a bucket: each found again after
// the one before it in the chain has left, and a requester that left comes
// back as a new one, at the end.
TEST(PendingTable, RequestersSharingABucket)
{
    auto table = std::make_unique<intake::pending_table>();
    table->key = 0x5eed1234u;
    intake::source first;
    first.address = 0x0100000a;
    first.port = 1;
    std::vector<intake::source> same_bucket{first};
    for (std::uint16_t port = 2; same_bucket.size() < 3 && port != 0; ++port) {
        intake::source s = first;
        s.port = port;
        if (intake::bucket_of(*table, s) == intake::bucket_of(*table, first))
            same_bucket.push_back(s);
    }
    ASSERT_EQ(same_bucket.size(), 3u) << "no three ports share a bucket";
    auto request_from = [](const intake::source& s, bool retransmit) {
        intake::request r;
        r.from = s;
        r.retransmit = retransmit;
        r.received_ns = NOW - FRESH;
        return r;
    };
    for (const intake::source& s : same_bucket)
        ASSERT_TRUE(intake::take(*table, request_from(s, false)));
    ASSERT_TRUE(intake::take(*table, request_from(same_bucket[1], true)));
    intake::request out;
    ASSERT_TRUE(intake::next(*table, NOW, out));
    EXPECT_EQ(out.from.port, same_bucket[0].port);
    ASSERT_TRUE(intake::take(*table, request_from(same_bucket[2], true)));
    ASSERT_TRUE(intake::take(*table, request_from(same_bucket[0], true)));
    EXPECT_EQ(table->drops.superseded, 2) << "the requester that left came back as one still waiting";
    std::vector<std::uint16_t> order;
    while (intake::next(*table, NOW, out)) {
        EXPECT_TRUE(out.retransmit) << "port " << out.from.port << ": an older request answered";
        order.push_back(out.from.port);
    }
    EXPECT_EQ(order, (std::vector<std::uint16_t>{same_bucket[1].port, same_bucket[2].port, same_bucket[0].port}));
}

// A request kept in the table is written back as a datagram that asks for
// exactly the chunks the one it came in asked for.
struct datagram_case {
    const char* name;
    std::vector<unsigned char> datagram;
    bool request;
};

std::vector<unsigned char> retransmit_with(std::size_t length, const std::vector<std::pair<int, unsigned char>>& entries)
{
    std::vector<unsigned char> d(length, ENTRY_RECEIVED);
    std::memcpy(d.data(), RETRANSMIT_TAG, TAG_SIZE);
    d[TAG_SIZE] = 0;
    for (const auto& [k, value] : entries)
        d[REQUEST_TABLE_OFFSET + k] = value;
    return d;
}

const datagram_case DATAGRAMS[] = {
    {"Initial", {'I', 'N', 'I'}, true},
    {"InitialWithMoreBytes", {'I', 'N', 'I', 'x', 'y', 'z'}, true},
    {"RetransmitOddEntries", retransmit_with(RETRANSMIT_REQUEST_SIZE, {{0, 0}, {3, 0}, {600, 2}, {1000, 255}, {1023, 0}}), true},
    {"RetransmitEveryChunk", retransmit_with(RETRANSMIT_REQUEST_SIZE, {}), true},
    {"RetransmitCutShort", retransmit_with(104, {{9, 0}}), true},
    {"RetransmitTagAlone", {'R', 'E', 'Q'}, true},
    {"NoRequest", {'X', 'Y', 'Z'}, false},
    {"TooShort", {'I', 'N'}, false},
};

void PrintTo(const datagram_case& c, std::ostream* out) { *out << c.name; }

class KeptRequestTest : public testing::TestWithParam<datagram_case> {};

TEST_P(KeptRequestTest, AnsweredAsTheDatagramItCameIn)
{
    const datagram_case& c = GetParam();
    intake::request r;
    ASSERT_EQ(intake::read_request(c.datagram.data(), c.datagram.size(), r), c.request);
    if (!c.request)
        return;
    unsigned char written[RETRANSMIT_REQUEST_SIZE + 1];
    const std::size_t length = intake::write_request(r, written);
    const request_kind kind = classify_request(c.datagram.data(), c.datagram.size());
    ASSERT_EQ(classify_request(written, length), kind);
    if (kind == request_kind::initial_send) {
        EXPECT_EQ(length, static_cast<std::size_t>(INITIAL_REQUEST_SIZE));
        return;
    }
    unsigned char before[REQUEST_TABLE_SIZE], after[REQUEST_TABLE_SIZE];
    copy_request_table(c.datagram.data(), c.datagram.size(), before);
    copy_request_table(written, length, after);
    int chunks_before[CHUNK_COUNT], chunks_after[CHUNK_COUNT];
    const int n_before = list_requested_chunks(before, chunks_before);
    const int n_after = list_requested_chunks(after, chunks_after);
    EXPECT_EQ(std::vector<int>(chunks_after, chunks_after + n_after),
              std::vector<int>(chunks_before, chunks_before + n_before));
}

INSTANTIATE_TEST_SUITE_P(Datagrams, KeptRequestTest, testing::ValuesIn(DATAGRAMS));

// The counts: the first drop reported at once, then at most once an
// interval, each report with what was dropped since the one before.
TEST(DropCounts, ReportedAtMostOnceAnInterval)
{
    intake::drop_counts counts;
    EXPECT_FALSE(intake::report_due(counts, 0)) << "nothing dropped, nothing to report";
    counts.superseded = 2;
    counts.expired = 1;
    const long long first = 7 * SECOND;
    EXPECT_TRUE(intake::report_due(counts, first)) << "the first drops wait for no interval";
    intake::reported(counts, first);
    EXPECT_EQ(counts.superseded + counts.expired, 0);

    counts.expired = 1;
    EXPECT_FALSE(intake::report_due(counts, first + DROP_REPORT_INTERVAL_NS - 1));
    EXPECT_TRUE(intake::report_due(counts, first + DROP_REPORT_INTERVAL_NS));
    intake::reported(counts, first + DROP_REPORT_INTERVAL_NS);
    EXPECT_FALSE(intake::report_due(counts, first + 5 * DROP_REPORT_INTERVAL_NS)) << "nothing new dropped";
}

}  // namespace
