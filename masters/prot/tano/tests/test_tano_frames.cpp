// TANO frames as bytes in and out: requests, BCD, reply decoding, the
// serial receiver's resynchronisation and the modem path's frame search.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tano.hpp"

// Feeds fixed bytes to the frame builders, the decoder, the receiver and the two searches, and
// compares the results with values written out by hand. No serial line or RTU is involved. Reply
// computes its CRC with uTanoCrc itself, so the receiving tests lean on the request test, where
// the CRC bytes are literals.
uint8_t _fReconfigure = 0;

namespace {

using tano::TanoPollRecord;
using Bytes = std::vector<uint8_t>;

// Reads two digits at a time and skips spaces between pairs. A single digit at the end is dropped,
// and text that is not hex makes stoi throw.
Bytes Hex(const std::string& s) {
    Bytes v;
    for (size_t i = 0; i + 1 < s.size();) {
        if (s[i] == ' ') {
            ++i;
            continue;
        }
        v.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return v;
}

// Mind the crossed names: type fills wFormat, while fmt fills wSourceType.
TanoPollRecord Rec(uint16_t fn, uint16_t b2, uint16_t db, uint16_t type, uint16_t count, uint16_t fmt = 0,
                   uint16_t flags = 0) {
    TanoPollRecord r;
    r.wMsgType = fn;
    r.wGroup = b2;
    r.wSourceType = fmt;
    r.wConvert = flags;
    r.wPointAddress = db;
    r.wFormat = type;
    r.wCount = count;
    return r;
}

// A reply frame of RTU, frame byte 2 and function with its data and CRC.
Bytes Reply(uint8_t rtu, uint8_t b2, uint8_t fn, const Bytes& data) {
    // The length byte counts the data alone and holds at most 255. Four data bytes make an 11-byte
    // frame.
    Bytes f = {0x01, rtu, b2, fn, static_cast<uint8_t>(data.size())};
    f.insert(f.end(), data.begin(), data.end());
    const uint16_t c = tano::uTanoCrc(f.data(), f.size());
    f.push_back(c & 0xFF);
    f.push_back(c >> 8);
    return f;
}

TEST(TanoFrames, Requests) {
    uint8_t out[tano::AREA];
    ASSERT_EQ(tano::uBuildPoll(out, 5, Rec(9, 1, 40001, 4, 2)), 7u);
    EXPECT_EQ(Bytes(out, out + 7), Hex("01 05 01 09 00 6A 9C"));
    // A write record is no poll, so nothing is built.
    EXPECT_EQ(tano::uBuildPoll(out, 5, Rec(17, 1, 40001, 4, 2)), 0u);

    struct Case {
        const char* name;
        TanoPollRecord rec;
        int32_t A;
        std::vector<int32_t> v;
        std::string want;  // hex, or "" for COIL_OFF
    } cases[] = {
        {"analogue", Rec(17, 1, 40001, 4, 10), 40005, {0x1234}, "01 05 01 11 03 34 12 04 25 F7"},
        {"digital default", Rec(17, 0, 1, 1, 256), 12, {1}, "01 05 00 11 01 0B DD 83"},
        {"coil off", Rec(17, 0, 1, 1, 256), 12, {0}, ""},
        {"function 3", Rec(3, 2, 1, 1, 16), 3, {1}, ""},
    };
    // The index sent is the address less the record's start: 40005 - 40001 gives 04 behind the
    // value's bytes 34 12, and 12 - 1 gives 0B for the digital point.
    for (const auto& c : cases) {
        const int k = tano::iBuildWrite(out, 5, c.rec, c.A, static_cast<int32_t>(c.v.size()), c.v.data());
        // An empty want stands for two things: the coil that is off must give COIL_OFF, while
        // function 3 is passed over here and checked further down.
        if (c.want.empty() && std::string(c.name) == "coil off") {
            EXPECT_EQ(k, tano::COIL_OFF) << c.name;
            continue;
        }
        if (c.want.empty()) continue;
        ASSERT_GT(k, 0) << c.name;
        EXPECT_EQ(Bytes(out, out + k), Hex(c.want)) << c.name;
    }
    // BCD flags: 1234 goes out as 34 12.
    int32_t v = 1234;
    int k = tano::iBuildWrite(out, 5, Rec(17, 1, 40001, 4, 10, 0, 4), 40005, 1, &v);
    ASSERT_EQ(k, 10);
    EXPECT_EQ(out[5], 0x34);
    EXPECT_EQ(out[6], 0x12);
    // A coil pair 0, 1 writes the second point.
    int32_t pair[] = {0, 1};
    k = tano::iBuildWrite(out, 5, Rec(17, 0, 1, 1, 256), 12, 2, pair);
    ASSERT_EQ(k, 8);
    // Index 12 - 1 = 11 for the first point, plus one for the second.
    EXPECT_EQ(out[5], 12);
    // A bit of a 16-bit record: word index x 16 + the lowest set bit.
    int32_t w = 0x20;
    k = tano::iBuildWrite(out, 5, Rec(17, 0, 1, 4, 8), 2, 1, &w);
    ASSERT_EQ(k, 8);
    // Address 2 is word 1 of the record and 0x20 has bit 5 as its lowest, so 1 x 16 + 5 = 21.
    EXPECT_EQ(out[5], 21);
    // Function 3 carries no data; a poll record cannot be written.
    k = tano::iBuildWrite(out, 5, Rec(3, 2, 1, 1, 16), 3, 1, &w);
    ASSERT_EQ(k, 7);
    EXPECT_EQ(Bytes(out, out + 5), Hex("01 05 02 03 00"));
    // The 3 is a refusal and no length, as the shortest frame has 7 bytes.
    EXPECT_EQ(tano::iBuildWrite(out, 5, Rec(9, 2, 1, 1, 16), 3, 1, &w), 3);
}

TEST(TanoFrames, Bcd) {
    const Bytes a = Hex("34 12"), b = Hex("56 34 12"), t = Hex("12 05 08");
    EXPECT_EQ(tano::Bcd2Bin(a.data(), 2), 1234);
    EXPECT_EQ(tano::Bcd2Bin(b.data(), 3), 123456);
    // Only three bytes exist behind this pointer, so the count must be refused before anything is
    // read.
    EXPECT_EQ(tano::Bcd2Bin(b.data(), 7), -1);
    EXPECT_EQ(tano::BcdTank2Int16(t.data(), 3), 2392);
    EXPECT_EQ(tano::BcdTank2Int16(t.data(), 2), -1);
    uint8_t o[2] = {};
    // Two bytes hold four digits: the leading 12 is lost and the lowest pair comes first.
    tano::vBin2Bcd(123456, o, 2);
    EXPECT_EQ(o[0], 0x56);
    EXPECT_EQ(o[1], 0x34);
}

TEST(TanoFrames, ExpectedLengthAndDecoding) {
    std::vector<TanoPollRecord> t = {
        Rec(9, 1, 1, 1, 10),                 // bits: two bytes
        Rec(255, 1, 40001, 4, 2, 2),         // two words
        Rec(255, 1, 40011, 4, 2, 2, 4),      // two words in BCD
        Rec(255, 1, 40021, 4, 1, 6, 4),      // a tank level
        Rec(255, 1, 40031, 4, 2, 2, 2 | 1),  // swapped and inverted
        Rec(255, 1, 40041, 8, 1),            // one 32-bit value
        Rec(255, 1, 40051, 1, 8, 0, 8),      // bits with their order reversed
        Rec(9, 2, 40061, 4, 1, 1),           // the next poll: not part of this one
    };
    // Ten bits take two bytes. The sum ends before the last record, whose function 9 begins a new
    // poll, and comes to 29.
    EXPECT_EQ(tano::uExpectedLength(t, 0, 0), 7u + 2 + 4 + 4 + 3 + 4 + 4 + 1);
    Bytes data = Hex("05 02  34 12 FF 00  34 12 78 56  12 05 08  ED FE FF FF  01 02 03 04  80");
    Bytes f = Reply(5, 1, 0x89, data);
    std::vector<tano::Block> out;
    ASSERT_TRUE(tano::bDecodeReply(t, 0, f.data(), f.size(), out));
    ASSERT_EQ(out.size(), 7u);
    // Points start at the lowest bit: 05 sets points 0 and 2, and 02 in the second byte sets point
    // 9.
    EXPECT_EQ(out[0].values, (std::vector<int32_t>{1, 0, 1, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(out[1].values, (std::vector<int32_t>{0x1234, 0x00FF}));
    EXPECT_EQ(out[2].values, (std::vector<int32_t>{1234, 5678}));
    EXPECT_EQ(out[3].values, (std::vector<int32_t>{2392}));
    // ED FE is 0xFEED low byte first; swapped it is 0xEDFE, and inverted 0x1201.
    EXPECT_EQ(out[4].values, (std::vector<int32_t>{0x1201, 0}));
    EXPECT_EQ(out[5].values, (std::vector<int32_t>{0x04030201}));
    EXPECT_EQ(out[6].lAddress, 40051);
    // 80 has its top bit set, which the reversed order turns into the first point.
    EXPECT_EQ(out[6].values, (std::vector<int32_t>{1, 0, 0, 0, 0, 0, 0, 0}));
    // Shorter than its records: refused, nothing read past the frame.
    Bytes s = Reply(5, 1, 0x89, Hex("05 02 34"));
    EXPECT_FALSE(tano::bDecodeReply(t, 0, s.data(), s.size(), out));
}

TEST(TanoReceiver, ResynchronisesOnForeignAndBadFrames) {
    std::vector<TanoPollRecord> t5 = {Rec(9, 1, 40001, 4, 2, 2)};
    std::vector<TanoPollRecord> t6 = {Rec(9, 1, 40001, 4, 2, 2)};
    std::vector<tano::Peer> peers = {{5, &t5}, {6, &t6}};
    uint8_t req[7];
    tano::uBuildPoll(req, 5, t5[0]);
    const Bytes good = Reply(5, 1, 0x89, Hex("34 12 78 56"));
    Bytes bad = good;
    // Spoils a data byte and leaves header and length intact, so the frame is taken to its end and
    // fails on the CRC alone.
    bad[6] ^= 0xFF;
    struct Case {
        const char* name;
        Bytes line;
    } cases[] = {
        {"clean", good},
        {"noise first", [&] { Bytes b = Hex("FF 00 01"); b.insert(b.end(), good.begin(), good.end()); return b; }()},
        {"foreign address", [&] { Bytes b = Hex("01 07 01"); b.insert(b.end(), good.begin(), good.end()); return b; }()},
        {"another RTU's reply", [&] { Bytes b = Reply(6, 1, 0x89, Hex("00 00 00 00")); b.insert(b.end(), good.begin(), good.end()); return b; }()},
        {"bad CRC first", [&] { Bytes b = bad; b.insert(b.end(), good.begin(), good.end()); return b; }()},
        {"wrong function", [&] { Bytes b = Hex("01 05 01 83"); b.insert(b.end(), good.begin(), good.end()); return b; }()},
    };
    // Every line ends with the same good frame, and the receiver must deliver exactly that one.
    // RTU 6 is a known peer but not the one asked, so its valid reply must not be accepted.
    for (const auto& c : cases) {
        tano::Receiver rx;
        rx.pReq = req;
        rx.pPeers = &peers;
        uint8_t buf[tano::AREA] = {};
        int got = 0;
        for (uint8_t b : c.line)
            if ((got = rx.iFeed(buf, b)) == 1) break;
        ASSERT_EQ(got, 1) << c.name;
        // Comparing from the start of buf also shows that rejected bytes were moved out of the
        // way.
        EXPECT_EQ(Bytes(buf, buf + rx.uHeld), good) << c.name;
    }
    // A write's reply is taken whole, not ended at its first byte.
    uint8_t wreq[10];
    int32_t v = 5;
    tano::iBuildWrite(wreq, 5, Rec(17, 1, 40001, 4, 2), 40001, 1, &v);
    // An acknowledgement carries 0x84 instead of the request's 17 with bit 7 set. One data byte
    // makes it 8 bytes long.
    const Bytes ack = Reply(5, 1, 0x84, Hex("00"));
    tano::Receiver rx;
    rx.pReq = wreq;
    rx.pPeers = &peers;
    uint8_t buf[tano::AREA] = {};
    int got = 0;
    size_t fed = 0;
    for (uint8_t b : ack) {
        ++fed;
        if ((got = rx.iFeed(buf, b)) == 1) break;
    }
    EXPECT_EQ(got, 1);
    EXPECT_EQ(fed, ack.size());
}

TEST(TanoReceiver, HeaderSearchAndModemWindow) {
    std::vector<TanoPollRecord> t5 = {Rec(255, 3, 1, 1, 8), Rec(9, 1, 40001, 4, 2, 2)};
    std::vector<tano::Peer> peers = {{5, &t5}};
    struct Case {
        std::string in;
        size_t keep;
        size_t E;
    } cases[] = {
        {"01 02 01 05 01 89 04 AA", 6, 11},  // a header behind a bad start
        {"01 02 01 05", 2, 7},               // a partial one is kept
        {"01 02 01 09 01", 1, 7},            // an unknown RTU; the last start byte is kept
        {"00 01 05 03 89 04", 0, 7},            // frame byte 2 only of a continuation
    };
    // In the first line the header starts at offset 2, so six of eight bytes stay, and its length
    // byte 04 announces 4 + 7 = 11.
    for (const auto& c : cases) {
        Bytes b = Hex(c.in);
        size_t E = 0;
        EXPECT_EQ(tano::wSearch4SpyHeader(peers, b.size(), b.data(), &E), c.keep) << c.in;
        EXPECT_EQ(E, c.E) << c.in;
    }
    Bytes line = Hex("55");
    const Bytes r = Reply(5, 1, 0x89, Hex("34 12 78 56"));
    line.insert(line.end(), r.begin(), r.end());
    // The stray 55 in front puts the frame at offset 1, whether its length is given or taken from
    // the length byte.
    EXPECT_EQ(tano::lFindFrame(line.data(), line.size(), r.size()), 1);
    EXPECT_EQ(tano::lFindFrame(line.data(), line.size(), 0), 1);
    // With the last CRC byte missing there is no complete frame to find.
    EXPECT_EQ(tano::lFindFrame(line.data(), line.size() - 1, r.size()), -1);
}

}  // namespace
