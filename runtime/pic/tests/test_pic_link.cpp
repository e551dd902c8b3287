// Packets of the modem co-processor link: building, assembling replies from
// the port, the echo check, parameter bytes and the receive step.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "diag_capture.hpp"
#include "hex_bytes.hpp"
#include "saltrune/pic_modem.hpp"

using namespace saltrune::pic;
using modbus_test::Bytes;
using modbus_test::hex;

namespace {

constexpr const saltrune_test::HexText& sHex = saltrune_test::spacedHex;

// A socket pair stands for the serial line: the driver reads and writes
// one end, the test the other.
struct Line {
    // Both ends stay -1 when the socket pair cannot be made, so a driver call then meets an
    // invalid descriptor.
    int host = -1, pic = -1;
    Line() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
            host = sv[0];
            pic = sv[1];
            // The test's end must not block, because sent() reads until nothing is left.
            fcntl(pic, F_SETFL, O_NONBLOCK);
        }
    }
    ~Line() {
        close(host);
        close(pic);
    }
    // The bytes wait in the socket until the driver reads them, so a test can feed a whole
    // exchange before it makes the call. A short write fails the test.
    void feed(const Bytes& b) const { ASSERT_EQ(write(pic, b.data(), b.size()), ssize_t(b.size())); }
    // Takes away what the driver has written so far; a second call returns just what came after
    // the first.
    Bytes sent() const {
        Bytes out;
        uint8_t buf[512];
        for (ssize_t n; (n = read(pic, buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
        return out;
    }
};

class PicLink : public ::testing::Test {
protected:
    // The machine's state is global, so it is cleared here and again in TearDown to keep one
    // test's packets and flags out of the next. The descriptor is filled in here because the
    // handle is built with -1.
    void SetUp() override {
        vOpenCapturedDiag("pictest");
        vVxDiagSet(6);
        _lDiagLevel = 6;
        vPicMachineClear();
        handle.fd = line.host;
    }
    void TearDown() override { vPicMachineClear(); }

    Line line;
    PicModemSettings settings;
    PicCircuit circuit{&settings, -1};
    PicPortHandle handle{&circuit, -1, -1, 0};
};

// A packet is a first byte, the command code, the data and a check byte, which is why the length
// is the data size plus 3. The first byte is 0x60 plus that whole length: two data bytes give 0x65
// and five give 0x68. The check byte is 0x55 XORed with the bytes before it: 55^65^11^09^01 = 29.
TEST(PicPacket, BuildsCommandPackets) {
    struct Case {
        uint8_t cmd;
        Bytes data;
        const char* packet;
    } cases[] = {
        {0x11, {9, 1}, "65 11 09 01 29"},
        {0x11, {0, 3}, "65 11 00 03 22"},
        {0x13, {5}, "64 13 05 27"},
        {0x14, {4}, "64 14 04 21"},
        {0x12, {2, 0}, "65 12 02 00 20"},
        {0x12, {3, 1}, "65 12 03 01 20"},
        {0x16, {32, 1, 2, 3, 4}, "68 16 20 01 02 03 04 0F"},
    };
    for (const Case& c : cases) {
        const int n = lBldPacket(c.cmd, c.data.data(), int(c.data.size()));
        ASSERT_EQ(n, int(c.data.size()) + 3);
        EXPECT_EQ(sHex(_xPicMac.acCmd, size_t(n)), c.packet);
        EXPECT_EQ(_xPicMac.wCmdLen, n);
    }
    // A chunk too long for the command buffer is refused, not overrun.
    uint8_t big[40] = {};
    // Returning 0 is the sign of refusal, for a negative size as well as for one beyond the
    // buffer.
    EXPECT_EQ(lBldPacket(0x16, big, 34), 0);
    EXPECT_EQ(lBldPacket(0x16, big, -1), 0);
}

// Replies follow the command layout with 0xE0 in place of 0x60, so E5 announces five bytes and EC
// twelve. Noise ahead of a first byte is skipped: 00 7F 41 vanishes before E4 1A FF 54. A code
// whose length does not fit is dropped and logged with the offending byte. The number in round
// brackets is 1 in the rows where the byte that spoiled the packet is itself E3, and the packet it
// opens is then returned by the same call.
TEST_F(PicLink, AssemblesRepliesAndDropsMalformedOnes) {
    struct Case {
        const char* in;
        int result;         // wHandleReceive
        const char* reply;  // the packet kept, "" when none
        const char* log;    // a line that must appear, "" when none may
    } cases[] = {
        {"E3 10 A6", 3, "E3 10 A6", ""},
        {"E5 11 09 01 A9", 5, "E5 11 09 01 A9", ""},
        {"00 7F 41 E4 1A FF 54", 4, "E4 1A FF 54", ""},
        {"EC 13 05 31 2E 30 31 2E 33 30 37 AB", 12, "EC 13 05 31 2E 30 31 2E 33 30 37 AB", ""},
        {"E5 11 09 01 00", 0, "", "Bad LRC [x0](0)"},
        // The bad check byte opens the next packet.
        {"E5 11 09 01 E3 10 A6", 3, "E3 10 A6", "Bad LRC [xe3](1)"},
        {"E4 11 09 01", 0, "", "DC? != 5 [x11](0)"},
        {"EC 14 01 02", 0, "", "DC? != 5 [x14](0)"},
        {"E4 13 05 00", 0, "", "DC3 != 12 [x13](0)"},
        {"E5 1A 41 00 00", 0, "", "SUB != 4 [x1a](0)"},
        {"E5 16 41 00 00", 0, "", "SUB != 4 [x16](0)"},
        {"E5 77 00 00 00", 0, "", "Bad CMD [x77](0)"},
        {"E4 E3 10 A6", 3, "E3 10 A6", "Bad CMD [xe3](1)"},
        {"E4 10 A6", 0, "", ""},  // carrier code with a wrong length: silent
        {"EF 13", 0, "", "DC3 != 12 [x13](0)"},
        {"E5 11 09", 0, "", ""},  // cut short: nothing within the wait
    };
    for (const Case& c : cases) {
        vPicMachineClear();
        line.feed(hex(c.in));
        // A value that wHandleReceive returns in none of the rows, so a call that did not run
        // cannot pass for a result.
        int r = -9;
        const auto lines = captureDiag("pictest", [&] { r = wHandleReceive(&handle); });
        // Empties the test's end as well, so nothing the driver wrote for one row stays queued
        // during the next.
        line.sent();
        // Whatever the case left on the line is read away before the next.
        while (wHandleReceive(&handle) > 0) {
        }
        EXPECT_EQ(r, c.result) << c.in;
        if (r > 0) {
            // The reply is compared after the drain loop, so it relies on a read that finds no
            // packet leaving acReply alone. A new row must therefore not hold a second complete
            // packet after the one it expects.
            EXPECT_EQ(sHex(_xPicMac.acReply, size_t(r)), c.reply) << c.in;
        }
        // A row without a log text starts as found; the check below then demands that nothing at
        // all was logged.
        bool found = !*c.log;
        for (const auto& l : lines) found = found || l.find(c.log) != std::string::npos;
        EXPECT_TRUE(found) << c.in << " should log " << c.log;
        if (!*c.log) {
            EXPECT_TRUE(lines.empty()) << c.in << " logged " << (lines.empty() ? "" : lines[0]);
        }
    }
}

// E3 10 switches the carrier flag on and E3 04 switches it off. The latch survives the drop: the
// second read begins with the flag at 1, copies it, and the packet then clears wCarrier alone.
// Code that looks at the latch can so still see a carrier that went away during the read.
TEST_F(PicLink, CarrierPacketsSetAndLatch) {
    line.feed(hex("E3 10 A6"));
    EXPECT_EQ(wHandleReceive(&handle), 3);
    EXPECT_EQ(_xPicMac.wCarrier, 1);
    EXPECT_EQ(_xPicMac.wCarrierLatched, 1);
    line.feed(hex("E3 04 B2"));
    EXPECT_EQ(wHandleReceive(&handle), 3);
    EXPECT_EQ(_xPicMac.wCarrier, 0);
    EXPECT_EQ(_xPicMac.wCarrierLatched, 1);
    // The latch takes the current flag at the start of every read.
    _xPicMac.wCarrierLatched = 0;
    _xPicMac.wCarrier = 1;
    EXPECT_EQ(wHandleReceive(&handle), 0);
    EXPECT_EQ(_xPicMac.wCarrierLatched, 1);
}

TEST_F(PicLink, ClosedLineIsAWaitErrorNotAHang) {
    close(line.pic);
    // Marked as closed so that the destructor does not close a descriptor number that may have
    // been given out again.
    line.pic = -1;
    // A wait error is -1, distinct from the 0 of a line that is merely silent.
    EXPECT_EQ(wHandleReceive(&handle), -1);
    handle.fd = -1;
    EXPECT_EQ(wHandleReceive(&handle), -1);
}

TEST_F(PicLink, LineThatTakesNothingFailsTheWriteInsteadOfBlocking) {
    // Fill the host's direction, then hand the driver a blocking descriptor.
    fcntl(line.host, F_SETFL, O_NONBLOCK);
    // The host end is non-blocking while it is filled, so the loop ends when the socket takes no
    // more. Nothing reads the other end afterwards, so it is still full when wPicReset writes.
    const std::string junk(4096, 'x');
    while (write(line.host, junk.data(), junk.size()) > 0) {
    }
    fcntl(line.host, F_SETFL, 0);
    int16_t state = -1;
    const auto lines = captureDiag("pictest", [&] { state = wPicReset(&handle); });
    // The failed write does not leave the machine in an undefined place: the reset reports that it
    // is still identifying.
    EXPECT_EQ(state, PIC_IDENTIFY);
    bool failed = false;
    for (const auto& l : lines) failed = failed || l.find("PIC write failed") != std::string::npos;
    EXPECT_TRUE(failed);
    EXPECT_EQ(fcntl(line.host, F_GETFL) & O_NONBLOCK, 0);  // the owner's flags are back
}

// wValidEcho takes no arguments and compares the command last built with the reply last received,
// so the order here matters: build, receive, then check.
TEST_F(PicLink, EchoCheck) {
    struct Case {
        uint8_t cmd;
        Bytes data;
        const char* reply;
        bool echo;
    } cases[] = {
        {0x11, {9, 1}, "E5 11 09 01 A9", true},
        {0x11, {9, 1}, "E5 11 09 00 A8", false},  // set: both data bytes count
        {0x12, {2, 0}, "E5 12 02 00 A0", true},
        {0x12, {2, 2}, "E5 12 02 00 A0", false},
        {0x13, {8}, "E5 13 08 61 CA", true},      // query: the first data byte only
        {0x13, {5}, "E5 13 08 61 CA", false},
        {0x14, {4}, "E5 12 02 00 A0", false},     // another code
        {0x11, {9, 1}, "E3 10 A6", false},        // no data byte to compare
    };
    for (const Case& c : cases) {
        vPicMachineClear();
        lBldPacket(c.cmd, c.data.data(), int(c.data.size()));
        line.feed(hex(c.reply));
        // Without a received packet the echo check would have nothing of this row to look at, so
        // the test stops here.
        ASSERT_GT(wHandleReceive(&handle), 0) << c.reply;
        EXPECT_EQ(wValidEcho() != 0, c.echo) << c.reply;
    }
}

TEST(PicParameters, SpeedKeyingOptionsAndModeLetters) {
    // 150, 300, 600 and 1200 give the bytes 0 to 3. Speeds in between or beside them still get a
    // byte of their own, and 0 is answered with 0xFC, not refused.
    const std::pair<int16_t, uint8_t> speeds[] = {{1200, 0x03}, {300, 0x01}, {1230, 0x3F}, {1190, 0x97},
                                                  {1100, 0x7E}, {600, 0x02}, {150, 0x00}, {0, 0xFC}};
    for (auto [speed, byte] : speeds) EXPECT_EQ(uPicSpeedByte(speed), byte) << speed;

    // Five fields are set and the others keep their defaults, so a changed default that enters
    // these bytes would show here.
    Bell202Settings s;
    s.wCarrierMode = 0x0312;
    s.wTxLsbToMsb = 1;
    s.wSoftDekey = 2;
    s.wRxLsbToMsb = 1;
    s.wDemodLock = 3;
    EXPECT_EQ(uPicKeyingByte(s), 0x9A);
    EXPECT_EQ(uPicRxOptionsByte(s), 0x07);

    // The mode number is an index into this list. 6, 7 and the negative number have no letter and
    // give 0.
    const int16_t letters[] = {'A', 'I', 'E', 'a', 'i', 'e', 0, 0};
    for (int16_t mode = 0; mode < 8; ++mode) EXPECT_EQ(wPicModeLetter(mode), letters[mode]) << mode;
    EXPECT_EQ(wPicModeLetter(-1), 0);

    // The configuration file's twelve words, in their order.
    std::array<uint16_t, 12> w = {2, 7, 1200, 0x0312, 2, 1, 0, 3, 8, 40, 1, 1};
    // The words are taken by position: the third, 1200, becomes the speed and the tenth, 40, the
    // idle count. Reordering the fields would silently change what an existing configuration
    // means.
    const Bell202Settings b = Bell202Settings::FromWords(w);
    EXPECT_EQ(b.wCommPort, 2);
    EXPECT_EQ(b.wUartMode, 7);
    EXPECT_EQ(b.wModemSpeed, 1200);
    EXPECT_EQ(b.wCarrierMode, 0x0312);
    EXPECT_EQ(b.wRxIdleCount, 40);
    EXPECT_EQ(b.wInvertTx, 1);
}

// The receive step over a line: data bytes while the carrier is on, the
// streaming detector in bit-synchronous mode, a full buffer.
class PicReceive : public PicLink {
protected:
    // The base class clears the machine, so its SetUp has to run before these values are set.
    // Sub-state 9 is the one in which the receiver is already on; a read from there takes bytes at
    // once and sends no command first.
    void SetUp() override {
        PicLink::SetUp();
        _xPicMac.uIdleLimit = 1000;  // one run takes every byte fed
        _xPicMac.wCarrier = 1;
        vPicSetState(PIC_RECEIVE, 9);
    }
    // Wraps each byte in a packet of its own, the form in which received data arrives: FF becomes
    // E4 1A FF 54, where 54 is 55^E4^1A^FF.
    static Bytes data(const Bytes& bytes) {
        Bytes out;
        for (uint8_t b : bytes) {
            const uint8_t pkt[3] = {0xE4, 0x1A, b};
            out.insert(out.end(), pkt, pkt + 3);
            out.push_back(uint8_t(0x55 ^ 0xE4 ^ 0x1A ^ b));
        }
        return out;
    }
};

// The detector fires when equal bytes run past the threshold. With a threshold of 4 the fifth FF
// sets it off, while the four after 41, or two with a threshold of 2, do not. A threshold of 0
// turns it off. After firing, one byte is kept and the receiver is switched off.
TEST_F(PicReceive, StreamingDetector) {
    struct Case {
        const char* bytes;
        uint16_t threshold;
        uint16_t count;      // bytes kept after the run
        const char* log;     // "" when the detector must not fire
    } cases[] = {
        {"FF FF FF FF FF", 4, 1, "Detected 4 Streaming FFs. Disable Receiver"},
        {"41 FF FF FF FF", 4, 5, ""},
        {"FF FF FF FF FF", 0, 5, ""},
        {"00 00 00 00 00", 4, 1, "4 STREAMING 00s. Disable Receiver @5/0/0"},
        {"FF FF 00 FF FF 00 FF", 2, 7, ""},
    };
    for (const Case& c : cases) {
        vPicMachineClear();
        // Firing leaves the machine in sub-state 2, so the receive state has to be set up afresh
        // for the next row.
        SetUp();
        _xPicMac.uStreamThreshold = c.threshold;
        line.feed(data(hex(c.bytes)));
        int16_t n = 0;
        const auto lines = captureDiag("pictest", [&] { n = wPicRead(&handle); });
        EXPECT_EQ(n, c.count) << c.bytes;
        bool fired = false;
        // The test for an empty text is needed because searching for "" succeeds in any line.
        for (const auto& l : lines) fired = fired || (*c.log && l.find(c.log) != std::string::npos);
        EXPECT_EQ(fired, *c.log != 0) << c.bytes;
        const Bytes out = line.sent();
        if (*c.log) {
            ASSERT_GE(out.size(), 5u);
            EXPECT_EQ(sHex(out.data(), 5), "65 12 02 00 20");  // receiver off
            EXPECT_EQ(_xPicMac.wSubState, 2);
        } else {
            EXPECT_TRUE(out.empty());
        }
    }
}

// The slack is taken off the threshold: 6 less 4 leaves 2, so the third FF already fires and one
// byte remains. Asking for a long reply sets the slack back to 0.
TEST_F(PicReceive, ShortReplySlackFiresEarlier) {
    _xPicMac.uStreamThreshold = 6;
    vPicGetShortReply();
    EXPECT_EQ(_xPicMac.uStreamSlack, 4);
    line.feed(data(hex("FF FF FF")));
    EXPECT_EQ(wPicRead(&handle), 1);
    vPicGetLongReply();
    EXPECT_EQ(_xPicMac.uStreamSlack, 0);
}

TEST_F(PicReceive, BytesNeedTheCarrierAndAreInvertedOnRequest) {
    _xPicMac.wModeLetter = 'a';
    _xPicMac.wCarrier = 0;
    line.feed(data(hex("41 42")));
    // Data that arrives without a carrier is consumed and dropped, not held back: the next read
    // returns 2 bytes, not 4.
    EXPECT_EQ(wPicRead(&handle), 0);
    // The carrier packet lies ahead of the data in the same stream, so it takes effect within the
    // run that reads both.
    line.feed(hex("E3 10 A6"));
    _xPicMac.bInvertRx = 1;
    line.feed(data(hex("41 42")));
    EXPECT_EQ(wPicRead(&handle), 2);
    // Inversion flips the eight bits before the byte is stored: 41 becomes BE and 42 becomes BD.
    EXPECT_EQ(sHex(_xPicMac.acRx, 2), "BE BD");
}

TEST_F(PicReceive, FullBufferKeepsWhatItHasAndSwitchesTheReceiverOffOnce) {
    _xPicMac.wModeLetter = 'a';
    // One place is left, so 41 fits and the other three bytes are lost without overwriting
    // anything.
    _xPicMac.uRxCount = PIC_RX_KEEP - 1;
    line.feed(data(hex("41 42 43 44")));
    EXPECT_EQ(wPicRead(&handle), int16_t(PIC_RX_KEEP));
    EXPECT_EQ(_xPicMac.acRx[PIC_RX_KEEP - 1], 0x41);
    const Bytes out = line.sent();
    // Comparing the whole output proves that the three surplus bytes caused a single command
    // between them.
    EXPECT_EQ(sHex(out.data(), out.size()), "65 12 02 00 20");
}

TEST_F(PicReceive, IdleLimitZeroEndsTheRunAtTheFirstByte) {
    _xPicMac.uIdleLimit = 0;
    _xPicMac.wModeLetter = 'a';
    line.feed(data(hex("41 42 43")));
    // The unread packets stay on the line, and the return value is the total in the buffer, not
    // the number added by this call.
    EXPECT_EQ(wPicRead(&handle), 1);
    EXPECT_EQ(wPicRead(&handle), 2);  // already receiving: the buffer stays
    EXPECT_EQ(wPicRead(&handle), 3);
}

TEST_F(PicLink, NoSettingsIsRefusedNotDereferenced) {
    // The line is valid and the budget is not used up, so the missing circuit is what keeps the
    // machine from sending.
    PicPortHandle bare{nullptr, -1, line.host, 0};
    _xPicMac.wBudget = 9;
    vPicStateMachine(&bare);
    EXPECT_TRUE(line.sent().empty());
}

}  // namespace
