// The state machine's public calls against a scripted co-processor that
// answers every command the way the link expects.
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "diag_capture.hpp"
#include "saltrune/pic_modem.hpp"
#include "saltrune_test/hex.hpp"
#include "scripted_line.hpp"

using namespace saltrune::pic;
using pic_test::ScriptedLine;

namespace {

// Adds the check byte as the link defines it: 0x55 XORed with the whole body. The caller supplies
// the first byte with the right length in it; nothing here checks that it fits.
std::string sPacket(std::initializer_list<int> body) {
    std::string s;
    int c = 0x55;
    for (int b : body) {
        s += char(b);
        c ^= b;
    }
    s += char(c);
    return s;
}

constexpr const saltrune_test::HexText& sHex = saltrune_test::spacedHex;

// Echoes each command; chunks are echoed and followed by the next level.
struct Responder {
    ScriptedLine& line;
    std::vector<int> levels;
    std::vector<std::string> commands;
    std::vector<std::pair<int, std::string>> chunks;  // bit count, data
    bool quiet = false;
    size_t level = 0;

    // The callback keeps a pointer to this object, so a Responder must not be copied or moved, and
    // must live as long as the line is written to.
    explicit Responder(ScriptedLine& l, std::vector<int> lv = {0}) : line(l), levels(std::move(lv)) {
        line.onWrite = [this](const std::string& w) { answer(w); };
    }
    void answer(const std::string& w) {
        commands.push_back(sHex(w));
        // A quiet responder still records the command, so a test can see what was sent into the
        // silence.
        if (quiet || w.size() < 3) return;
        const int cmd = uint8_t(w[1]);
        // The last byte of a packet is its check byte, so a data byte exists only if the packet is
        // longer than that: 64 13 05 27 has d0 = 5 and d1 = 0.
        const int d0 = w.size() > 3 ? uint8_t(w[2]) : 0;
        const int d1 = w.size() > 4 ? uint8_t(w[3]) : 0;
        if (cmd == 0x16) {
            // The first data byte is the bit count. The data itself starts at offset 3, and four
            // bytes are not data: first byte, code, count and check.
            chunks.emplace_back(d0, w.substr(3, w.size() - 4));
            line.bytes(sPacket({0xE4, 0x16, d0}));
            // The last level is repeated once the list is used up, so a short list serves any
            // number of chunks.
            const int lv = levels[level < levels.size() ? level++ : levels.size() - 1];
            line.bytes(sPacket({0xE5, 0x14, 1, lv}));
            return;
        }
        if (cmd == 0x13 && d0 == 5) {
            // Twelve bytes, as EC announces: three in front, the eight characters of the version
            // and the check byte.
            line.bytes(sPacket({0xEC, 0x13, 5, '1', '.', '0', '1', '.', '3', '1', '0'}));
            return;
        }
        // Whatever else is asked is echoed with its own data. Queries with one data byte so get 0
        // as their answer, which makes the reported mode 0 and the status 0.
        line.bytes(sPacket({0xE5, cmd, d0, d1}));
    }
};

class PicMachineTest : public ::testing::Test {
protected:
    void SetUp() override {
        vOpenCapturedDiag("pictest");
        vVxDiagSet(6);
        _lDiagLevel = 6;
        vPicMachineClear();
        // A directory that does not exist keeps firmware loading out of these tests unless one
        // sets its own.
        vPicSetFirmwareDir("/nonexistent-pic-firmware");
        // Mode 7 has no letter and gives 0, the mode the responder reports, so a reset finds
        // nothing to change.
        settings.bell.wUartMode = 7;
        settings.bell.wTxLsbToMsb = 1;
    }
    void TearDown() override {
        vPicMachineClear();
        vPicSetFirmwareDir("");
    }
    PicModemSettings settings;
    PicCircuit circuit{&settings, -1};
    PicPortHandle handle{&circuit, -1, 5, 0};
};

// A transmit flush sends 12 01 00 and then turns the receiver on; a receive flush turns the
// receiver off and on again. Both leave the machine ready, so they can be called one after the
// other.
TEST_F(PicMachineTest, FlushesSendTheirPairsAndEndReady) {
    ScriptedLine line;
    Responder pic(line);
    vPicSetState(PIC_READY, 0);
    EXPECT_EQ(iVxPicTxFlsh(&handle), 0);
    EXPECT_EQ(_xPicMac.wState, PIC_READY);
    EXPECT_EQ(iVxPicRxFlsh(&handle), 0);
    EXPECT_EQ(_xPicMac.wState, PIC_READY);
    const std::vector<std::string> want = {"65 12 01 00 23", "65 12 02 02 22", "65 12 02 00 20", "65 12 02 02 22"};
    EXPECT_EQ(pic.commands, want);
}

TEST_F(PicMachineTest, AFailedTransmitFlushMakesTheNextCallReset) {
    ScriptedLine line;
    Responder pic(line);
    pic.quiet = true;
    vPicSetState(PIC_READY, 0);
    // The flush returns 0 although no echo came. The failure shows in the state, which is why the
    // next call resets before it does anything else.
    EXPECT_EQ(iVxPicTxFlsh(&handle), 0);
    EXPECT_EQ(_xPicMac.wState, PIC_NO_VERSION);
    pic.commands.clear();
    _cXmitBits = 8;
    EXPECT_EQ(wPicWrite(&handle), -1);
    ASSERT_FALSE(pic.commands.empty());
    EXPECT_EQ(pic.commands[0], "64 13 05 27");  // the reset's version query, no chunk
    // In the hex text the command code is the second pair of digits, at offset 3.
    for (const auto& c : pic.commands) EXPECT_NE(c.substr(3, 2), "16");
}

TEST_F(PicMachineTest, LargerChunksAfterBuild307) {
    ScriptedLine line;
    Responder pic(line, {16, 0});
    vPicSetState(PIC_READY, 0);
    // The larger chunks depend on this value. With 8 the 40 bytes go out as 24 and 16; the next
    // test leaves it cleared and gets 16 and then 8.
    wAfterBld307 = 8;
    _wTxLSBMSB = 1;
    for (int k = 0; k < 40; ++k) _pBfr[k] = uint8_t(k);
    _cXmitBits = 40 * 8;
    // The return value counts bits: 192 + 128 = 320.
    EXPECT_EQ(wPicWrite(&handle), 320);
    ASSERT_EQ(pic.chunks.size(), 2u);
    EXPECT_EQ(pic.chunks[0].first, 192);
    EXPECT_EQ(pic.chunks[1].first, 128);
    // Comparing both chunks with the buffer shows that the second one continues at byte 24, with
    // no gap or overlap.
    EXPECT_EQ(pic.chunks[0].second, std::string(reinterpret_cast<const char*>(_pBfr), 24));
    EXPECT_EQ(pic.chunks[1].second, std::string(reinterpret_cast<const char*>(_pBfr) + 24, 16));
    EXPECT_EQ(_xPicMac.wState, PIC_READY);
}

TEST_F(PicMachineTest, LevelsAboveTheChunkAreIgnoredAndZeroAlsoAsksForMore) {
    ScriptedLine line;
    Responder pic(line, {0, 9, 0});  // 9 is above 8: ignored; the stall ends the write
    vPicSetState(PIC_READY, 0);
    _wTxLSBMSB = 1;
    _cXmitBits = 40 * 8;
    // Level 0 after the first chunk asks for the next one. Level 9 after the second is ignored, so
    // no third chunk follows and the result is the 192 bits sent so far. The state stays at
    // transmit because the data is not finished.
    EXPECT_EQ(wPicWrite(&handle), 128 + 64);
    ASSERT_EQ(pic.chunks.size(), 2u);
    EXPECT_EQ(pic.chunks[1].first, 64);
    EXPECT_EQ(_xPicMac.wState, PIC_TRANSMIT);
}

TEST_F(PicMachineTest, RxFlushToReceiveKeepsWhatWasNotPeeked) {
    ScriptedLine line;
    Responder pic(line);
    vPicSetState(PIC_RECEIVE, 9);
    const uint8_t bytes[] = {1, 2, 3, 4, 5};
    std::memcpy(_xPicMac.acRx, bytes, 5);
    _xPicMac.uRxCount = 5;
    uint8_t out[4];
    // 20 bits are two whole bytes and four bits, so bytes 1 and 2 are dropped and 3, 4 and 5 move
    // to the front. The mask 0x10 keeps the place inside byte 3, while the status counts the three
    // bytes in full, 24 bits.
    wPicPeekBits(20, out);  // peek cursor in byte 2, bit 4
    EXPECT_EQ(iVxPicRxFlsh2Recv(&handle), 3);
    EXPECT_EQ(_xPicMac.acRx[0], 3);
    EXPECT_EQ(_xPicMac.acRx[2], 5);
    EXPECT_EQ(_xPicMac.uGetMask, 0x10);
    EXPECT_EQ(wPicRxGetStat(), 24);
    // From another state the receive state empties the buffer again.
    vPicSetState(PIC_READY, 0);
    EXPECT_EQ(iVxPicRxFlsh2Recv(&handle), 0);
    EXPECT_EQ(_xPicMac.wState, PIC_RECEIVE);
}

TEST_F(PicMachineTest, RxFlushToReceiveResetsFirstWhenNotReady) {
    ScriptedLine line;
    Responder pic(line);
    vPicSetState(PIC_NO_VERSION, 1);
    std::vector<std::string> logs;
    int16_t r = 0;
    logs = captureDiag("pictest", [&] { r = iVxPicRxFlsh2Recv(&handle); });
    // The call reports -1 because it had to reset, yet the machine goes on to the receive state.
    // The caller gets no data this time but need not call the flush again.
    EXPECT_EQ(r, -1);
    EXPECT_EQ(logs.front(), "2Recv-Calling PicReset(1/1)");
    EXPECT_EQ(_xPicMac.wState, PIC_RECEIVE);  // the reset made it ready
    EXPECT_EQ(_xPicMac.wSubState, 7);
    EXPECT_EQ(wAfterBld307, 8);  // 1.01.310 takes the larger chunks
    pic.commands.clear();
    // Sub-state 7 still has to switch the receiver on. This read does so, waits for the echo and
    // moves on to 9.
    EXPECT_EQ(wPicRead(&handle), 0);
    EXPECT_EQ(pic.commands, std::vector<std::string>{"65 12 02 02 22"});  // receiver on, then receiving
    EXPECT_EQ(_xPicMac.wSubState, 9);
}

TEST_F(PicMachineTest, ReadLogsUntakenBytesWhenItStartsReceiving) {
    ScriptedLine line;
    Responder pic(line);
    vPicSetState(PIC_READY, 0);
    // Three bytes were received and one was taken. The log gives the count of 3, and the read then
    // returns 0 because the old bytes are dropped.
    _xPicMac.uRxCount = 3;
    _xPicMac.uGetIndex = 1;
    const auto logs = captureDiag("pictest", [&] { EXPECT_EQ(wPicRead(&handle), 0); });
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.front(), "uDstIndex=3");
}

TEST_F(PicMachineTest, StatusTakesTheCarrierFromTheAnswer) {
    ScriptedLine line;
    Responder pic(line);
    vPicSetState(PIC_STATUS, 0);
    // The budget bounds the steps of a direct call to the state machine; the public calls in the
    // other tests are made without setting it.
    _xPicMac.wBudget = 9;
    vPicStateMachine(&handle);
    EXPECT_EQ(pic.commands, std::vector<std::string>{"64 14 04 21"});
    EXPECT_EQ(_xPicMac.wState, PIC_READY);
    EXPECT_EQ(_xPicMac.wCarrier, 0);  // the responder's status byte is 0
}

TEST_F(PicMachineTest, AnImageThatWillNotOpenLeavesIdentificationGoingOn) {
    char tmpl[] = "/tmp/pic-fwXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    FILE* f = std::fopen((dir + "/modem.ver").c_str(), "w");
    std::fputs("gone.picx\n", f);
    std::fclose(f);
    vPicSetFirmwareDir(dir);
    ScriptedLine line;
    Responder pic(line);
    int16_t state = 0;
    const auto logs = captureDiag("pictest", [&] { state = wPicReset(&handle); });
    // Removed before the checks, so a failed one does not leave the directory behind.
    unlink((dir + "/modem.ver").c_str());
    rmdir(dir.c_str());
    EXPECT_EQ(state, PIC_READY);
    // Asking for firmware would restart the co-processor with nothing to load, so the unreadable
    // image must be found out before that command is sent.
    for (const auto& c : pic.commands) EXPECT_NE(c, "65 11 09 01 29");  // no firmware request
    auto has = [&](const std::string& what) {
        for (const auto& l : logs)
            if (l == what) return true;
        return false;
    };
    EXPECT_TRUE(has("Could not read gone.picx"));
    EXPECT_TRUE(has("modem.ver = [gone.picx] vs [1.01.310]"));
    EXPECT_TRUE(has("ERROR: Could not open gone.picx"));
    EXPECT_TRUE(has("Comparing Mode 0 to 0"));
}

TEST_F(PicMachineTest, AModeChangeWaitsForTheRestartedCoprocessor) {
    // Asked for mode 'a', the co-processor reports 0 until it restarts, then
    // stays silent for 100 passes (about 1 s) before it answers again.
    settings.bell.wUartMode = 3;
    ScriptedLine line;
    Responder pic(line);
    int mode = 0;
    // This replaces the callback that the Responder installed, so it has to come after the
    // Responder is built. Commands it does not handle itself are passed on.
    line.onWrite = [&](const std::string& w) {
        const int cmd = w.size() > 1 ? uint8_t(w[1]) : 0;
        const int d0 = w.size() > 3 ? uint8_t(w[2]) : 0;
        if (cmd == 0x12 && d0 == 3) {
            pic.commands.push_back(sHex(w));
            // The restart command gets no echo, just silence. The new mode 0x61, the letter 'a' of
            // mode 3, is reported from the next mode query on.
            line.silence(100);
            mode = 0x61;
        } else if (cmd == 0x13 && d0 == 8) {
            pic.commands.push_back(sHex(w));
            line.bytes(sPacket({0xE5, 0x13, 8, mode}));
        } else {
            pic.answer(w);
        }
    };
    EXPECT_EQ(wPicReset(&handle), PIC_READY);
    int restarts = 0, queries = 0;
    for (const auto& c : pic.commands) {
        restarts += c == "65 12 03 01 20";
        queries += c == "64 13 05 27";
    }
    // One restart and two version queries, one before and one after it, show that the silence was
    // waited out and not answered with another reset.
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(queries, 2);
    EXPECT_EQ(pic.commands.back(), "65 12 02 02 22");  // receiver on
}

}  // namespace
