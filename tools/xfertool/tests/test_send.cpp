// Sending against a scripted receiver: block sizes, the header, repeats,
// cancels and the limits of every wait.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_line.hpp"
#include "scratch_dir.hpp"
#include "transfer.hpp"

namespace {

using namespace xfer_test;
using xfer::ACK;
using xfer::CAN;
using xfer::EOT;
using xfer::NAK;

// One send with its receiver and line. wResult has no starting value, so it may be read only after
// the send has assigned it.
struct Sent {
    int16_t wResult;
    ReceiverPeer peer;
    FakeLine line;
};

// Sends sName from the scratch folder to a receiver shaped by answer.
void vSend(Sent& out, const std::string& sName,
           std::function<bool(size_t, const ReceiverPeer::Event&, Bytes&)> answer = nullptr) {
    // The callback sees every event by index. Returning false leaves the receiver's normal reply
    // in place; returning true sends the bytes put into the last argument instead, and none at all
    // if that is empty.
    out.peer.answer = std::move(answer);
    out.peer.attach(out.line);
    out.wResult = xfer::wYmodemSend(out.line, sName);
}

TEST(XferSend, BlocksFollowWhatRemainsOfTheFile) {
    struct Case {
        size_t uSize;
        std::vector<size_t> blocks;  // data block lengths in order
    };
    // The expected length of each block follows from what is left: more than 896 bytes, which is
    // seven short blocks, takes a 1024-byte block, anything less goes out in blocks of 128. With
    // 1025 bytes, one long block leaves 1 byte for a short one.
    const std::vector<size_t> k1(5, 1024);
    const Case cases[] = {
        {0, {}},
        {1, {128}},
        {127, {128}},
        {128, {128}},
        {896, std::vector<size_t>(7, 128)},  // 896 left is not more than 896
        {897, {1024}},
        {900, {1024}},                       // 900 data bytes and 124 zeros
        {1024, {1024}},
        {1025, {1024, 128}},
        {5000, k1},                          // 904 are left before the last one
        {70000, [] {
             std::vector<size_t> v(68, 1024);  // 368 left: three 128-byte blocks
             v.insert(v.end(), 3, 128);
             return v;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uSize);
        ScratchDir dir;
        const Bytes data = content(c.uSize);
        dir.write("data.bin", data);
        Sent s;
        vSend(s, "data.bin");
        ASSERT_EQ(s.wResult, xfer::XFER_OK);

        // Header, data, EOT, end-of-batch header: nothing else.
        ASSERT_GE(s.peer.events.size(), 3u);
        const ReceiverPeer::Event& hdr = s.peer.events.front();
        EXPECT_EQ(hdr.bStart, xfer::SOH);
        // The header starts with the name, a NUL and the length in decimal: for 5000 bytes that is
        // 8 + 1 + 4 = 13 bytes to compare. The NUL is added as a string of its own because a
        // character literal text would end at it.
        const std::string sHead = "data.bin" + std::string(1, '\0') + std::to_string(c.uSize);
        EXPECT_EQ(std::string(hdr.data.begin(), hdr.data.begin() + static_cast<long>(sHead.size())), sHead);
        const std::vector<ReceiverPeer::Event> blocks = s.peer.dataBlocks();
        ASSERT_EQ(s.peer.events.size(), blocks.size() + 3);
        // Event 0 is the header and the data blocks take 1 to n, so the EOT stands at n + 1.
        EXPECT_EQ(s.peer.events[blocks.size() + 1].bStart, EOT);
        EXPECT_EQ(s.peer.events.back().data, Bytes(128, 0));
        EXPECT_EQ(s.peer.iOther, 0) << "no CAN after a good transfer";

        std::vector<size_t> lens;
        Bytes joined;
        for (size_t i = 0; i < blocks.size(); ++i) {
            // Data blocks count from 1, as number 0 belongs to the header.
            EXPECT_EQ(blocks[i].bNum, static_cast<uint8_t>(i + 1));
            EXPECT_TRUE(blocks[i].bCrcOk);
            // The start byte tells the receiver how many data bytes to expect, so it has to agree
            // with the length sent.
            EXPECT_EQ(blocks[i].bStart, blocks[i].data.size() == 1024 ? xfer::STX : xfer::SOH);
            lens.push_back(blocks[i].data.size());
            joined.insert(joined.end(), blocks[i].data.begin(), blocks[i].data.end());
        }
        EXPECT_EQ(lens, c.blocks);
        // Guards the iterators below, which would run past the end of joined if data were missing.
        ASSERT_GE(joined.size(), data.size());
        EXPECT_EQ(Bytes(joined.begin(), joined.begin() + static_cast<long>(data.size())), data);
        // For 5000 bytes, five long blocks carry 5120, so the last 120 must be zero.
        EXPECT_EQ(Bytes(joined.begin() + static_cast<long>(data.size()), joined.end()),
                  Bytes(joined.size() - data.size(), 0))
            << "a short last block is padded with zeros";
    }
}

TEST(XferSend, BlockNumbersWrapAfter255) {
    ScratchDir dir;
    // The file is an exact multiple of 1024, so even the last block has more than 896 bytes left
    // and all 300 are long. The 256th is numbered 0 and the last one 44.
    const Bytes data = content(300 * 1024);
    dir.write("big.bin", data);
    Sent s;
    vSend(s, "big.bin");
    ASSERT_EQ(s.wResult, xfer::XFER_OK);
    const auto blocks = s.peer.dataBlocks();
    ASSERT_EQ(blocks.size(), 300u);
    for (size_t i = 0; i < blocks.size(); ++i) ASSERT_EQ(blocks[i].bNum, static_cast<uint8_t>(i + 1)) << i;
}

TEST(XferSend, MissingFileSendsOnlyTheEndOfTheBatch) {
    ScratchDir dir;
    Sent s;
    vSend(s, "nothere.bin");
    EXPECT_EQ(s.wResult, xfer::XFER_NO_FILE) << "the run must not count as good";
    ASSERT_EQ(s.peer.events.size(), 1u);
    EXPECT_EQ(s.peer.events[0].bNum, 0);
    // A header with an empty name: the receiver is told that no file follows and can end normally,
    // while the caller still gets an error.
    EXPECT_EQ(s.peer.events[0].data, Bytes(128, 0));
    EXPECT_EQ(s.line.iTrailingCans(), 0) << "the batch ended cleanly; nothing to cancel";
    const Bytes note = dir.read("tmp/getsize.txt");
    // Just the start is compared, since the system's error text after the name is not the same
    // everywhere.
    EXPECT_EQ(std::string(note.begin(), note.end()).rfind("ERROR open nothere.bin ", 0), 0u);
}

TEST(XferSend, RefusedBlocksAreSentAgain) {
    // (event to refuse, what the receiver answers): the same event must come
    // again, then the transfer completes.
    struct Case {
        const char* sWhat;
        // Index of the refused event in an undisturbed run: 0 is the header, 1 to 3 the data
        // blocks, 4 the EOT and 5 the end-of-batch header.
        size_t uEvent;
        Bytes reply;
    };
    // Stray bytes before the NAK must not hide it, and a single CAN must not cancel, as line noise
    // can produce one.
    const Case cases[] = {
        {"header NAKed", 0, {NAK}},
        {"header answered with C", 0, {'C'}},
        {"data block NAKed", 2, {NAK}},
        {"EOT NAKed, as rb does", 4, {NAK}},
        {"noise, then NAK", 2, {'x', 'y', NAK}},
        {"one CAN, then NAK", 3, {CAN, NAK}},
        {"end-of-batch header NAKed", 5, {NAK}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sWhat);
        ScratchDir dir;
        dir.write("f", content(3 * 1024));  // header, three 1K blocks, EOT, end
        Sent s;
        bool bDone = false;
        // The repeat arrives as the next index, so it gets the normal reply and the transfer can
        // go on.
        vSend(s, "f", [&](size_t i, const ReceiverPeer::Event&, Bytes& r) {
            if (i != c.uEvent || bDone) return false;
            bDone = true;
            r = c.reply;
            return true;
        });
        ASSERT_EQ(s.wResult, xfer::XFER_OK);
        // Six events of the undisturbed run and the one repeat.
        ASSERT_EQ(s.peer.events.size(), 7u);
        EXPECT_EQ(s.peer.events[c.uEvent].bStart, s.peer.events[c.uEvent + 1].bStart);
        EXPECT_EQ(s.peer.events[c.uEvent].bNum, s.peer.events[c.uEvent + 1].bNum);
        // Same start, number and data: a refusal must not move the sender on in the file.
        EXPECT_EQ(s.peer.events[c.uEvent].data, s.peer.events[c.uEvent + 1].data);
    }
}

TEST(XferSend, FailuresEndWithTheirResultAndTenCans) {
    struct Case {
        const char* sWhat;
        std::function<bool(size_t, const ReceiverPeer::Event&, Bytes&)> answer;
        int16_t wResult;
    };
    // Builds a receiver that behaves up to event k and answers everything from there on with
    // reply. Both are captured by value because the returned function is used after this call has
    // ended.
    auto at = [](size_t k, Bytes reply) {
        return [k, reply](size_t i, const ReceiverPeer::Event&, Bytes& r) {
            if (i < k) return false;
            r = reply;
            return true;
        };
    };
    // Silence after a block ends like steady NAKs, in XFER_BLOCK_ERRORS; forty stray bytes in one
    // wait end in XFER_WAIT_ERRORS.
    const Case cases[] = {
        {"two CANs for a block", at(1, {CAN, CAN}), xfer::XFER_CANCELLED},
        {"two CANs for the header", at(0, {CAN, CAN}), xfer::XFER_CANCELLED},
        {"forty stray bytes while waiting for an ACK", at(1, Bytes(40, 'z')), xfer::XFER_WAIT_ERRORS},
        {"every block NAKed", at(1, {NAK}), xfer::XFER_BLOCK_ERRORS},
        {"no answer to a block", at(1, {}), xfer::XFER_BLOCK_ERRORS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sWhat);
        ScratchDir dir;
        dir.write("f", content(2000));
        Sent s;
        vSend(s, "f", c.answer);
        EXPECT_EQ(s.wResult, c.wResult);
        EXPECT_EQ(s.line.iTrailingCans(), 10);
    }
}

// rb on a pty often loses its last ACK: it flushes its line as it exits.
TEST(XferSend, ReceiverMayLeaveWithoutAcknowledgingTheEndOfTheBatch) {
    ScratchDir dir;
    dir.write("f", content(300));
    Sent s;
    vSend(s, "f", [](size_t i, const ReceiverPeer::Event& e, Bytes& r) {
        // Picks out the end-of-batch header: number 0 and an empty name. The EOT is ruled out
        // first because it is a lone byte with no data to look at. The file header also has number
        // 0, but its first data byte is the "f" of the name.
        if (e.bStart == xfer::EOT || e.bNum != 0 || e.data[0] != 0) return false;
        r = {};
        return true;
    });
    EXPECT_EQ(s.wResult, xfer::XFER_OK);
    // The 300 bytes go out as 128, 128 and 44 padded to 128. Had the silence been treated like an
    // unanswered block, the last header would appear more than once.
    EXPECT_EQ(s.peer.events.size(), 6u) << "header, 3 blocks of 128, EOT, end-of-batch header once";
    EXPECT_EQ(s.line.iTrailingCans(), 0);
}

TEST(XferSend, ReceiversCancelIsSeenWhileWaitingForTheFirstRequest) {
    struct Case {
        const char* sWhat;
        Bytes first;
        int16_t wResult;
    };
    // A CAN counts towards a cancel only with a second one next to it, so CAN and C start the
    // transfer. NAKs use up the error limit: two are tolerated, forty are not.
    const Case cases[] = {
        {"two CANs", {CAN, CAN}, xfer::XFER_CANCELLED},
        {"a CAN and a C", {CAN, 'C'}, xfer::XFER_OK},
        {"NAK in the header phase counts, C goes on", Bytes{NAK, NAK, 'C'}, xfer::XFER_OK},
        {"forty NAKs in the header phase", Bytes(40, NAK), xfer::XFER_WAIT_ERRORS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sWhat);
        ScratchDir dir;
        dir.write("f", content(10));
        Sent s;
        // These bytes are on the line before the sender starts, so they are the first thing it
        // reads.
        s.line.feed(c.first);
        s.peer.attach(s.line, false);
        s.wResult = xfer::wYmodemSend(s.line, "f");
        EXPECT_EQ(s.wResult, c.wResult);
    }
}

TEST(XferSend, SilentReceiverIsGivenUpAfterAboutAMinute) {
    ScratchDir dir;
    dir.write("f", content(10));
    // There is no receiver on this line, so the first request does not come.
    FakeLine line;
    EXPECT_EQ(xfer::wYmodemSend(line, "f"), xfer::XFER_WAIT_ERRORS);
    EXPECT_EQ(line.iSilentReads, xfer::kFirstRequestReads);  // each timed read lasts about a second
    EXPECT_EQ(line.iTrailingCans(), 10);
}

}  // namespace
