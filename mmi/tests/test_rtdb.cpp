// The point-database screens over a fake message port and a small point
// database, the operator's keys typed into a pseudo-terminal.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "console_fake.hpp"
#include "console_settings.hpp"
#include "console_state.hpp"
#include "diagnostics.hpp"
#include "request.hpp"
#include "rtdb_forms.hpp"
#include "rtdb_screens.hpp"
#include "saltrune_test/fake_dbm.hpp"
#include "saltrune_test/fake_root.hpp"
#include "saltrune_test/fake_scan.hpp"

using namespace saltrune::dbm;

namespace {

using namespace console_fake;
using Reply = console_fake::Answer;

// Queue ids on the fake port. CHAN1 goes into _alChans[1] and is the launcher's queue; the
// launcher in turn hands out SCAN1, DBM1 and RTU5 by name. The values must differ, since the tests
// tell receivers apart by them.
constexpr int CHAN1 = 100, SCAN1 = 101, RTU5 = 105, DBM1 = 102;
// 777 is 0x309, so in a request the segment id reads 09 03 00 00. The UTF-STRING tests look for
// those four bytes.
constexpr int32_t SHM_ID = 777;

// RTU 5's node in the shared point database, answering as the database
// does: UINT16 1-4 (3 offline), SINT32 10-11, REAL32 20-21, STRING-32
// 30-31, EVENTS 40, UTF-STRING 50 (its text through the console's segment).
void vNode(saltrune_test::FakeDbmCore& db) {
    // Points narrower than 32 bits still take a four-byte value, low byte first, so 0x1234 is
    // stored as 34 12 00 00.
    auto u32 = [](uint32_t v) {
        std::vector<uint8_t> b(4);
        std::memcpy(b.data(), &v, 4);
        return b;
    };
    const uint32_t u16s[] = {0x00FF, 0x1234, 0, 65535};
    for (int i = 0; i < 4; ++i) db.vSetPoint(1 + i, PT_UINT16, u32(u16s[i]));
    // Point 3 keeps its value 0 while it is offline. The value forms print it as 0000 or 0, and
    // the online form alone tells it from a real zero.
    db.vSetQuality(3, false);
    db.vSetPoint(10, PT_SINT32, u32(static_cast<uint32_t>(-5)));
    db.vSetPoint(11, PT_SINT32, u32(100000));
    float f = 1.5f;
    uint32_t fb;
    std::memcpy(&fb, &f, 4);
    db.vSetPoint(20, PT_REAL32, u32(fb));
    db.vSetPoint(21, PT_REAL32, u32(0));
    // The zero fill ends the six-letter name inside its 32 bytes. PUMP-B can reuse the buffer
    // because it has the same length and leaves nothing of PUMP-A behind.
    std::vector<uint8_t> s(32, 0);
    std::memcpy(s.data(), "PUMP-A", 6);
    db.vSetPoint(30, PT_STRING32, s);
    std::memcpy(s.data(), "PUMP-B", 6);
    db.vSetPoint(31, PT_STRING32, s);
    // The same four bytes are shown in two ways: as one word, low byte first, 03 01 10 00 becomes
    // 00100103, and field by field as queues 3 and 1, maximum 16, overflow 0.
    db.vSetPoint(40, PT_EVENTS, {3, 1, 16, 0});
    db.vSetUtf(50, {'h', 'i'});
    db.vTypedAsDatabase();
    db.vRawAsDatabase();
    db.vStrictAddresses();
    db.vAnswerInfo();
}

// Fixture that joins the console's globals to the fakes. A test queues the operator's lines with
// vKeys, runs one screen through sOut, then checks both the printed text and the requests recorded
// by the port.
class Rtdb : public TerminalTest {
protected:
    void SetUp() override {
        TerminalTest::SetUp();
        _pMsg2 = reinterpret_cast<char*>(msg2);
        _iShmHandle = SHM_ID;
        _pShmAttach = seg;
        vNode(db);
        // The database fake gets the same id and buffer as the console's own globals, so the bytes
        // it puts in the segment are what the screen reads, and a test can look at seg directly
        // after an override.
        db.vUtfSegment(SHM_ID, seg, sizeof seg);
        _alChans[1] = CHAN1;
        launcher.sSystemName = "FIELD";
        launcher.names = {{"SCAN", SCAN1}, {"DBM", DBM1}};
        // An RTU is found by its child name with five digits, so RTU 5 must be listed as Rtu00005.
        // RTUs 7 and 9 are left out on purpose, and the refusal tests depend on that.
        launcher.children = {{"SCAN", SCAN1}, {"Rtu00005", RTU5}};
        launcher.vServeOn(port, CHAN1);
        scan.vRtu(5, {5, 0, 3600, 12, 3, 2, 1, 0, 0});
        scan.vServeOn(port, SCAN1);
        // The RTU's module knows its two name requests. Any other command gets ERR_NOT_SUPPORTED,
        // so a screen that asked it for more would meet an error and not an invented answer.
        port.servers[RTU5] = [](uint32_t c, const ModuleMessage&, size_t) -> Reply {
            if (c == CMD_GET_CFG_NAME) return text("PUMP");
            if (c == CMD_GET_DIAG_NAME) return text("MBPOLL01");
            return fail(ERR_NOT_SUPPORTED);
        };
        db.vServeOn(port, DBM1);
    }
    void TearDown() override {
        TerminalTest::TearDown();
        // The globals outlive the fixture object, whose seg and msg2 they point into. They are
        // cleared here so that a later test cannot reach memory that is gone.
        _pShmAttach = nullptr;
        _iShmHandle = -1;
        _pMsg2 = nullptr;
    }
    // A plain byte array may start at any address. The alignment lets the console use the buffer
    // as a ModuleMessage.
    alignas(ModuleMessage) uint8_t msg2[CONSOLE_MSG2_SIZE] = {};
    uint8_t seg[CONSOLE_SHM_SIZE] = {};
    saltrune_test::FakeDbmCore db;
    saltrune_test::FakeRoot launcher;
    saltrune_test::FakeScan scan;
    // The writes sent to the database, each payload as its sender counted it.
    std::vector<Bytes> writes() const {
        std::vector<Bytes> v;
        for (const auto& w : port.to(DBM1, CMD_WRITE_DATA)) v.push_back(w.payload);
        return v;
    }
};

// Kept apart from the listing because the paging test expects the heading a second time, after a
// skip.
constexpr const char* HEADING = "\n  Data Type    Count  Address\n  ----------   -----  -------";
// A run is a stretch of neighbouring addresses with one type, shown by type, count and first
// address. Points 1 to 4 therefore make one row with count 4, and this text must change together
// with vNode.
const std::string LISTING = std::string(HEADING) +
                            "\n  UINT16           4       1"
                            "\n  SINT32           2      10"
                            "\n  REAL32           2      20"
                            "\n  STRING-32        2      30"
                            "\n  EVENTS           1      40"
                            "\n  UTF-STRING       1      50";

TEST_F(Rtdb, DumpListsTheRunsAndShowsTheUint16RunInEachForm) {
    // Channel 1, RTU 5, start address 1, count 4. The hex form comes without being asked for; f, b
    // and o then pick the other forms at the Redisplay prompt, n leaves it, and the empty line
    // ends the screen.
    vKeys({"1", "5", "1", "4", "f", "b", "o", "n", ""});
    const std::string out = sOut(vRtdbDump);
    EXPECT_NE(out.find(LISTING + "\n\nEnter Starting Point Address "), std::string::npos) << out;
    EXPECT_NE(out.find("\n\nData type is Unsigned 16 Bit (HEXADECIMAL)\n  1)- 00ff 1234 0000 ffff\nRedisplay"),
              std::string::npos) << out;
    EXPECT_NE(out.find("\n\nData type is Unsigned 16 Bit (FORMATTED)\n  1)-   255  4660     0 65535\nRedisplay"),
              std::string::npos) << out;
    EXPECT_NE(out.find("(BINARY HIGH to LOW Bits)\n  1)- 00000000-11111111 00010010-00110100 00000000-00000000 "
                       "11111111-11111111\nRedisplay"),
              std::string::npos) << out;
    EXPECT_NE(out.find("(ONLINE/offline)\n  1)- ONLINE  ONLINE  offline ONLINE \nRedisplay"), std::string::npos) << out;
    EXPECT_NE(out.find("Redisplay (Y/N/F/H/B/O/A where F=Formatted, H=Hex, B=Bin O=Online A=Auto) ? "), std::string::npos);
    const auto reads = port.of(CMD_READ_TYPED);
    // One read for the first display and one for each of the three redisplays: a change of form
    // fetches the points again and does not reprint old values. The payload is three words, RTU 5,
    // address 1 and count 4.
    ASSERT_EQ(reads.size(), 4u);
    EXPECT_EQ(sHex(reads[0].payload, 12), "05 00 00 00 01 00 00 00 04 00 00 00");
}

TEST_F(Rtdb, AutoRefreshRedisplaysUntilAnAnswerEndsIt) {
    vKeys({"1", "5", "1", "4", "a", "1"});
    // The answer comes after the first delay ran out: 'F' ends the auto
    // refresh and shows the formatted form once.
    std::thread later([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        vKeys({"f", "n", ""});
    });
    const std::string out = sOut(vRtdbDump);
    // The join comes before the assertions. A failing ASSERT returns from the test, and destroying
    // a thread that is still joinable would end the whole test program.
    later.join();
    const std::string sAuto = "B=Bin O=Online, Q=Quit) ? ";
    const size_t first = out.find(sAuto);
    ASSERT_NE(first, std::string::npos) << out;
    // A second auto prompt proves that the display was refreshed once the delay ran out, before
    // any answer was typed.
    EXPECT_NE(out.find(sAuto, first + 1), std::string::npos) << out;
    // The auto form adds the date and time to its heading. They differ from run to run, so the
    // line is matched by pattern.
    EXPECT_TRUE(std::regex_search(out, std::regex("\\(HEXADECIMAL\\)    \\d+/\\d+/\\d+ \\d+:\\d\\d:\\d\\d\n  1\\)-")))
        << out;
    const size_t fmt = out.find("(FORMATTED)\n  1)-");
    ASSERT_NE(fmt, std::string::npos) << out;
    // After the formatted display the prompt offers A=Auto again, where the auto prompt offers
    // Q=Quit. This shows that the refresh has really ended.
    EXPECT_NE(out.find("O=Online A=Auto) ? ", fmt), std::string::npos) << out;
}

TEST_F(Rtdb, DumpCountLimitsAndTheShortenedAnswer) {
    // The screen itself refuses 251 and returns to the RTU prompt, which is why 5 and 1 are typed
    // again. The count 250 passes that check, and it is the database that answers with error 9.
    vKeys({"1", "5", "1", "251", "5", "1", "250", "", ""});
    const std::string out = sOut(vRtdbDump);
    EXPECT_NE(out.find("\nERROR: Too many registers requested 251"), std::string::npos) << out;
    EXPECT_NE(out.find("\n\nERROR 9 from DBM. Too many points!  press ENTER "), std::string::npos) << out;
    // 251 never went out; 250 did.
    const auto reads = port.of(CMD_READ_TYPED);
    ASSERT_EQ(reads.size(), 1u);
    // The last word is fa, that is 250, so the one read that went out belongs to the second
    // attempt.
    EXPECT_EQ(sHex(reads[0].payload, 12), "05 00 00 00 01 00 00 00 fa 00 00 00");
}

TEST_F(Rtdb, DumpOfOtherTypesEventsAndTheUtfSegment) {
    // Replaces the two bytes from vNode with four: two letters and one character of two bytes in
    // UTF-8. The size on the screen counts bytes, so it says 4 and not 3.
    db.vSetUtf(50, {'h', 'i', 0xC3, 0xA9});
    vKeys({"1", "5", "10", "2", "f", "n", "5", "20", "2", "f", "n", "5", "30", "2", "f", "n", "5", "40", "1", "o", "n", "5",
           "50", "n", ""});
    const std::string out = sOut(vRtdbDump);
    EXPECT_NE(out.find("Signed 32 Bit (FORMATTED)\n 10)-           -5       100000\n"), std::string::npos) << out;
    EXPECT_NE(out.find("IEEE 32 Bit (FORMATTED)\n 20)-      1.500000      0.000000\n"), std::string::npos) << out;
    EXPECT_NE(out.find("32 char String (FORMATTED)\n 30)- <PUMP-A                          > <PUMP-B                          >"
                       "\n     )-"),
              std::string::npos) << out;
    EXPECT_NE(out.find("\n\nData type is TIME-STAMP EVENT\n 40)- 00100103\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n 40)- QUE(0)=003 QUE(1)=001 Max=16 OverFlow=0\n"), std::string::npos) << out;
    // The UTF point: no count prompt, the segment id in the count word.
    EXPECT_NE(out.find("\nShared Memory for UTF_STR Last Size=4 bytes\n\n  0)-  68 69 C3 A9\n"), std::string::npos) << out;
    const auto raw = port.of(CMD_READ_DATA);
    ASSERT_EQ(raw.size(), 3u);  // events twice (hex, online), the UTF point once
    // RTU 5, address 0x32 which is 50, and then the segment id 0x309 in the place where other
    // reads carry the point count.
    EXPECT_EQ(sHex(raw[2].payload, 12), "05 00 00 00 32 00 00 00 09 03 00 00");
}

TEST_F(Rtdb, DumpReadsEveryUtfPointThroughTheSegment) {
    // A second UTF-STRING run lies outside the range the walk notes.
    db.vSetPoint(51, PT_UINT16, {0, 0, 0, 0});
    db.vSetUtf(52, {'h', 'i'});
    vKeys({"1", "5", "52", "n", ""});
    const std::string out = sOut(vRtdbDump);
    EXPECT_EQ(out.find("Enter Point Count"), std::string::npos) << out;
    EXPECT_NE(out.find("\nShared Memory for UTF_STR Last Size=2 bytes\n\n  0)-  68 69\n"), std::string::npos) << out;
    // Point 52 must be recognised as UTF-STRING from its type. If it were taken for an ordinary
    // point, the screen would ask for a count and send a typed read.
    EXPECT_TRUE(port.of(CMD_READ_TYPED).empty());
    const auto raw = port.of(CMD_READ_DATA);
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(sHex(raw[0].payload, 12), "05 00 00 00 34 00 00 00 09 03 00 00");
}

TEST_F(Rtdb, OverrideWalkListsTheLastRunTwice) {
    // Without the UTF and event points the string run at 30 is the last one in the database, which
    // is the row this test looks at.
    db.vErase(50);
    db.vErase(40);
    vKeys({"1", "5", ""});
    const std::string out = sOut(vRtdbOverride);
    EXPECT_NE(out.find("RTDB Overide!!! "), std::string::npos);
    EXPECT_NE(out.find("\n  STRING-32        2      30\n  STRING-32        2      30\n\nEnter Starting Point Address "),
              std::string::npos) << out;
}

TEST_F(Rtdb, OverrideOfARealPointWritesOneBlock) {
    // Address 20, count 1. The text abc is refused and the same point is asked again, so 2.5 is
    // its second answer; the refused entry must not cause a write of its own.
    vKeys({"1", "5", "20", "1", "abc", "2.5", "", ""});
    const std::string out = sOut(vRtdbOverride);
    EXPECT_NE(out.find("\nEnter Real32 @ 20 (-NAN+1 to +NAN-1) [1.5] "), std::string::npos) << out;
    EXPECT_NE(out.find("Not a value of this point: abc"), std::string::npos) << out;
    EXPECT_NE(out.find("\nSet 1 Values @ 20.  Press ENTER"), std::string::npos) << out;
    ASSERT_EQ(writes().size(), 1u);
    // RTU 5, block {20, 1, 2.5f}, end block.
    EXPECT_EQ(sHex(writes()[0]), "05 00 00 00 14 00 00 00 01 00 00 00 00 00 20 40 00 00 00 00 00 00 00 00");
    // The current value came on the second buffer's type.
    const auto reads = port.of(CMD_READ_DATA);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].type, 2077);
}

TEST_F(Rtdb, OverrideOfStringsAndAnAbandonedBlock) {
    // The first value is cut at its blank, so VALVE-1 is stored. After the write, address 1 and
    // count 2 open a new block; 7 answers point 1 and the empty line leaves at point 2.
    vKeys({"1", "5", "30", "2", "VALVE-1 rest", "PUMP-C", "", "1", "2", "7", ""});
    const std::string out = sOut(vRtdbOverride);
    EXPECT_NE(out.find("\nEnter Short String @ 30 (0 to 32 chars) [PUMP-A] "), std::string::npos) << out;
    ASSERT_EQ(writes().size(), 1u);
    // The 20 bytes are the RTU word, the address and count of the block, and the end block of
    // eight. The two strings take 32 bytes each, starting at offsets 12 and 44.
    ASSERT_EQ(writes()[0].size(), 20u + 64u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(writes()[0].data() + 12)), "VALVE-1");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(writes()[0].data() + 44)), "PUMP-C");
    // The second block was left at its second point: nothing more written.
    EXPECT_NE(out.find("\nEnter Uint16 @ 2 (0 to 65535) [4660] "), std::string::npos) << out;
    EXPECT_EQ(writes().size(), 1u);
}

TEST_F(Rtdb, OverrideRefusesWhatDoesNotFitOneRequest) {
    std::vector<uint8_t> s(256, 0);
    // Sixteen points, 60 to 75. Their values alone are 16 * 256 = 4096 bytes, already more than
    // the 4044 a request may hold.
    for (int a = 60; a < 76; ++a) db.vSetPoint(a, PT_STRING256, s);
    db.vSetUtf(50, {'a'});
    vKeys({"1", "5", "60", "16", ""});
    std::string out = sOut(vRtdbOverride);
    EXPECT_NE(out.find("\nERROR: 16 values of 256 bytes do not fit one request (4044 bytes).  Press ENTER "),
              std::string::npos) << out;
    // One byte above the limit of 4054. The count is refused before any byte is asked for, and
    // nothing is written.
    vKeys({"1", "5", "50", "4055", ""});
    out = sOut(vRtdbOverride);
    EXPECT_NE(out.find("\nShared Memory for UTF_STR Last Size=1 bytes\n\n  0)-  61\nHow Many bytes to Change [1] "),
              std::string::npos) << out;
    EXPECT_NE(out.find("\nERROR: 4055 bytes do not fit, at most 4054.  Press ENTER "), std::string::npos) << out;
    EXPECT_TRUE(writes().empty());
    EXPECT_TRUE(port.of(CMD_WRITE_DATA).empty());
    EXPECT_TRUE(rtdb::bOverrideFits(PT_STRING256, 15));
    // A UINT16 takes four bytes in the request. 1006 of them plus the 20 bytes around a block make
    // exactly 4044; 1007 make 4048 and are refused. For REAL64, 504 * 8 + 20 = 4052 is too much as
    // well.
    EXPECT_TRUE(rtdb::bOverrideFits(PT_UINT16, 1006));
    EXPECT_FALSE(rtdb::bOverrideFits(PT_UINT16, 1007));
    EXPECT_FALSE(rtdb::bOverrideFits(PT_REAL64, 504));
}

TEST_F(Rtdb, OverrideUtfBytesGoThroughTheSegment) {
    // Three bytes for point 50: 65 is decimal for 41, x42 is hex, zz is refused and byte 2 is
    // asked again, then 67 gives 43. The final y confirms the entry.
    vKeys({"1", "5", "50", "3", "65", "x42", "zz", "67", "y", ""});
    const std::string out = sOut(vRtdbOverride);
    EXPECT_NE(out.find("Enter Byte-0 [x68] "), std::string::npos) << out;
    // The stored text is two bytes long, so the third byte has no old character and is offered as
    // x00.
    EXPECT_NE(out.find("Enter Byte-2 [x00] "), std::string::npos) << out;
    EXPECT_NE(out.find("\n...You entered 3 bytes...\n\n  0)-  41 42 43\n"), std::string::npos) << out;
    ASSERT_EQ(writes().size(), 1u);
    EXPECT_EQ(sHex(writes()[0]), "05 00 00 00 32 00 00 00 01 00 00 00 09 03 00 00 00 00 00 00 00 00 00 00");
    // The message carries just the segment id as the value of the point. The text travels in the
    // segment: a two-byte length, low byte first, then the bytes, here 03 00 and 41 42 43.
    EXPECT_EQ(sHex(std::vector<uint8_t>(seg, seg + 5)), "03 00 41 42 43");
}

TEST_F(Rtdb, DiagsMaskModesAndUnknownRtus) {
    vKeys({"1", "4", "-1", "", "", "2", "5", "0", "", "1", "7", "", "", ""});
    const std::string out = sOut(vRtdbDiags);
    EXPECT_NE(out.find("\nSetting RTDB-Rtu -1 to Enable \nDump"), std::string::npos) << out;
    EXPECT_NE(out.find("\nSetting RTDB-Rtu 5 to Disable \nStatus"), std::string::npos) << out;
    EXPECT_NE(out.find("\n\nUnknown RTU 7.  Press ENTER "), std::string::npos) << out;
    const auto sets = port.of(CMD_SET_DIAG);
    // RTU 7 is no child of the launcher, so the third choice ends in the Unknown RTU line and
    // sends no request.
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].qid, DBM1);
    // The RTU travels in the upper two bytes of the word: ff ff for -1, and 05 00 for RTU 5 in the
    // next request.
    EXPECT_EQ(sHex(sets[0].travels, 4), "06 00 ff ff");
    EXPECT_EQ(sHex(sets[1].travels, 4), "04 03 05 00");
}

TEST_F(Rtdb, DiagsWithoutTheChannelsDatabaseSetsNothing) {
    // Channel 1 still answers, but it no longer knows any database, so the lookup fails and the
    // screen must stop before it sends a mask.
    launcher.names.clear();
    launcher.children.clear();
    vKeys({"1", ""});
    const std::string out = sOut(vRtdbDiags);
    EXPECT_NE(out.find("\n\nERROR: DBM-1 not found.  Press Enter "), std::string::npos) << out;
    EXPECT_TRUE(port.of(CMD_SET_DIAG).empty());
}

TEST_F(Rtdb, WalkPagesSkipsAndEndsOnEscape) {
    db.vClearPoints();
    // The gap after each address keeps neighbours from joining, which gives 30 rows. The twentieth
    // is 1 + 2 * 19 = 39, so the page prompt must follow 39 and precede 41.
    for (int a = 1; a <= 60; a += 2) db.vSetPoint(a, PT_UINT16, {0, 0, 0, 0});
    // 30 runs of one point: the page prompt after 20 lines; skip to 51.
    vKeys({"1", "5", "51", "", ""});
    std::string out = sOut(vRtdbDump);
    EXPECT_NE(out.find("\n  UINT16           1      39\nPress ESC to break out of list or Skip to Start Address "),
              std::string::npos) << out;
    // Address 41 would be the next row. It is missing because the skip to 51 passes over 41 to 49,
    // and the list starts again under a new heading.
    EXPECT_EQ(out.find("      41"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string(HEADING) + "\n  UINT16           1      51"), std::string::npos) << out;
    vKeys({"1", "5", "\x1b", "", ""});
    out = sOut(vRtdbDump);
    EXPECT_EQ(out.find("      41"), std::string::npos) << out;
    EXPECT_NE(out.find("Skip to Start Address \n\nEnter Starting Point Address "), std::string::npos) << out;
}

TEST_F(Rtdb, ChannelAndRtuRefusals) {
    vKeys({"16", ""});
    EXPECT_NE(sOut(vRtdbDump).find("\nChannel Range Error. Press ENTER "), std::string::npos);
    vKeys({"2", ""});
    EXPECT_NE(sOut(vRtdbDump).find("\nChannel Not Found. Press ENTER "), std::string::npos);
    vKeys({"1", "9", ""});
    EXPECT_NE(sOut(vRtdbOverride).find("\n\nERROR: RTU 9 not found in 1.  Press Enter "), std::string::npos);
    // The three refusals, channel out of range, channel without a queue and RTU without a child,
    // come before the database is asked about its points.
    EXPECT_TRUE(port.of(CMD_GET_INFO).empty());
}

TEST(RtdbForms, TypedPointsByModeAndType) {
    // Builds one entry of a typed answer: a descriptor word made of type, address and quality,
    // followed by the value bytes. An entry is thus 8 bytes long for a four-byte value and 12 for
    // an eight-byte one.
    auto slot = [](uint32_t t, uint32_t a, std::vector<uint8_t> v, bool q = true) {
        std::vector<uint8_t> b(4);
        const uint32_t d = PointDescriptor::uMake(t, a, q ? DESC_QUALITY : 0);
        std::memcpy(b.data(), &d, 4);
        b.insert(b.end(), v.begin(), v.end());
        return b;
    };
    struct Case {
        uint32_t type;
        std::vector<uint8_t> value;
        int mode;
        const char* out;
    };
    // Some rows pin choices that are easy to undo. SINT8 ff prints as 255, not -1. SINT16 takes
    // its sign from the low 16 bits, so feff0000 is -2, and its hex form drops the upper half.
    // SINT24 is shown as the whole word in hex even when formatted. The online form ignores the
    // value.
    const Case cases[] = {
        {PT_BOOLEAN, hex("01000000"), rtdb::MODE_FORMATTED, "\n  7)-   ON"},
        {PT_BOOLEAN, hex("00010000"), rtdb::MODE_BINARY, "\n  7)- 0"},
        {PT_SINT8, hex("ff000000"), rtdb::MODE_FORMATTED, "\n  7)-  255"},
        {PT_SINT16, hex("feff0000"), rtdb::MODE_FORMATTED, "\n  7)-     -2"},
        {PT_SINT16, hex("feffffff"), rtdb::MODE_HEX, "\n  7)- fffe"},
        {PT_UINT32, hex("ffffffff"), rtdb::MODE_FORMATTED, "\n  7)-   4294967295"},
        {PT_UINT32, hex("01020304"), rtdb::MODE_BINARY, "\n  7)- 00000100-00000011-00000010-00000001"},
        {PT_SINT24, hex("563412ff"), rtdb::MODE_FORMATTED, "\n  7)- ff123456"},
        {PT_REAL64, hex("000000000000f83f"), rtdb::MODE_FORMATTED, "\n  7)-           1.5"},
        {PT_REAL64, hex("000000000000f83f"), rtdb::MODE_HEX, "\n  7)- 3ff8000000000000"},
        {PT_LONG64, hex("feffffffffffffff"), rtdb::MODE_FORMATTED, "\n  7)-           -2"},
        {PT_ULONG64, hex("ffffffffffffffff"), rtdb::MODE_FORMATTED, "\n  7)- 18446744073709551615"},
        {PT_UINT8, hex("aa000000"), rtdb::MODE_ONLINE, "\n  7)- ONLINE "},
    };
    for (const Case& c : cases) {
        const auto b = slot(c.type, 7, c.value);
        EXPECT_EQ(rtdb::sTypedPoints(b.data(), b.size(), 1, c.mode, nullptr, 0), c.out) << c.type << " " << c.mode;
    }
    // Binary steps every slot by its real size: the second 64-bit point is
    // its own value, not the bytes behind the first one's low word.
    {
        // Each entry is 12 bytes. Binary prints the low 32 bits, 0000000f and 000000f0; the high
        // words 1 and 2 are there so that a step of only 8 bytes would give visibly wrong output.
        auto two = slot(PT_ULONG64, 7, hex("0f00000001000000"));
        const auto second = slot(PT_ULONG64, 8, hex("f000000002000000"));
        two.insert(two.end(), second.begin(), second.end());
        EXPECT_EQ(rtdb::sTypedPoints(two.data(), two.size(), 2, rtdb::MODE_BINARY, nullptr, 0),
                  "\n  7)- 00000000-00000000-00000000-00001111 00000000-00000000-00000000-11110000");
    }
    // A count beyond what arrived, and a cut slot, end the list.
    auto b = slot(PT_UINT16, 1, hex("05000000"));
    const auto b2 = slot(PT_UINT16, 2, hex("06000000"));
    // The second entry is cut to 6 of its 8 bytes. Nine points are asked for, but one whole entry
    // is present, so the list stops after 0005 and reads nothing past the end.
    b.insert(b.end(), b2.begin(), b2.begin() + 6);
    EXPECT_EQ(rtdb::sTypedPoints(b.data(), b.size(), 9, rtdb::MODE_HEX, nullptr, 0), "\n  1)- 0005");
    // A UTF-STRING first point shows the segment as the typed read left it.
    uint8_t segm[16] = {0x0d, 0x00, 0, 0, 2, 0, 'o', 'k'};
    const auto u = slot(PT_UTF_STRING, 50, hex("00000000"));
    // After a typed read the segment has another layout than after a raw one: the maximum size 13
    // comes first, the byte count 2 at offset 4 and the text from offset 6.
    EXPECT_EQ(rtdb::sTypedPoints(u.data(), u.size(), 1, rtdb::MODE_BINARY, segm, sizeof segm),
              "\nShared Memory for UTF_STR Max Size=13, NumbBytes=2\n\n  0)-  6F 6B");
    // A segment whose count says more than it holds shows what it holds.
    uint8_t big[4] = {0xff, 0xff, 'a', 'b'};
    // The count says 65535, but the buffer has 4 bytes, two of which are the count itself. The
    // output must be limited to the two that remain.
    EXPECT_EQ(rtdb::sSegmentText(big, sizeof big), "\nShared Memory for UTF_STR Last Size=2 bytes\n\n  0)-  61 62\n");
}

TEST(RtdbForms, OverrideValuesByType) {
    struct Case {
        uint32_t type;
        const char* in;
        bool ok;
        const char* bytes;
    };
    // Values narrower than 32 bits go out as four bytes, with the sign carried through: -2 becomes
    // fe ff ff ff. A leading x means hex, while SINT24 takes plain ff as hex. Trailing letters, as
    // in 12ab, and a minus sign for UINT32 refuse the whole entry.
    const Case cases[] = {
        {PT_BOOLEAN, "1", true, "01 00 00 00"},        {PT_SINT16, "-2", true, "fe ff ff ff"},
        {PT_UINT16, "x1F", true, "1f 00 00 00"},       {PT_UINT16, "12ab", false, ""},
        {PT_UINT32, "4000000000", true, "00 28 6b ee"}, {PT_UINT32, "-1", false, ""},
        {PT_REAL32, "2.5", true, "00 00 20 40"},       {PT_REAL32, "two", false, ""},
        {PT_REAL64, "-1", true, "00 00 00 00 00 00 f0 bf"},
        {PT_LONG64, "-2", true, "fe ff ff ff ff ff ff ff"},
        {PT_ULONG64, "18446744073709551615", true, "ff ff ff ff ff ff ff ff"},
        {PT_SINT24, "ff", true, "ff 00 00 00"},        {PT_EVENTS, "x10", true, "10 00 00 00"},
        {PT_NULL, "g", false, ""},
    };
    for (const Case& c : cases) {
        uint8_t out[256];
        ASSERT_EQ(rtdb::bOverrideValue(c.type, c.in, out), c.ok) << c.type << " " << c.in;
        if (c.ok) {
            EXPECT_EQ(sHex(std::vector<uint8_t>(out, out + rtdb::uOverrideWidth(c.type))), c.bytes) << c.in;
        }
    }
    uint8_t s[32];
    // The text up to the blank has 36 characters and is cut to 32, which leaves 26 letters and
    // 012345. The buffer is then full and has no terminator, so the check has to pass the length.
    ASSERT_TRUE(rtdb::bOverrideValue(PT_STRING32, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 x", s));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s), 32), "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
    EXPECT_EQ(rtdb::sOverridePrompt(PT_NULL, 3, hex("ab000000").data(), 4), "\nEnter Hex Value 3 [AB] ");
    // The word is 0x1ff, but the offered value is 255: a UINT8 point shows its low byte and
    // ignores what stands above it.
    EXPECT_EQ(rtdb::sOverridePrompt(PT_UINT8, 3, hex("ff010000").data(), 4), "\nEnter Uint8 @ 3 (0 to 255) [255] ");
}

TEST(RtdbForms, WalkNeverGoesBack) {
    rtdb::RunWalk w(false);
    std::string line;
    PointBlockInfo b{5, 0, 0, 0, 0, 0, 10, 0};
    // An answer without a run prints no line but still moves the walk on: its seventh value, 10,
    // becomes the next address to ask for.
    ASSERT_TRUE(w.bStep(b, &line));
    EXPECT_EQ(line, "");
    EXPECT_EQ(w.lAsk(), 10);
    // An answer pointing back ends the walk.
    PointBlockInfo back{5, 10, PT_UINT16, 10, 12, 10, 3, 4};
    // The next address is now 3, below the 10 just asked for. Following it would list the same
    // points again and could go round without end. The run from 10 to 12 is still printed, since
    // it was validly answered.
    EXPECT_FALSE(w.bStep(back, &line));
    EXPECT_EQ(line, "\n  UINT16           3      10");
}

}  // namespace
