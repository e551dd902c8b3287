// ROC Plus requests of poll records and writes, as bytes on the wire.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "../../../../runtime/tests/diag_capture.hpp"

#include "roc_rig.hpp"

using namespace roc_test;

uint8_t _fReconfigure = 0;

TEST(RocPollFrame, DirectAndThroughHops) {
    struct Case {
        std::vector<std::pair<uint8_t, uint8_t>> hops;
        Rec r;
        const char* want;
    } cases[] = {
        {{}, {7}, "03 02 01 00 07 00 7A 3F"},
        {{{5, 0}}, {7}, "05 00 01 00 18 0C 01 00 05 00 03 02 00 00 00 00 07 00 54 BF"},
        {{}, {167, "1,0,1,0"}, "03 02 01 00 A7 04 01 00 01 00 C0 18"},
        // The login: operator as three characters, the password as a u16 (low 16 bits of 70000).
        {{}, {17, "LOI,1234"}, "03 02 01 00 11 05 4C 4F 49 D2 04"},
        {{}, {17, "LOI 70000"}, "03 02 01 00 11 05 4C 4F 49 70 11"},
        {{}, {10, "3,0,44"}, "03 02 01 00 0A 03 03 00 2C"},
        {{}, {50, "2"}, "03 02 01 00 32 01 02"},
        {{}, {105, "1,2,9"}, "03 02 01 00 69 02 01 02"},
        {{}, {108, "1,2,<300"}, "03 02 01 00 6C 04 01 02 2C 01"},
        {{}, {118, "1,2,3,4"}, "03 02 01 00 76 03 01 02 03"},
        // History information: command 0 alone; otherwise the fifth byte after it always 1.
        {{}, {139, "0,5,6"}, "03 02 01 00 8B 01 00"},
        {{}, {139, "1,2,3,4,5,9,0"}, "03 02 01 00 8B 07 01 02 03 04 05 01 00"},
        {{}, {6}, "03 02 01 00 06 00"},
    };
    for (const auto& c : cases) {
        Rtu t(0x0203, {c.r});
        t.hops(c.hops);
        EXPECT_EQ(roc::iProtSendPoll(*t.c, &t.node, 0), prot::STEP_DATA) << c.r.op;  // no transport here
        const Bytes want = hex(c.want);
        const Bytes got = t.sent();
        if (want.size() + 2 == got.size())  // rows without their CRC
            EXPECT_EQ(tohex(Bytes(got.begin(), got.end() - 2)), tohex(want)) << c.r.op;
        else
            EXPECT_EQ(tohex(got), tohex(want)) << c.r.op;
        EXPECT_EQ(uVxCrc16(nullptr, got.data(), static_cast<uint16_t>(got.size()), 0), 0) << c.r.op;
    }
}

TEST(RocPollFrame, RoutesOfTwoAndThreeHops) {
    Rtu t(0x0203, {{7}});
    t.hops({{5, 0}, {6, 1}});
    roc::iProtSendPoll(*t.c, &t.node, 0);
    Bytes s = t.sent();
    EXPECT_EQ(tohex(Bytes(s.begin(), s.begin() + 18)), "05 00 01 00 18 0C 01 00 05 00 06 01 03 02 00 00 07 00");
    t.hops({{5, 0}, {6, 1}, {0, 7}});
    roc::iProtSendPoll(*t.c, &t.node, 0);
    s = t.sent();
    EXPECT_EQ(tohex(Bytes(s.begin(), s.begin() + 18)),
              "05 00 01 00 18 0C 01 00 05 00 06 01 00 07 03 02 07 00");
}

TEST(RocPollFrame, ContinuationRecordsJoinTheRequest) {
    Rtu t(0x0203, {{180, "2,103,1,13"}, {256, "103,1,14"}, {256, "103,1,15"}, {7}});
    roc::iProtSendPoll(*t.c, &t.node, 0);
    const Bytes s = t.sent();
    EXPECT_EQ(tohex(Bytes(s.begin() + 4, s.end() - 2)), "B4 0A 02 67 01 0D 67 01 0E 67 01 0F");
    // 2m - 2 bytes of the template and the end entry.
    EXPECT_EQ(roc::_uParseLen, 2 * 10 + 1);
    // A request longer than one length byte is refused and nothing goes out.
    std::vector<Rec> many{{180, "1,2,3,4,5,6,7,8,9,1,2,3,4,5,6,7"}};
    for (int i = 0; i < 20; ++i) many.push_back({256, "1,2,3,4,5,6,7,8,9,1,2,3,4,5,6,7"});
    Rtu big(0x0203, many);
    big.c->uXmitLen = 0;
    EXPECT_EQ(roc::iProtSendPoll(*big.c, &big.node, 0), prot::STEP_INVALID);
    EXPECT_EQ(big.c->uXmitLen, 0u);
}

TEST(RocPollFrame, ClockCarriesTheMonthFromOneAndTheFullYear) {
    struct tm t{};
    t.tm_sec = 5;
    t.tm_min = 6;
    t.tm_hour = 7;
    t.tm_mday = 29;
    t.tm_mon = 1;  // February
    t.tm_year = 124;
    uint8_t o[7];
    roc::vClockData(t, o);
    EXPECT_EQ(tohex(o, 7), "05 06 07 1D 02 E8 07");
}

TEST(RocPollFrame, TypeNinetyNineAboveFifteenIsRefused) {
    Rtu t(0x0203, {{167, "99,16,45,0"}});
    EXPECT_EQ(roc::iProtSendPoll(*t.c, &t.node, 0), prot::STEP_INVALID);
    Rtu u(0x0203, {{167, "99,2,45,0"}});
    roc::iProtSendPoll(*u.c, &u.node, 0);
    ASSERT_NE(u.state.apCfgTable[2], nullptr);
    EXPECT_EQ(roc::_uParseLen, 138);
}

TEST(RocWriteFrame, EncodingsByRecord) {
    struct Case {
        Rec r;
        uint16_t base;
        int32_t A;
        std::vector<int32_t> v;
        const char* want;  // bytes 4.. without the CRC; "" refused
    } cases[] = {
        // Time record: opcode 8 with seconds..month and the year low byte first.
        {{7, "", 6, 100}, 100, 100, {1, 2, 3, 4, 5, 2024}, "08 07 01 02 03 04 05 E8 07"},
        {{7, "", 6, 100}, 100, 100, {1, 2}, ""},
        // Three int16 into type-5 parameters of point type 103 (7 to 12 are UINT16).
        {{167, "103,1,3,7", 3, 0, 30001}, 30001, 30001, {1, 2, 0x1234}, "A6 0A 67 01 03 07 01 00 02 00 34 12"},
        // The second register of the area is the next parameter.
        {{167, "103,1,3,7", 3, 0, 30001}, 30001, 30002, {9}, "A6 06 67 01 01 08 09 00"},
        // A REAL32 parameter from the REAL32 area: the float's bytes unchanged.
        {{167, "103,1,2,13", 2, 40001}, 40001, 40002, {0x3FC00000}, "A6 08 67 01 01 0E 00 00 C0 3F"},
        // An UINT8 parameter from the REAL32 area: the float truncated.
        {{167, "103,1,1,2", 1, 40001}, 40001, 40001, {0x40E00000}, "A6 05 67 01 01 02 07"},
        // Freeze and pulse, and a write no record holds: no ROC Plus request.
        {{768}, 0, 1, {1}, ""},
        {{225}, 0, 40010, {1}, ""},
    };
    for (const auto& c : cases) {
        Rtu t(0x0203, {c.r});
        WriteRequest w(0x0203, c.A, c.v);
        t.c->uXmitLen = 0;
        const int r = roc::iProtSendCmd(*t.c, &t.node, rec(c.r), c.base);
        if (!*c.want) {
            EXPECT_EQ(r, prot::STEP_INVALID) << c.r.op;
            EXPECT_EQ(t.c->uXmitLen, 0u) << c.r.op;
            continue;
        }
        const Bytes s = t.sent();
        ASSERT_GT(s.size(), 6u) << c.r.op;
        EXPECT_EQ(tohex(Bytes(s.begin() + 4, s.end() - 2)), c.want) << c.r.op << " " << c.A;
        EXPECT_EQ(t.c->lReplyLen, 14);
    }
}

TEST(RocWriteSearch, AreasOfTimeAndParameterRecords) {
    Rtu t(0x0203, {{7, "", 6, 100}, {167, "112,0,3,9", 3, 0, 30001}, {167, "114,1,3,0", 3, 40001}});
    struct Case {
        int32_t A, N;
        bool found;
        uint16_t op, base;
    } cases[] = {
        {100, 1, true, 7, 100}, {105, 1, true, 7, 100}, {100, 7, false, 0, 0},
        {40001, 3, true, 167, 40001}, {40003, 2, false, 0, 0},
        // REAL32 parameters from the integer area take two registers each.
        {30001, 6, true, 167, 30001}, {30002, 6, false, 0, 0},
    };
    for (const auto& c : cases) {
        roc::PollRecord r;
        uint16_t base = 0;
        EXPECT_EQ(roc::bFindWriteRecord(&t.node, c.A, c.N, r, base), c.found) << c.A << "/" << c.N;
        if (c.found) {
            EXPECT_EQ(r.wOpCode, c.op) << c.A;
            EXPECT_EQ(base, c.base) << c.A;
        }
    }
}

namespace {

std::string lower(std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

}  // namespace

// A login over UDP: a send that fails, a send that goes and a peer that
// echoes it back. Every dump shows the operator, the password as "**" and
// nothing after it (the CRC would give it back).
TEST(RocLoginDump, PasswordMaskedOnEveryUdpPath) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint8_t, uint8_t>> hops;
        bool peer;  // false: the address has port 0, every send fails
    } cases[] = {
        {"send fails", {}, false},
        {"send fails through a hop", {{5, 0}}, false},
        {"sent and echoed", {}, true},
        {"sent and echoed through a hop", {{5, 0}}, true},
    };
    vOpenCapturedDiag("ROCDUMP");
    vVxDiagSet(DIAG_DUMP);
    const uint32_t saved = _lDiagLevel;
    _lDiagLevel = DIAG_DUMP;
    for (const Case& k : cases) {
        Rtu t(0x0203, {{17, "LOI,1234"}});
        t.hops(k.hops);
        t.node.lCircuitType = master::CIRCUIT_TCP;
        saltrune::CirTcpAddress a;
        a.ip[0] = 127, a.ip[3] = 1;
        a.port = 0;
        const int peer = k.peer ? ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;
        if (k.peer) {
            sockaddr_in in{};
            in.sin_family = AF_INET;
            in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t n = sizeof in;
            ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&in), n), 0);
            ASSERT_EQ(::getsockname(peer, reinterpret_cast<sockaddr*>(&in), &n), 0);
            a.port = ntohs(in.sin_port);
        }
        t.node.tcp.addresses = {a};
        Bytes sent;
        const auto lines = captureDiag("ROCDUMP", [&] {
            const int r = roc::iProtSendPoll(*t.c, &t.node, 0);
            EXPECT_EQ(r == 0, k.peer) << k.name << " " << r;
            sent = t.sent();
            if (!k.peer || r != 0) return;
            uint8_t ab[300];
            sockaddr_in from{};
            socklen_t n = sizeof from;
            const ssize_t got = ::recvfrom(peer, ab, sizeof ab, 0, reinterpret_cast<sockaddr*>(&from), &n);
            ASSERT_EQ(got, static_cast<ssize_t>(sent.size()));
            ::sendto(peer, ab, static_cast<size_t>(got), 0, reinterpret_cast<sockaddr*>(&from), n);
            roc::iConRecvTcp(*t.c, &t.node);
        });
        if (t.node.iHandle >= 0) ::close(t.node.iHandle);
        if (peer >= 0) ::close(peer);
        const size_t at = roc::uDataAt(&t.node) + 3;
        ASSERT_EQ(sent.size(), at + 4) << k.name;
        const std::string head = lower(tohex(sent.data(), at));
        const std::string masked = head + " 2a 2a";
        size_t dumps = 0;
        for (const std::string& l : lines) {
            const size_t i = l.find(head);
            if (i == std::string::npos) continue;
            ++dumps;
            EXPECT_EQ(l.substr(i), masked) << k.name;  // nothing after the masked password
        }
        EXPECT_EQ(dumps, k.peer ? 2u : 1u) << k.name;  // the send (and the echo)
        const std::string all = [&] {
            std::string s;
            for (const std::string& l : lines) s += l + "\n";
            return s;
        }();
        EXPECT_EQ(all.find("d2 04"), std::string::npos) << k.name << all;  // 1234
    }
    _lDiagLevel = saved;
}
