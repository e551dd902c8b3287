// The DF1 dialogue as the arbiter follows it: client and serial messages in
// turn, with the state and the resource counter after each.
#include <gtest/gtest.h>

#include <vector>

#include "df1_aware.hpp"

using namespace tserv;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes vMsg(uint8_t b0, uint8_t b1, size_t n) {
    Bytes r(n, 0x33);
    r[0] = b0;
    r[1] = b1;
    return r;
}

struct Step {
    char side;  // 'H' client message, 'S' serial answer
    Bytes bytes;
    uint8_t state;
    uint8_t held;  // the counter after the step (one port: the send step adds 1)
};

void vRun(uint16_t mode, const std::vector<Step>& steps) {
    Df1Arbiter a;
    a.uMode = mode;
    uint8_t held = 0;
    int i = 0;
    for (const Step& s : steps) {
        Bytes b = s.bytes;
        if (s.side == 'H') {
            a.uHostStep(b.data(), b.size(), held);
            if (a.uState == DF1_DONE) held = 0;  // given back right after the write
            else if (held < 254) ++held;
        } else {
            a.vSerialStep(b.data(), b.size());
        }
        EXPECT_EQ(a.uState, s.state) << "mode " << mode << " step " << i;
        EXPECT_EQ(held, s.held) << "mode " << mode << " step " << i;
        ++i;
    }
}

}  // namespace

TEST(Df1Aware, ModeFromTheTimeout) {
    struct Case {
        uint32_t timeout;
        uint16_t mode;
    } cases[] = {{1111, 111}, {2112, 112}, {111, 0}, {1000, 0}, {1113, 0}, {3111, 111}};
    for (auto c : cases) EXPECT_EQ(uDf1Mode(c.timeout), c.mode) << c.timeout;
}

TEST(Df1Aware, HalfDuplexDialogueEndsAtTheLastAck) {
    vRun(111, {
                  {'H', vMsg(DLE, SOH, 12), 4, 1},
                  {'S', vMsg(DLE, ACK, 2), 5, 1},
                  {'H', vMsg(DLE, ENQ, 2), 6, 2},
                  {'S', vMsg(DLE, STX, 11), 7, 2},
                  {'H', vMsg(DLE, ACK, 2), DF1_DONE, 0},
              });
}

TEST(Df1Aware, FullDuplexDialogue) {
    vRun(112, {
                  {'H', vMsg(DLE, STX, 12), 4, 1},
                  {'S', vMsg(DLE, ACK, 2), 5, 1},
                  {'H', vMsg(DLE, ACK, 2), 0, 2},
                  {'H', vMsg(0x00, ENQ, 4), 3, 3},
                  {'H', vMsg(DLE, ACK, 2), 3, 2},
                  {'S', vMsg(DLE, EOT, 2), 0, 2},
              });
}

TEST(Df1Aware, PollInFrontOfAMessageIsDropped) {
    Df1Arbiter a;
    a.uMode = 111;
    uint8_t held = 0;
    Bytes b = {DLE, ENQ, 0x44, 0x55, DLE, SOH, 1, 2, 3, 4, 5};
    const size_t n = a.uHostStep(b.data(), b.size(), held);
    EXPECT_EQ(n, 7u);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 7), (Bytes{DLE, SOH, 1, 2, 3, 4, 5}));
    EXPECT_EQ(a.uState, 4);
}

TEST(Df1Aware, StalledDialogueReleasesAfterItsStateInIdlePasses) {
    Df1Arbiter a;
    a.uMode = 111;
    a.uState = 4;
    uint8_t held = 1;
    for (int pass = 1; pass <= 4; ++pass) EXPECT_FALSE(a.bReleaseStep(held)) << pass;
    EXPECT_TRUE(a.bReleaseStep(held));
    EXPECT_EQ(held, 0);
    EXPECT_EQ(a.uState, 0);
    // A lost dialogue goes on the next idle pass; the counter never wraps to 0.
    held = HELD_LOST;
    a.uState = 7;
    EXPECT_TRUE(a.bReleaseStep(held));
    a.uState = 255;
    held = 254;
    EXPECT_FALSE(a.bReleaseStep(held));
    EXPECT_EQ(held, 254);
}

TEST(Df1Aware, PlcTwoWriteFromTheSerialSide) {
    Df1Arbiter a;
    a.uMode = 112;
    uint8_t held = 0;
    Bytes enq = {0x00, ENQ, 0x00, 0x00};
    a.uHostStep(enq.data(), enq.size(), held);
    ASSERT_EQ(a.uState, 3);
    held = 3;
    Bytes write = vMsg(DLE, STX, 13);
    write[4] = 0x08;
    write[5] = 0x00;
    a.vSerialStep(write.data(), write.size());
    EXPECT_EQ(a.uWriteFromPeer, 1);
    EXPECT_EQ(a.uState, 3);
    Bytes echo = vMsg(DLE, ACK, 13);
    echo[3] = SOH;
    echo[6] = STX;
    a.uHostStep(echo.data(), echo.size(), held);
    EXPECT_EQ(a.uWriteFromPeer, 2);
    EXPECT_EQ(held, 1) << "the counter starts over";
    // Anything else from the client after an enquiry ends the write.
    Bytes other = vMsg(0x33, 0x33, 13);
    a.uHostStep(other.data(), other.size(), held);
    EXPECT_EQ(a.uWriteFromPeer, 0);
    EXPECT_EQ(a.uState, 0);
    // Not a PLC-2 write: back to idle.
    a.uState = 3;
    Bytes read = vMsg(DLE, STX, 13);
    a.vSerialStep(read.data(), read.size());
    EXPECT_EQ(a.uState, 0);
}
