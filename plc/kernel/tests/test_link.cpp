/*
 * Feeds request frames into a WorkbenchLink through a fake port and compares the frames it sends
 * back byte for byte. Control, load and Modbus requests are answered inside com_read; a service
 * request makes com_read return 1, after which the caller fills the answer and hands it over with
 * com_write. The link remembers the last sequence number and an unfinished transfer, so the order
 * of frames and their numbers matter throughout. A fake session stands for the kernel behind the
 * link and collects the reported errors.
 */
#include <gtest/gtest.h>

#include <string>

#include "fake_link.hpp"
#include "link.hpp"
#include "saltrune_test/hex.hpp"

using saltrune::plc::WorkbenchLink;
using saltrune_test::spacedHex;
using saltrune_test::hex;
using saltrune_test::withCrc;
using namespace plc_test;

namespace {

// A frame: slave, type, sequence, flag, data; length and CRC follow.
Bytes frame(uint8_t slave, char type, uint8_t seq, uint8_t flag, const Bytes& data) {
    // Five header bytes, the data and two CRC bytes, so a frame is its data plus 7 long. The data
    // length has a single byte and must stay within 255.
    Bytes b{slave, static_cast<uint8_t>(type), seq, flag, static_cast<uint8_t>(data.size())};
    b.insert(b.end(), data.begin(), data.end());
    return withCrc(b);
}

// An acknowledgement repeats the type and sequence of the segment and carries two zero bytes.
Bytes ack(char type, uint8_t seq) { return frame(1, type, seq, 0, {0, 0}); }

std::string show(const Bytes& b) { return spacedHex(b); }

class Link : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(link.com_init(&port, "link", 1), 0); }

    // Feeds frames and runs the dispatch until they are taken; services
    // answered by `service` (the request's length echoed as the answer).
    int feed(const Bytes& f) {
        // A return of 1 means a service request is waiting: only then are pReq and pAns used, and
        // com_write has to follow to send the answer. The answer is answerLen bytes counting up
        // from 0, wrapping after 255, so 3 gives 00 01 02.
        port.in.push_back(f);
        uint8_t* pReq = nullptr;
        uint8_t* pAns = nullptr;
        const int r = link.com_read(&pReq, &pAns);
        if (r == 1) {
            req.assign(pReq, pReq + link.uRequestLength());
            ++services;
            for (size_t k = 0; k < answerLen; ++k) pAns[k] = static_cast<uint8_t>(k);
            link.com_write(answerLen);
        }
        return r;
    }
    // Gives empty bytes when nothing was sent, so a comparison fails cleanly instead of reading
    // from an empty list.
    Bytes last() const { return port.out.empty() ? Bytes{} : port.out.back(); }

    // The session must be declared before the link, which is constructed with it.
    FakePort port;
    FakeSession session;
    WorkbenchLink link{session};
    Bytes req;
    int services = 0;
    size_t answerLen = 3;
};

TEST_F(Link, ControlAnswersByteForByte) {
    // In the "0A" answers the third byte is the result, 00 for done and 01 for refused. Identify
    // adds the name with its length in front, 04 and the letters of PUMP, then a zero. In the "14"
    // answers for a running application the last byte is 00 for cycling, 01 when held or in one
    // cycle, and 02 at a breakpoint, which wins over the held mode.
    struct Case {
        const char* name;
        uint8_t state, mode;
        bool bkp;
        const char* request;  // data of the "A" frame
        const char* answer;   // data of the answer
        uint8_t stateAfter;
    };
    const Case cases[] = {
        {"identify PUMP running", 2, 0, false, "0A 00 00", "0A 00 00 00 03 2E 58 38 4D 04 50 55 4D 50 00", 2},
        {"identify linked", 1, 0, false, "0A 00 00", "0A 00 00 00 00 2E 58 38 4D 04 50 55 4D 50 00", 1},
        {"stop running", 2, 0, false, "0A 00 01", "0A 00 00 00 03 2E 58 38 4D", 3},
        {"stop idle refused", 0, 0, false, "0A 00 01", "0A 00 01 00 00 2E 58 38 4D", 0},
        {"load stored", 0, 0, false, "0A 00 02", "0A 00 00 00 00 2E 58 38 4D", 1},
        {"load stored while linked", 1, 0, false, "0A 00 02", "0A 00 01 00 00 2E 58 38 4D", 1},
        {"unknown sub-code", 2, 0, false, "0A 00 07", "0A 00 01 00 03 2E 58 38 4D", 2},
        {"no sub-code", 2, 0, false, "0A", "0A 00 01 00 03 2E 58 38 4D", 2},
        {"status cycling", 2, 0, false, "14", "14 00 00 00", 2},
        {"status held", 2, 1, false, "14", "14 00 00 01", 2},
        {"status one cycle", 2, 2, false, "14", "14 00 00 01", 2},
        {"status at breakpoint", 2, 1, true, "14", "14 00 00 02", 2},
        {"status no application", 1, 0, false, "14", "14 01 01 00", 1},
        {"test running", 2, 0, false, "00", "00 00 00", 2},
        {"test idle", 0, 0, false, "00", "00 00 01", 0},
        {"unknown code: empty answer", 2, 0, false, "05", "", 2},
    };
    // Each case needs a new sequence number; with the old one the link would send its stored
    // answer and not look at the request.
    uint8_t seq = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set afresh for each case, because stop and load requests change the state.
        session.uKernelState = c.state;
        session.uMode = c.mode;
        session.bBkp = c.bkp;
        session.sName = "PUMP";
        port.out.clear();
        EXPECT_EQ(feed(frame(1, 'A', seq, 0, hex(c.request))), 0);
        ASSERT_EQ(port.out.size(), 1u);
        EXPECT_EQ(show(last()), show(frame(1, 'A', seq, 0, hex(c.answer))));
        EXPECT_EQ(session.uKernelState, c.stateAfter);
        ++seq;
    }
    EXPECT_TRUE(session.errors.empty());
}

// The load's own result, 255, appears as FF in the third byte where a refusal has 01. The load was
// tried once and the state stays 0.
TEST_F(Link, LoadStoredFailureGivesTheLinksResult) {
    session.uLoadResult = 255;
    feed(frame(1, 'A', 1, 0, hex("0A 00 02")));
    EXPECT_EQ(show(last()), show(frame(1, 'A', 1, 0, hex("0A 00 FF 00 00 2E 58 38 4D"))));
    EXPECT_EQ(session.uKernelState, 0);
    EXPECT_EQ(session.iLoads, 1);
}

TEST_F(Link, FramesWithABadCheckAreDiscarded) {
    Bytes bad = frame(1, 'A', 1, 0, hex("0A 00 00"));
    // One flipped bit in the CRC itself; the two frames after this are damaged in their contents
    // instead.
    bad.back() ^= 0x01;
    EXPECT_EQ(feed(bad), 0);
    Bytes badService = frame(1, 'C', 2, 0, hex("19 10 01"));
    // The data starts at index 5, so index 6 is its second byte, which turns from 10 to 50.
    badService[6] ^= 0x40;
    EXPECT_EQ(feed(badService), 0);
    Bytes badModbus = withCrc(hex("01 03 00 00 00 01"));
    badModbus[2] = 0x10;
    EXPECT_EQ(feed(badModbus), 0);
    EXPECT_TRUE(port.out.empty());
    EXPECT_EQ(services, 0);
    EXPECT_EQ(session.iModbusCalls, 0);
    // A frame too short to hold its header and check.
    EXPECT_EQ(feed(withCrc(hex("01 41 01"))), 0);
    EXPECT_TRUE(port.out.empty());
    // The same frames intact are served.
    EXPECT_EQ(feed(frame(1, 'C', 3, 0, hex("19 10 01"))), 1);
    EXPECT_EQ(feed(withCrc(hex("01 03 00 00 00 01"))), 0);
    ASSERT_EQ(port.out.size(), 2u);
    // The intact Modbus request produced this second output; the service answer before it is
    // port.out[0].
    EXPECT_EQ(show(port.out[1]), show(withCrc(hex("01 03 02 12 34"))));
}

// A frame with the sequence number of the one before counts as a repeat, whatever its type. A copy
// sent under another type also needs a new CRC, which the comparison with a freshly built frame
// covers.
TEST_F(Link, RepeatsGetTheStoredAnswerWithoutASecondExecution) {
    EXPECT_EQ(feed(frame(1, 'C', 7, 0, hex("22"))), 1);
    const Bytes first = last();
    EXPECT_EQ(show(first), show(frame(1, 'C', 7, 0, hex("00 01 02"))));
    answerLen = 5;  // a second execution would answer otherwise
    EXPECT_EQ(feed(frame(1, 'C', 7, 0, hex("22"))), 0);
    EXPECT_EQ(services, 1);
    ASSERT_EQ(port.out.size(), 2u);
    EXPECT_EQ(show(port.out[1]), show(first));
    // The repeat of another type gets the copy with its own type byte.
    EXPECT_EQ(feed(frame(1, 'A', 7, 0, hex("00"))), 0);
    EXPECT_EQ(show(last()), show(frame(1, 'A', 7, 0, hex("00 01 02"))));
    // A control request repeated is not run again either.
    session.uKernelState = 2;
    feed(frame(1, 'A', 8, 0, hex("0A 00 01")));
    EXPECT_EQ(session.uKernelState, 3);
    // The state is set back by hand: a second execution of the stop would turn it to 3 again.
    session.uKernelState = 2;
    feed(frame(1, 'A', 8, 0, hex("0A 00 01")));
    EXPECT_EQ(session.uKernelState, 2);
    // Sequence 0 always executes.
    EXPECT_EQ(feed(frame(1, 'C', 0, 0, hex("22"))), 1);
    EXPECT_EQ(feed(frame(1, 'C', 0, 0, hex("22"))), 1);
    // One execution for sequence 7 and two for sequence 0, whose answers already have the new
    // length of 5.
    EXPECT_EQ(services, 3);
    EXPECT_EQ(show(last()), show(frame(1, 'C', 0, 0, hex("00 01 02 03 04"))));
}

// Since 7 is odd, the bytes repeat only after 256 places. Neighbouring segments of 240 bytes
// therefore differ, and a swapped or doubled one shows in the comparison.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t k = 0; k < n; ++k) b[k] = static_cast<uint8_t>(seed + k * 7);
    return b;
}

// 500 bytes travel as 240, 240 and 20. Flag 253 announces more and earns an acknowledgement; the
// last segment, here with flag 255, brings the whole request to the service in one call.
TEST_F(Link, SegmentedRequestsAreAckedAndJoined) {
    const Bytes whole = pattern(500, 3);
    EXPECT_EQ(feed(frame(1, 'C', 1, 253, Bytes(whole.begin(), whole.begin() + 240))), 0);
    EXPECT_EQ(show(last()), show(ack('C', 1)));
    EXPECT_EQ(feed(frame(1, 'C', 2, 253, Bytes(whole.begin() + 240, whole.begin() + 480))), 0);
    EXPECT_EQ(show(last()), show(ack('C', 2)));
    // A repeated segment gets its ack again and is not appended twice.
    EXPECT_EQ(feed(frame(1, 'C', 2, 253, Bytes(whole.begin() + 240, whole.begin() + 480))), 0);
    EXPECT_EQ(show(last()), show(ack('C', 2)));
    EXPECT_EQ(feed(frame(1, 'C', 3, 255, Bytes(whole.begin() + 480, whole.end()))), 1);
    EXPECT_EQ(show(req), show(whole));
    EXPECT_EQ(services, 1);
    EXPECT_EQ(show(last()), show(frame(1, 'C', 3, 0, hex("00 01 02"))));
}

// A frame carries at most 240 data bytes, so 241 is the shortest answer that needs a fetch, and
// 1024 goes out as four times 240 and 64. The first segment keeps the type of the request, the
// later ones take the type of the fetch.
TEST_F(Link, LongAnswersAreFetchedSegmentBySegment) {
    struct Case {
        size_t length;
        char fetch;
        std::vector<size_t> segments;  // data bytes per answer frame
    };
    const Case cases[] = {
        {240, 'D', {240}},
        {241, 'D', {240, 1}},
        {600, 'H', {240, 240, 120}},
        {1024, 'D', {240, 240, 240, 240, 64}},
    };
    uint8_t seq = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        answerLen = c.length;
        port.out.clear();
        Bytes got;
        EXPECT_EQ(feed(frame(1, 'C', seq, 0, hex("50"))), 1);
        for (size_t k = 0; k < c.segments.size(); ++k) {
            if (k > 0) {
                // The fetch has no data and returns 0: the service is not called again, as the
                // rest comes from the answer already given. Its sequence number must move on, or
                // the link would repeat the previous segment.
                EXPECT_EQ(feed(frame(1, c.fetch, ++seq, 0, {})), 0);
            }
            ASSERT_EQ(port.out.size(), k + 1);
            const Bytes& f = port.out[k];
            const bool more = k + 1 < c.segments.size();
            EXPECT_EQ(f[1], k == 0 ? 'C' : c.fetch);
            EXPECT_EQ(f[2], seq);
            EXPECT_EQ(f[3], more ? 253 : 0);
            EXPECT_EQ(f[4], c.segments[k]);
            ASSERT_EQ(f.size(), c.segments[k] + 7);
            // Computes the CRC again over the frame without its last two bytes, so every segment
            // must carry a check of its own.
            EXPECT_EQ(show(f), show(withCrc(Bytes(f.begin(), f.end() - 2))));
            got.insert(got.end(), f.begin() + 5, f.end() - 2);
        }
        EXPECT_EQ(link.eTransfer(), WorkbenchLink::Transfer::Idle);
        Bytes want(c.length);
        for (size_t k = 0; k < c.length; ++k) want[k] = static_cast<uint8_t>(k);
        EXPECT_EQ(show(got), show(want));
        ++seq;
    }
    // A fetch with nothing pending is a request the dispatch refuses.
    port.out.clear();
    session.errors.clear();
    // The cases above use sequence numbers up to 11, so 200 cannot pass for a repeat.
    EXPECT_EQ(feed(frame(1, 'D', 200, 0, {})), 0);
    EXPECT_TRUE(port.out.empty());
    ASSERT_EQ(session.errors.size(), 1u);
    EXPECT_EQ(session.errors[0], std::make_pair(uint16_t{23}, uint16_t{'D'}));
}

TEST_F(Link, RequestsPastTheBufferAreRefused) {
    // Four full segments (960 bytes) fit; the fifth would pass 1024.
    for (uint8_t s = 1; s <= 4; ++s) {
        EXPECT_EQ(feed(frame(1, 'C', s, 253, pattern(240, s))), 0);
        EXPECT_EQ(show(last()), show(ack('C', s)));
    }
    const size_t sent = port.out.size();
    // 960 + 240 = 1200 passes 1024. The refusal reports error 23 with the frame's type and sends
    // nothing.
    EXPECT_EQ(feed(frame(1, 'C', 5, 0, pattern(240, 5))), 0);
    EXPECT_EQ(port.out.size(), sent);  // no answer, no ack
    EXPECT_EQ(services, 0);
    ASSERT_EQ(session.errors.size(), 1u);
    EXPECT_EQ(session.errors[0], std::make_pair(uint16_t{23}, uint16_t{'C'}));
    EXPECT_EQ(link.eTransfer(), WorkbenchLink::Transfer::Idle);
    // The transfer is gone: a new request stands alone.
    EXPECT_EQ(feed(frame(1, 'C', 6, 0, hex("22 33"))), 1);
    EXPECT_EQ(show(req), "22 33");
    // Exactly 1024 bytes still fit.
    for (uint8_t s = 7; s <= 10; ++s) feed(frame(1, 'C', s, 253, pattern(240, s)));
    // 960 + 64 = 1024, the exact limit. Flag 0 closes a segmented request just as 255 does.
    EXPECT_EQ(feed(frame(1, 'C', 11, 0, pattern(64, 11))), 1);
    EXPECT_EQ(req.size(), 1024u);
}

// A kind, the name with its NUL and the size in four bytes, highest first: 500 becomes 00 00 01
// F4.
Bytes loadRequest(char kind, uint32_t size) {
    Bytes b{static_cast<uint8_t>(kind), 'P', 'U', 'M', 'P', 0};
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(size >> s));
    return b;
}

// The load request creates the space and the "F" segments fill it in order, 240, 240 and 20 bytes.
// The link goes back to Idle with the last one, without a service call.
TEST_F(Link, DownloadsFillTheAnnouncedSpace) {
    const Bytes image = pattern(500, 9);
    EXPECT_EQ(feed(frame(1, 'E', 1, 0, loadRequest('1', 500))), 0);
    EXPECT_EQ(show(last()), show(frame(1, 'E', 1, 0, hex("00 00"))));
    ASSERT_EQ(session.sizes.at(1), 500u);
    EXPECT_EQ(link.eTransfer(), WorkbenchLink::Transfer::Download);
    uint8_t seq = 2;
    for (size_t at = 0; at < image.size(); at += 240, ++seq) {
        const size_t n = std::min<size_t>(240, image.size() - at);
        const bool more = at + n < image.size();
        EXPECT_EQ(feed(frame(1, 'F', seq, more ? 253 : 0, Bytes(image.begin() + at, image.begin() + at + n))), 0);
        EXPECT_EQ(show(last()), show(ack('F', seq)));
    }
    EXPECT_EQ(link.eTransfer(), WorkbenchLink::Transfer::Idle);
    const Bytes& space = session.spaces.at(1);
    EXPECT_EQ(show(Bytes(space.begin(), space.begin() + 500)), show(image));
    // The first byte behind the image still has the filler value, so the download wrote nothing
    // past its 500 bytes.
    EXPECT_EQ(space[500], 0xEE);
    EXPECT_EQ(services, 0);
    EXPECT_TRUE(session.errors.empty());
}

// Of 300 announced bytes 240 are filled, so the next 240 would reach 480. The segment is refused
// whole: not even the 60 bytes that would fit are written, and the download ends.
TEST_F(Link, DownloadSegmentsPastTheAnnouncedSizeAreRefused) {
    EXPECT_EQ(feed(frame(1, 'E', 1, 0, loadRequest('1', 300))), 0);
    EXPECT_EQ(feed(frame(1, 'F', 2, 253, pattern(240, 1))), 0);
    EXPECT_EQ(show(last()), show(ack('F', 2)));
    const size_t sent = port.out.size();
    EXPECT_EQ(feed(frame(1, 'F', 3, 0, pattern(240, 2))), 0);
    EXPECT_EQ(port.out.size(), sent);
    ASSERT_EQ(session.errors.size(), 1u);
    EXPECT_EQ(session.errors[0], std::make_pair(uint16_t{23}, uint16_t{'F'}));
    EXPECT_EQ(link.eTransfer(), WorkbenchLink::Transfer::Idle);
    const Bytes& space = session.spaces.at(1);
    for (size_t k = 240; k < space.size(); ++k) ASSERT_EQ(space[k], 0xEE) << k;
    // Later segments of the dropped download land nowhere.
    EXPECT_EQ(feed(frame(1, 'F', 4, 0, pattern(10, 3))), 0);
    for (size_t k = 240; k < space.size(); ++k) ASSERT_EQ(space[k], 0xEE) << k;
}

TEST_F(Link, LoadRequests) {
    // Kind '1' needs state 0 and fills space 1; kind '2' is also accepted while running and fills
    // space 6. A failed creation is reported as error 28 for the first kind alone, though both
    // answer with status 1.
    struct Case {
        const char* name;
        uint8_t state;
        bool canCreate;
        Bytes request;
        uint8_t status;
        int space;  // created, or 0
        size_t errors28;
    };
    const Case cases[] = {
        {"image, no application", 0, true, loadRequest('1', 100), 0, 1, 0},
        {"image while linked", 1, true, loadRequest('1', 100), 1, 0, 0},
        {"image while running", 2, true, loadRequest('1', 100), 1, 0, 0},
        {"image, no memory", 0, false, loadRequest('1', 100), 1, 0, 1},
        {"second file while running", 2, true, loadRequest('2', 100), 0, 6, 0},
        {"second file, no memory", 2, false, loadRequest('2', 100), 1, 0, 0},
        {"other kind", 0, true, loadRequest('3', 100), 1, 0, 0},
        {"size cut short", 0, true, hex("31 41 00 00 01"), 1, 0, 0},
    };
    uint8_t seq = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        session.spaces.clear();
        session.errors.clear();
        session.uKernelState = c.state;
        session.bCanCreate = c.canCreate;
        feed(frame(1, 'E', seq, 0, c.request));
        EXPECT_EQ(show(last()), show(frame(1, 'E', seq, 0, {0, c.status})));
        EXPECT_EQ(session.spaces.size(), c.space ? 1u : 0u);
        if (c.space) {
            EXPECT_EQ(session.spaces.count(c.space), 1u);
        }
        EXPECT_EQ(session.errors.size(), c.errors28);
        if (c.errors28) {
            EXPECT_EQ(session.errors[0].first, 28);
        }
        ++seq;
    }
}

TEST_F(Link, OtherSlavesAndTypes) {
    // Another slave number: executed by no one, answered by no one.
    session.uKernelState = 2;
    // This is the stop request that would change state 2 to 3 if slave 1 were addressed.
    EXPECT_EQ(feed(frame(2, 'A', 1, 0, hex("0A 00 01"))), 0);
    EXPECT_EQ(feed(frame(2, 'C', 2, 0, hex("22"))), 0);
    EXPECT_TRUE(port.out.empty());
    EXPECT_EQ(session.uKernelState, 2);
    EXPECT_EQ(services, 0);
    // "B" and "G" reach the dispatch and are refused without an answer.
    EXPECT_EQ(feed(frame(1, 'B', 3, 0, hex("01"))), 0);
    EXPECT_EQ(feed(frame(1, 'G', 4, 0, hex("01"))), 0);
    EXPECT_TRUE(port.out.empty());
    ASSERT_EQ(session.errors.size(), 2u);
    EXPECT_EQ(session.errors[0], std::make_pair(uint16_t{23}, uint16_t{'B'}));
    EXPECT_EQ(session.errors[1], std::make_pair(uint16_t{23}, uint16_t{'G'}));
    // Function code 3 is a Modbus request, answered at once with its own CRC.
    EXPECT_EQ(feed(withCrc(hex("01 03 00 00 00 01"))), 0);
    EXPECT_EQ(show(last()), show(withCrc(hex("01 03 02 12 34"))));
}

TEST_F(Link, ANewRequestEndsAnUnfinishedAnswerOrDownload) {
    answerLen = 600;
    EXPECT_EQ(feed(frame(1, 'C', 1, 0, hex("50"))), 1);
    // 240 of the 600 bytes are out and 360 wait to be fetched when the next request arrives.
    EXPECT_EQ(link.eTransfer(), WorkbenchLink::Transfer::Answer);
    answerLen = 3;
    EXPECT_EQ(feed(frame(1, 'C', 2, 0, hex("22 33"))), 1);
    // The new request stands alone, and its short answer replaces the rest of the old one.
    EXPECT_EQ(show(req), "22 33");
    EXPECT_EQ(link.eTransfer(), WorkbenchLink::Transfer::Idle);
    // A download left half way: a control request is served on its own, and
    // a late segment fills nothing.
    EXPECT_EQ(feed(frame(1, 'E', 3, 0, loadRequest('1', 500))), 0);
    EXPECT_EQ(feed(frame(1, 'F', 4, 253, pattern(240, 1))), 0);
    EXPECT_EQ(feed(frame(1, 'A', 5, 0, hex("00"))), 0);
    EXPECT_EQ(show(last()), show(frame(1, 'A', 5, 0, hex("00 00 01"))));
    EXPECT_EQ(feed(frame(1, 'F', 6, 0, pattern(240, 2))), 0);
    // The late segment is acknowledged although its data is dropped; the space behind the first
    // 240 bytes keeps its filler and no error is reported.
    EXPECT_EQ(show(last()), show(ack('F', 6)));
    const Bytes& space = session.spaces.at(1);
    for (size_t k = 240; k < space.size(); ++k) ASSERT_EQ(space[k], 0xEE) << k;
    EXPECT_TRUE(session.errors.empty());
}

// A control answer that cannot be sent gives error 18 and a service answer error 20, with the
// request's type as the second value. The first is sent within com_read, the second through
// com_write.
TEST_F(Link, FailedSendsReportTheirErrors) {
    port.bFailSend = true;
    feed(frame(1, 'A', 1, 0, hex("00")));
    feed(frame(1, 'C', 2, 0, hex("22")));
    ASSERT_EQ(session.errors.size(), 2u);
    EXPECT_EQ(session.errors[0], std::make_pair(uint16_t{18}, uint16_t{'A'}));
    EXPECT_EQ(session.errors[1], std::make_pair(uint16_t{20}, uint16_t{'C'}));
}

TEST(LinkInit, NoPortFailsTheLinkWithError7) {
    FakeSession session;
    WorkbenchLink link{session};
    EXPECT_EQ(link.com_init(nullptr, "none", 1), 255);
    ASSERT_EQ(session.errors.size(), 1u);
    EXPECT_EQ(session.errors[0].first, 7);
    uint8_t* a = nullptr;
    uint8_t* b = nullptr;
    // A link that failed to start can still be polled and reports nothing to serve.
    EXPECT_EQ(link.com_read(&a, &b), 0);
}

}  // namespace
