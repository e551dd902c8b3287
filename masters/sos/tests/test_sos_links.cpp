// The SOS side of the links: the MBAP conversion without sequence lines,
// the serial pass-through receive, the TCP idle countdown on SIGINT, and
// the cksum CRC against the system's own cksum.
#include <cstdio>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "rtu_list.hpp"
#include "saltrune_test/fake_line.hpp"
#include "sos_fixture.hpp"

// The process flag the skeleton reads (main.cpp defines it in the program).
__attribute__((weak)) uint8_t _fReconfigure = 0;

namespace {

using namespace sos_test;
using namespace master;
using namespace master::sos;

TEST_F(SosFixture, MbapConversion) {
    rtu_.lCircuitType = master::CIRCUIT_TCP;
    master::sos::xSos(&rtu_).wTransaction = 0x0102;
    // RTU frame (with CRC) behind six bytes of head room.
    const Bytes frame = crc(hex("07 03 00 00 00 02"));
    std::memcpy(_pBfr, frame.data(), frame.size());
    EXPECT_EQ(master::uModbusToOpenTcp(&rtu_, _pBfr, static_cast<uint16_t>(frame.size())), 12);
    EXPECT_EQ(sHex(_pBfr - 6, 12), sHex(hex("01 02 00 00 00 06 07 03 00 00 00 02")));

    struct Row {
        const char* sName;
        const char* sIn;
        int iWant;
    };
    const std::vector<Row> rows = {
        {"good reply", "01 02 00 00 00 05 07 03 02 00 2A", 7},
        {"seven bytes: nothing", "01 02 00 00 00 01 07", 0},
        {"six bytes: nothing", "01 02 00 00 00 00", 0},
        {"another transaction", "01 03 00 00 00 05 07 03 02 00 2A", master::RECV_BAD_HEADER},
        {"length field off", "01 02 00 00 00 06 07 03 02 00 2A", master::RECV_BAD_HEADER},
        {"protocol not 0", "01 02 00 01 00 05 07 03 02 00 2A", master::RECV_BAD_HEADER},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.sName);
        Bytes in = hex(r.sIn);
        uint8_t buf[64] = {};
        std::memcpy(buf, in.data(), in.size());
        EXPECT_EQ(master::wOpenTcpToModbus(&rtu_, buf, static_cast<uint16_t>(in.size())), r.iWant);
        if (r.iWant > 0) {
            EXPECT_EQ(sHex(buf + 6, 7), sHex(hex("07 03 02 00 2A 00 00")));
        }
    }
}

// The serial pass-through takes raw bytes until the line is quiet.
TEST_F(SosFixture, SerialPassThroughReadsUntilQuiet) {
    saltrune_test::FakeLine line(true);
    ASSERT_TRUE(line.bOpen());
    rtu_.iHandle = line.iDevice();
    rtu_.pIo = &master::kSocketIo;
    // Unit 1 and a high function: read on to the end (no early stop).
    const Bytes reply = hex("01 41 00 00 00 00 55 55 55 55 55 55 55 55 55 55");
    ASSERT_TRUE(line.bFeed(reply));
    EXPECT_EQ(master::sos::iRecvPassCom(&rtu_), static_cast<int>(reply.size()));
    EXPECT_EQ(sHex(_pBfr, reply.size()), sHex(reply));
    EXPECT_EQ(master::sos::iRecvPassCom(&rtu_), master::RECV_NO_REPLY);
    rtu_.iHandle = -1;
}

struct TcpRtu {
    master::RtuNode node;
};

TEST(SosSignals, SigintClosesAConnectionWhoseCountdownRanOut) {
    TcpRtu a, b, c;
    int sv[2], sw[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sw), 0);
    for (TcpRtu* r : {&a, &b, &c}) {
        r->node.lCircuitType = master::CIRCUIT_TCP;
        r->node.pCircuit = &r->node.circuitStore;
    }
    // a and b share one connection at countdown 0; c has one at 1.
    a.node.iHandle = b.node.iHandle = sv[0];
    a.node.circuitStore.lSemOrCountdown = 0;
    b.node.circuitStore.lSemOrCountdown = 5;
    c.node.iHandle = sw[0];
    c.node.circuitStore.lSemOrCountdown = 1;
    modbus_test::RtuList list({&a, &b, &c});
    master::sos::CheckAlarm();
    EXPECT_EQ(a.node.iHandle, -1);
    EXPECT_EQ(b.node.iHandle, -1);  // shared: closed for it too
    EXPECT_EQ(c.node.iHandle, sw[0]);
    EXPECT_EQ(c.node.circuitStore.lSemOrCountdown, 0);
    char ch;
    EXPECT_EQ(read(sv[1], &ch, 1), 0);  // the peer sees the close
    master::sos::CheckAlarm();
    EXPECT_EQ(c.node.iHandle, -1);
    close(sv[1]);
    close(sw[1]);
}

// The POSIX cksum CRC, against the system's cksum.
TEST(Cksum, MatchesTheCksumUtility) {
    const std::vector<size_t> sizes = {0, 1, 3, 255, 256, 384, 70000};
    for (size_t n : sizes) {
        SCOPED_TRACE(n);
        std::string data(n, 0);
        for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>((i * 131 + 7) & 0xFF);
        char path[] = "/tmp/sos-cksum-XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, data.data(), n), static_cast<ssize_t>(n));
        close(fd);
        uint32_t uMine = 0;
        ASSERT_TRUE(master::sos::bCksumFile(path, uMine));
        const std::string sCmd = std::string("cksum ") + path;
        FILE* p = popen(sCmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        unsigned long ulTheirs = 0;
        ASSERT_EQ(fscanf(p, "%lu", &ulTheirs), 1);
        pclose(p);
        unlink(path);
        EXPECT_EQ(uMine, ulTheirs);
    }
}

}  // namespace
