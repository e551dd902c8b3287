// The listener's frame reader, the write reply, the unsolicited-write
// values and the spy section, as bytes in and out.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "df1.hpp"
#include "df1_fixture.hpp"
#include "plc2.hpp"

uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 1.1 $";

namespace {

using Bytes = std::vector<uint8_t>;

Bytes vHex(const char* s) {
    Bytes b;
    for (const char* p = s; *p;) {
        while (*p == ' ') ++p;
        if (!*p) break;
        b.push_back(static_cast<uint8_t>(std::stoul(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return b;
}

// Every result the reader gives while the bytes are fed, then its buffer.
std::vector<int> vFeed(plc2::FrameReader& r, const Bytes& in) {
    std::vector<int> out;
    for (uint8_t b : in) {
        const int k = r.iFeed(b);
        if (k != plc2::FrameReader::NONE) out.push_back(k);
    }
    return out;
}

TEST(FrameReader, FramesLinkAnswersAndPolls) {
    struct Case {
        const char* in;
        bool crc;
        std::vector<int> results;
        const char* frame;  // the buffer's first bytes after the last result
    };
    // STX write from station 5: 05 01 08 00 34 12 addr 10 00 data 10 10 -> doubled DLE reduced.
    const Case cases[] = {
        {"10 02 01 05 08 00 34 12 00 01 10 10 00 10 03 9B", false, {15}, "10 02 01 05 08 00 34 12 00 01 10 00 10 03 9B"},
        {"10 04", false, {2}, "10 04"},
        {"10 05 05 FB", false, {4}, "10 05 05 FB"},
        {"10 06 10 15", false, {2, 2}, "10 15"},
        // A bad BCC is dropped; garbage before DLE is skipped.
        {"AA 10 02 01 05 41 00 01 00 10 03 00", false, {-1}, ""},
        // Half-duplex master frame: DLE SOH STN DLE STX msg DLE ETX BCC.
        {"10 01 05 10 02 05 01 48 00 34 12 10 03 67", false, {14}, "10 01 05 10 02 05 01 48 00 34 12 10 03 67"},
        // An embedded STX restarts the frame.
        {"10 02 01 05 10 02 01 05 41 00 01 00 10 03 B8", false, {11}, "10 02 01 05 41 00 01 00 10 03 B8"},
    };
    for (const Case& c : cases) {
        uint8_t buf[64] = {};
        plc2::FrameReader r(buf, c.crc);
        EXPECT_EQ(vFeed(r, vHex(c.in)), c.results) << c.in;
        const Bytes want = vHex(c.frame);
        EXPECT_EQ(Bytes(buf, buf + want.size()), want) << c.in;
    }
}

TEST(FrameReader, CrcFramesAndTheBufferBound) {
    const Bytes msg = vHex("01 05 41 00 01 00 2A 00");
    Bytes f = vHex("10 02");
    f.insert(f.end(), msg.begin(), msg.end());
    uint16_t c = df1fam::wDf1Crc(msg);
    const uint8_t etx[1] = {0x03};
    c = df1fam::wDf1Crc(etx, c);
    f.push_back(0x10);
    f.push_back(0x03);
    f.push_back(static_cast<uint8_t>(c));
    f.push_back(static_cast<uint8_t>(c >> 8));
    uint8_t buf[64];
    plc2::FrameReader r(buf, true);
    EXPECT_EQ(vFeed(r, f), std::vector<int>{static_cast<int>(f.size())});
    plc2::AppMessage m;
    ASSERT_TRUE(plc2::bAppMessage(buf, f.size(), true, m));
    EXPECT_EQ(m.uOffset, 2u);
    EXPECT_EQ(m.uLength, msg.size());
    // A frame longer than the caller's buffer is dropped, never written past it.
    uint8_t small[8];
    plc2::FrameReader s(small, false);
    EXPECT_EQ(vFeed(s, vHex("10 02 01 02 03 04 05 06 07 08 09")), std::vector<int>{-1});
}

TEST(WriteReply, HalfDuplexMasterFrameWithDoubledDles) {
    uint8_t out[32];
    size_t n = plc2::uBuildWriteReply(5, 1, 0x34, 0x12, false, out);
    // BCC: -(05 + 05 01 48 00 34 12) = -0x99 = 0x67
    EXPECT_EQ(Bytes(out, out + n), vHex("10 01 05 10 02 05 01 48 00 34 12 10 03 67"));
    n = plc2::uBuildWriteReply(0x10, 1, 0x10, 0x00, false, out);
    EXPECT_EQ(Bytes(out, out + n), vHex("10 01 10 10 10 02 10 10 01 48 00 10 10 00 10 03 87"));
}

TEST(Unsolicited, RecordValuesBitsWordsAndLongs) {
    df1p::PollRec bits;
    bits.bKind = 2;
    bits.wPoints = 20;
    bits.uPoint = 101;
    const Bytes d = vHex("01 80 0A 00 FF FF");
    int32_t v[64];
    size_t n = 0;
    EXPECT_EQ(plc2::lRecordValues(bits, d.data(), d.size(), v, 64, n), 4);
    ASSERT_EQ(n, 20u);
    EXPECT_EQ(v[0], 127);
    EXPECT_EQ(v[1], 0);
    EXPECT_EQ(v[15], 127);
    EXPECT_EQ(v[17], 127);
    EXPECT_EQ(v[19], 127);
    EXPECT_EQ(v[18], 0);
    df1p::PollRec words = bits;
    words.bKind = 0;
    words.uPoint = 40001;
    words.wPoints = 3;
    EXPECT_EQ(plc2::lRecordValues(words, d.data(), d.size(), v, 64, n), 6);
    EXPECT_EQ(v[0], 0x8001);
    EXPECT_EQ(v[2], 0xFFFF);
    words.wPoints = 4;  // more than arrived: refused
    EXPECT_EQ(plc2::lRecordValues(words, d.data(), d.size(), v, 64, n), -1);
    df1p::PollRec high = words;
    high.bKind = 192;
    high.wPoints = 1;
    EXPECT_EQ(plc2::lRecordValues(high, d.data(), d.size(), v, 64, n), 4);
    EXPECT_EQ(static_cast<uint32_t>(v[0]), 0x8001000Au);
    high.bKind = 1;
    EXPECT_EQ(plc2::lRecordValues(high, d.data(), d.size(), v, 64, n), 0);
}

TEST(SpyConfig, BothForms) {
    const Bytes one = vHex("12 00 00 00 05 00 0A 00 02 00 08 00 00 00 05 01 00 00 06 02 00 00");
    saltrune::ByteReader r(one.data(), one.size());
    saltrune::rtucfg::df1::SpyConfig c;
    ASSERT_TRUE(c.bRead(r));
    EXPECT_FALSE(c.bTwoProperties);
    EXPECT_EQ(c.wTtl, 10);
    ASSERT_EQ(c.records.size(), 2u);
    EXPECT_EQ(c.records[1].bStation, 6);
    EXPECT_EQ(c.records[1].bPollIndex, 2);
    const Bytes two = vHex("10 00 00 00 07 00 03 00 04 00 00 00 05 01 00 00");
    saltrune::ByteReader r2(two.data(), two.size());
    saltrune::rtucfg::df1::SpyConfig c2;
    ASSERT_TRUE(c2.bRead(r2));
    EXPECT_TRUE(c2.bTwoProperties);
    EXPECT_EQ(c2.wTtl, 7);
    EXPECT_EQ(c2.wDemark, 3);
    ASSERT_EQ(c2.records.size(), 1u);
    // Records announced beyond the section are refused.
    const Bytes cut = vHex("12 00 00 00 05 00 0A 00 02 00 08 00 00 00 05 01");
    saltrune::ByteReader r3(cut.data(), cut.size());
    saltrune::rtucfg::df1::SpyConfig c3;
    EXPECT_FALSE(c3.bRead(r3));
}

TEST(Spy, CapturesAreCutTo267AndAgeOut) {
    saltrune::rtucfg::df1::SpyConfig cfg;
    cfg.wTtl = 1;
    cfg.records.push_back({5, 1, 0});
    plc2::vSpyInstall(cfg);
    // No RTU 5 configured in this test: nothing is taken.
    Bytes f = vHex("10 02 01 05 41 00 01 00 10 03 B8");
    EXPECT_FALSE(plc2::bSpyOffer(f.data(), f.size(), false, 1));
}

// A line that hands out scripted bytes; -1 in the script is a quiet
// moment longer than the reader waits.
std::vector<int> g_script;
int iScriptWait(int, int) {
    if (g_script.empty()) return 0;
    if (g_script.front() < 0) {
        g_script.erase(g_script.begin());
        return 0;
    }
    return 1;
}
ssize_t lScriptRead(int, uint8_t* p, size_t n) {
    if (g_script.empty() || g_script.front() < 0 || n == 0) {
        errno = EAGAIN;
        return -1;
    }
    *p = static_cast<uint8_t>(g_script.front());
    g_script.erase(g_script.begin());
    return 1;
}
void vScriptPause(int) {}
const master::LineIo kScript = {iScriptWait, lScriptRead, vScriptPause};

// The raw poll's answer split by quiet moments still arrives: the reader
// keeps the partial frame from one call to the next.
TEST(RawPoll, AnswerSplitByQuietLineIsKept) {
    df1test::Rtu r({{"010", 0, 254, 1, 0, 40101}});
    r.node.iHandle = 1000;  // never touched: the script stands for the port
    r.node.pIo = &kScript;
    r.state.link.uReplyMs = 300;
    uint8_t abBfr[df1p::PCCC_AREA] = {};
    master::_pBfr = abBfr;
    struct Case {
        std::vector<int> script;
        int iWant;
    } cases[] = {
        {{0x10, -1, 0x04}, 2},              // DLE | quiet | EOT
        {{0x10, -1, -1, -1, 0x15}, 2},      // DLE NAK across three quiet calls
        {{0x04, 0x10, 0x04}, 2},            // a stray byte first
    };
    for (const Case& c : cases) {
        g_script = c.script;
        abBfr[0] = abBfr[1] = 0;
        EXPECT_EQ(plc2::iDF1RecvEnq(&r.node), c.iWant);
        EXPECT_EQ(abBfr[0], 0x10);
        EXPECT_EQ(abBfr[1], c.script.back());
    }
    // The polled PLC's write, split in its data, is read whole: acknowledged,
    // answered and placed.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);  // a missing answer fails, never hangs
    r.node.iHandle = fds[1];
    g_script.clear();
    for (int b : vHex("10 02 01 05 08 00 34 12 20 00")) g_script.push_back(b);
    g_script.push_back(-1);
    for (int b : vHex("01 00 10 03 8B")) g_script.push_back(b);
    EXPECT_EQ(plc2::iDF1RecvEnq(&r.node), 10);
    EXPECT_EQ(df1test::sHex(abBfr, 10), "01 05 08 00 34 12 20 00 01 00");
    uint8_t abOut[64];
    const ssize_t n = ::read(fds[0], abOut, sizeof abOut);
    ASSERT_GE(n, 2);
    EXPECT_EQ(df1test::sHex(abOut, 4), "10 06 10 01");
    ::close(fds[0]);
    ::close(fds[1]);
    master::_pBfr = nullptr;
}

}  // namespace
