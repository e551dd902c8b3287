// TotalflowPoller's protocol engine: element addresses, X-Frames, the
// receiver's byte checks, parse definitions and the reply parsers.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "saltrune/crc16.hpp"
#include "tf_support.hpp"

// Kept outside the unnamed namespace so that it has external linkage and code in other translation
// units can refer to it.
uint8_t _fReconfigure = 0;

using namespace tf_test;
using namespace saltrune::dbm;

namespace {

// Passing one result as the seed of the next call chains the CRC, so crc(b, crc(a)) equals the CRC
// of a followed by b. The frame tests use this to put the read code in front of the header. The
// length is cast to 16 bits, so inputs must stay below 65536 bytes.
uint16_t crc(const Bytes& b, uint16_t seed = 0) { return uVxCrc16(nullptr, b.data(), static_cast<uint16_t>(b.size()), seed); }

// Wraps data as the length L, its one's complement, the data and a CRC, the 16-bit values low byte
// first. L counts the data alone: 10 data bytes start with 0A 00 F5 FF and give a block of 4 + 10
// + 2 = 16 bytes.
Bytes block(const Bytes& data) {
    const uint16_t L = static_cast<uint16_t>(data.size());
    Bytes b = {static_cast<uint8_t>(L), static_cast<uint8_t>(L >> 8), static_cast<uint8_t>(~L), static_cast<uint8_t>(~L >> 8)};
    b.insert(b.end(), data.begin(), data.end());
    // Taken before the CRC bytes are appended, so it covers length, complement and data. Because
    // it is stored low byte first, a CRC over the whole block, its own two bytes included, comes
    // out as 0; the frame tests check blocks that way.
    const uint16_t c = crc(b);
    b.push_back(static_cast<uint8_t>(c));
    b.push_back(static_cast<uint8_t>(c >> 8));
    return b;
}

// A reply header as a device sends it (from the SOH), station blank-padded.
Bytes header(const std::string& station, bool bRecord, uint8_t b19, uint8_t b20, uint8_t b21, uint16_t seed = 0) {
    // Offsets count from this SOH. Ten station bytes, 'X', the form byte and a CRC fill 0 to 14,
    // and the X part starts at 15, which is why its bytes 4 to 6 are called b19, b20 and b21. A
    // register header is 24 bytes long, a record header 42.
    Bytes f = {0x01};
    for (size_t i = 0; i < 10; ++i) f.push_back(i < station.size() ? static_cast<uint8_t>(station[i]) : ' ');
    f.push_back('X');
    f.push_back(bRecord ? 0x00 : 0xFF);
    const uint16_t s = crc(f, seed);
    // This CRC goes out high byte first, the reverse of the other CRCs built here. The seed
    // argument affects it alone; the X part below starts from 0.
    f.push_back(static_cast<uint8_t>(s >> 8));
    f.push_back(static_cast<uint8_t>(s));
    Bytes x = bRecord ? Bytes{0x15, 0x00, 0xEA, 0xFF, b19, b20, b21} : Bytes{0x03, 0x00, 0xFC, 0xFF, b19, b20, b21};
    // The record form announces 0x15 = 21 data bytes, so with the 4 length bytes the part must be
    // 25 long before its CRC is taken. The register form has 3 data bytes and needs no padding.
    if (bRecord) x.resize(25, 0);
    const uint16_t c = crc(x);
    x.push_back(static_cast<uint8_t>(c));
    x.push_back(static_cast<uint8_t>(c >> 8));
    f.insert(f.end(), x.begin(), x.end());
    return f;
}

// Builds the 10-byte vector heading and then the raw values. n is written as given and not checked
// against the values, so a test can announce more registers than it supplies.
Bytes regData(uint8_t app, uint8_t arr, uint16_t reg, uint16_t n, const Bytes& values) {
    Bytes d = {0, 2, app, arr, static_cast<uint8_t>(reg), static_cast<uint8_t>(reg >> 8), static_cast<uint8_t>(n),
               static_cast<uint8_t>(n >> 8), 0, 0};
    d.insert(d.end(), values.begin(), values.end());
    return d;
}

Bytes le32(std::initializer_list<uint32_t> v) {
    Bytes b;
    for (uint32_t x : v)
        for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(x >> (8 * k)));
    return b;
}
// Gives the bit pattern of the float, not its converted value, since the database stub records
// each point as a 32-bit word. The memcpy avoids the undefined behaviour of a pointer cast.
uint32_t fbits(float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    return v;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

// 0xBB3D is the published check value of the reflected CRC-16 with polynomial 0x8005 and a start
// value of 0. It also shows that a seed of 0 is that start value, on which the header checks
// depend.
TEST(TotalflowCrc, CheckValueOfTheFrameCrc) {
    const Bytes b = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(crc(b), 0xBB3D);
}

// The first two numbers take one byte each, the third takes two, low byte first, and later ones
// take one again, up to six bytes in all. Dots, blanks and commas separate alike. Larger numbers
// are cut to their width: 70000 = 0x11170 leaves 70 11. A leading '<' gives both bytes of 300 =
// 0x012C, as 2C 01, where a plain 300 in first place gives 2C.
TEST(TotalflowElementAddress, Strings) {
    struct Case {
        const char* s;
        int slot;
        const char* out;
        int n;
    } cases[] = {
        {"11.0.3", 0, "0B000300", 4},        {"${SLOT}.7.19", 4, "04071300", 4}, {"1.2.3.4.5", 0, "010203000405", 6},
        {"<300", 0, "2C01", 2},              {"300.1.1", 0, "2C010100", 4},     {"11 0 3", 0, "0B000300", 4},
        {"11,0,3", 0, "0B000300", 4},        {"", 0, "", 0},                    {"1.2.70000", 0, "01027011", 4},
        {"1.2.3.4.5.6.7.8", 0, "010203000405", 6}, {"$SLOT.1", 9, "09", 1},
    };
    for (const Case& k : cases) {
        Rtu r({{0, 0, k.s}});
        r.state.wSlot = static_cast<uint16_t>(k.slot);
        tf::vSetStation(*r.c, &r.node);
        tf::TotalflowPollRecord rec;
        tf::bPollRecord(&r.node, 0, rec);
        // Six bytes is the longest address. The array is not initialised, so only the n bytes the
        // call reports may be compared.
        uint8_t a[6];
        const int n = tf::wGetParmsFromString(*r.c, &r.node, rec, a);
        EXPECT_EQ(n, k.n) << k.s;
        EXPECT_EQ(tohex(a, static_cast<size_t>(n)), k.out) << k.s;
    }
}

// "@40101:3" takes its numbers from three points in a row. They hold 11, 0 and 500, which encode
// just as "11.0.500" would: 0B, 00, then 500 = 0x01F4 as F4 01.
TEST(TotalflowElementAddress, PointDatabaseReads) {
    Rtu r({{0, 0, "@40101:3"}, {0, 0, "@40101.7"}});
    for (auto [a, v] : {std::pair{40101, 11}, {40102, 0}, {40103, 500}}) r.db.core.vSetValue(a, v);
    tf::TotalflowPollRecord rec;
    uint8_t a[6];
    tf::bPollRecord(&r.node, 0, rec);
    EXPECT_EQ(tf::wGetParmsFromString(*r.c, &r.node, rec, a), 4);
    EXPECT_EQ(tohex(a, 4), "0B00F401");
    // A read that fails stores nothing; the next number takes its place.
    r.db.core.vFailReads(ERR_NOT_FOUND);
    tf::bPollRecord(&r.node, 1, rec);
    EXPECT_EQ(tf::wGetParmsFromString(*r.c, &r.node, rec, a), 1);
    EXPECT_EQ(a[0], 7);
}

// Records of command 255 join the request of the record before them, so polls 0 to 2 share one
// frame of 29 header bytes and three 16-byte blocks, 77 in all. Poll 3 has command 0 and starts
// its own frame, of 29 + 16 = 45 bytes.
TEST(TotalflowFrames, RegisterGroupAndSingle) {
    Rtu r({{0, 0, "0.10.100", 10}, {255, 0, "0.9.0", 3}, {255, 0, "0.8.1", 2}, {0, 0, "0.7.0", 5}});
    const size_t n = tf::uBuildPoll(*r.c, &r.node, 0);
    ASSERT_EQ(n, 77u);
    const uint8_t* f = r.c->abFrame;
    // The frame has one FF before the SOH, so each header offset is one higher than in a reply. 28
    // hex digits are 14 bytes, which stops the comparison just short of the supervisory CRC.
    EXPECT_EQ(tohex(f, 16).substr(0, 28), "FF01" + tohex(reinterpret_cast<const uint8_t*>("WELL7     "), 10) + "58FF");
    // Supervisory CRC: seeded with the read secure code, high byte first.
    Bytes sup(f + 1, f + 14);
    const uint16_t s = crc(sup, crc(Bytes{'R', 'D', 'C', 'D'}));
    EXPECT_EQ(f[14], s >> 8);
    EXPECT_EQ(f[15], s & 0xFF);
    // Four bytes that a reply does not have stand between the supervisory CRC and the X part. The
    // X part therefore starts at 20, and its block count is at 26.
    EXPECT_EQ(tohex(f + 16, 11), "D3D9CEC30300FCFF000003");
    EXPECT_EQ(crc(Bytes(f + 20, f + 29)), 0) << "X_SINGLE CRC";
    for (int b = 0; b < 3; ++b) {
        Bytes blk(f + 29 + 16 * b, f + 45 + 16 * b);
        EXPECT_EQ(crc(blk), 0) << "block " << b;
        EXPECT_EQ(tohex(blk.data(), 4), "0A00F5FF");
    }
    // The first block's heading asks for application 0, array 10, register 100 (64 00) and 10
    // registers (0A 00).
    EXPECT_EQ(tohex(f + 33, 10), "0002000A64000A000000");
    EXPECT_EQ(tf::uBuildPoll(*r.c, &r.node, 3), 45u);
    EXPECT_EQ(r.c->abFrame[26], 1);
    // Alone, a joining record is a request of its own in register form.
    EXPECT_EQ(tf::uBuildPoll(*r.c, &r.node, 2), 45u);
    EXPECT_EQ(r.c->abFrame[13], 0xFF);
}

// A joined record carries its OpCode plus 255, so 261 and 262 go out as OpCodes 6 and 7. The
// record form has a 27-byte X part, which puts the first block at 47. A station id longer than ten
// characters is cut.
TEST(TotalflowFrames, RecordGroupCounterAndStation) {
    Rtu r({{5, 85, "3.0"}, {261, 86, "1.2.3.4.5.6"}, {262, 87, "1"}, {8, 0, ""}}, "STATION-LONG-NAME");
    r.c->wRecordCounter = 65535;
    const size_t n = tf::uBuildPoll(*r.c, &r.node, 0);
    const uint8_t* f = r.c->abFrame;
    // The first block, of 12 bytes, is the builder's own, so three records make four blocks. It
    // ends the fixed part at 59; the records' blocks add 11, 15 and 15 bytes. The last takes 15
    // although its address string is just "1".
    ASSERT_EQ(n, 59u + 11 + 15 + 15);
    EXPECT_EQ(tohex(f + 2, 10), tohex(reinterpret_cast<const uint8_t*>("STATION-LO"), 10));
    EXPECT_EQ(f[13], 0x00);
    EXPECT_EQ(tohex(f + 20, 7), "1500EAFF020004");
    EXPECT_EQ(f[27] | (f[28] << 8), 0) << "the counter wraps to 0";
    EXPECT_EQ(crc(Bytes(f + 20, f + 47)), 0);
    EXPECT_EQ(tohex(f + 47, 10), "0600F9FF00080000A0C0");
    EXPECT_EQ(tohex(f + 59, 9), "0500FAFF0005550300");
    EXPECT_EQ(tohex(f + 70, 13), "0900F6FF000656010203000405");
    EXPECT_EQ(crc(Bytes(f + 85, f + 100)), 0);
    // OpCode 8 is below 255, so this poll is a request of its own. Its block carries a single data
    // byte: 4 + 1 + 2 = 7.
    EXPECT_EQ(tf::uBuildPoll(*r.c, &r.node, 3), 59u + 7);
    EXPECT_EQ(tohex(r.c->abFrame + 59, 5), "0100FEFF00");
}

TEST(TotalflowFrames, CommsNameAndEmptyCode) {
    Rtu r({{0, 0, "0.1.0", 1}});
    std::strcpy(r.state.acCommsName, "TUBE3");
    std::memset(r.state.station.acReadCode, 0, 5);
    tf::uBuildPoll(*r.c, &r.node, 0);
    const uint8_t* f = r.c->abFrame;
    // A name in acCommsName goes out in place of the station id and is padded with blanks in the
    // same way.
    EXPECT_EQ(tohex(f + 2, 10), tohex(reinterpret_cast<const uint8_t*>("TUBE3     "), 10));
    const uint16_t s = crc(Bytes(f + 1, f + 14), crc(Bytes{0, 0, 0, 0}));
    EXPECT_EQ((f[14] << 8) | f[15], s);
}

TEST(TotalflowFrames, PreambleCopies) {
    EXPECT_EQ(tf::uPreambleCopies(2, 9600), 121u);
    EXPECT_EQ(tf::uPreambleCopies(0, 9600), 1u);
    EXPECT_EQ(tf::iPreamblePauseMs(9600), 100);
    EXPECT_EQ(tf::iPreamblePauseMs(1200), 300);
    std::vector<uint32_t> pauses;
    for (uint32_t k = 1; k <= 121; ++k)
        if (tf::bPreamblePause(k, 121)) pauses.push_back(k);
    // The pause comes at the first copy and at every twentieth after it. With 121 copies the last
    // one, 1 + 6 x 20, falls on a pause too.
    EXPECT_EQ(pauses, (std::vector<uint32_t>{1, 21, 41, 61, 81, 101, 121}));
}

// ------------------------------------------------------------- receiver
namespace {

struct Feed {
    tf::RxStep last = tf::RxStep::More;
    size_t kept = 0;
};
// Each call builds a new receiver, so no parser state passes from one case to the next even though
// the cases share one Rtu and its buffer. Feeding stops at the first step other than More, as a
// caller of the receiver has to do.
Feed feed(Rtu& r, tf::RxForm form, tf::WritePhase ph, const Bytes& in) {
    tf::Db2Receiver rx(&r.node, r.c->acStation, form, ph, r.c->abRecv, tf::RECV_KEEP_MAX);
    Feed out;
    for (uint8_t b : in) {
        out.last = rx.xFeed(b);
        if (out.last != tf::RxStep::More) break;
    }
    out.kept = rx.uKept();
    return out;
}

}  // namespace

// A dropped header shows as More with 0 bytes kept: the receiver looks for another SOH instead of
// ending. In a poll a good header also gives More, since blocks may follow, but with all its bytes
// kept. In the write phases the header is the whole answer, so it ends in Done with 24 bytes or
// Refused with 23. A NAK is kept in a poll so that the parser can report it.
TEST(TotalflowReceiver, HeaderChecks) {
    Rtu r;
    const uint16_t seed = crc(Bytes{'R', 'D', 'C', 'D'});
    struct Case {
        const char* name;
        Bytes in;
        tf::RxForm form;
        tf::WritePhase ph;
        tf::RxStep last;
        size_t kept;
    } cases[] = {
        {"noise before the SOH", cat({{0xFF, 0x55}, header("WELL7", false, 0, 0, 1)}), tf::RxForm::Register,
         tf::WritePhase::Poll, tf::RxStep::More, 24},
        {"NUL where a blank belongs", cat({Bytes{1, 'W', 'E', 'L', 'L', '7', 0}}), tf::RxForm::Register,
         tf::WritePhase::Poll, tf::RxStep::More, 0},
        {"an SOH in the station id starts over", cat({Bytes{1, 'W', 'E'}, header("WELL7", false, 0, 0, 1)}),
         tf::RxForm::Register, tf::WritePhase::Poll, tf::RxStep::More, 24},
        {"wrong station", header("WELL8", false, 0, 0, 1), tf::RxForm::Register, tf::WritePhase::Poll,
         tf::RxStep::More, 0},
        {"register reply seeded with the code is dropped", header("WELL7", false, 0, 0, 1, seed),
         tf::RxForm::Register, tf::WritePhase::Poll, tf::RxStep::More, 0},
        {"record reply seeded with the code", header("WELL7", true, 2, 2, 1, seed), tf::RxForm::Record,
         tf::WritePhase::Poll, tf::RxStep::More, 42},
        {"record reply seeded with 0", header("WELL7", true, 2, 2, 1), tf::RxForm::Record, tf::WritePhase::Poll,
         tf::RxStep::More, 42},
        {"record form, byte 19 of 0 dropped", header("WELL7", true, 0, 2, 1), tf::RxForm::Record,
         tf::WritePhase::Poll, tf::RxStep::More, 0},
        {"NAK kept in a poll", header("WELL7", false, 1, 2, 140), tf::RxForm::Register, tf::WritePhase::Poll,
         tf::RxStep::More, 24},
        {"request confirm", header("WELL7", false, 1, 0, 0), tf::RxForm::Register, tf::WritePhase::Request,
         tf::RxStep::Done, 24},
        {"data header is no request confirm", header("WELL7", false, 0, 0, 0), tf::RxForm::Register,
         tf::WritePhase::Request, tf::RxStep::Refused, 23},
        {"NAK is no request confirm", header("WELL7", false, 1, 2, 0), tf::RxForm::Register,
         tf::WritePhase::Request, tf::RxStep::Refused, 23},
        {"payload answer (0,0)", header("WELL7", false, 0, 0, 0), tf::RxForm::Register, tf::WritePhase::Payload,
         tf::RxStep::Done, 24},
        {"payload answer (1,2)", header("WELL7", false, 1, 2, 0), tf::RxForm::Register, tf::WritePhase::Payload,
         tf::RxStep::Done, 24},
        {"payload answer (5,7)", header("WELL7", false, 5, 7, 0), tf::RxForm::Register, tf::WritePhase::Payload,
         tf::RxStep::Refused, 23},
    };
    for (const Case& k : cases) {
        const Feed f = feed(r, k.form, k.ph, k.in);
        EXPECT_EQ(static_cast<int>(f.last), static_cast<int>(k.last)) << k.name;
        EXPECT_EQ(f.kept, k.kept) << k.name;
    }
    Bytes bad = header("WELL7", false, 0, 0, 1);
    // Offset 22 is the first byte of the X part's CRC. The length pair and the data stay valid, so
    // the CRC check alone can reject this header.
    bad[22] ^= 1;
    EXPECT_EQ(feed(r, tf::RxForm::Register, tf::WritePhase::Poll, bad).kept, 0u) << "bad X_SINGLE CRC";
    EXPECT_STREQ(tf::sDeviceError(140), "UNKNOWN");
    EXPECT_STREQ(tf::sDeviceError(152), tf::sDeviceError(153));
    EXPECT_STREQ(tf::sDeviceError(101), "Rcv'd Bad X-Frame length");
}

// The receiver over a scripted line: bytes, then silence.
namespace {
std::deque<uint8_t> g_line;
bool g_endless = false;
// Reports a byte ready or silence at once and ignores the timeout it is given, so a test of a
// silent line does not wait for it.
int iFakeWait(int, int) { return g_endless || !g_line.empty() ? 1 : 0; }
// Hands out one byte per call however many are asked for. The requested size is ignored, so it
// must be at least 1.
ssize_t lFakeRead(int, uint8_t* p, size_t) {
    if (g_endless) {
        *p = 0x55;
        return 1;
    }
    if (g_line.empty()) {
        // Copies a non-blocking descriptor with nothing to read: -1 with errno set to EAGAIN.
        errno = EAGAIN;
        return -1;
    }
    *p = g_line.front();
    g_line.pop_front();
    return 1;
}
void vFakePause(int) {}
// The node keeps a pointer to this table after recvOver returns, so the table needs static
// lifetime.
const master::LineIo kFakeIo = {iFakeWait, lFakeRead, vFakePause};

// Puts the bytes on the scripted line and runs a real register-form reception over it. assign
// replaces whatever an earlier reception left unread.
int recvOver(Rtu& r, const Bytes& in, int32_t t = master::CIRCUIT_TCP) {
    g_line.assign(in.begin(), in.end());
    r.node.pIo = &kFakeIo;
    r.node.iHandle = 99;  // never read: the fake line is
    r.node.lCircuitType = t;
    r.node.circuitStore.lSemOrCountdown = -1;
    return tf::iRecvFrame(*r.c, &r.node, tf::RxForm::Register);
}
}  // namespace

TEST(TotalflowReceiver, EndsBySilenceFullBufferAndDeadline) {
    Rtu r;
    // The header announces one block that never comes. The reception still returns 0 with 24
    // bytes, because it does not compare the block count with what arrived; wParseReply does the
    // checks on the blocks.
    Bytes h = header("WELL7", false, 0, 0, 1);
    EXPECT_EQ(recvOver(r, Bytes(h.begin(), h.end() - 1)), 2) << "23 bytes, then silence";
    EXPECT_EQ(recvOver(r, h), 0);
    EXPECT_EQ(r.c->lRecvCount, 24);
    // Serial: a frame that fills the buffer without a pause is checked whole.
    Bytes big = h;
    big.resize(5000, 0x33);
    r.node.serial.settings.baud = 115200;
    EXPECT_EQ(recvOver(r, big, master::CIRCUIT_SERIAL), 3);
    // A line that never falls silent ends at the reception's deadline.
    g_endless = true;
    // The endless byte is 0x55, never an SOH, so no header can start and no silence can end the
    // reception.
    EXPECT_EQ(recvOver(r, {}, master::CIRCUIT_SERIAL), 2);
    // The flag is global and would make every later reception endless if it stayed set.
    g_endless = false;
    // Handle 99 was never opened, so the node must not keep it once the fake line is done with.
    r.node.iHandle = -1;
}

// ------------------------------------------------------------- definitions
TEST(TotalflowDefs, LoadsAndNames) {
    Rtu r;
    uint8_t a[6] = {3, 3, 0, 0, 0, 0};
    // The type of the application in slot n is at index n + 2: slot 3 is read from entry 5 here,
    // and slot 2 from entry 4 below.
    r.state.abAppTypes[5] = 4;
    EXPECT_EQ(tf::wGetParseDefs(*r.c, &r.node, a), tf::DEF_ARRAY);
    EXPECT_EQ(r.c->_uParseLen, 336);
    // A definition entry is three bytes: count, type, size. Offset 333 is the last entry within
    // the length of 336, and the three zero bytes after it lie outside that length.
    EXPECT_EQ(tohex(r.c->_abParseDef + 333, 6), "700A01000000");
    uint8_t sys[6] = {0, 0};
    // The station's wFloComp changes the size byte of the first entry for address 0.0: 0x41 for 4,
    // 0x19 for 3.
    r.state.station.wFloComp = 4;
    tf::wGetParseDefs(*r.c, &r.node, sys);
    EXPECT_EQ(tohex(r.c->_abParseDef, 3), "160341");
    r.state.station.wFloComp = 3;
    tf::wGetParseDefs(*r.c, &r.node, sys);
    EXPECT_EQ(tohex(r.c->_abParseDef, 3), "160319");
    uint8_t ai[6] = {2, 4};
    r.state.abAppTypes[4] = 1;
    EXPECT_EQ(tf::wGetParseDefs(*r.c, &r.node, ai), tf::DEF_STRUCT);
    EXPECT_EQ(r.c->_uParseLen, 9);
    EXPECT_EQ(tohex(r.c->_abParseDef, 9), "000A01000501000300");
    // No type was set for slot 1, so the loader falls back to a single entry of count 0, type 3,
    // size 0.
    uint8_t unk[6] = {1, 0};
    EXPECT_EQ(tf::wGetParseDefs(*r.c, &r.node, unk), tf::DEF_ARRAY);
    EXPECT_EQ(tohex(r.c->_abParseDef, 3), "000300");
    EXPECT_EQ(r.c->_uParseLen, 3);

    tf::TotalflowPollRecord rec;
    rec.wHelper = 120;
    tf::wGetDSID_Defs(*r.c, &r.node, rec);
    // Both loads write to the same buffer in the context, so the definitions of 120 must be copied
    // before those of 121 replace them. The 66 bytes of 121 are 18 of its own followed by the 48
    // of 120.
    const Bytes d120(r.c->_abParseDef, r.c->_abParseDef + r.c->_uParseLen);
    rec.wHelper = 121;
    tf::wGetDSID_Defs(*r.c, &r.node, rec);
    EXPECT_EQ(d120.size(), 48u);
    EXPECT_EQ(r.c->_uParseLen, 66);
    EXPECT_EQ(Bytes(r.c->_abParseDef + 18, r.c->_abParseDef + 66), d120);

    char s[64];
    r.state.wSlot = 3;
    r.state.abAppTypes[5] = 4;
    EXPECT_STREQ(tf::psCmdName(&r.node, "${SLOT}.3.0", s), "3-AGA3 TUBE APP");
    EXPECT_STREQ(tf::psCmdName(&r.node, "0.3.0", s), "0-SYSTEM-APP APP");
    EXPECT_STREQ(tf::psCmdName(&r.node, "7.0.0", s), "SLOT-7 UNKNOWN APP");
    rec.wHelper = 81;
    EXPECT_STREQ(tf::psDsidName(rec, s), "81-CURR-MEAS DB2-Struct");
    rec.wHelper = 200;
    EXPECT_STREQ(tf::psDsidName(rec, s), "200-? DSID-200 ? DB2-Struct");
}

// ----------------------------------------------------------------- parsers
namespace {
// The block count in the header comes from the vector, so it agrees with the blocks that follow,
// and an empty vector gives a bare header with count 0.
Bytes regReply(const std::vector<Bytes>& blocks) {
    Bytes f = header("WELL7", false, 0, 0, static_cast<uint8_t>(blocks.size()));
    for (const auto& b : blocks) f.insert(f.end(), b.begin(), b.end());
    return f;
}
// Copies the frame to the receive buffer without a bounds check, so a test frame must fit in
// abRecv. i is the poll that heads the group.
int parse(Rtu& r, const Bytes& f, size_t i = 0) {
    std::memcpy(r.c->abRecv, f.data(), f.size());
    return tf::wParseReply(*r.c, &r.node, i, r.c->abRecv, static_cast<int32_t>(f.size()));
}
// The loader's signature has no room for a test's own data, so the entry reaches iOneEntry through
// this global. Set it before each parse.
tf::ParseDefEntry g_entry;
int iOneEntry(tf::TotalflowContext& c, master::RtuNode*, const uint8_t*) {
    c._abParseDef[0] = g_entry.bCount;
    c._abParseDef[1] = g_entry.bType;
    c._abParseDef[2] = g_entry.bSize;
    c._uParseLen = 3;
    return tf::DEF_ARRAY;
}
}  // namespace

// With an integer address given, integer values go there unchanged; without one they are converted
// and stored as REAL32 bits at the other address. The 4-byte union case writes each word to both
// places, one element after the other. The 8-byte one uses 8 bytes per element and drops the
// second four, so 1, AA, 2, BB stores 1 and 2. UINT24 uses four bytes for three points and drops
// the fourth.
TEST(TotalflowParse, RegisterTypes) {
    struct Case {
        const char* name;
        tf::ParseDefEntry e;
        uint16_t r32, ints;
        uint16_t n;
        Bytes values;
        std::vector<Block> want;
    } cases[] = {
        {"REAL32 x3", {3, 10, 1}, 500, 0, 3, le32({1, 2, 3}), {{500, 3, {1, 2, 3}}}},
        {"UINT8 to integers", {14, 3, 1}, 500, 100, 2, {200, 7}, {{100, 2, {200, 7}}}},
        {"UINT8 to REAL32", {14, 3, 1}, 500, 0, 1, {200}, {{500, 1, {fbits(200.0f)}}}},
        {"SINT16 to REAL32", {8, 5, 1}, 500, 0, 1, {0xFE, 0xFF}, {{500, 1, {fbits(-2.0f)}}}},
        {"SINT32 with 4-byte union", {2, 0x28, 1}, 500, 100, 2, le32({7, 9}),
         {{100, 1, {7}}, {500, 1, {7}}, {101, 1, {9}}, {501, 1, {9}}}},
        {"REAL32 with 8-byte union", {2, 0x4A, 1}, 500, 0, 2, le32({1, 0xAA, 2, 0xBB}), {{500, 2, {1, 2}}}},
        {"UINT24 as three points", {1, 7, 1}, 0, 100, 1, {4, 2, 10, 0}, {{100, 3, {4, 2, 10}}}},
    };
    for (const Case& k : cases) {
        Rtu r({{0, 0, "1.2.0", k.n, k.r32, k.ints}});
        r.c->iLoadDefs = iOneEntry;
        g_entry = k.e;
        EXPECT_EQ(parse(r, regReply({block(regData(1, 2, 0, k.n, k.values))})), 0) << k.name;
        // The blocks of one poll record reach the database in a single write, so the inner loop
        // compares the blocks within that write.
        ASSERT_EQ(r.db.writes.size(), 1u) << k.name;
        const auto& got = r.db.writes[0];
        ASSERT_EQ(got.size(), k.want.size()) << k.name;
        for (size_t b = 0; b < got.size(); ++b) {
            EXPECT_EQ(got[b].addr, k.want[b].addr) << k.name << " block " << b;
            EXPECT_EQ(got[b].words, k.want[b].words) << k.name << " block " << b;
        }
    }
}

TEST(TotalflowParse, GroupsResultSlotTableAndFailures) {
    Rtu r({{0, 0, "0.10.0", 3, 500, 0, 0, 0, 0, 0, 0, 40100}, {255, 0, "0.10.3", 3, 600}, {255, 0, "0.10.6", 3, 700}});
    const Bytes b1 = block(regData(0, 10, 0, 3, le32({1, 2, 3})));
    const Bytes b2 = block(regData(0, 10, 3, 3, le32({4, 5, 6})));
    const Bytes b3 = block(regData(0, 10, 6, 3, le32({7, 8, 9})));
    const Bytes f = regReply({b1, b2, b3});
    EXPECT_EQ(parse(r, f), 0);
    ASSERT_EQ(r.db.writes.size(), 3u);
    EXPECT_EQ(r.db.writes[0][0].addr, 40100);
    // The result point 40100 goes first in the first record's write and holds the length of the
    // reply: 24 + 3 x 28 = 108 bytes.
    EXPECT_EQ(r.db.writes[0][0].words, std::vector<uint32_t>{static_cast<uint32_t>(f.size())});
    EXPECT_EQ(r.db.writes[1][0].addr, 600);
    EXPECT_EQ(r.db.writes[2][0].words, (std::vector<uint32_t>{7, 8, 9}));

    // A bad CRC in the second block: the first is written, the third not looked at.
    Bytes bad = b2;
    // Flips bits in the stored CRC and leaves the length pair valid, so the error is 4 (bad CRC)
    // and not the 3 that a bad length gives.
    bad.back() ^= 0x5A;
    r.db.writes.clear();
    EXPECT_EQ(parse(r, regReply({b1, bad, b3})), 4);
    EXPECT_EQ(r.db.writes.size(), 1u);

    struct Fail {
        const char* name;
        Bytes frame;
        int want;
    } fails[] = {
        {"NAK", header("WELL7", false, 1, 2, 126), 3},
        {"no blocks", regReply({}), 0},
        {"L beyond the bytes received", cat({header("WELL7", false, 0, 0, 1), Bytes{0x40, 0, 0xBF, 0xFF, 0, 2, 0, 10}}), 3},
        {"bad complement", cat({header("WELL7", false, 0, 0, 1), Bytes{0x0A, 0, 0, 0}, Bytes(12, 0)}), 3},
        {"compressed", regReply({block({1, 2, 0, 10, 0, 0, 0, 0, 0, 0})}), 3},
        {"wrong data kind", regReply({block({0, 1, 0, 10, 0, 0, 0, 0, 0, 0})}), 3},
        {"unmatched vector", regReply({block(regData(0, 9, 0, 1, le32({1})))}), 3},
        {"values beyond L", regReply({block(regData(0, 10, 0, 3, le32({1})))}), 3},
    };
    // Each frame has one defect. "L beyond the bytes received" has a correct complement, so only
    // its 64 announced bytes against the 8 present can fail it; "values beyond L" asks for three
    // 4-byte values and brings one. A reply without blocks is a success, so its writes are not
    // checked.
    for (const Fail& k : fails) {
        r.db.writes.clear();
        EXPECT_EQ(parse(r, k.frame), k.want) << k.name;
        if (k.want != 0) {
            EXPECT_TRUE(r.db.writes.empty()) << k.name;
        }
    }
    r.db.core.vRefuseWrites();
    EXPECT_EQ(parse(r, regReply({b1})), 3) << "a refused write is no success";
}

TEST(TotalflowParse, SystemSlotTableFillsApplicationTypes) {
    Rtu r({{0, 0, "0.3.0", 5, 0, 100}});
    r.db.core.vSetType(100, PT_UINT8);
    EXPECT_EQ(parse(r, regReply({block(regData(0, 3, 0, 5, {1, 4, 7, 10, 20}))})), 0);
    // Register k of array 0.3 is stored at abAppTypes[k + 1], the table the definition loader and
    // psCmdName read. The values are also written to the points, as for other polls.
    EXPECT_EQ(tohex(r.state.abAppTypes + 1, 5), "0104070A14");
    ASSERT_EQ(r.db.writes.size(), 1u);
    EXPECT_EQ(r.db.writes[0][0].words, (std::vector<uint32_t>{1, 4, 7, 10, 20}));
}

namespace {
Bytes recReply(const std::vector<Bytes>& blocks) {
    Bytes f = header("WELL7", true, 2, 2, static_cast<uint8_t>(blocks.size()));
    for (const auto& b : blocks) f.insert(f.end(), b.begin(), b.end());
    return f;
}
int parseRec(Rtu& r, const Bytes& f) {
    std::memcpy(r.c->abRecv, f.data(), f.size());
    return tf::wParseAbbReply(*r.c, &r.node, 0, r.c->abRecv, static_cast<int32_t>(f.size()));
}
// One DSID-85 record: UINT32 stamp, UINT16 flags, 18 REAL32 values.
Bytes logRecord(uint32_t stamp, uint16_t flags, uint32_t first) {
    // Each record is 4 + 2 + 18 x 4 = 78 bytes. The values are consecutive raw words rather than
    // floats, so a shifted or swapped value shows up in the comparison.
    Bytes b = le32({stamp});
    b.push_back(static_cast<uint8_t>(flags));
    b.push_back(static_cast<uint8_t>(flags >> 8));
    for (uint32_t k = 0; k < 18; ++k) {
        Bytes v = le32({first + k});
        b.insert(b.end(), v.begin(), v.end());
    }
    return b;
}
}  // namespace

TEST(TotalflowParse, Records) {
    Rtu r({{5, 85, "3.0", 2, 500, 100}});
    r.db.core.vSetType(100, PT_UINT32);
    // The three leading bytes belong to the block, not to each record. The second is the record
    // kind and the third the status; the refusals below change one of them at a time.
    const Bytes data = cat({Bytes{0, 5, 0}, logRecord(1000, 3, 10), logRecord(2000, 4, 40)});
    EXPECT_EQ(parseRec(r, recReply({block(data)})), 0);
    ASSERT_EQ(r.db.writes.size(), 1u);
    std::vector<std::pair<int32_t, std::vector<uint32_t>>> got;
    for (const auto& b : r.db.writes[0]) got.push_back({b.addr, b.words});
    std::vector<uint32_t> r1, r2;
    for (uint32_t k = 0; k < 18; ++k) r1.push_back(10 + k), r2.push_back(40 + k);
    // Integers and reals advance separately from record to record. Each record uses two integer
    // points and 18 reals, so the second starts at 102 and at 500 + 18 = 518.
    const decltype(got) want = {{100, {1000}}, {101, {3}}, {500, r1}, {102, {2000}}, {103, {4}}, {518, r2}};
    EXPECT_EQ(got, want);

    r.db.writes.clear();
    EXPECT_EQ(parseRec(r, recReply({block({0, 5, 3, 9})})), 3) << "status 3";
    EXPECT_TRUE(r.db.writes.empty());
    EXPECT_EQ(parseRec(r, recReply({block({0, 2, 0})})), 3) << "record kind 2";
    EXPECT_EQ(parseRec(r, header("WELL7", true, 3, 2, 133)), 3) << "error reply";
    // More records asked than the block holds: what it holds, then a data error.
    r.db.writes.clear();
    // Raises the number of records asked from 2 to 3 directly in the raw poll table.
    r.node.pPolls[36] = 3;
    EXPECT_EQ(parseRec(r, recReply({block(cat({Bytes{0, 5, 0}, logRecord(1, 1, 1), Bytes{1, 2, 3}}))})), 3);
}

TEST(TotalflowSpy, HandOverOfCaptures) {
    // Spy frame size: 3 + 2 x 4 (OpCode 4, count 4) + 3 x 4 (OpCode 8, count 3) = 23.
    Rtu r({{4, 0, "0.1.0", 4}, {8, 0, "0.2.0", 3}});
    r.node.params.uFlags = tf::FLAG_LISTEN_ONLY;
    EXPECT_EQ(tf::uSpyFrameSize(&r.node), 3u + 8 + 12);
    // The result is 0, not an error, so a listen-only RTU goes on to wait for a captured frame.
    EXPECT_EQ(tf::iProtSendPoll(*r.c, &r.node, 0), 0) << "a listen-only RTU sends nothing";
    auto* s = new prot::SpyResponseRecord;
    s->filter = {1, 4, 2, 0x77};
    s->wLength = 23;
    for (int k = 0; k < 23; ++k) s->abFrame[k] = static_cast<uint8_t>(k);
    // These two bytes hold the first and last values of the filter and must be set after the loop,
    // which would overwrite them.
    s->abFrame[0] = 1;
    s->abFrame[2] = 0x77;
    r.c->pSpy->pSpy = s;
    EXPECT_EQ(tf::iProtPollSpy(*r.c, &r.node, 0), tf::ST_DATA) << "stale";
    // The same capture is refused as stale until its age is raised; nothing else changes between
    // the two calls.
    s->uAge = 2;
    EXPECT_EQ(tf::iProtPollSpy(*r.c, &r.node, 0), 0);
    EXPECT_EQ(r.c->lRecvCount, 23);
    EXPECT_EQ(r.c->abRecv[22], 22);
    EXPECT_EQ(tf::iProtPollSpy(*r.c, &r.node, 1), tf::ST_TIMEOUT) << "no capture for OpCode 8";
    s->wLength = 22;
    // One byte short of the 23 that uSpyFrameSize computed, so the capture is treated as if there
    // were none.
    EXPECT_EQ(tf::iProtPollSpy(*r.c, &r.node, 0), tf::ST_TIMEOUT) << "a length the RTU's frames never have";
}

TEST(TotalflowPoll, SkipTestAndInvalidMarks) {
    // Test 3 (skip when not equal) against 5; the joined records follow the first.
    Rtu r({{255, 0, "0.10.0", 3, 500, 0, 0, 0, 30, 3, 5}, {260, 85, "3.0", 2, 600}, {255, 0, "0.9.0", 4, 700},
           {0, 0, "0.8.0", 1, 800}});
    ModuleMessage m{};
    // The second word is the poll number, counted from 1: 1 selects index 0 of the table. The last
    // part of the test rewrites just that word, at offset 2, with 9.
    saltrune::ByteWriter w(m.abData, 8);
    w.u16(1);
    w.u16(1);
    w.i32(1);
    r.db.core.vSetValue(30, 6);
    EXPECT_EQ(tf::ProtPoll(*r.c, &r.node, &m), 0) << "skipped";
    EXPECT_TRUE(r.db.sent.empty());
    r.db.core.vSetValue(30, 5);
    // Nothing answers, so the poll fails and sends one quality message for each record of the
    // group, with the start addresses 500, 600 and 700. The fourth record has command 0, heads its
    // own group and gets none.
    EXPECT_EQ(tf::ProtPoll(*r.c, &r.node, &m), tf::ST_FRAMING) << "made, and no device answers";
    ASSERT_EQ(r.db.sent.size(), 3u) << "the record and those above 253 after it";
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(r.db.sentCmds[k], CMD_SET_QUALITY);
        saltrune::ByteReader q(r.db.sent[k].data(), r.db.sent[k].size());
        EXPECT_EQ(q.i32(), 1);
        EXPECT_EQ(q.i32(), static_cast<int32_t>(500 + 100 * k));
    }
    saltrune::ByteWriter w2(m.abData + 2, 2);
    w2.u16(9);
    EXPECT_EQ(tf::ProtPoll(*r.c, &r.node, &m), tf::ST_INVALID) << "no such poll";
}

TEST(TotalflowPoll, NoTriesIsOneTry) {
    Rtu r({{0, 0, "0.10.0", 3, 500}});
    // A try count of 0 must still make one attempt. lLastTries shows it was made, and the single
    // message sent is the quality mark for the one record.
    r.node.params.lTries = 0;
    ModuleMessage m{};
    saltrune::ByteWriter w(m.abData, 8);
    w.u16(1);
    w.u16(1);
    w.i32(1);
    EXPECT_EQ(tf::ProtPoll(*r.c, &r.node, &m), tf::ST_FRAMING);
    EXPECT_EQ(r.node.circuitStore.lLastTries, 1);
    EXPECT_EQ(r.db.sent.size(), 1u);
}
