// The satellite segments: SEGSEND packing a point-database segment onto a
// pty with its check and optional compression, SEGRECV checking a frame
// from the pty and writing it back, against a point database on a private
// queue; and the segment compression's vectors through the payload codec.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "diag_capture.hpp"
#include "kernel_fixture.hpp"
#include "lib_exchange.hpp"
#include "messaging.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "saltrune/msqid.hpp"
#include "saltrune/payload_codec.hpp"
#include "saltrune/files/uff_format.hpp"
#include "saltrune_test/fake_dbm.hpp"
#include "saltrune_test/hex.hpp"
#include "seg_compress.hpp"
#include "serial_ports.hpp"
#include "segments.hpp"
#include "shell.hpp"

using namespace saltrune::plc;
using namespace saltrune::dbm;
using saltrune_test::Bytes;
using saltrune_test::FakeDbm;
using saltrune_test::hex;

namespace {

// The same name has to be used for opening the log and for capturing it, or the captured lines
// would be missing.
constexpr char LOG_NAME[] = "plcseg";
// The number appears in three places: the device link "obncomm2", the port table and the log text
// "COM02".
constexpr uint16_t COM = 2;
// Channel 3 has to agree with the "DBM03" that vSetDbm stores, since the point database is looked
// up by channel.
constexpr uint32_t SEG_CHANNEL = 3, SEG_RTU = 7;

// Looks for a part of a line, so whatever the log puts before or after the text does not matter.
bool bHas(const std::vector<std::string>& lines, const std::string& s) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(s) != std::string::npos; });
}

Bytes repeat(const Bytes& part, int n) {
    Bytes b;
    for (int i = 0; i < n; ++i) b.insert(b.end(), part.begin(), part.end());
    return b;
}

// ---- the compression ---------------------------------------------------------

struct CompressCase {
    // uMethod is the method the compressor must choose, uSize the length it must report, also
    // where the bytes themselves are not listed.
    const char* sWhat;
    Bytes in;
    uint8_t uMethod;
    size_t uSize;
    Bytes out;  // empty: only the size is known
};

// Checks both directions: the compressor's choice and size, then that the codec restores the input
// from what it wrote. The second half also covers the cases whose compressed bytes are not given.
TEST(SegmentCompression, VectorsAndTheirExpansion) {
    const CompressCase cases[] = {
        {"abc", {'a', 'b', 'c'}, SEG_METHOD_STORED, 3, {'a', 'b', 'c'}},
        {"thirty 0x41", Bytes(30, 0x41), SEG_METHOD_PACKED, 11, hex("D0 1E 41 00 00 00 00 00 00 00 00")},
        {"41 42 ten times", repeat({0x41, 0x42}, 10), SEG_METHOD_PACKED, 15,
         hex("D2 14 41 11 08 84 42 21 10 88 44 22 11 08 80")},
        {"10 11 12 13 five times (the arithmetic form wins the tie)", repeat({0x10, 0x11, 0x12, 0x13}, 5),
         SEG_METHOD_ARITH, 18, {}},
        {"300 zero bytes (never packed)", Bytes(300, 0), SEG_METHOD_ARITH, 70, {}},
        {"empty", {}, SEG_METHOD_STORED, 0, {}},
    };
    for (const CompressCase& c : cases) {
        SCOPED_TRACE(c.sWhat);
        Bytes buf = c.in;
        // Compression works in place, so the buffer is longer than the input; the 0xEE filling
        // keeps the spare bytes distinct from zeros in the output.
        buf.resize(c.in.size() + 16, 0xEE);
        // Goes in as the input's length and comes back as the compressed one, for example 30 in
        // and 11 out.
        uint16_t uLen = static_cast<uint16_t>(c.in.size());
        EXPECT_EQ(uOrbcomCompress(buf.data(), &uLen), c.uMethod);
        ASSERT_EQ(uLen, c.uSize);
        if (!c.out.empty()) EXPECT_EQ(Bytes(buf.begin(), buf.begin() + uLen), c.out);
        // A stored result must leave the input as it was, because the sender then puts the same
        // bytes on the line.
        if (c.uMethod == SEG_METHOD_STORED) EXPECT_EQ(Bytes(buf.begin(), buf.begin() + c.in.size()), c.in);
        // The receiving end: the codec's expansion by the method the frame carries.
        Bytes back(buf.begin(), buf.begin() + uLen);
        // Expansion is in place too, so the buffer grows back to the original size plus 2 before
        // the call; uLen still tells how many of its bytes are compressed data.
        back.resize(c.in.size() + 2);
        // The codec expects the method in the position it has in a frame's first byte, hence the
        // shift; the plain method number would not select it.
        const int16_t wBack = saltrune::wVexilDecompress(back.data(), uLen, static_cast<uint16_t>(back.size()),
                                               static_cast<uint8_t>(c.uMethod << SEG_METHOD_SHIFT));
        ASSERT_EQ(wBack, static_cast<int16_t>(c.in.size()));
        EXPECT_EQ(Bytes(back.begin(), back.begin() + wBack), c.in);
    }
}

// ---- the check of an incoming frame -----------------------------------------

Bytes withCheck(Bytes b, uint16_t v, bool bLowFirst) {
    // Appends the 16-bit check in either order: 0xC6 becomes C6 00 low first and 00 C6 high first.
    b.push_back(static_cast<uint8_t>(bLowFirst ? v : v >> 8));
    b.push_back(static_cast<uint8_t>(bLowFirst ? v >> 8 : v));
    return b;
}
// Covers the whole of b, unlike the sum in a received frame, which leaves out the two header
// bytes.
uint16_t crc(const Bytes& b) { return saltrune::CrcKestrow::uCompute(b.data(), b.size()); }

// The sum runs over the payload only: 41 + 42 + 43 is C6, whatever the two header bytes hold.
// Modes 4 and 5 take a CRC low byte first, 8 and 9 high first, 2 and 3 no check; 0 is the sum high
// first and the remaining modes tried take it low first.
TEST(SegmentFrameCheck, EveryModeByItsCheckAndOrder) {
    const Bytes iridium = hex("00 03 41 42 43 00 C6");
    const Bytes body = hex("00 03 41 42 43");
    struct Case {
        const char* sWhat;
        Bytes frame;
        int32_t lMode;
        int32_t lWant;
    } const cases[] = {
        {"sum high first", iridium, 0, 0},
        {"sum compared low first", iridium, 1, SEG_BAD_CHECK},
        {"modes 6, 7 and others: sum low first", withCheck(body, 0xC6, true), 6, 0},
        {"mode 7", withCheck(body, 0xC6, true), 7, 0},
        {"mode 42", withCheck(body, 0xC6, true), 42, 0},
        {"mode 6 on the high-first sum", iridium, 6, SEG_BAD_CHECK},
        {"no check", hex("01 02 03"), 2, 0},
        {"no check, little-endian", hex("01"), 3, 0},
        {"CRC low first", withCheck(body, crc(body), true), 4, 0},
        {"CRC low first, little-endian", withCheck(body, crc(body), true), 5, 0},
        {"CRC high first", withCheck(body, crc(body), false), 8, 0},
        {"CRC high first, little-endian", withCheck(body, crc(body), false), 9, 0},
        {"CRC in the other order", withCheck(body, crc(body), false), 4, SEG_BAD_CHECK},
        {"CRC over a changed byte", [&] { Bytes b = withCheck(body, crc(body), true); b[2] ^= 1; return b; }(), 4,
         SEG_BAD_CHECK},
        {"the sum does not cover the header", withCheck(hex("FF FF 41 42 43"), 0xC6, false), 0, 0},
        {"too short to hold a sum", hex("00 C6"), 0, SEG_BAD_CHECK},
        {"too short to hold a CRC", hex("00"), 8, SEG_BAD_CHECK},
    };
    // The log must be open before captureDiag is used below, as this test does not use the fixture
    // that opens it.
    vOpenCapturedDiagAll(LOG_NAME);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sWhat);
        EXPECT_EQ(lSegCheckFrame(c.frame, c.lMode), c.lWant);
    }
    // A header other than L - 4 after a good sum only warns.
    const auto lines = captureDiag(LOG_NAME, [&] {
        // The frame has 7 bytes, so the payload is 3, while its header says 9. The sum is good, so
        // the result stays 0 and only the log tells.
        EXPECT_EQ(lSegCheckFrame(withCheck(hex("00 09 41 42 43"), 0xC6, false), 0), 0);
        EXPECT_EQ(lSegCheckFrame(iridium, 1), SEG_BAD_CHECK);
    });
    EXPECT_TRUE(bHas(lines, "WARNING: Iridium header count=9, Calc_Payload=3 bytes"));
    EXPECT_TRUE(bHas(lines, "Rcv[0][c6] Calc[c6][0]"));
}

// The first address is base + (segment - 1) * 300 + 1: segment 2 on base 1000 gives 1000 + 300 + 1
// = 1301. A sum too large for 32 bits stays at INT32_MAX.
TEST(SegmentAddressing, SegmentsOfThreeHundredFromBasePlusOne) {
    EXPECT_EQ(lSegFirstAddress(1, 0), 1);
    EXPECT_EQ(lSegFirstAddress(2, 1000), 1301);
    EXPECT_EQ(lSegFirstAddress(3, 0), 601);
    // No wrap of the 32-bit sum: the point database refuses the address.
    EXPECT_EQ(lSegFirstAddress(INT32_MAX, INT32_MAX), INT32_MAX);
}

// ---- SEGSEND and SEGRECV on a pty and a point database ------------------------

class Segments : public ::testing::Test {
protected:
    static void SetUpTestSuite() { vOpenCapturedDiagAll(LOG_NAME); }
    // Builds the line, the queues and the point database afresh for each test. The pty's master
    // end, iMaster, plays the far station; the library opens the slave end like a serial port.
    void SetUp() override {
        char tmpl[] = "/tmp/plcsegXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        sRoot = tmpl;
        // Has to be set before a port is opened, because the device is looked up below this
        // directory.
        setenv("SALTRUNE_ROOT", sRoot.c_str(), 1);
        int iSlave = -1;
        ASSERT_EQ(openpty(&iMaster, &iSlave, nullptr, nullptr, nullptr), 0);
        std::filesystem::create_directories(sRoot + "/dev");
        // Gives the slave end the device name of port 2. The descriptor is closed right after, as
        // the library opens the device itself through the link.
        std::filesystem::create_symlink(ttyname(iSlave), sRoot + "/dev/obncomm" + std::to_string(COM));
        close(iSlave);
        termios t{};
        tcgetattr(iMaster, &t);
        // Without raw mode the terminal layer could echo the frames or translate bytes such as
        // carriage returns, and the comparisons byte by byte would fail.
        cfmakeraw(&t);
        tcsetattr(iMaster, TCSANOW, &t);
        SerialSettings s;
        s.baud = 19200;
        s.mode = 1;  // a handshake: no line settling pause
        // Closes what an earlier test may have left open before the new port table goes in; such a
        // port would still belong to the earlier test's pty.
        vKalCloseAllPorts();
        vSetKalPorts({KalPortEntry{COM, s}});
        iOwn = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        // No one reads or answers on iOther; its id serves as the sender of replies that are not
        // the database's.
        iOther = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        ASSERT_GE(iOwn, 0);
        _iMyMSQID = iOwn;
        _pMsg = MSQID_Get_Buffer();
        // Bounds the wait for a silent point database, so the failure cases end in well under the
        // 3 seconds they allow.
        xMsgSettings().lWaitMs = 400;
        pRtdbQ = MSQID_Table_Init(RTDB_Q_ENTRIES);
        _lSegChannel = SEG_CHANNEL;
        _lSegRtuAddr = SEG_RTU;
        vSetDbm(db.iQid);
    }
    void TearDown() override {
        // The library's end of the pty is closed before the master, and the port table emptied, so
        // the next test does not inherit a dead line.
        vKalCloseAllPorts();
        vSetKalPorts({});
        if (iMaster >= 0) close(iMaster);
        for (int q : {iOwn, iOther}) msgctl(q, IPC_RMID, nullptr);
        MSQID_Free_Buffer(_pMsg);
        _pMsg = nullptr;
        _iMyMSQID = -1;
        xMsgSettings() = MsgSettings{};
        unsetenv("SALTRUNE_ROOT");
        std::filesystem::remove_all(sRoot);
    }
    // The name is fixed, so calling it again gives the channel's database back after vNoDbm has
    // put an empty table in place.
    static void vSetDbm(int32_t q) { MSQID_Store_Entry(pRtdbQ, "DBM03", q); }
    // A table without the channel's point database.
    static void vNoDbm() { pRtdbQ = MSQID_Table_Init(RTDB_Q_ENTRIES); }

    // The points of the segment from its first address.
    void points(int32_t lFirst, const std::vector<std::pair<uint32_t, Bytes>>& pts) {
        // Gives the points consecutive addresses, so the index in the list is the offset from
        // lFirst. Points set earlier beyond the end of a shorter list stay in the database.
        for (size_t i = 0; i < pts.size(); ++i) db.vSetPoint(lFirst + int32_t(i), pts[i].first, pts[i].second);
    }
    // The database's form of a value: 32 bits, low byte first. Byte order on the line is a
    // separate matter, chosen per call.
    static Bytes word(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
    // Pads with zeros to n bytes, or cuts the text there if it is longer.
    static Bytes text(const std::string& s, size_t n) {
        Bytes b(s.begin(), s.end());
        b.resize(n, 0);
        return b;
    }

    int32_t segsend(int32_t lSegment, int32_t lBase, int32_t lCount, int32_t lOrder, int32_t lFlags,
                    uint16_t uPort = COM) {
        // Arguments sit in slots 0 to 5 and the result comes back in slot 6, preset to 0xDEAD so
        // that a missing result cannot look like a good one. Going through uint32_t keeps negative
        // arguments at 32 bits.
        ArgWord f[8] = {uPort, ArgWord(uint32_t(lSegment)), ArgWord(uint32_t(lBase)), ArgWord(uint32_t(lCount)),
                        ArgWord(uint32_t(lOrder)), ArgWord(uint32_t(lFlags)), 0xDEAD, 0};
        USP_segsend(f);
        // Cutting to 32 bits before making it signed turns the slot back into the negative error
        // codes.
        return static_cast<int32_t>(static_cast<uint32_t>(f[6]));
    }
    int32_t segrecv(int32_t lSegment, int32_t lBase, int32_t lLen, int32_t lMode, int32_t lFirstMs = 300,
                    int32_t lNextMs = 100, uint16_t uPort = COM) {
        // One argument more than for SEGSEND, so the result is in slot 7. The two times bound the
        // wait for the first byte and between bytes.
        ArgWord f[8] = {uPort, ArgWord(uint32_t(lSegment)), ArgWord(uint32_t(lBase)), ArgWord(uint32_t(lLen)),
                        ArgWord(uint32_t(lMode)), ArgWord(uint32_t(lFirstMs)), ArgWord(uint32_t(lNextMs)), 0xDEAD};
        USP_segrecv(f);
        return static_cast<int32_t>(static_cast<uint32_t>(f[7]));
    }
    // What reached the far end of the line within ms of quiet.
    Bytes line(int iQuietMs = 150) {
        // Collects until the line has been quiet for iQuietMs, since one frame may arrive in
        // several reads. An empty result therefore means that nothing came in that time, not that
        // nothing will.
        Bytes got;
        for (;;) {
            pollfd p{iMaster, POLLIN, 0};
            if (poll(&p, 1, iQuietMs) <= 0) return got;
            uint8_t b[4096];
            const ssize_t n = read(iMaster, b, sizeof b);
            if (n <= 0) return got;
            got.insert(got.end(), b, b + n);
        }
    }
    // What is written to the master waits in the pty until the library reads the port, so a frame
    // can be sent before the call that receives it.
    void vSendLine(const Bytes& b) { ASSERT_EQ(write(iMaster, b.data(), b.size()), ssize_t(b.size())); }
    // The uWidth value bytes of a one-point write (after RTU, address, count).
    static Bytes value(const FakeDbm::Write& w, size_t uWidth = 4) {
        // The first 12 bytes are three words, RTU, address and count. A write too short for the
        // value gives an empty result, which fails the comparison instead of reading past the end.
        return w.abRaw.size() < 12 + uWidth ? Bytes{} : Bytes(w.abRaw.begin() + 12, w.abRaw.begin() + 12 + uWidth);
    }
    // Messages of lType on the own queue, taken off.
    int iOwnQueued(long lType) {
        // Counting removes the messages, so a second call for the same type gives 0.
        int n = 0;
        ModuleMessage m;
        while (msgrcv(iOwn, &m, MSG_TEXT_MAX, lType, IPC_NOWAIT) >= 0) ++n;
        return n;
    }

    std::string sRoot;
    int iMaster = -1, iOwn = -1, iOther = -1;
    FakeDbm db;
};

// Sums all bytes, with no header left out, and appends the result high byte first: 0D 03 becomes
// 0D 03 00 10. This is what SEGSEND adds with flags 0.
static Bytes sumHigh(Bytes b) {
    uint16_t s = 0;
    for (uint8_t x : b) s = uint16_t(s + x);
    b.push_back(uint8_t(s >> 8));
    b.push_back(uint8_t(s));
    return b;
}

// Booleans fill a byte from bit 0 and other types start on a new byte. On, off, on, on give 1 + 4
// + 8 = 0D, and points nine and ten give 03; a value of 7 counts as on. Values wider than their
// type lose the high bytes: ABCDEF as UINT16 is sent as CD EF.
TEST_F(Segments, PointsPackByTypeAndByteOrder) {
    const Bytes kOn = word(1), kOff = word(0);
    struct Case {
        const char* sWhat;
        std::vector<std::pair<uint32_t, Bytes>> pts;
        int32_t lOrder;
        Bytes packed;
    } const cases[] = {
        {"ten booleans from bit 0",
         {{PT_BOOLEAN, kOn}, {PT_BOOLEAN, kOff}, {PT_BOOLEAN, kOn}, {PT_BOOLEAN, kOn}, {PT_BOOLEAN, kOff},
          {PT_BOOLEAN, kOff}, {PT_BOOLEAN, kOff}, {PT_BOOLEAN, kOff}, {PT_BOOLEAN, kOn}, {PT_BOOLEAN, word(7)}},
         0, hex("0D 03")},
        {"three booleans, two UINT16 big-endian",
         {{PT_BOOLEAN, kOn}, {PT_BOOLEAN, kOn}, {PT_BOOLEAN, kOff}, {PT_UINT16, word(0x1234)}, {PT_UINT16, word(0xABCDEF)}},
         0, hex("03 12 34 CD EF")},
        {"the same little-endian",
         {{PT_BOOLEAN, kOn}, {PT_BOOLEAN, kOn}, {PT_BOOLEAN, kOff}, {PT_UINT16, word(0x1234)}, {PT_UINT16, word(0xABCDEF)}},
         5, hex("03 34 12 EF CD")},
        {"eight booleans fill their byte, none more",
         {{PT_BOOLEAN, kOn}, {PT_BOOLEAN, kOn}, {PT_BOOLEAN, kOn}, {PT_BOOLEAN, kOn}, {PT_BOOLEAN, kOn},
          {PT_BOOLEAN, kOn}, {PT_BOOLEAN, kOn}, {PT_BOOLEAN, kOn}, {PT_UINT8, word(0x1FF)}},
         0, hex("FF FF")},
        {"a boolean run after a byte restarts at bit 0",
         {{PT_UINT8, word(9)}, {PT_BOOLEAN, kOff}, {PT_BOOLEAN, kOn}, {PT_SINT8, word(0xFE)}, {PT_BOOLEAN, kOn}},
         0, hex("09 02 FE 01")},
        {"24- and 32-bit values, REAL32 as its bits",
         {{PT_SINT24, word(0x00ABCDEF)}, {PT_UINT32, word(0x01020304)}, {PT_REAL32, word(0x3F800000)}},
         0, hex("AB CD EF 01 02 03 04 3F 80 00 00")},
        {"24- and 32-bit values little-endian", {{PT_UINT24, word(0x00ABCDEF)}, {PT_SINT32, word(0x01020304)}}, 1,
         hex("EF CD AB 04 03 02 01")},
        {"a UTF-STRING slot carries no text: 32 zero bytes",
         {{PT_UINT8, word(1)}, {PT_UTF_STRING, word(0)}, {PT_UINT8, word(2)}}, 0,
         [] { Bytes b(34, 0); b[0] = 1; b[33] = 2; return b; }()},
        {"a text of 32 bytes as stored", {{PT_UINT8, word(0x41)}, {PT_STRING32, text("PUMP 1", 32)}}, 0,
         [] { Bytes b = hex("41"); Bytes t = text("PUMP 1", 32); b.insert(b.end(), t.begin(), t.end()); return b; }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sWhat);
        const int32_t lFirst = lSegFirstAddress(1, 100);
        points(lFirst, c.pts);
        const int32_t n = int32_t(c.packed.size());
        // SEGSEND returns the bytes put on the line, so the two of the check are added to the
        // packed data: the ten booleans give 2 + 2 = 4.
        EXPECT_EQ(segsend(1, 100, int32_t(c.pts.size()), c.lOrder, 0), n + 2);
        EXPECT_EQ(line(), sumHigh(c.packed));
    }
}

TEST_F(Segments, FlagsChooseTheCheckAndTheTestSendsNothing) {
    const Bytes kOn = word(1), kOff = word(0);
    // Segment 2 on base 1000 starts at 1301, so the points have to be there for the call below to
    // find them.
    points(1301, {{PT_BOOLEAN, kOn}, {PT_BOOLEAN, kOff}, {PT_BOOLEAN, kOn}, {PT_BOOLEAN, kOn}, {PT_BOOLEAN, kOff},
                  {PT_BOOLEAN, kOff}, {PT_BOOLEAN, kOff}, {PT_BOOLEAN, kOff}, {PT_BOOLEAN, kOn}, {PT_BOOLEAN, kOn}});
    const Bytes data = hex("0D 03");
    const uint16_t c = crc(data);
    struct Case {
        int32_t lFlags;
        Bytes sent;
    } const cases[] = {
        {0, hex("0D 03 00 10")},
        {1, hex("0D 03 10 00")},
        {8, withCheck(data, c, true)},
        {16, withCheck(data, c, false)},
        {9, hex("0D 03 10 00")},   // not exactly 8: the sum, low first
        {24, hex("0D 03 00 10")},  // not exactly 16: the sum, high first
        {0x108, withCheck(data, c, true)},  // only the low byte counts
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.lFlags);
        // The length is 4 for every flag: two data bytes and a check of two bytes, whichever kind
        // it is.
        EXPECT_EQ(segsend(2, 1000, 10, 0, k.lFlags), 4);
        EXPECT_EQ(line(), k.sent);
    }
    // The request: type 7 from the own queue, RTU and first address of segment 2.
    for (int32_t lFlags : {4, 4 | 8, 4 | 16, 4 | 1}) {
        SCOPED_TRACE(lFlags);
        // With flag 4 the result is the packed length alone, 2 and not 4, because no check is
        // added.
        EXPECT_EQ(segsend(2, 1000, 10, 0, lFlags), 2);
        EXPECT_TRUE(line().empty()) << "the test flag sends nothing";
    }
}

// Only what follows the two header bytes is compressed: 30 bytes become 11, so the frame is 13 and
// with its CRC 15.
TEST_F(Segments, CompressedSegmentKeepsItsFirstTwoBytes) {
    // Two header bytes, then thirty 0x41: bit packing.
    std::vector<std::pair<uint32_t, Bytes>> pts{{PT_UINT8, word(0x00)}, {PT_UINT8, word(0x20)}};
    for (int i = 0; i < 30; ++i) pts.push_back({PT_UINT8, word(0x41)});
    points(1, pts);
    // Flag 2 asks for compression. Together with 8 it still selects the CRC low byte first, so the
    // compression bit plays no part in choosing the check.
    const auto lines = captureDiag(LOG_NAME, [&] { EXPECT_EQ(segsend(1, 0, 32, 0, 2 | 8), 13 + 2); });
    // The first byte was 00 and now carries the method in its upper bits, giving 40, while 20
    // passes unchanged. The CRC is taken over the compressed frame, not over the original data.
    const Bytes frame = hex("40 20 D0 1E 41 00 00 00 00 00 00 00 00");
    EXPECT_EQ(line(), withCheck(frame, crc(frame), true));
    EXPECT_TRUE(bHas(lines, "SegSend() Compresssion Flags=1/13"));
    EXPECT_TRUE(bHas(lines, "SegSend 15 bytes to COM02"));

    // What does not shrink stays stored: method 0, byte 0 untouched.
    points(1, {{PT_UINT8, word(0x12)}, {PT_UINT8, word(0x34)}, {PT_UINT8, word('a')}, {PT_UINT8, word('b')},
               {PT_UINT8, word('c')}});
    // Three bytes after the header cannot shrink, so the result is the plain 5 + 2 = 7, now with
    // the CRC high byte first.
    EXPECT_EQ(segsend(1, 0, 5, 0, 2 | 16), 7);
    const Bytes stored = hex("12 34 61 62 63");
    EXPECT_EQ(line(), withCheck(stored, crc(stored), false));
    // A frame of two bytes or fewer has nothing to compress.
    EXPECT_EQ(segsend(1, 0, 1, 0, 2), 3);
    EXPECT_EQ(line(), sumHigh(hex("12")));
}

// Eleven texts take 2816 bytes and 2818 with the check, while twelve need 3072, more than 3048.
// The segment is then refused whole, with no shortened frame on the line.
TEST_F(Segments, SegmentPastTheFrameBufferIsRefusedAndNothingSent) {
    // Eleven 256-byte texts fit the 3048-byte frame with its check, twelve do not.
    std::vector<std::pair<uint32_t, Bytes>> pts;
    for (int i = 0; i < 12; ++i) pts.push_back({PT_STRING256, text("T" + std::to_string(i), 256)});
    points(1, pts);
    EXPECT_EQ(segsend(1, 0, 11, 0, 0), 11 * 256 + 2);
    EXPECT_EQ(line().size(), 11u * 256 + 2);
    const auto lines = captureDiag(LOG_NAME, [&] { EXPECT_EQ(segsend(1, 0, 12, 0, 0), SEG_CANNOT_CARRY); });
    EXPECT_TRUE(line().empty());
    EXPECT_TRUE(bHas(lines, "ERROR: SegSend(1) 12 points pass the 3048-byte frame"));
    // Types a segment cannot carry are logged and take no bytes.
    points(1, {{PT_UINT8, word(5)}, {PT_REAL64, Bytes(8, 1)}, {PT_UINT8, word(6)}});
    const auto more = captureDiag(LOG_NAME, [&] { EXPECT_EQ(segsend(1, 0, 3, 0, 0), 4); });
    EXPECT_EQ(line(), sumHigh(hex("05 06")));
    EXPECT_TRUE(bHas(more, "ERROR: SegSend(1,3) unknown RtdbType=15"));
}

// The database is changed step by step, so the order counts: each condition is undone before the
// next one is set up, or the wrong cause would give the code.
TEST_F(Segments, SegSendFailuresEachWithItsCode) {
    points(1, {{PT_UINT8, word(1)}});
    // No such port; no point database; a refusal; silence (bounded).
    EXPECT_EQ(segsend(1, 0, 1, 0, 0, 9), SEG_NO_PORT);
    // More than 300 points only warns; the points the answer holds are
    // packed (this one answers 64: the UINT8, then SINT32 zeros).
    const auto lines = captureDiag(LOG_NAME, [&] { EXPECT_EQ(segsend(1, 0, 301, 0, 0), 1 + 63 * 4 + 2); });
    EXPECT_TRUE(bHas(lines, "WARNING: SegSend(1) Count(301) > 300"));
    Bytes one(1 + 63 * 4, 0);
    one[0] = 1;
    EXPECT_EQ(line(), sumHigh(one));
    // The port and its table entry are still good here, so only the missing database can cause the
    // failure. The next line but one puts it back.
    vNoDbm();
    EXPECT_EQ(segsend(1, 0, 1, 0, 0), SEG_NO_DBM);
    vSetDbm(db.iQid);
    db.vStrictAddresses();
    // Only address 1 was given a point, and with strict addresses the database refuses a read that
    // reaches address 2.
    EXPECT_EQ(segsend(1, 0, 2, 0, 0), SEG_DBM_ERROR);
    db.vStrictAddresses(false);
    db.vSilent();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(segsend(1, 0, 1, 0, 0), SEG_DBM_ERROR);
    // Silence and refusal share a code, so the time is checked as well: the call has to end by its
    // own limit.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_TRUE(line().empty());
}

// Both false answers are queued before the call, so they are taken before the genuine one. The
// first has a foreign sender; the second comes from the database itself and differs only in the
// address it repeats.
TEST_F(Segments, SegSendDropsAnswersOfOtherQueuesAndResubmitsANonReply) {
    points(1, {{PT_UINT8, word(0x42)}});
    ModuleMessage stray{};
    stray.lType = MT_SEG_SEND_READ;
    stray.uCmd = CMD_READ_TYPED | MSG_REPLY;
    stray.iReplyId = iOther;
    ASSERT_EQ(saltrune::iMsgSend(iOwn, &stray, 40, false), 0);
    // A late answer of the point database to another read.
    ModuleMessage late{};
    late.lType = MT_SEG_SEND_READ;
    late.uCmd = CMD_READ_TYPED | MSG_REPLY;
    late.iReplyId = db.iQid;
    saltrune::ByteWriter w(late.abData, 24);
    // An answer repeats RTU, address and count ahead of its items. Address 901 is not the 1 being
    // asked for, which is the only way to tell this answer from the right one.
    w.i32(int32_t(SEG_RTU));
    w.i32(901);
    w.i32(1);
    w.u32(PointDescriptor::uMake(PT_UINT8, 901));
    w.u32(0x99);
    ASSERT_EQ(saltrune::iMsgSend(iOwn, &late, uSendLen(24), false), 0);
    // The value 42 from the real answer makes one byte plus the check, so 3; the late answer would
    // have sent 99.
    const auto lines = captureDiag(LOG_NAME, [&] { EXPECT_EQ(segsend(1, 0, 1, 0, 0), 3); });
    EXPECT_TRUE(bHas(lines, "SegSend Discarding MsgCmd(0x"));
    EXPECT_TRUE(bHas(lines, "SegSend Discarding the answer for Rtu7 @901"));
    EXPECT_EQ(line(), sumHigh(hex("42")));

    // The answer now lacks the reply flag. Such a message is not consumed but goes back on the own
    // queue, where the count below finds it.
    db.vAnswerAs(saltrune_test::FakeDbmCore::Form::NoReplyFlag);
    EXPECT_EQ(segsend(1, 0, 1, 0, 0), SEG_BAD_ANSWER);
    EXPECT_EQ(iOwnQueued(MT_SEG_SEND_READ), 1) << "put back on the own queue";
    EXPECT_TRUE(line().empty());
}

// The whole frame is stored, header and check included: 7 bytes become 7 words from address 20 + 1
// = 21. The result is the frame's length.
TEST_F(Segments, SegRecvStoresAFrameOneWordPerByte) {
    const Bytes frame = hex("00 03 41 42 43 00 C6");
    vSendLine(frame);
    EXPECT_EQ(segrecv(1, 20, 7, 0), 7);
    auto w = db.aWrites();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].lType, MT_SEG_RECV_BYTES);
    // This write names the own queue for its answer, so a refusal by the database can reach the
    // caller; the typed writes carry -1 instead.
    EXPECT_EQ(w[0].iReplyId, iOwn);
    EXPECT_EQ(w[0].lRtu, int32_t(SEG_RTU));
    EXPECT_EQ(w[0].lAddress, 21);
    EXPECT_EQ(w[0].lCount, 7);
    Bytes want;
    for (uint8_t b : frame) {
        const Bytes x = word(b);
        want.insert(want.end(), x.begin(), x.end());
    }
    // The send counts eight bytes past the end block, as it always has.
    EXPECT_EQ(Bytes(w[0].abValues.begin(), w[0].abValues.begin() + 28), want);

    // The same frame compared low byte first: nothing written.
    vSendLine(frame);
    EXPECT_EQ(segrecv(1, 20, 7, 1), SEG_BAD_CHECK);
    // Still the one write from before: the check is made before anything goes to the database.
    EXPECT_EQ(db.aWrites().size(), 1u);
}

// Lengths below 10000 count bytes, from 10000 up they ask for a typed frame by number of points,
// so 10000 itself asks for none. In mode 0 a frame needs at least 4 bytes, header and sum, so 3 is
// refused.
TEST_F(Segments, SegRecvLengthsItCannotTakeAndShortFrames) {
    struct Case {
        const char* sWhat;
        int32_t lLen, lMode, lWant;
    } const cases[] = {
        {"more values than one write carries", 1007, 2, SEG_BAD_ANSWER},
        {"a multiple of 10000", 10000, 2, SEG_BAD_ANSWER},
        {"zero", 0, 2, SEG_BAD_ANSWER},
        {"negative", -5, 2, SEG_BAD_ANSWER},
        {"no room for a sum", 3, 0, SEG_BAD_ANSWER},
        {"no room for a CRC", 1, 8, SEG_BAD_ANSWER},
    };
    // Put on the line before the refused calls on purpose, so that the later short read can show
    // that none of them took a byte.
    vSendLine(hex("01 02 03"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sWhat);
        EXPECT_EQ(segrecv(1, 0, c.lLen, c.lMode, 50, 50), c.lWant);
    }
    // Nothing was read off the line for them: the bytes are still there, and
    // fewer than asked give -2.
    EXPECT_EQ(segrecv(1, 0, 4, 2, 100, 50), SEG_SHORT_FRAME);
    EXPECT_TRUE(db.aWrites().empty());
    // The largest frame that fits one write.
    Bytes big(SEG_WRITE_WORDS_MAX, 0x5A);
    vSendLine(big);
    EXPECT_EQ(segrecv(1, 0, SEG_WRITE_WORDS_MAX, 2, 300, 200), SEG_WRITE_WORDS_MAX);
    ASSERT_EQ(db.aWrites().size(), 1u);
    EXPECT_EQ(db.aWrites()[0].lCount, SEG_WRITE_WORDS_MAX);
    // A refused write is the point database's error.
    db.vRefuseWrites();
    vSendLine(hex("01 02"));
    EXPECT_EQ(segrecv(1, 0, 2, 2), SEG_DBM_ERROR);
    // No such port.
    EXPECT_EQ(segrecv(1, 0, 2, 2, 10, 10, 9), SEG_NO_PORT);
}

// 10005 asks for five points whose types the database supplies, 2 + 2 + 1 + 4 + 32 = 41 bytes
// here. Each goes out as its own write, and the result is 0, not a length.
TEST_F(Segments, TypedFrameWritesPointByPointInTheModesByteOrder) {
    const int32_t lFirst = lSegFirstAddress(2, 0);
    points(lFirst, {{PT_UINT16, word(0)}, {PT_SINT16, word(0)}, {PT_UINT8, word(0)}, {PT_UINT32, word(0)},
                    {PT_STRING32, text("", 32)}});
    Bytes body = hex("12 34 FF FE 7F 01 02 03 04");
    const Bytes t = text("VALVE", 32);
    body.insert(body.end(), t.begin(), t.end());
    struct Case {
        int32_t lMode;
        // The signed value is extended to 32 bits: FF FE is FFFFFFFE high byte first, but FEFF,
        // and so FFFFFEFF, low byte first. Single bytes and texts do not depend on the mode.
        uint32_t u16, s16, u32;
    } const cases[] = {
        {2, 0x1234, 0xFFFFFFFEu, 0x01020304},  // big-endian
        {3, 0x3412, 0xFFFFFEFFu, 0x04030201},  // little-endian
    };
    // The database keeps every write of the test, so the second mode's five start at index 5.
    size_t uWrites = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lMode);
        vSendLine(body);
        EXPECT_EQ(segrecv(2, 0, 10005, c.lMode), 0);
        // The writes ask for no answer, so the call can return before the database has taken them.
        // Reading the list without waiting could find it incomplete.
        ASSERT_TRUE(db.bWaitWrites(uWrites + 5));
        const auto w = db.aWrites();
        for (size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(w[uWrites + i].lType, MT_SEG_RECV_POINT);
            EXPECT_EQ(w[uWrites + i].iReplyId, -1);
            EXPECT_EQ(w[uWrites + i].lAddress, lFirst + int32_t(i));
            EXPECT_EQ(w[uWrites + i].lCount, 1);
        }
        EXPECT_EQ(value(w[uWrites + 0]), word(c.u16));
        EXPECT_EQ(value(w[uWrites + 1]), word(c.s16));
        EXPECT_EQ(value(w[uWrites + 2]), word(0x7F));
        EXPECT_EQ(value(w[uWrites + 3]), word(c.u32));
        EXPECT_EQ(value(w[uWrites + 4], 32), t);
        uWrites += 5;
    }
}

// The expected length is the sum of the point types, so the same 10005 that meant 41 bytes for
// other points means 10 here.
TEST_F(Segments, TypedFrameLengthComesFromThePointTypes) {
    // Five UINT16 points expect ten bytes: nine are short.
    points(1, {{PT_UINT16, word(0)}, {PT_UINT16, word(0)}, {PT_UINT16, word(0)}, {PT_UINT16, word(0)},
               {PT_UINT16, word(0)}});
    vSendLine(Bytes(9, 1));
    EXPECT_EQ(segrecv(1, 0, 10005, 2, 200, 100), SEG_SHORT_FRAME);
    vSendLine(Bytes(10, 1));
    EXPECT_EQ(segrecv(1, 0, 10005, 2), 0);
    EXPECT_TRUE(db.bWaitWrites(5));

    // 1500 bytes with a CRC: five 256-byte texts and fifty-five 32-bit words.
    std::vector<std::pair<uint32_t, Bytes>> pts;
    for (int i = 0; i < 5; ++i) pts.push_back({PT_STRING256, text("", 256)});
    for (int i = 0; i < 55; ++i) pts.push_back({PT_UINT32, word(0)});
    points(1, pts);
    // 5 * 256 + 55 * 4 is 1500, and the points have to cover the check too, so the data are 1498
    // bytes and the CRC the last two.
    Bytes data(1498);
    // Neighbouring bytes differ, so a value taken from a wrong offset would not compare equal.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
    const Bytes frame = withCheck(data, crc(data), false);
    vSendLine(frame);
    // 20060 asks for 60 points just as 10060 would: what counts is the remainder by 10000.
    EXPECT_EQ(segrecv(1, 0, 20060, 8, 300, 200), 0);
    ASSERT_TRUE(db.bWaitWrites(5 + 60));
    // The points cover the whole frame, its check included; big-endian words.
    EXPECT_EQ(value(db.aWrites().back()), Bytes(frame.rbegin(), frame.rbegin() + 4));
    EXPECT_EQ(value(db.aWrites()[5], 256), Bytes(frame.begin(), frame.begin() + 256));
}

TEST_F(Segments, TypedFrameRefusals) {
    const auto lines = captureDiag(LOG_NAME, [&] {
        // 300 points are already refused, though the log speaks of more than 300; 299 is the most
        // this form takes.
        EXPECT_EQ(segrecv(1, 0, 10300, 2, 10, 10), SEG_CANNOT_CARRY);
        // A type a typed frame cannot carry: refused before the line is read.
        points(1, {{PT_UINT8, word(0)}, {PT_UINT24, word(0)}});
        vSendLine(hex("01 02 03 04"));
        EXPECT_EQ(segrecv(1, 0, 10002, 2, 10, 10), SEG_CANNOT_CARRY);
        // Eight 256-byte texts pass 2000 bytes.
        std::vector<std::pair<uint32_t, Bytes>> pts;
        for (int i = 0; i < 8; ++i) pts.push_back({PT_STRING256, text("", 256)});
        points(1, pts);
        // 8 * 256 is 2048 bytes, over the limit of 2000. The refusal comes from the types alone,
        // with the earlier four bytes still untouched on the line.
        EXPECT_EQ(segrecv(1, 0, 10008, 2, 10, 10), SEG_CANNOT_CARRY);
    });
    EXPECT_TRUE(bHas(lines, "ERROR: SegSend(300) more than 300 elements?"));
    EXPECT_TRUE(bHas(lines, "SegSend(2048) > 2000 bytes"));
    // The line was not read: its four bytes are the next frame.
    EXPECT_EQ(segrecv(1, 0, 4, 2, 100, 50), 4);
    const auto w = db.aWrites();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(Bytes(w[0].abValues.begin(), w[0].abValues.begin() + 16), hex("01000000 02000000 03000000 04000000"));
    // An answer too short to hold the request it repeats.
    ModuleMessage shortAnswer{};
    shortAnswer.lType = MT_SEG_RECV_TYPES;
    shortAnswer.uCmd = CMD_READ_TYPED | MSG_REPLY;
    shortAnswer.iReplyId = db.iQid;
    // Queued ahead of the database's answer, with the right type, command and sender, so only its
    // length can give it away.
    ASSERT_EQ(saltrune::iMsgSend(iOwn, &shortAnswer, 14, false), 0);
    EXPECT_EQ(segrecv(1, 0, 10001, 2, 10, 10), SEG_BAD_ANSWER);
    // A point database that refuses the type read; one that is not there.
    db.vStrictAddresses();
    // Base 5000 starts at 5001, where no point was set, so the strict database refuses. A refused
    // type read has its own code, apart from that of a refused write.
    EXPECT_EQ(segrecv(1, 5000, 10001, 2, 10, 10), SEG_TYPES_REFUSED);
    vNoDbm();
    EXPECT_EQ(segrecv(1, 0, 10001, 2, 10, 10), SEG_NO_DBM);
    // The single write is the untyped frame from above; none of the refused calls wrote anything.
    EXPECT_EQ(db.aWrites().size(), 1u);
}

// ---- through an application ----------------------------------------------------

class SegmentsInKernel : public Segments {
protected:
    void SetUp() override {
        // The base comes first because the kernel's library calls use the port, queue and tables
        // it sets up; TearDown lets go of the kernel before them for the same reason.
        Segments::SetUp();
        vOsTimeReset();
        k = std::make_unique<Kernel>();
        const std::vector<uint8_t> image = saltrune::plc::test::xLoadImage("library_segments.img");
        ASSERT_GT(image.size(), 64u) << "no assembled image in PLC_IMAGE_DIR";
        ASSERT_EQ(k->uInstall(image), 0);
    }
    void TearDown() override {
        k.reset();
        Segments::TearDown();
    }
    void run() { k->interp.tic_dec(k->blocks.blk_seq(1)); }
    // Fills consecutive analogs in the order of the call's arguments, so the list must be
    // complete: a value left out shifts those behind it.
    void ana(uint16_t uFirst, std::initializer_list<int32_t> v) {
        for (int32_t x : v) k->vSetAna(uFirst++, uint32_t(x));
    }
    std::unique_ptr<Kernel> k;
};

// The register map of the program in library_segments.img. SEGSEND has six arguments in 1 to 6,
// its result in 7 and a count of calls in 8; SEGRECV has seven in 9 to 15, then 16 and 17.
enum : uint16_t { A_SEND = 1, A_SRES = 7, A_SDONE = 8, A_RECV = 9, A_RRES = 16, A_RDONE = 17 };
// Setting one of these lets the next run make the call once; the program clears it again.
enum : uint16_t { B_GOS = 1, B_GOR = 2 };

// The direct tests call the functions with their own argument slots; here the arguments come from
// analogs and the calls go through the names the program uses.
TEST_F(SegmentsInKernel, ProgramCallsBothByTheirRegisteredNames) {
    points(1, {{PT_BOOLEAN, word(1)}, {PT_BOOLEAN, word(0)}, {PT_BOOLEAN, word(1)}, {PT_BOOLEAN, word(1)},
               {PT_BOOLEAN, word(0)}, {PT_BOOLEAN, word(0)}, {PT_BOOLEAN, word(0)}, {PT_BOOLEAN, word(0)},
               {PT_BOOLEAN, word(1)}, {PT_BOOLEAN, word(1)}});
    // In order: port, segment 1, base 0, ten points, byte order 0 and flags 8, which selects the
    // CRC low byte first.
    ana(A_SEND, {COM, 1, 0, 10, 0, 8});
    k->vSetBoo(B_GOS, 1);
    run();
    EXPECT_EQ(k->lAna(A_SRES), 4);
    EXPECT_EQ(k->lAna(A_SDONE), 1);
    EXPECT_EQ(line(), withCheck(hex("0D 03"), crc(hex("0D 03")), true));
    run();  // the trigger was cleared: nothing more
    EXPECT_EQ(k->lAna(A_SDONE), 1);
    EXPECT_TRUE(line(50).empty());

    vSendLine(hex("00 03 41 42 43 00 C6"));
    ana(A_RECV, {COM, 2, 0, 7, 0, 300, 100});
    k->vSetBoo(B_GOR, 1);
    run();
    EXPECT_EQ(k->lAna(A_RRES), 7);
    EXPECT_EQ(k->lAna(A_RDONE), 1);
    ASSERT_EQ(db.aWrites().size(), 1u);
    // Segment 2 on base 0 starts at 300 + 1 = 301.
    EXPECT_EQ(db.aWrites()[0].lAddress, 301);
    // A negative result reaches the program as such.
    ana(A_RECV, {9, 2, 0, 7, 0, 10, 10});
    k->vSetBoo(B_GOR, 1);
    run();
    EXPECT_EQ(k->lAna(A_RRES), SEG_NO_PORT);
}

}  // namespace
