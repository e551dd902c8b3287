// The pure parts of a virtual RTU: the conversions a read-forward writes,
// the record that covers a command, its translation to the source RTU, the
// parts of a long write and the address a stored pulse takes.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "hex_bytes.hpp"
#include "virtual_rtu.hpp"

using namespace saltrune;
using namespace saltrune::pod;
using modbus_test::Bytes;
using modbus_test::hex;

namespace {

// Little-endian int32 words, as the payloads carry them.
Bytes W(std::initializer_list<int64_t> words) {
    Bytes b;
    for (int64_t w : words)
        for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(static_cast<uint64_t>(w) >> (8 * k)));
    return b;
}
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// A send length counts 12 bytes ahead of abData. It must therefore be at least 12: a length of 0,
// which means nothing was built, would put the end before the start.
Bytes payloadOf(const ModuleMessage& m, size_t uSend) { return Bytes(m.abData, m.abData + uSend - 12); }

// Source items of a typed read: each owns its value bytes.
struct Src {
    uint32_t uType = dbm::PT_UINT16;
    int64_t lValue = 0;
    bool bGood = true;
    Bytes abValue = {};  // for the wide types
};
// The items are views of the bytes held in store, so an Items object has to live as long as the
// build reads them. Reserving keeps the elements in place while the views are taken.
struct Items {
    std::vector<Bytes> store;
    std::vector<dbm::TypedItem> items;
    explicit Items(const std::vector<Src>& src) {
        store.reserve(src.size());
        uint32_t a = 1000;
        for (const Src& s : src) {
            // A source without bytes of its own gets its number as one 32-bit word; strings and
            // 64-bit values bring their full width.
            store.push_back(s.abValue.empty() ? W({s.lValue}) : s.abValue);
            dbm::TypedItem it;
            // Source addresses count from 1000, far from the destination 100 in the tests, so an
            // address taken from the wrong side would show in the expected bytes.
            it.uDescriptor = dbm::PointDescriptor::uMake(s.uType, a++, s.bGood ? dbm::DESC_QUALITY : 0);
            it.value = std::span<const uint8_t>(store.back());
            items.push_back(it);
        }
    }
};

std::vector<Src> good(std::initializer_list<int64_t> v) {
    std::vector<Src> s;
    for (int64_t x : v) s.push_back(Src{dbm::PT_UINT16, x});
    return s;
}

}  // namespace

// The low byte picks the form and the high byte can change it: 0x1xx unpacks bits, 0x4xx packs
// them, 0x2xx moves. A negative count reads as its size, -3 as 3. Joining needs two source values
// for each point, so a count of 3 reads 6.
TEST(VirtualPollType, KindsAndForms) {
    struct Row {
        uint16_t wType;
        int16_t iCount;
        PollKind eKind;
        Conv eConv;
        bool bHighFirst;
        int32_t iRead;
    } rows[] = {
        {5, 10, PollKind::ReadForward, Conv::Copy, false, 10},
        {0, -3, PollKind::ReadForward, Conv::Copy, false, 3},
        {0x105, 2, PollKind::ReadForward, Conv::Unpack, false, 2},
        {0x104, 2, PollKind::ReadForward, Conv::Unpack, true, 2},
        {0x405, 20, PollKind::ReadForward, Conv::Pack, false, 20},
        {11, 2, PollKind::ReadForward, Conv::Copy32, false, 2},
        {12, 2, PollKind::ReadForward, Conv::Copy256, false, 2},
        {15, 2, PollKind::ReadForward, Conv::Copy64, false, 2},
        {17, 2, PollKind::ReadForward, Conv::Copy64, false, 2},
        {24, 3, PollKind::ReadForward, Conv::Join, false, 6},
        {40, 3, PollKind::ReadForward, Conv::Join, true, 6},
        {20, 3, PollKind::ReadForward, Conv::Split, false, 3},
        {36, 3, PollKind::ReadForward, Conv::Split, true, 3},
        {13, 1, PollKind::ReadForward, Conv::Invalid, false, 1},
        {14, 1, PollKind::ReadForward, Conv::Invalid, false, 1},
        {0x805, 1, PollKind::ReadForward, Conv::Invalid, false, 1},
        {0x205, 4, PollKind::Move, Conv::Invalid, false, 4},
        {0x285, 4, PollKind::Move, Conv::Invalid, false, 4},
        {770, 5, PollKind::RunPod, Conv::Invalid, false, 5},
        {0x301, 5, PollKind::Nothing, Conv::Invalid, false, 5},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.wType);
        EXPECT_EQ(ePollKind(r.wType), r.eKind);
        // A read form has meaning for read-forwards alone, so the last three columns of the other
        // rows are not compared.
        if (r.eKind != PollKind::ReadForward) continue;
        const ReadForm f = xReadForm(r.wType, r.iCount);
        EXPECT_EQ(f.eConv, r.eConv);
        EXPECT_EQ(f.bHighFirst, r.bHighFirst);
        EXPECT_EQ(f.iReadCount, r.iRead);
    }
}

// The block is counted in destination points, not source values. Splitting doubles the count, 3 to
// 6, and unpacking takes 16 a value, 2 to 32. Packing rounds up, so 20 bits fill 2 points. Joined
// pairs are already counted as results and stay at 3.
TEST(VirtualPollType, DestinationBlockPoints) {
    struct Row {
        uint16_t wType;
        int16_t iCount;
        int32_t iPoints;
    } rows[] = {{5, 10, 10}, {5, -10, 10}, {20, 3, 6}, {36, 3, 6}, {24, 3, 3}, {0x105, 2, 32},
                {0x104, 2, 32}, {0x405, 20, 2}, {0x301, 4, 4}, {0x205, 7, 7}};
    for (const Row& r : rows) {
        VirtPollRecord p;
        p.wType = r.wType;
        p.iCount = r.iCount;
        EXPECT_EQ(iBlockPoints(p), r.iPoints) << r.wType;
    }
}

// Each payload is the RTU, then start, count and values, then 0, 0. In the unpack rows 0x8005 has
// bits 0, 2 and 15 set, and the two orders mirror each other. In the pack row the last four bits
// 1, 0, 1, 1 give 0xB000. A 32-byte string or a 64-bit value still counts as one point.
TEST(ReadForward, EveryConversion) {
    const Bytes text32 = cat(Bytes{'a', 'b', 'c'}, Bytes(29, 0));
    const Bytes long64 = hex("01 02 03 04 05 06 07 08");
    struct Row {
        const char* sName;
        uint16_t wType;
        std::vector<Src> src;
        Bytes abWrite;  // payload: RTU, blocks, end block
        int32_t iGood;
    } rows[] = {
        {"copy", 5, good({7, 8, 9}), W({1, 100, 3, 7, 8, 9, 0, 0}), 3},
        {"bit unpack, bit 0 first", 0x105, good({0x8005}),
         W({1, 100, 16, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}), 16},
        {"bit unpack, bit 15 first for low byte 4", 0x104, good({0x8005}),
         W({1, 100, 16, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0}), 16},
        {"bit pack: 16, then the 4 left in bits 15 to 12", 0x405,
         good({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 1, 1}), W({1, 100, 2, 0x8001, 0xB000, 0, 0}), 2},
        {"STRING-32", 11, {Src{dbm::PT_STRING32, 0, true, text32}}, cat(cat(W({1, 100, 1}), text32), W({0, 0})), 1},
        {"64-bit", 16, {Src{dbm::PT_LONG64, 0, true, long64}}, cat(cat(W({1, 100, 1}), long64), W({0, 0})), 1},
        {"24: first the low word", 24, good({0x1234, 0x5678, 0xFFFF, 0x0001}),
         W({1, 100, 2, 0x56781234, 0x0001FFFF, 0, 0}), 2},
        {"40: first the high word", 40, good({0x1234, 0x5678}), W({1, 100, 1, 0x12345678, 0, 0}), 1},
        {"20: low word first", 20, {Src{dbm::PT_UINT32, 0x56781234}}, W({1, 100, 2, 0x1234, 0x5678, 0, 0}), 2},
        {"36: high word first", 36, {Src{dbm::PT_UINT32, 0x56781234}}, W({1, 100, 2, 0x5678, 0x1234, 0, 0}), 2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.sName);
        Items it(r.src);
        ModuleMessage m{};
        ForwardWrite fw;
        // The result follows the items handed in, not the form's read count: the first row of type
        // 24 is given a count of 4, but its four items make two points.
        ASSERT_TRUE(bBuildForward(m, 77, 1, 100, xReadForm(r.wType, static_cast<int16_t>(r.src.size())), it.items,
                                  false, fw));
        EXPECT_EQ(m.lType, MT_VIRT);
        EXPECT_EQ(m.uCmd, CMD_WRITE_DATA);
        EXPECT_EQ(m.iReplyId, 77);
        EXPECT_EQ(payloadOf(m, fw.uSendLen), r.abWrite);
        // Good points are counted at the destination, so one unpacked value counts as 16 and
        // twenty packed bits as 2.
        EXPECT_EQ(fw.iGood, r.iGood);
        EXPECT_TRUE(fw.bad.empty());
    }
}

// A bad value closes the current block, and the next good one opens another at its own address:
// with 102 bad, the blocks are 100 to 101 and 103 to 104. Neighbouring bad points are gathered
// into one range. Ranges are in destination points, so a bad joined pair is one point and a bad
// unpacked value is 16.
TEST(ReadForward, BadQualitySplitsTheWrite) {
    struct Row {
        const char* sName;
        uint16_t wType;
        std::vector<Src> src;
        bool bIgnore;
        Bytes abWrite;  // empty: nothing written
        std::vector<std::pair<int32_t, int32_t>> bad;
    } rows[] = {
        {"third of five bad",
         5,
         {{5, 1}, {5, 2}, {5, 3, false}, {5, 4}, {5, 5}},
         false,
         W({1, 100, 2, 1, 2, 103, 2, 4, 5, 0, 0}),
         {{102, 1}}},
        {"ignore quality writes it all", 5, {{5, 1}, {5, 2}, {5, 3, false}}, true, W({1, 100, 3, 1, 2, 3, 0, 0}), {}},
        {"a run of bad at the end", 5, {{5, 1}, {5, 2, false}, {5, 3, false}}, false, W({1, 100, 1, 1, 0, 0}),
         {{101, 2}}},
        {"all bad: nothing written", 5, {{5, 1, false}, {5, 2, false}}, false, {}, {{100, 2}}},
        {"a bad half spoils its joined value", 24, {{5, 1}, {5, 2, false}, {5, 3}, {5, 4}}, false,
         W({1, 101, 1, 0x40003, 0, 0}), {{100, 1}}},
        {"a bad unpacked value marks its 16 points", 0x105, {{5, 1, false}, {5, 2}}, false,
         W({1, 116, 16, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), {{100, 16}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.sName);
        Items it(r.src);
        ModuleMessage m{};
        ForwardWrite fw;
        ASSERT_TRUE(bBuildForward(m, 77, 1, 100, xReadForm(r.wType, static_cast<int16_t>(r.src.size())), it.items,
                                  r.bIgnore, fw));
        if (r.abWrite.empty()) {
            // With every value bad the build still succeeds but leaves a send length of 0. That
            // case is kept apart because payloadOf cannot take such a length.
            EXPECT_EQ(fw.uSendLen, 0u);
        } else {
            EXPECT_EQ(payloadOf(m, fw.uSendLen), r.abWrite);
        }
        ASSERT_EQ(fw.bad.size(), r.bad.size());
        for (size_t k = 0; k < r.bad.size(); ++k) {
            EXPECT_EQ(fw.bad[k].iStart, r.bad[k].first);
            EXPECT_EQ(fw.bad[k].iCount, r.bad[k].second);
        }
    }
}

// Refusal is by type: the one item offered is good, and the build still returns false for each of
// the three.
TEST(ReadForward, TypesWithoutConversionAreRefused) {
    for (uint16_t t : {13, 14, 0x805}) {
        Items it(good({1}));
        ModuleMessage m{};
        ForwardWrite fw;
        EXPECT_FALSE(bBuildForward(m, 77, 1, 100, xReadForm(t, 1), it.items, false, fw)) << t;
    }
}

namespace {

// The source block starts at 500 here, so a translated address shows its offset directly: 503 is
// the point three in.
VirtPollRecord pollRec(uint16_t wType, int16_t iCount, uint32_t uDst, uint32_t uSrc = 500, uint16_t wSrcRtu = 5) {
    VirtPollRecord p;
    p.wSrcChannel = 1;
    p.wSrcRtu = wSrcRtu;
    p.uSrcAddr = uSrc;
    p.wType = wType;
    p.iCount = iCount;
    p.uDstAddr = uDst;
    return p;
}

}  // namespace

// The block's width depends on the command. Type 20 with a count of 3 covers a write on six
// points, 40100 to 40105, but a freeze on three, to 40102. A trap takes writes and no freezes,
// while the move at 0, which refuses writes, does cover a freeze of 5.
TEST(CommandCover, FirstCoveringRecordByType) {
    PodRtu rtu;
    rtu.polls = {
        pollRec(0x205, 10, 0),     // 0: a move: never covers a write
        pollRec(770, 5, 0),        // 1: a pod run: never covers
        pollRec(5, 10, 40001),     // 2: 40001..40010
        pollRec(5, 10, 40011),     // 3: 40011..40020
        pollRec(20, 3, 40100),     // 4: 6 points
        pollRec(24, 3, 40200),     // 5: 3 points
        pollRec(0x105, 2, 40300),  // 6: 32 points
        pollRec(0x301, 4, 40400),  // 7: a trap
        pollRec(1, 4, 10001),      // 8: coils
        pollRec(41, 4, 10101),     // 9: no pulses
    };
    struct Row {
        CmdKind e;
        int32_t lA;
        int iRecord;
    } rows[] = {
        {CmdKind::Write, 5, -1},     {CmdKind::Write, 40001, 2},  {CmdKind::Write, 40010, 2},
        {CmdKind::Write, 40011, 3},  {CmdKind::Write, 40021, -1}, {CmdKind::Write, 40105, 4},
        {CmdKind::Write, 40106, -1}, {CmdKind::Write, 40202, 5},  {CmdKind::Write, 40203, -1},
        {CmdKind::Write, 40331, 6},  {CmdKind::Write, 40332, -1}, {CmdKind::Write, 40403, 7},
        {CmdKind::Freeze, 40403, -1}, {CmdKind::Freeze, 40105, -1}, {CmdKind::Freeze, 40102, 4},
        {CmdKind::Freeze, 5, 0},     {CmdKind::Pulse, 10004, 8},  {CmdKind::Pulse, 10102, -1},
        {CmdKind::Pulse, 40001, 2},
    };
    for (const Row& r : rows)
        EXPECT_EQ(iFindCover(rtu, r.e, r.lA, 1), r.iRecord) << static_cast<int>(r.e) << " @ " << r.lA;
}

// k is the command's offset in the destination block, and iTaken tells how many of its points this
// part used up. For joined types the source address moves by 2k, so k = 3 gives 506. For split
// types it moves by k / 2, so k = 2 gives 501. For unpacked bits it moves by k / 16, so k = 18 is
// bit 2 of 501.
TEST(CommandTranslate, EveryWriteForm) {
    const Bytes text = cat(Bytes{'h', 'i'}, Bytes(30, 0));
    struct Row {
        const char* sName;
        VirtPollRecord r;
        CmdKind e;
        int32_t k, lN;
        Bytes abValues;
        Bytes abSent;  // payload to the task
        uint32_t uCmd;
        int32_t iTaken;
    } rows[] = {
        {"copy", pollRec(5, 10, 100), CmdKind::Write, 3, 2, W({11, 12}), W({5, 503, 2, 11, 12, 0, 0}), CMD_WRITE_DATA, 2},
        {"copy up to the block's end", pollRec(5, 10, 100), CmdKind::Write, 8, 10, W({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}),
         W({5, 508, 2, 1, 2, 0, 0}), CMD_WRITE_DATA, 2},
        {"STRING-32", pollRec(11, 2, 100), CmdKind::Write, 1, 1, text, cat(cat(W({5, 501, 1}), text), W({0, 0})),
         CMD_WRITE_DATA, 1},
        {"64-bit", pollRec(16, 2, 100), CmdKind::Write, 0, 1, hex("01 02 03 04 05 06 07 08"),
         cat(cat(W({5, 500, 1}), hex("01 02 03 04 05 06 07 08")), W({0, 0})), CMD_WRITE_DATA, 1},
        {"24 at k = 3 goes to S + 6 as 4 values", pollRec(24, 8, 100), CmdKind::Write, 3, 2, W({0x56781234, 0x00020001}),
         W({5, 506, 4, 0x1234, 0x5678, 0x0001, 0x0002, 0, 0}), CMD_WRITE_DATA, 2},
        {"40: the high word first", pollRec(40, 8, 100), CmdKind::Write, 0, 1, W({0x56781234}),
         W({5, 500, 2, 0x5678, 0x1234, 0, 0}), CMD_WRITE_DATA, 1},
        {"20: pairs to 32-bit values, the first the low word", pollRec(20, 4, 100), CmdKind::Write, 2, 4,
         W({0x1234, 0x5678, 1, 2}), W({5, 501, 2, 0x56781234, 0x00020001, 0, 0}), CMD_WRITE_DATA, 4},
        {"36: the first the high word", pollRec(36, 4, 100), CmdKind::Write, 0, 2, W({0x1234, 0x5678}),
         W({5, 500, 1, 0x12345678, 0, 0}), CMD_WRITE_DATA, 2},
        {"0x105 at k = 18: bits 2 to 4 of S + 1", pollRec(0x105, 2, 100), CmdKind::Write, 18, 3, W({1, 0, 5}),
         W({5, 501, 1, 0x14, 0, 0}), CMD_WRITE_DATA, 3},
        {"0x104 at k = 1: from bit 14 down", pollRec(0x104, 2, 100), CmdKind::Write, 1, 2, W({1, 1}),
         W({5, 500, 1, 0x6000, 0, 0}), CMD_WRITE_DATA, 2},
        {"bits past the register go in the next part", pollRec(0x105, 2, 100), CmdKind::Write, 14, 4, W({1, 1, 1, 1}),
         W({5, 500, 1, 0xC000, 0, 0}), CMD_WRITE_DATA, 2},
        {"0x405: a packed value back to its source points", pollRec(0x405, 20, 100), CmdKind::Write, 1, 1, W({0xA000}),
         W({5, 516, 4, 1, 0, 1, 0, 0, 0}), CMD_WRITE_DATA, 1},
        {"freeze of types 0 to 10", pollRec(9, 4, 100), CmdKind::Freeze, 1, 2, W({1, 0}), W({5, 501, 2, 1, 0, 0, 0}),
         CMD_FREEZE, 2},
        {"pulse of BOOLEAN: 12 bytes a point", pollRec(1, 4, 100), CmdKind::Pulse, 2, 1, W({500, 500, 1}),
         W({5, 502, 1, 500, 500, 1, 0, 0}), CMD_PULSE, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.sName);
        ModuleMessage m{};
        Translated t;
        Bytes v = r.abValues;
        // Zeros up to 4096 bytes give the translation more room than the count in each row calls
        // for, as in a full request buffer.
        v.resize(4096, 0);
        ASSERT_EQ(iTranslate(m, 77, r.e, r.r, r.k, r.lN, v, 0, t), 0);
        EXPECT_EQ(m.lType, MT_VIRT);
        EXPECT_EQ(m.iReplyId, 77);
        EXPECT_EQ(m.uCmd, r.uCmd);
        EXPECT_EQ(payloadOf(m, t.uSendLen), r.abSent);
        // Counted in the command's own points, not in values sent: the joined write takes 2 but
        // sends 4, and three bits go out as one register. The caller goes on from this number, so
        // a wrong unit would skip or repeat points.
        EXPECT_EQ(t.iTaken, r.iTaken);
    }
}

// Finding a cover is not enough. A pulse on a type 5 record is covered in the test above, yet its
// translation is refused here, as are a freeze of STRING-32 and a write of type 14.
TEST(CommandTranslate, UnsupportedTypesAreRefused) {
    struct Row {
        VirtPollRecord r;
        CmdKind e;
    } rows[] = {{pollRec(14, 2, 100), CmdKind::Write}, {pollRec(11, 2, 100), CmdKind::Freeze}, {pollRec(5, 2, 100), CmdKind::Pulse}};
    for (const Row& r : rows) {
        ModuleMessage m{};
        Translated t;
        Bytes v(64, 0);
        EXPECT_EQ(iTranslate(m, 77, r.e, r.r, 0, 1, v, 0, t), -1) << r.r.wType;
    }
}

// Two points of four bytes are used up. The address rises by 2 to 40011, the count falls to 8 and
// the values from 3 on move up behind the header, so the rest reads as a request of its own. The
// RTU word stays.
TEST(CommandSplit, ConsumeMovesTheRestToTheFront) {
    ModuleMessage m{};
    const Bytes req = W({1, 40009, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    std::memcpy(m.abData, req.data(), req.size());
    vConsume(m, 2, 4);
    // Three header words and the eight values left make 11 words, 44 bytes. What lies behind them
    // is not compared.
    EXPECT_EQ(Bytes(m.abData, m.abData + 44), W({1, 40011, 8, 3, 4, 5, 6, 7, 8, 9, 10}));
}

// The store address is base + 2 * (address - base), plus 1 for a negative first word. A base of -1
// stands for 40001 or 1, by the range the address is in. So 40005 gives 40001 + 8 = 40009, and
// 40000 with -500 gives 40001 - 2 + 1 = 40000. With a base of 100, 105 gives 110.
TEST(PulseAddress, BaseFromTheOwnRange) {
    struct Row {
        int32_t lA, lFirst, lThird, lBase, lAt;
    } rows[] = {
        {40005, 500, 0, -1, 40009},  // first pulse of the process
        {5, 500, 0, -1, 9},          // a later pulse in the other range keeps its own base
        {40005, 500, 0, -1, 40009},
        {40005, -500, 0, -1, 40010},  // negative pulses at the odd offset
        {40000, -500, 0, -1, 40000},  // 40000 with a negative pulse: the high base's test
        {1, 500, 0, -1, 1},
        {40005, 500, -1, -1, 40005},  // a third word below 0 keeps the address
        {105, 500, 0, 100, 110},      // a base the pods set
    };
    for (const Row& r : rows)
        EXPECT_EQ(lPulseStoreAddress(r.lA, r.lFirst, r.lThird, r.lBase), r.lAt) << r.lA << " " << r.lFirst;
}
