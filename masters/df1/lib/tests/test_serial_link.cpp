// The DF1 serial link against the scripted slave on a socat pty pair.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "df1.hpp"
#include "df1_rig.hpp"
#include "hex.hpp"

using namespace df1fam;

namespace {

// The number appears both in the device name under the test root and in the serial records. Tests
// that need a port without a device use 9 instead.
constexpr int kPort = 5;

// One logged transfer as the slave saw it: bRx marks bytes that it received, so these came from
// the link under test. The time is in seconds.
struct LogLine {
    double t;
    bool bRx;
    std::vector<uint8_t> data;
};

// Finds the fields by plain text search, so the log must keep exactly one space after each colon.
// The offsets 5 and 7 are the lengths of the searched keys, the latter with the opening quote of
// the hex. Lines without a time or without rx or tx are passed over.
std::vector<LogLine> vReadLog(const std::string& path) {
    std::vector<LogLine> out;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        LogLine l{};
        const size_t t = line.find("\"t\": ");
        if (t == std::string::npos) continue;
        l.t = std::strtod(line.c_str() + t + 5, nullptr);
        size_t k = line.find("\"rx\": \"");
        l.bRx = k != std::string::npos;
        if (!l.bRx) k = line.find("\"tx\": \"");
        if (k == std::string::npos) continue;
        const size_t b = k + 7, e = line.find('"', b);
        l.data = H(line.substr(b, e - b));
        out.push_back(l);
    }
    return out;
}

// Joins one direction into a single hex string, so the checks do not depend on how the bytes were
// split over reads.
std::string sAll(const std::vector<LogLine>& v, bool bRx) {
    std::vector<uint8_t> all;
    for (const auto& l : v)
        if (l.bRx == bRx) all.insert(all.end(), l.data.begin(), l.data.end());
    return X(all);
}

// Moves on by one character after a hit, so overlapping hits count: "10 10" is found twice in "10
// 10 10".
size_t uCount(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

// The order of the members matters: log is built from root.path, and because members are destroyed
// in reverse, the process handles go before the root that holds their device links and files.
class SerialLink : public ::testing::Test {
protected:
    rig::Root root;
    rig::Buffer buf;
    std::unique_ptr<rig::Proc> socat, slave;
    std::string log = root.path + "/slave.log";

    void vStartSlave(std::vector<std::string> args) {
        const std::string dev = root.path + "/dev/obncomm" + std::to_string(kPort);
        const std::string peer = root.path + "/slave";
        // Two linked pseudo terminals stand in for the cable. Raw mode without echo is needed
        // because DF1 sends control bytes such as 0x03 and 0x10, which a terminal could otherwise
        // act on or send back.
        socat = std::make_unique<rig::Proc>(std::vector<std::string>{
            "socat", "pty,raw,echo=0,link=" + dev, "pty,raw,echo=0,link=" + peer});
        ASSERT_TRUE(rig::bWaitFor(dev));
        ASSERT_TRUE(rig::bWaitFor(peer));
        const std::string ready = root.path + "/slave.ready";
        // A file left by an earlier start in the same test would end the wait below before the new
        // slave has opened its line.
        std::remove(ready.c_str());
        std::vector<std::string> a{DF1_PYTHON, DF1_TESTS_DIR "/df1_slave.py", "--port", peer, "--log", log,
                                   "--ready", ready};
        a.insert(a.end(), args.begin(), args.end());
        slave = std::make_unique<rig::Proc>(a);
        // Opening the line flushes it: nothing may be sent before.
        ASSERT_TRUE(rig::bWaitFor(ready));
    }
    // The looping tests also call this by hand at the end of a pass, and the framework then calls
    // it once more; resetting an empty pointer does nothing. The slave goes first, as it uses one
    // end of the socat pair.
    void TearDown() override {
        slave.reset();
        socat.reset();
    }
    static rig::rc::Params xParams(uint32_t uTimeout = 300) {
        rig::rc::Params p;
        p.uTries = 3;
        p.uTimeout = uTimeout;
        p.uOwnStation = 1;
        p.uFlags = rig::rc::FLAG_NEW_POLL_TABLE;
        return p;
    }
    // The 17-byte typed read of "0.7.0.0" for n words.
    static int iTypedRead(uint16_t n) {
        // The request is built in the buffer the link sends from and receives into, so a new one
        // is needed after a reply. It is 11 bytes of head, 4 of address and 2 of count, 17 in all.
        // The count stands in it twice, each time with a high byte of 0, so n must stay below 256.
        // Each call also uses up a transaction number.
        uint8_t* p = master::_pBfr;
        const uint16_t tns = uNextTransaction();
        const uint8_t head[] = {5, 1, 0x0F, 0, static_cast<uint8_t>(tns), static_cast<uint8_t>(tns >> 8), 0x68, 0, 0,
                                static_cast<uint8_t>(n), 0};
        std::memcpy(p, head, sizeof head);
        const int a = iPlc5LogicBinEncode("0.7.0.0", std::span<uint8_t>(p + sizeof head, 8), 0);
        p[sizeof head + a] = static_cast<uint8_t>(n);
        p[sizeof head + a + 1] = 0;
        return static_cast<int>(sizeof head) + a + 2;
    }
};

}  // namespace

TEST_F(SerialLink, DiagnosticStatusGoesOutExactlyAndIdentifiesThePlc) {
    vStartSlave({"--model", "slc503"});
    rig::Rtu r(5, 1, xParams(), rig::vSerialRecord(kPort, 300, 3, 500, 3, LINK_FULL_DUPLEX));
    rig::List l{&r};
    // The next number wraps to 0, which gives the two zero TNS bytes in the frame expected below.
    _uTransactionNumber = 0xFFFF;
    ASSERT_EQ(iSendDiagStatCmd(&r.node), 0);
    const int n = iDF1RecvCom(&r.node);
    // Also keeps the n - 7 below from wrapping round, as it is computed unsigned.
    ASSERT_GT(n, 6);
    EXPECT_EQ(X({master::_pBfr, 6}), "01 05 46 00 00 00");
    ASSERT_EQ(iParseDiagStatReply(&r.node, master::_pBfr + 6, static_cast<size_t>(n) - 7), 0);
    ASSERT_NE(r.s().pModel, nullptr);
    EXPECT_STREQ(r.s().pModel->acName, "1747-L532 (SLC5/03)");
    // The slave is another process and writes its log in its own time, so the last ACK needs a
    // moment to get there. The other tests wait for the same reason.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string rx = sAll(vReadLog(log), true);
    // The request frame first, then the DLE ACK of the reply.
    EXPECT_EQ(rx, "10 02 05 01 06 00 00 00 03 10 03 f1 10 06");
}

TEST_F(SerialLink, TypedReadInEveryDuplexAndCheck) {
    const struct {
        bool crc, full;
    } cases[] = {{false, true}, {true, true}, {false, false}, {true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.crc ? "crc" : "bcc") + (c.full ? " full" : " half"));
        // The log path is the same in each pass, and the frame check below looks at the very start
        // of what was received.
        std::remove(log.c_str());
        vStartSlave({"--check", c.crc ? "crc" : "bcc", "--duplex", c.full ? "full" : "half", "--words",
                     "7:0:4096,16,2,3,4,5,6,7,8,9"});
        const uint32_t flags = (c.crc ? LINK_CRC : 0u) | (c.full ? LINK_FULL_DUPLEX : 0u);
        rig::Rtu r(5, 1, xParams(), rig::vSerialRecord(kPort, 300, 3, 500, 3, flags));
        rig::List l{&r};
        _uTransactionNumber = 0;  // TNS 1
        const int len = iTypedRead(10);
        ASSERT_EQ(len, 17);
        ASSERT_EQ(iSendMsg(&r.node, len), 0);
        const int n = iRecvMsg(&r.node);
        // Six header bytes, four more ahead of the data, then ten words of two bytes. The words
        // 4096 and 16 are chosen because they contain 0x10 (00 10 and 10 00), which is doubled on
        // the wire and must come back single.
        ASSERT_EQ(n, 6 + 4 + 20);
        EXPECT_EQ(X({master::_pBfr + n - 20, 6}), "00 10 10 00 02 00");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::string rx = sAll(vReadLog(log), true);
        // In half duplex the slave answers only when polled. The poll ends in a check byte that
        // brings the station to zero: 05 + fb = 0x100.
        if (!c.full) {
            EXPECT_NE(rx.find("10 05 05 fb"), std::string::npos) << rx;
        }
        // The station header of half duplex, the frame start of full duplex.
        EXPECT_EQ(rx.rfind(c.full ? "10 02 05 01 0f 00 01 00 68" : "10 01 05 10 02 05 01 0f 00 01 00 68", 0), 0u) << rx;
        // Ends both processes so that the next pass can create the same device links again.
        TearDown();
    }
}

TEST_F(SerialLink, NakOnEveryTryFailsWithoutRecovery) {
    vStartSlave({"--mode", "nak"});
    rig::Rtu r(5, 1, xParams(), rig::vSerialRecord(kPort, 200, 3, 300, 3, LINK_FULL_DUPLEX));
    rig::List l{&r};
    const int len = iTypedRead(2);
    EXPECT_EQ(iDF1SendCom(&r.node, len), -1);
    // The same failure reads -1 from the frame level and -2 from the message level. The request is
    // still in the buffer, so it can go out again under the same length.
    EXPECT_EQ(iSendMsg(&r.node, len), -2);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string rx = sAll(vReadLog(log), true);
    // Two calls with three send tries each.
    EXPECT_EQ(uCount(rx, "10 02 05 01 0f"), 6u) << rx;
    EXPECT_EQ(uCount(rx, "10 05"), 0u) << rx;  // no DLE ENQ: no recovery
}

TEST_F(SerialLink, SilenceRunsTheRecoveryThenFails) {
    vStartSlave({"--mode", "silent"});
    rig::Rtu r(5, 1, xParams(), rig::vSerialRecord(kPort, 100, 2, 150, 2, LINK_FULL_DUPLEX));
    rig::List l{&r};
    EXPECT_EQ(iDF1SendCom(&r.node, iTypedRead(2)), -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string rx = sAll(vReadLog(log), true);
    // The record allows two send tries. Unlike a NAK, which shows that the slave is there, silence
    // leads to the DLE ENQ checked below.
    EXPECT_EQ(uCount(rx, "10 02 05 01 0f"), 2u) << rx;
    // Between the two tries the link repeats DLE ACK; after them DLE ACK DLE ENQ.
    EXPECT_NE(rx.find("10 06 10 05"), std::string::npos) << rx;
}

TEST_F(SerialLink, HalfDuplexEotRepollsUntilTheTimer) {
    vStartSlave({"--duplex", "half", "--mode", "eot"});
    rig::Rtu r(5, 1, xParams(), rig::vSerialRecord(kPort, 300, 3, 400, 3, 0));
    rig::List l{&r};
    // The send succeeds because this slave does acknowledge the request; it only has nothing to
    // say when polled.
    ASSERT_EQ(iDF1SendCom(&r.node, iTypedRead(2)), 0);
    EXPECT_EQ(iDF1RecvCom(&r.node), -2);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<double> polls;
    for (const auto& e : vReadLog(log))
        if (e.bRx && X(e.data).find("10 05 05 fb") != std::string::npos) polls.push_back(e.t);
    ASSERT_GE(polls.size(), 3u);
    // Polls are about 50 ms apart, and 45 leaves room for jitter in the log times. The 400 ms
    // timer then allows 400 / 50 + 2 = 10 polls at most, where a timer for each of three tries
    // would allow some 24.
    for (size_t i = 1; i < polls.size(); ++i) EXPECT_GE(polls[i] - polls[i - 1], 0.045);
    // One timer for all the polls: far fewer than three tries' worth.
    EXPECT_LE(polls.size(), 400u / 50u + 2u);
}

TEST_F(SerialLink, BadCrcIsAnsweredWithNakAndTheRepeatTaken) {
    vStartSlave({"--check", "crc", "--mode", "badcheck-once", "--words", "7:0:258,772"});
    rig::Rtu r(5, 1, xParams(), rig::vSerialRecord(kPort, 300, 3, 300, 3, LINK_FULL_DUPLEX | LINK_CRC));
    rig::List l{&r};
    ASSERT_EQ(iSendMsg(&r.node, iTypedRead(2)), 0);
    const int n = iRecvMsg(&r.node);
    ASSERT_EQ(n, 6 + 4 + 4);
    // The words 258 (0x0102) and 772 (0x0304) arrive low byte first, behind ten bytes of header
    // and type.
    EXPECT_EQ(X({master::_pBfr + 10, 4}), "02 01 04 03");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string rx = sAll(vReadLog(log), true);
    // After the request: DLE NAK for the bad frame, DLE ACK only for the good repeat.
    const size_t f = rx.find("10 03");
    ASSERT_NE(f, std::string::npos);
    // f + 10 is the last digit of the request's second CRC byte. Searching from there keeps a CRC
    // byte that happens to be 10 from being taken for the start of the answer.
    EXPECT_EQ(rx.substr(rx.find(" 10 ", f + 10) + 1), "10 15 10 06") << rx;
}

TEST_F(SerialLink, PortThatCannotOpenFailsTheRequestAndIsTriedAgain) {
    rig::Rtu r(5, 1, xParams(), rig::vSerialRecord(9, 100, 1, 100, 1, LINK_FULL_DUPLEX));
    rig::List l{&r};
    EXPECT_EQ(iSendMsg(&r.node, iTypedRead(1)), SEND_PORT_FAILED);
    // The handle stays at -1, so no descriptor is left behind by the failed open.
    EXPECT_EQ(r.node.iHandle, -1);
    EXPECT_EQ(iSendMsg(&r.node, iTypedRead(1)), SEND_PORT_FAILED);
    EXPECT_EQ(iSendDiagStatCmd(&r.node), SEND_PORT_FAILED);
}

TEST_F(SerialLink, PlainSerialRecordRunsOnDefaultsAndSharesThePort) {
    vStartSlave({"--words", "7:0:17"});
    // The record holds the plain serial part only, with no DF1 link settings. The tries and reply
    // time checked below have the same values, 3 and 300, as uTries and uTimeout in xParams.
    saltrune::CirSerial plain;
    plain.port = kPort;
    std::vector<uint8_t> rec(saltrune::CirSerial::SIZE);
    saltrune::ByteWriter w(rec.data(), rec.size());
    plain.bWrite(w);
    rig::Rtu a(5, 1, xParams(300), rec);
    rig::Rtu b(5, 1, xParams(300), rec);
    rig::List l{&a, &b};
    EXPECT_TRUE(a.s().link.bDefaults);
    EXPECT_TRUE(a.s().link.bFull());
    EXPECT_FALSE(a.s().link.bCrc());
    EXPECT_EQ(a.s().link.uSendTries, 3u);
    EXPECT_EQ(a.s().link.uReplyMs, 300u);
    ASSERT_EQ(iSendMsg(&a.node, iTypedRead(1)), 0);
    // 6 + 4 bytes ahead of the data and one word of two.
    ASSERT_EQ(iRecvMsg(&a.node), 12);
    // The second RTU on the same port takes the open descriptor.
    ASSERT_EQ(iSendMsg(&b.node, iTypedRead(1)), 0);
    EXPECT_EQ(b.node.iHandle, a.node.iHandle);
    ASSERT_EQ(iRecvMsg(&b.node), 12);
    b.node.iHandle = -1;  // closed once, by a
}

// What the RTU's down line will say: each way an exchange fails notes its
// own reason, and every try counts as an exchange with the device.
TEST_F(SerialLink, EachFailedExchangeNotesWhyForTheRtusState) {
    using master::LinkFault;
    const struct {
        const char* name;
        std::vector<std::string> slave;
        // The bad check rows need recvTries of 1: the slave spoils one frame only, so a further
        // try would take the good repeat and leave no failure to note.
        uint32_t ack, replyMs, recvTries, flags;
        LinkFault fault;
        // For NoAnswer this is the wait that ran out, in milliseconds: the ack time of 100 when
        // the slave is silent, the reply time of 250 when it only sends EOT. For Crc it tells the
        // check in use, 0 for CRC and 1 for BCC.
        int32_t detail;  // -1: any
    } cases[] = {
        {"answered", {}, 200, 300, 3, LINK_FULL_DUPLEX, LinkFault::None, 0},
        {"refused frame", {"--mode", "nak"}, 200, 300, 3, LINK_FULL_DUPLEX, LinkFault::NotSent, 0},
        {"silent", {"--mode", "silent"}, 100, 150, 2, LINK_FULL_DUPLEX, LinkFault::NoAnswer, 100},
        {"nothing to send", {"--duplex", "half", "--mode", "eot"}, 300, 250, 3, 0, LinkFault::NoAnswer, 250},
        {"bad CRC", {"--check", "crc", "--mode", "badcheck-once"}, 200, 300, 1, LINK_FULL_DUPLEX | LINK_CRC,
         LinkFault::Crc, 0},
        {"bad BCC", {"--mode", "badcheck-once"}, 200, 300, 1, LINK_FULL_DUPLEX, LinkFault::Crc, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(log.c_str());
        vStartSlave(c.slave);
        rig::Rtu r(5, 1, xParams(), rig::vSerialRecord(kPort, c.ack, 2, c.replyMs, c.recvTries, c.flags));
        rig::List l{&r};
        master::vHealthBegin(&r.node);
        // The receive is left out after a failed send, so the fault checked is the one the send
        // noted.
        if (iSendMsg(&r.node, iTypedRead(2)) == 0) iRecvMsg(&r.node);
        EXPECT_TRUE(r.node.health.bExchanged);
        EXPECT_EQ(static_cast<int>(r.node.health.eNoted), static_cast<int>(c.fault));
        if (c.detail >= 0) EXPECT_EQ(r.node.health.lNotedDetail, c.detail);
        TearDown();
    }
    // A port that cannot be opened is the RTU's reason as well.
    rig::Rtu r(5, 1, xParams(), rig::vSerialRecord(9, 100, 1, 100, 1, LINK_FULL_DUPLEX));
    rig::List l{&r};
    master::vHealthBegin(&r.node);
    EXPECT_EQ(iSendMsg(&r.node, iTypedRead(1)), SEND_PORT_FAILED);
    EXPECT_EQ(static_cast<int>(r.node.health.eNoted), static_cast<int>(LinkFault::PortUnavailable));
}
