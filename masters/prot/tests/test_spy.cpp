// Listen-only reception: frames heard on a socket pair standing for the
// line, filed by filter, aged, and taken by the poll step as the response
// the FINS parser reads.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fins.hpp"
#include "prot.hpp"
#include "saltrune/crc16.hpp"
#include "saltrune/module.hpp"
#include "test_support.hpp"

using namespace fins_test;

namespace {
Bytes withCrc(Bytes b) {
    uint8_t crc[2];
    uVxCrc16(crc, b.data(), static_cast<uint16_t>(b.size()), 0);
    b.push_back(crc[0]);
    b.push_back(crc[1]);
    return b;
}
}  // namespace

TEST(Spy, HearsFilesAgesAndHandsOver) {
    (void)prot::xProtEngine(fins::kFinsProtocol);
    Rtu r(3, {record(3, 0, 2, 40001, 2, 4)});
    r.node.lCircuitType = master::CIRCUIT_SERIAL;
    r.node.params.uFlags = prot::FLAG_LISTEN_ONLY;
    int fd[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
    r.node.iHandle = fd[0];
    r.node.pIo = &master::kSocketIo;
    ::_pRtuList = &r.node;
    prot::ProtControlBlock* c = prot::pNewControl();
    c->wSpyDemark = 50;
    c->wSpyTtl = 0;
    const Bytes sect = hex("00000000 0000 0000 3200 04000000 03 03 01 12");
    ASSERT_TRUE(prot::bReadSpySection(*c, sect.data(), sect.size()));
    EXPECT_EQ(prot::uSpyFrameSize(&r.node), 7u);

    // Noise, a frame with a bad CRC, then a good one.
    const Bytes good = withCrc(hex("03 12 34 56 78"));
    Bytes line = hex("99 03 AA BB CC DD EE FF");
    line.insert(line.end(), good.begin(), good.end());
    ASSERT_EQ(write(fd[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    uint8_t frame[prot::SPY_FRAME_MAX];
    ASSERT_EQ(prot::iSpyMsgCom(*c, frame), 7);
    EXPECT_EQ(Bytes(frame, frame + 7), good);
    EXPECT_EQ(prot::iSpyMsgCom(*c, frame), -2) << "silence after the frame";

    prot::vSpyStore(*c, frame, 7);
    ASSERT_EQ(prot::iProtPollSpy(*c, &r.node, 0), prot::STEP_GOOD);
    EXPECT_EQ(c->lReplyLen, 18);
    EXPECT_EQ(Bytes(c->pCmdBuf + 14, c->pCmdBuf + 18), hex("12345678"));
    // TTL 0: stale at the next second.
    prot::vSpyAge(*c);
    EXPECT_EQ(prot::iProtPollSpy(*c, &r.node, 0), prot::STEP_DATA);
    // A frame whose checked byte differs is filed under no filter.
    const Bytes other = withCrc(hex("03 13 34 56 78"));
    prot::vSpyStore(*c, other.data(), other.size());
    EXPECT_EQ(prot::iProtPollSpy(*c, &r.node, 0), prot::STEP_DATA);

    ::_pRtuList = nullptr;
    prot::vFreeControl(c);
    close(fd[0]);
    close(fd[1]);
}
