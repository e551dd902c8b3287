// Receiving from a scripted sender: files arrive whole or not at all,
// repeated blocks are kept once, names stay in the working folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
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

// The result together with the line and the scripted sender, kept after the run so that a test can
// look at what was sent and how often.
struct Received {
    int16_t wResult = 0;
    FakeLine line;
    SenderPeer peer;
};

// Plays the whole receive before it returns. A test that wants lost ACKs or damaged blocks has to
// set ackLost or shape on r.peer before this call.
void vReceive(Received& r, std::vector<SenderPeer::Tx> txs) {
    r.peer.txs = std::move(txs);
    r.peer.attach(r.line);
    r.wResult = xfer::wYmodemReceive(r.line);
}

// The receiver's answers, without the bytes of its final CANs.
int iCount(const Bytes& out, uint8_t b) { return static_cast<int>(std::count(out.begin(), out.end(), b)); }

TEST(XferReceive, FilesArriveWhole) {
    struct Case {
        size_t uSize;
        bool b1K;
    };
    // The sizes sit on and around the block limits. An empty file must still be created, and 1
    // byte must not grow to the 128 of its block. 70000 bytes in 128-byte blocks make 547 blocks,
    // so the one-byte block number wraps twice.
    const Case cases[] = {{0, false},    {1, false},    {127, false}, {128, false}, {896, true},
                          {900, true},   {1024, false}, {1024, true}, {5000, true}, {70000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.uSize) + (c.b1K ? " 1K" : " 128"));
        ScratchDir dir;
        const Bytes data = content(c.uSize);
        Received r;
        vReceive(r, tSbBatch("data.bin", data, c.b1K));
        ASSERT_EQ(r.wResult, xfer::XFER_OK);
        EXPECT_EQ(dir.read("data.bin"), data);
        EXPECT_EQ(dir.names(), std::vector<std::string>{"data.bin"}) << "no temporary file left";
        EXPECT_TRUE(r.peer.bDone);
        // CANs at the end would tell the sender that a good transfer had failed; vXferCleanup
        // sends them just for a result other than XFER_OK.
        EXPECT_EQ(r.line.iTrailingCans(), 0);
    }
}

TEST(XferReceive, BatchOfTwoFilesAndAnAnnouncedLengthShorterThanTheBlock) {
    ScratchDir dir;
    const Bytes a = content(1000, 1), b = content(300, 2);
    // The first list is made without its end-of-batch header, so the header of b.bin follows the
    // EOT of a.bin directly and the receiver has to open a second file in the same run.
    auto txs = tSbBatch("a.bin", a, true, false);
    for (auto& t : tSbBatch("b.bin", b, false)) txs.push_back(t);
    Received r;
    vReceive(r, txs);
    ASSERT_EQ(r.wResult, xfer::XFER_OK);
    EXPECT_EQ(dir.read("a.bin"), a) << "1000 announced, one 1K block: exactly 1000 bytes written";
    EXPECT_EQ(dir.read("b.bin"), b);
}

TEST(XferReceive, RepeatedBlocksAreAcknowledgedAndKeptOnce) {
    // The sender misses the ACK of these transmissions (1 is the first data
    // block, 256 the block numbered 0 after 255) and sends them again.
    ScratchDir dir;
    // 300 full blocks: the numbers run from 1 to 255, then 0, then 1 to 44, so a receiver that
    // compared block numbers without the wrap would fail here.
    const Bytes data = content(300 * 128);
    Received r;
    // The repeats are placed at the first block, on both sides of the wrap and at the last block,
    // where a wrong test for "same number as before" would show.
    r.peer.ackLost = {1, 255, 256, 300};
    vReceive(r, tSbBatch("wrap.bin", data, false));
    ASSERT_EQ(r.wResult, xfer::XFER_OK);
    EXPECT_EQ(dir.read("wrap.bin"), data);
    // Two attempts prove that the repeat did take place; the comparison above proves that its data
    // was not written a second time.
    for (size_t k : {1, 255, 256, 300}) EXPECT_EQ(r.peer.attempts[k], 2) << k;
}

TEST(XferReceive, BrokenBlocksAreAskedForAgain) {
    // The first attempt of transmission 2 (data block 2) is changed; the
    // receiver must NAK it and take the good copy.
    struct Case {
        const char* sWhat;
        // Takes a copy of the good frame and returns the bytes to put on the line in its place.
        std::function<Bytes(Bytes)> spoil;
    };
    // A frame is the start byte, the number, its complement, 128 data bytes and two CRC bytes, 133
    // in all. So index 50 lies in the data, changing index 2 alone breaks the number pair, and a
    // cut to 70 bytes ends inside the data. Block 9 has a correct number pair but is not the block
    // that is due.
    const Case cases[] = {
        {"bad CRC", [](Bytes f) { f.back() ^= 1; return f; }},
        {"bad data byte", [](Bytes f) { f[50] ^= 0x80; return f; }},
        {"number and complement disagree", [](Bytes f) { f[2] ^= 1; return f; }},
        {"block number from the future", [](Bytes f) { f[1] = 9; f[2] = static_cast<uint8_t>(~9); return f; }},
        {"block cut short", [](Bytes f) { f.resize(70); return f; }},
        {"noise before the block", [](Bytes f) { f.insert(f.begin(), {'+', '+', '+'}); return f; }},
        {"nothing at all", [](Bytes) { return Bytes{}; }},
        {"a single CAN, then nothing", [](Bytes) { return Bytes{CAN}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sWhat);
        ScratchDir dir;
        const Bytes data = content(4 * 128);
        Received r;
        // Damages just the first attempt (n is 0) of transmission 2; the header is transmission 0,
        // so this is the second data block. The repeat goes out unchanged.
        r.peer.shape = [&](size_t i, int n, const Bytes& f) { return i == 2 && n == 0 ? c.spoil(f) : f; };
        vReceive(r, tSbBatch("f.bin", data, false));
        ASSERT_EQ(r.wResult, xfer::XFER_OK);
        EXPECT_EQ(dir.read("f.bin"), data);
        EXPECT_EQ(r.peer.attempts[2], 2);
        // A lower bound, because the test fixes that the block is asked for again and not how many
        // NAKs that takes.
        EXPECT_GE(iCount(r.line.allOut(), NAK), 1);
    }
}

TEST(XferReceive, FailuresLeaveNoFileAndCancelTheSender) {
    struct Case {
        const char* sWhat;
        // Gets the transmission index and the attempt. The cases ignore the attempt, so a repeat
        // is damaged in the same way and the receiver cannot recover.
        std::function<Bytes(size_t, int, const Bytes&)> shape;
        int16_t wResult;
    };
    // Ten blocks of 128 are announced and the trouble starts at block 3, after 256 bytes have
    // arrived, so there is already a partly filled temporary file to remove. Silence ends in
    // XFER_WAIT_ERRORS, while damaged blocks and an early EOT end in XFER_BLOCK_ERRORS.
    const Case cases[] = {
        {"two CANs instead of block 3", [](size_t i, int, const Bytes& f) { return i == 3 ? Bytes{CAN, CAN} : f; },
         xfer::XFER_CANCELLED},
        {"two CANs inside block 3", [](size_t i, int, const Bytes& f) {
             if (i != 3) return f;
             // Three leading bytes and 37 data bytes, then the CANs: the receiver is still waiting
             // for the rest of the 128 and must see the cancel there, not take the CANs as file
             // data.
             Bytes b(f.begin(), f.begin() + 40);
             b.insert(b.end(), 8, CAN);
             return b;
         },
         xfer::XFER_CANCELLED},
        {"the sender falls silent", [](size_t i, int, const Bytes& f) { return i >= 3 ? Bytes{} : f; },
         xfer::XFER_WAIT_ERRORS},
        {"every copy of block 3 is broken", [](size_t i, int, Bytes f) {
             if (i == 3) f.back() ^= 1;
             return f;
         },
         xfer::XFER_BLOCK_ERRORS},
        {"EOT long before the announced length", [](size_t i, int, const Bytes& f) {
             return i >= 3 ? Bytes{EOT} : f;
         },
         xfer::XFER_BLOCK_ERRORS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sWhat);
        ScratchDir dir;
        Received r;
        r.peer.shape = c.shape;
        vReceive(r, tSbBatch("f.bin", content(10 * 128), false));
        EXPECT_EQ(r.wResult, c.wResult);
        EXPECT_TRUE(dir.names().empty()) << "no partial or temporary file";
        EXPECT_EQ(r.line.iTrailingCans(), 10);
    }
}

TEST(XferReceive, NamesLandInTheWorkingFolderOrAreRefused) {
    struct Case {
        std::string sSent;
        std::string sLanded;  // "" refused
    };
    // Everything up to the last slash is dropped before the name is judged. "dir/" leaves nothing
    // and "a/.." leaves "..", so both are refused like the bare forms.
    const Case cases[] = {
        {"../evil", "evil"},
        {"/etc/passwd", "passwd"},
        {"sub/dir/name.txt", "name.txt"},
        {".", ""},
        {"..", ""},
        {"dir/", ""},
        {"a/..", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sSent);
        ScratchDir dir;
        const Bytes data = content(200);
        Received r;
        vReceive(r, tSbBatch(c.sSent, data, false));
        if (c.sLanded.empty()) {
            EXPECT_EQ(r.wResult, xfer::XFER_NO_FILE);
            // The refusal has to come before a temporary file is made, or at least leave none
            // behind.
            EXPECT_TRUE(dir.names().empty());
            EXPECT_EQ(iCount(r.line.allOut(), ACK), 0) << "a refused header is not acknowledged";
            EXPECT_EQ(r.line.iTrailingCans(), 10);
        } else {
            EXPECT_EQ(r.wResult, xfer::XFER_OK);
            // The exact list also shows that no folder "sub" was created for the third name.
            EXPECT_EQ(dir.names(), std::vector<std::string>{c.sLanded});
            EXPECT_EQ(dir.read(c.sLanded), data);
        }
    }
}

TEST(XferReceive, EndsOfTheBatch) {
    struct Case {
        const char* sWhat;
        Bytes first;
        int16_t wResult;
    };
    // A header block of zeros has an empty name, which in YMODEM means that no more files follow.
    // A bare EOT is taken the same way, and neither counts as an error although no file was
    // received.
    const Case cases[] = {
        {"end-of-batch header", frame(xfer::SOH, 0, Bytes(128, 0)), xfer::XFER_OK},
        {"EOT in place of a header", {EOT}, xfer::XFER_OK},
        {"two CANs", {CAN, CAN}, xfer::XFER_CANCELLED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sWhat);
        ScratchDir dir;
        Received r;
        vReceive(r, {{c.first, true}});
        EXPECT_EQ(r.wResult, c.wResult);
        EXPECT_TRUE(dir.names().empty());
    }
}

// sb on a pty can lose its end-of-batch header as it exits.
TEST(XferReceive, SenderThatFallsSilentAfterACompleteFileHasEndedTheBatch) {
    ScratchDir dir;
    const Bytes data = content(500);
    Received r;
    // The script stops after the EOT of f.bin. The same silence before a first file gives
    // XFER_WAIT_ERRORS in the next test; here a complete file has been kept, so it counts as
    // success.
    vReceive(r, tSbBatch("f.bin", data, false, false));
    EXPECT_EQ(r.wResult, xfer::XFER_OK);
    EXPECT_EQ(dir.read("f.bin"), data);
    EXPECT_EQ(r.line.iSilentReads, xfer::kWaitReads) << "one wait of about 40 s, not forty";
    EXPECT_EQ(r.line.iTrailingCans(), 0);
}

TEST(XferReceive, SilentSenderIsGivenUpAfterFortyCountedWaits) {
    ScratchDir dir;
    // No sender is attached, so every timed read comes back empty.
    FakeLine line;
    EXPECT_EQ(xfer::wYmodemReceive(line), xfer::XFER_WAIT_ERRORS);
    EXPECT_EQ(line.iSilentReads, xfer::kErrorLimit * xfer::kWaitReads);
    // The request goes out again after every silent read but the last.
    const Bytes out = line.allOut();
    // One request opens the run, kWaitReads - 1 follow inside each wait, and one more goes out
    // between two waits. The sum is kErrorLimit * kWaitReads, one request for every silent read.
    EXPECT_EQ(iCount(out, 'C'), 1 + xfer::kErrorLimit * (xfer::kWaitReads - 1) + (xfer::kErrorLimit - 1));
    EXPECT_EQ(line.iTrailingCans(), 10);
}

TEST(XferReceive, ExistingFileIsReplacedOnlyByACompleteOne) {
    ScratchDir dir;
    const Bytes old = bytes("the old content");
    dir.write("keep.txt", old);
    {
        Received r;
        // The cancel comes after the first data block, when new data has been received but
        // wXferKeepFile has not yet renamed anything over keep.txt.
        r.peer.shape = [](size_t i, int, const Bytes& f) { return i == 2 ? Bytes{CAN, CAN} : f; };
        vReceive(r, tSbBatch("keep.txt", content(600), false));
        EXPECT_EQ(r.wResult, xfer::XFER_CANCELLED);
        EXPECT_EQ(dir.read("keep.txt"), old);
    }
    const Bytes fresh = content(600, 3);
    {
        Received r;
        vReceive(r, tSbBatch("keep.txt", fresh, false));
        EXPECT_EQ(r.wResult, xfer::XFER_OK);
        EXPECT_EQ(dir.read("keep.txt"), fresh);
    }
    // A folder of that name is not replaced: the file fails and is removed.
    std::filesystem::create_directory(dir.path() / "taken");
    Received r;
    vReceive(r, tSbBatch("taken", fresh, false));
    // All the data arrived, but rename cannot put a file in the place of a folder. wXferKeepFile
    // then leaves the temporary name set, and vXferCleanup uses it to remove the file.
    EXPECT_EQ(r.wResult, xfer::XFER_FILE_IO);
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "taken"));
    EXPECT_EQ(dir.names().size(), 2u) << "keep.txt and the folder, no temporary file";
    EXPECT_EQ(r.line.iTrailingCans(), 10);
}

}  // namespace
