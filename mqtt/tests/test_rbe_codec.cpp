// The RBE publishers' codec: typed replies into payload blocks as the hosts
// decode them, host writes into write requests, topics of the four forms and
// the host-file names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hex_bytes.hpp"
#include "rbe_codec.hpp"
#include "rbe_reply.hpp"
#include "saltrune/clients/dbm_records.hpp"

using modbus_test::Bytes;
using modbus_test::hex;
using modbus_test::show;
namespace dbm = saltrune::dbm;

namespace {

using rbe_test::Reply;

// Parses a reply and packs its items under the limits of the given build, so the same reply can be
// run through several builds. A failed parse is reported but does not stop the helper; the items
// found so far are still packed.
rbe::PackResult pack(const Bytes& reply, rbe::Build build = rbe::Build::Main) {
    std::vector<rbe::RbeItem> items;
    EXPECT_TRUE(rbe::bParseRbeItems(reply, items));
    return rbe::xPackRbe(items, rbe::xLimits(build));
}

// One header as the hosts read it.
std::string header(uint32_t addr, uint32_t type, uint32_t count) {
    // Address above bit 12, type in bits 7 to 11, count in bits 0 to 6. header(100, 1, 9) is
    // 0x64000 + 0x80 + 9, printed as 00064089. Nothing is masked here, so a count above 127 would
    // run into the type bits.
    const uint32_t h = (addr << 12) | (type << 7) | count;
    char s[16];
    std::snprintf(s, sizeof s, "%08X", h);
    return s;
}

TEST(RbePack, BlocksAsTheHostsDecodeThem) {
    Reply nine;
    // Points 100 and 108 are true. Booleans fill a byte from bit 0 upward, so point 100 gives 01
    // in the first byte and point 108, the ninth, gives 01 in the second.
    for (uint32_t i = 0; i < 9; ++i) nine.item(dbm::PT_BOOLEAN, 100 + i, i == 0 || i == 8);
    Reply gap;
    // Address 12 is missing, so 10 and 11 share a block and 13 needs a header of its own.
    gap.item(dbm::PT_UINT16, 10, 0x1234).item(dbm::PT_UINT16, 11, 0xABCD).item(dbm::PT_UINT16, 13, 7);
    Reply mixed;
    mixed.item(dbm::PT_REAL32, 20, 0x3F800000).item(dbm::PT_SINT32, 21, 0xFFFFFFFE);
    Reply small;
    // The first two values are wider than their types: 0x1FF must shrink to FF and 0xFFFF8001 to
    // 8001.
    small.item(dbm::PT_SINT8, 30, 0x1FF).item(dbm::PT_SINT16, 31, 0xFFFF8001).item(dbm::PT_LONG64, 32,
                                                                                    0x0102030405060708ull);
    Reply opaque;  // counted, no value bytes
    opaque.item(dbm::PT_SINT24, 40, 5).item(dbm::PT_SINT24, 41, 6);
    struct Case {
        const char* name;
        Bytes reply;
        std::string want;
        int32_t lNext;
    } cases[] = {
        {"nine booleans: two bytes, the ninth in bit 0 of the second", nine.end(), header(100, 1, 9) + "0101", 109},
        {"a gap in the addresses opens a new block", gap.end(),
         header(10, 5, 2) + "1234ABCD" + header(13, 5, 1) + "0007", 14},
        {"a new type opens a new block", mixed.end(),
         header(20, 10, 1) + "3F800000" + header(21, 8, 1) + "FFFFFFFE", 22},
        {"low byte, low half, 8 bytes big-endian", small.end(),
         header(30, 2, 1) + "FF" + header(31, 4, 1) + "8001" + header(32, 16, 1) + "0102030405060708", 33},
        {"types without value bytes are counted", opaque.end(), header(40, 6, 2), 42},
    };
    // The single-record check is an ASSERT because records[0] is read right after it. The next
    // address is one past the last point packed: 13 + 1 = 14 in the gap case, 41 + 1 = 42 for the
    // points that carry no value bytes.
    for (const Case& c : cases) {
        rbe::PackResult r = pack(c.reply);
        ASSERT_EQ(r.records.size(), 1u) << c.name;
        EXPECT_EQ(show(r.records[0]), show(hex(c.want))) << c.name;
        EXPECT_EQ(r.lNextAddress, c.lNext) << c.name;
    }
}

TEST(RbePack, A128PointRunSplitsAt127) {
    Reply r;
    // The count field has seven bits, so 127 is the most a header can hold. Point 128, at 40001 +
    // 127 = 40128, must open a second block although neither type nor address breaks the run.
    for (uint32_t i = 0; i < 128; ++i) r.item(dbm::PT_UINT16, 40001 + i, i);
    rbe::PackResult p = pack(r.end());
    ASSERT_EQ(p.records.size(), 1u);
    const Bytes& b = p.records[0];
    // Two headers of 4 bytes and 128 values of 2 bytes make 264. The second header starts at 4 +
    // 254 = 258, which is where it is read below.
    ASSERT_EQ(b.size(), 4 + 127 * 2 + 4 + 2u);
    EXPECT_EQ(show(Bytes(b.begin(), b.begin() + 4)), show(hex(header(40001, 5, 127))));
    EXPECT_EQ(show(Bytes(b.begin() + 258, b.begin() + 262)), show(hex(header(40128, 5, 1))));
}

TEST(RbePack, String32KeepsThirtyOneCharactersInTheMainBuildOnly) {
    // Thirty-two characters fill the field to its last byte and leave no room for a terminating
    // zero, which is where the two builds differ.
    const std::string s32(32, 'A');
    Reply r;
    r.text(dbm::PT_STRING32, 7, s32);
    const Bytes reply = r.end();
    const Bytes main = pack(reply, rbe::Build::Main).records.at(0);
    const Bytes x = pack(reply, rbe::Build::X).records.at(0);
    ASSERT_EQ(main.size(), 36u);
    // The value starts after the 4-byte header, so 4 + 31 is the last byte of the field. The main
    // build puts a zero there, build X keeps the character; the record stays at 36 bytes.
    EXPECT_EQ(main[4 + 30], 'A');
    EXPECT_EQ(main[4 + 31], 0);
    EXPECT_EQ(x[4 + 31], 'A');
}

TEST(RbePack, ALongReadGoesOutInRecordsNoneBeyondTheBuildsLimit) {
    // 16 texts of 256 bytes pass the break size within one read (the last
    // build's larger break size would take a record past what it publishes).
    Reply r;
    // The texts are two or three characters long but take 256 bytes in a record, so the sixteen
    // points need 4096 value bytes and go out as two records in each of the three builds.
    for (uint32_t i = 0; i < 16; ++i) r.text(dbm::PT_STRING256, 500 + i, "t" + std::to_string(i));
    const Bytes reply = r.end();
    for (rbe::Build b : {rbe::Build::Main, rbe::Build::X, rbe::Build::Two}) {
        const rbe::RbeLimits lim = rbe::xLimits(b);
        rbe::PackResult p = pack(reply, b);
        ASSERT_EQ(p.records.size(), 2u);
        size_t points = 0;
        for (const Bytes& rec : p.records) {
            // Headers are big-endian, so byte 3 holds the count in its low seven bits; its top bit
            // belongs to the type and is masked off.
            EXPECT_LE(rec.size(), lim.uPublishMax);
            // Every record starts with a block header of its own.
            points += rec[3] & 0x7F;
            // One header plus 256 bytes for each counted point must account for the whole record.
            // That shows that a record holds one block and that no text is split between two
            // records.
            EXPECT_EQ(rec.size(), 4 + 256u * (rec[3] & 0x7F));
        }
        EXPECT_EQ(points, 16u);
        EXPECT_EQ(p.lNextAddress, 516);
    }
}

TEST(RbePack, BlockBitsKeepRbeBlocksApart) {
    Reply r;
    // Four neighbours of one type would normally form one block. The start bit on point 2 opens a
    // block, the RBE bit on point 3 continues it, and point 4, with neither bit, falls outside it:
    // 1, then 2 and 3, then 4.
    r.item(dbm::PT_UINT16, 1, 1).item(dbm::PT_UINT16, 2, 2, dbm::DESC_BLOCK_START)
        .item(dbm::PT_UINT16, 3, 3, dbm::DESC_BLOCK_RBE).item(dbm::PT_UINT16, 4, 4);
    rbe::PackResult p = pack(r.end());
    EXPECT_EQ(show(p.records.at(0)),
              show(hex(header(1, 5, 1) + "0001" + header(2, 5, 2) + "00020003" + header(4, 5, 1) + "0004")));
}

TEST(RbeItems, EveryItemIsSteppedByItsRealSize) {
    Reply r;
    // The events and utf items lie between plain values and have sizes of their own. A wrong step
    // over either would make the items at addresses 4 and 5 come out wrong.
    r.item(dbm::PT_UINT16, 1, 11).events(2, 3).utf(3).item(dbm::PT_UINT16, 4, 44).text(dbm::PT_STRING32, 5, "x");
    const Bytes reply = r.end();
    std::vector<rbe::RbeItem> items;
    ASSERT_TRUE(rbe::bParseRbeItems(reply, items));
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[3].uAddress(), 4u);
    // Item values are held low byte first: 44 sits in value[0] here and is turned round to 002C
    // when packed.
    EXPECT_EQ(items[3].value[0], 44);
    EXPECT_EQ(items[4].uType(), dbm::PT_STRING32);
    rbe::PackResult p = rbe::xPackRbe(items, rbe::xLimits(rbe::Build::Main));
    // The events and utf points leave a header with no value bytes. The text "x" becomes 78
    // followed by 31 zero bytes, which fills its 32-byte field.
    EXPECT_EQ(show(p.records.at(0)), show(hex(header(1, 5, 1) + "000B" + header(2, 14, 1) + header(3, 13, 1) +
                                              header(4, 5, 1) + "002C" + header(5, 11, 1) + "78" + std::string(62, '0'))));

    // Replies that end inside an item or carry no end item fail without reading past them.
    Bytes cut = Reply().item(dbm::PT_UINT16, 1, 1).events(2, 2).end();
    cut.resize(cut.size() - 20);
    EXPECT_FALSE(rbe::bParseRbeItems(cut, items));
    // Reading b without calling end() leaves the end item off, so the bytes stop exactly behind a
    // complete item. That must fail too, not count as a normal finish.
    Bytes noEnd = Reply().item(dbm::PT_UINT16, 1, 1).b;
    EXPECT_FALSE(rbe::bParseRbeItems(noEnd, items));
    // This reply has its end item, so the type number 25 is what makes the parse fail.
    Bytes unknown = Reply().item(25, 1, 1).end();
    EXPECT_FALSE(rbe::bParseRbeItems(unknown, items));
}

TEST(RbePayloads, SequenceFirstAllBigEndian) {
    // The record is already in wire order and is copied behind the sequence number unchanged; 7
    // becomes 00000007.
    const Bytes data = hex("00064081" "1234");
    EXPECT_EQ(show(rbe::vDataPayload(7, data, rbe::xLimits(rbe::Build::Main))), show(hex("00000007" "00064081" "1234")));
    EXPECT_EQ(show(rbe::vStatusPayload(2, 3)), show(hex("00000002" "00000003")));
    // The array starts zeroed, so the six characters of the name are followed by ten zero bytes
    // and the path takes its full 16 bytes in the payload.
    std::array<char, 16> path{};
    std::memcpy(path.data(), "Ether1", 6);
    EXPECT_EQ(show(rbe::vGatewayPayload(1, false, {10, 0, 0, 9}, path)),
              show(hex("00000001" "0A000009" "457468657231" "00000000000000000000")));
    // With the flag true the payload ends after the sequence number; the address and path passed
    // in are not used.
    EXPECT_EQ(show(rbe::vGatewayPayload(1, true, {10, 0, 0, 9}, path)), show(hex("00000001")));
}

// ---------------------------------------------------------------- topics

rbe::TopicSet topics(uint32_t form) { return {form, "HCP", "GW1", 9}; }

TEST(RbeTopics, TheFourForms) {
    // Channel 1, RTU 5 and the RTU's name. Forms 0 and 1 take the name from here, forms 2 and 3
    // the numbers.
    const rbe::RtuRef pump{1, 5, "PUMP5"};
    struct Case {
        // Forms 0 and 1 name the gateway GW1, forms 2 and 3 use its number 9. Forms 1 and 3 leave
        // the channel out, which is why pump 5 on channel 1 is 9/1/5 in form 2 but 9/5 in form 3.
        // The birth topic and the filters have no RTU part, so they differ only between names and
        // numbers.
        uint32_t form;
        const char *data, *death, *birth, *tags, *cmd0, *cmd1;
    } cases[] = {
        {0, "RBE/HCP/GW1/FIELD/PUMP5", "RBE/HCP/DEATH/GW1/FIELD/PUMP5", "RBE/HCP/BIRTH/GW1", "1203~~tags~HCP~GW1~FIELD~PUMP5",
         "cmd/GW1/#", "cmd/HCP/GW1/#"},
        {1, "RBE/HCP/GW1/PUMP5", "RBE/HCP/DEATH/GW1/PUMP5", "RBE/HCP/BIRTH/GW1", "1203~~tags~HCP~GW1~PUMP5", "cmd/GW1/#",
         "cmd/HCP/GW1/#"},
        {2, "RBE/HCP/9/1/5", "RBE/HCP/DEATH/9/1/5", "RBE/HCP/BIRTH/9", "1203~~tags~HCP~9~1~5", "cmd/9/#", "cmd/HCP/9/#"},
        {3, "RBE/HCP/9/5", "RBE/HCP/DEATH/9/5", "RBE/HCP/BIRTH/9", "1203~~tags~HCP~9~5", "cmd/9/#", "cmd/HCP/9/#"},
    };
    for (const Case& c : cases) {
        const rbe::TopicSet t = topics(c.form);
        EXPECT_EQ(rbe::sRbeDataTopic(t, "FIELD", 1, pump), c.data);
        EXPECT_EQ(rbe::sRtuStatusTopic(t, false, "FIELD", 1, pump), c.death);
        EXPECT_EQ(rbe::sGatewayTopic(t, "BIRTH"), c.birth);
        EXPECT_EQ(rbe::sTagTarget(t, 3, "FIELD", pump), c.tags);
        EXPECT_EQ(rbe::sHostFilter(t, "cmd", 0), c.cmd0);
        EXPECT_EQ(rbe::sHostFilter(t, "cmd", 1), c.cmd1);
        // Index 3 must give the same filter as index 1, with the HCP part in it; index 0 gives the
        // one without.
        EXPECT_EQ(rbe::sHostFilter(t, "cmd", 3), c.cmd1);
    }
}

TEST(RbeTopics, HostTopicsFindTheirRtu) {
    rbe::ChannelNames names;
    // The index is the channel number. FIELD is chosen as a prefix of FIELD2 to show that the
    // lookup compares beginnings and goes through the channels in order.
    names[1] = "FIELD";
    names[2] = "FIELD2";
    // The expected results are positions in this list, not RTU numbers, and -1 means no match.
    // PUMP5 with number 5 exists on channels 1 and 2, so the channel part of a topic decides
    // between positions 0 and 2.
    const std::vector<rbe::RtuRef> rtus = {{1, 5, "PUMP5"}, {2, 6, "TANK6"}, {2, 5, "PUMP5"}};
    struct Case {
        uint32_t form;
        const char* topic;
        int want;
    } cases[] = {
        {0, "cmd/GW1/FIELD/PUMP5", 0},
        {0, "cmd/GW1/FIELD2/TANK6", 1},  // "FIELD" begins "FIELD2" too; its RTUs do not hold TANK6
        {0, "cmd/GW1/FIELD2/PUMP5", 0},  // the first channel whose name begins the text wins
        {0, "cmd/GW1/OTHER/PUMP5", -1},
        {1, "cmd/GW1/TANK6", 1},
        {2, "cmd/9/2/5", 2},
        {2, "cmd/9/16/5", -1},
        {2, "cmd/9/x/5", -1},  // no number is no channel 0
        {2, "cmd", -1},
        {3, "cmd/9/6", 1},
        {3, "cmd/9/7", -1},
    };
    for (const Case& c : cases) {
        std::string t = c.topic;
        EXPECT_EQ(rbe::wValidateRtu(topics(c.form), names, rtus, t), c.want) << c.form << " " << c.topic;
    }
    // FIELD2 is channel 2, yet the answer is 1, because the name of channel 1 already matches the
    // beginning of the text.
    EXPECT_EQ(rbe::wValidateChannel(topics(0), names, "sys/GW1/FIELD2"), 1);
    EXPECT_EQ(rbe::wValidateChannel(topics(2), names, "sys/9/15"), 15);
    // Channel 15 is the highest number accepted.
    EXPECT_EQ(rbe::wValidateChannel(topics(2), names, "sys/9/16"), -1);
    // Form 1 topics carry no channel, so even a known channel name gives -1.
    EXPECT_EQ(rbe::wValidateChannel(topics(1), names, "sys/GW1/FIELD"), -1);
    EXPECT_TRUE(rbe::bValidateSaltrune(topics(0), "sys/HCP/GW1"));
    // Form 2 compares the gateway number, and 8 is not the 9 set in topics().
    EXPECT_FALSE(rbe::bValidateSaltrune(topics(2), "sys/HCP/8"));
}

TEST(RbeTopics, RemovingTheHcpId) {
    // The id is removed only where it directly follows the given prefix. A result of 1 means the
    // topic was changed in place; with 0 it must come back untouched, as when the id stands at the
    // end or the prefix is another one.
    struct Case {
        const char* topic;
        int want;
        const char* after;
    } cases[] = {
        {"sys/HCP/GW1", 1, "sys/GW1"},
        {"sys/HCPX/GW1", 1, "sys//GW1"},  // the HCP_ID and the one character after it go
        {"sys/HCP", 1, "sys/"},
        {"cmd/HCP/GW1", 0, "cmd/HCP/GW1"},
        {"sys/GW1/HCP", 0, "sys/GW1/HCP"},
    };
    for (const Case& c : cases) {
        std::string t = c.topic;
        EXPECT_EQ(rbe::wRemoveHCP_ID(topics(0), "sys/", t), c.want) << c.topic;
        EXPECT_EQ(t, c.after) << c.topic;
    }
}

// ------------------------------------------------------------ host writes

TEST(RbeHostWrites, SlotsAsTheRequestCarriesThem) {
    // Ten booleans take two bytes; the next block's header follows them.
    const Bytes p = hex(header(100, 1, 10) + "0502" + header(40001, 4, 2) + "FFFE0102" + header(7, 10, 1) + "3F800000" +
                        header(8, 15, 1) + "0102030405060708");
    // The blocks have different value sizes, so a wrong length for one would misplace the header
    // of the next. Four writes with the right contents show that the decoder stayed in step.
    std::vector<rbe::HostWrite> w;
    ASSERT_EQ(rbe::eDecodeHostWrites(p, rbe::Build::Main, w), rbe::WriteEnd::Done);
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(w[0].lAddress, 100);
    EXPECT_EQ(w[0].lCount, 10);
    // Each boolean takes a 4-byte slot, low byte first. 05 sets bits 0 and 2, so slots 0 and 2 are
    // 1; 02 sets bit 1 of the second byte, which is point 9, so the last slot is 1.
    EXPECT_EQ(show(w[0].slots), show(hex("01000000" "00000000" "01000000" "00000000" "00000000" "00000000" "00000000"
                                         "00000000" "00000000" "01000000")));
    // Slots are little-endian while the payload is big-endian: FFFE becomes FE FF and two zero
    // bytes.
    EXPECT_EQ(show(w[1].slots), show(hex("FEFF0000" "02010000")));  // zero-extended, not sign-extended
    EXPECT_EQ(show(w[2].slots), show(hex("0000803F")));
    EXPECT_EQ(show(w[3].slots), show(hex("0807060504030201")));
}

TEST(RbeHostWrites, EndsAndLimits) {
    // One vector serves all the calls below. The decoder replaces its contents, as the empty
    // result for the two-byte payload shows, so the counts do not add up from call to call.
    std::vector<rbe::HostWrite> w;
    // A block whose values run past the payload is dropped; blocks before it stay.
    EXPECT_EQ(rbe::eDecodeHostWrites(hex(header(1, 5, 1) + "0001" + header(2, 5, 3) + "0001"), rbe::Build::Main, w),
              rbe::WriteEnd::Truncated);
    // The second block announces three values, 6 bytes, but 2 are left. The write for address 1 is
    // kept although the result is Truncated.
    EXPECT_EQ(w.size(), 1u);
    EXPECT_EQ(rbe::eDecodeHostWrites(hex("0001"), rbe::Build::Main, w), rbe::WriteEnd::Truncated);
    EXPECT_TRUE(w.empty());
    // Four bytes after a block are no block.
    EXPECT_EQ(rbe::eDecodeHostWrites(hex(header(1, 5, 1) + "0001" + header(2, 5, 1)), rbe::Build::Main, w),
              rbe::WriteEnd::Done);
    EXPECT_EQ(w.size(), 1u);
    // 127 texts of 256 bytes go out as requests that each fit one message.
    Bytes big = hex(header(300, 12, 127));
    // 4 + 127 * 256 = 32516 bytes, the largest text block a header can announce.
    big.resize(4 + 127 * 256, 'z');
    ASSERT_EQ(rbe::eDecodeHostWrites(big, rbe::Build::Main, w), rbe::WriteEnd::Done);
    // The pieces must join without a gap or an overlap: each one starts where the one before it
    // ended, and together they hold all 127 points.
    int32_t next = 300, total = 0;
    for (const rbe::HostWrite& h : w) {
        EXPECT_EQ(h.lAddress, next);
        EXPECT_LE(h.slots.size(), rbe::HOST_WRITE_SLOTS_MAX);
        EXPECT_EQ(h.slots.size(), 256u * h.lCount);
        next += h.lCount;
        total += h.lCount;
    }
    EXPECT_EQ(total, 127);
}

TEST(RbeHostWrites, TypesEachBuildWrites) {
    // A good block stands on both sides of the questionable one. The number of writes then tells
    // the outcomes apart: 3 when it is written, 2 when it is passed over, 1 when decoding stops
    // there.
    const Bytes real64 = hex(header(1, 5, 1) + "0001" + header(8, 15, 1) + "0102030405060708" + header(9, 5, 1) + "0002");
    // The SINT24 header has no value bytes behind it, so passing over it means stepping just its 4
    // bytes to reach the block at address 9.
    const Bytes sint24 = hex(header(1, 5, 1) + "0001" + header(8, 6, 1) + header(9, 5, 1) + "0002");
    struct Case {
        const char* name;
        const Bytes& p;
        rbe::Build b;
        rbe::WriteEnd end;
        size_t writes;
        uint32_t stopType;
    } cases[] = {
        {"main writes REAL-64", real64, rbe::Build::Main, rbe::WriteEnd::Done, 3, 0},
        {"X writes REAL-64", real64, rbe::Build::X, rbe::WriteEnd::Done, 3, 0},
        {"Two stops at REAL-64", real64, rbe::Build::Two, rbe::WriteEnd::UnknownType, 1, 15},
        {"main passes over SINT24", sint24, rbe::Build::Main, rbe::WriteEnd::Done, 2, 0},
        {"X stops at SINT24", sint24, rbe::Build::X, rbe::WriteEnd::UnknownType, 1, 6},
    };
    for (const Case& c : cases) {
        std::vector<rbe::HostWrite> w;
        // The optional outputs are checked only after a stop at an unknown type. They then hold
        // the type and the address of the block that caused it, here address 8.
        uint32_t t = 0;
        int32_t a = 0;
        EXPECT_EQ(rbe::eDecodeHostWrites(c.p, c.b, w, &t, &a), c.end) << c.name;
        EXPECT_EQ(w.size(), c.writes) << c.name;
        if (c.end == rbe::WriteEnd::UnknownType) {
            EXPECT_EQ(t, c.stopType) << c.name;
            EXPECT_EQ(a, 8) << c.name;
        }
    }
}

// ------------------------------------------------------------ host files

TEST(RbeHostFiles, ZukhexTurnsHexTextIntoBytes) {
    struct Case {
        const char* topic;
        std::string payload;
        const char* topicAfter;
        Bytes want;
    } cases[] = {
        {"file/GW1/FIELD/PUMP5/a.bin/zukhex", "4869\r\n", "file/GW1/FIELD/PUMP5/a.bin", {0x48, 0x69}},
        {"file/GW1/FIELD/PUMP5/a.bin/zukhex", "48zz", "file/GW1/FIELD/PUMP5/a.bin", {0x48}},
        {"file/GW1/FIELD/PUMP5/a.bin/zukhex", "hello", "file/GW1/FIELD/PUMP5/a.bin", Bytes{'h', 'e', 'l', 'l', 'o'}},
        {"file/GW1/FIELD/PUMP5/a.bin/zukhex", "48 G", "file/GW1/FIELD/PUMP5/a.bin", Bytes{'4', '8', ' ', 'G'}},
        {"file/GW1/FIELD/PUMP5/a.txt", "4869", "file/GW1/FIELD/PUMP5/a.txt", Bytes{'4', '8', '6', '9'}},
    };
    for (const Case& c : cases) {
        std::string t = c.topic;
        // Topic and payload are changed in place, so each case works on copies. The suffix goes
        // from the topic even when the payload is kept as text, as with "hello" and "48 G";
        // without the suffix, "4869" stays four characters.
        std::vector<uint8_t> p(c.payload.begin(), c.payload.end());
        rbe::bTakeZukhex(t, p);
        EXPECT_EQ(t, c.topicAfter);
        EXPECT_EQ(show(p), show(c.want)) << c.payload;
    }
}

TEST(RbeHostFiles, NamesStayInTheirFolder) {
    std::tm t{};
    // tm_year counts from 1900 and tm_mon from 0, so month 11 is December and the stamp reads
    // 20261214. The seconds stay 0 from the initialiser.
    t.tm_year = 2026 - 1900, t.tm_mon = 11, t.tm_mday = 14, t.tm_hour = 10, t.tm_min = 15;
    std::string path;
    ASSERT_TRUE(rbe::bHostFilePath("file/S1/C1/R5/ab.txt", 1, 5, t, 3, path));
    // The stamp is followed by the number 3, then the topic with its slashes turned into tildes,
    // then the channel and RTU as 1_5.
    EXPECT_EQ(path, "/usr/saltrune/q_file/20261214-101500-3_file~S1~C1~R5~ab.txt~~1_5");
    ASSERT_TRUE(rbe::bHostFilePath("file/S1/my file", 0, 0, t, 0, path));
    // With channel and RTU both 0 this file goes to the temporary folder, and the space in the
    // name becomes an underscore.
    EXPECT_EQ(path, "/tmp/saltrune/20261214-101500-0_file~S1~my_file~~0_0");
    ASSERT_TRUE(rbe::bHostFilePath("file/S1/C1/R5/../../x", 1, 5, t, 3, path));
    // The last slash must be the one right behind the folder. The slashes of "../../" have become
    // tildes like the others, so the dots are just part of one file name.
    EXPECT_EQ(path.rfind('/'), std::string("/usr/saltrune/q_file").size());
    // A tilde stands for a slash in the file names, so one that is already in the topic is
    // refused: "file/S1/a~b" would otherwise be written like "file/S1/a/b".
    for (const char* bad : {"file/S1/C1/R5/~..~..~etc~passwd", "file/~", "file/S1/a~b"})
        EXPECT_FALSE(rbe::bHostFilePath(bad, 1, 5, t, 3, path)) << bad;
    // 300 characters are more than the 255 bytes common Linux file systems allow for one name.
    EXPECT_FALSE(rbe::bHostFilePath("file/" + std::string(300, 'n'), 1, 5, t, 3, path));
}

TEST(RbeClock, HalfwayTowardAHostThatIsALittleBehind) {
    const int64_t now = 1'800'000'000;
    struct Case {
        // Seconds by which the host is ahead. Ahead by any amount shown, or behind by 100 or more,
        // its time is taken as it is. From 5 to 99 behind the clock moves half the way, rounded
        // toward zero: -5 gives -2 and -99 gives -49. From 0 to 4 behind nothing is set.
        int32_t d;
        bool set;
        int64_t want;
    } cases[] = {
        {1, true, now + 1},     {0, false, 0},          {-3, false, 0},         {-4, false, 0},
        {-5, true, now - 2},    {-50, true, now - 25},  {-99, true, now - 49},  {-100, true, now - 100},
        {-200, true, now - 200}, {5000, true, now + 5000},
    };
    for (const Case& c : cases) {
        int64_t got = 0;
        // The host time is passed as 32 bits; the largest case, 1,800,005,000, still fits a signed
        // value.
        EXPECT_EQ(rbe::bHostClock(now, static_cast<int32_t>(now + c.d), got), c.set) << c.d;
        if (c.set) {
            EXPECT_EQ(got, c.want) << c.d;
        }
    }
}

}  // namespace
