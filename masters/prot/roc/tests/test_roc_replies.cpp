// ROC Plus replies: the search for the reply among the bytes of a line, the
// frame checks, the reply data as point-database blocks, and the point-type
// tables behind them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "roc_rig.hpp"

using namespace roc_test;

namespace {

// The frame the receiver took from the bytes, or "" when none.
std::string feed(const Bytes& req, const Bytes& line, bool relayed = false) {
    // A new receiver for each call keeps bytes of an earlier line out of the search.
    roc::Receiver rx(req.data(), relayed);
    for (uint8_t b : line)
        if (rx.bFeed(b)) return tohex(rx.pFrame(), rx.uCount());
    return "";
}

// Sets the global parse definitions directly, without building a poll. The length covers just
// these entries, so {U8, U16, F32} gives 9.
void defs(std::vector<std::array<uint8_t, 3>> d) {
    size_t n = 0;
    for (const auto& e : d)
        for (uint8_t b : e) roc::_abParseDef[n++] = b;
    roc::_uParseLen = static_cast<uint16_t>(n);
}

// Returns the blocks built from the frame as hex. The definitions are global, so defs() has to run
// first, and the route in the RTU's state decides where the data begin.
std::string payload(Rtu& t, const Rec& r, const Bytes& frame) {
    ModuleMessage m{};
    bool noAck = false, send = true;
    const size_t n = roc::uBuildReplyWrite(&t.node, rec(r), frame.data(), frame.size(), m, &noAck, &send);
    return tohex(m.abData + 4, ModuleMessage::uHave(n) - 4);  // after the RTU word
}

// The second byte is the data type and the third a count. Type 3 is one byte, or a text when the
// count is above 1, as in {0, 3, 5}.
constexpr std::array<uint8_t, 3> U8{0, 3, 1}, U16{0, 5, 1}, U24{0, 7, 1}, U32{0, 9, 1}, F32{0, 10, 1};

}  // namespace

TEST(RocReceive, SearchForTheReply) {
    // Addresses are unit then group, destination first: unit 1, group 0 asks unit 3, group 2. The
    // reply has the two pairs swapped, followed by opcode, data length and data.
    const Bytes req = hex("03 02 01 00 07 00 7A 3F");
    const Bytes reply = withCrc(hex("01 00 03 02 07 02 11 22"));
    struct Case {
        const char* name;
        Bytes line;
        bool taken;
    } cases[] = {
        {"exact", reply, true},
        {"stray bytes first", [&] { Bytes b = hex("00 01 01 00"); b.insert(b.end(), reply.begin(), reply.end()); return b; }(), true},
        {"another RTU only", withCrc(hex("01 00 04 02 07 02 11 22")), false},
        {"another opcode", withCrc(hex("01 00 03 02 08 02 11 22")), false},
        {"to another host", withCrc(hex("02 00 03 02 07 02 11 22")), false},
    };
    for (const auto& c : cases) EXPECT_EQ(!feed(req, c.line).empty(), c.taken) << c.name;
    // The stray bytes end in 01 00, which is also how the reply begins, so the search has to drop
    // that false start without losing the true one.
    EXPECT_EQ(feed(req, cases[1].line), tohex(reply));
    // A parameter read's reply must echo the point type and the first parameter.
    const Bytes q167 = withCrc(hex("03 02 01 00 A7 04 67 01 01 05"));
    // The request asks for one parameter, number 5 of point type 103 (0x67). This reply has a
    // valid CRC but parameter 6, and the next one has point type 0x68.
    EXPECT_TRUE(feed(q167, withCrc(hex("01 00 03 02 A7 05 67 01 01 06 09"))).empty());
    EXPECT_TRUE(feed(q167, withCrc(hex("01 00 03 02 A7 05 68 01 01 05 09"))).empty());
    EXPECT_FALSE(feed(q167, withCrc(hex("01 00 03 02 A7 05 67 01 01 05 09"))).empty());
    // Relayed: from hop 1 as an opcode-24 frame with the embedded opcode at 16.
    const Bytes hopReq = withCrc(hex("05 00 01 00 18 0C 01 00 05 00 03 02 00 00 00 00 07 00"));
    // Byte 4 is 0x18 in a relayed frame whatever was asked, so the embedded opcode at byte 16 has
    // to match. The outer length 0x0E counts ten route bytes from byte 6, the embedded opcode and
    // length, and two data bytes.
    const Bytes hopReply = withCrc(hex("01 00 05 00 18 0E 03 02 05 00 01 00 00 00 00 00 07 02 11 22"));
    EXPECT_EQ(feed(hopReq, hopReply, true), tohex(hopReply));
    EXPECT_TRUE(feed(hopReq, withCrc(hex("01 00 05 00 18 0E 03 02 05 00 01 00 00 00 00 00 08 02 11 22")), true).empty());
}

TEST(RocReceive, FrameChecksAndErrorReplies) {
    Rtu t(0x0203);
    // Opcode 0xFF marks an error reply. Its CRC is right, yet the result is STEP_DATA, so a caller
    // that goes on only with STEP_GOOD does not parse it as values.
    const Bytes err = withCrc(hex("01 00 03 02 FF 02 03 05"));
    EXPECT_EQ(roc::iCheckFrame(&t.node, err.data(), err.size(), false), prot::STEP_DATA);
    Bytes bad = withCrc(hex("01 00 03 02 07 02 11 22"));
    bad.back() ^= 1;
    EXPECT_EQ(roc::iCheckFrame(&t.node, bad.data(), bad.size(), false), prot::STEP_DATA);
    const Bytes good = withCrc(hex("01 00 03 02 07 02 11 22"));
    EXPECT_EQ(roc::iCheckFrame(&t.node, good.data(), good.size(), false), prot::STEP_GOOD);
    // Through a hop the outer opcode is still 0x18 and the 0xFF sits at byte 16, which is why the
    // check has to be told that the frame was relayed.
    const Bytes relayedErr = withCrc(hex("01 00 05 00 18 0C 03 02 05 00 01 00 00 00 00 00 FF 02 03 05"));
    EXPECT_EQ(roc::iCheckFrame(&t.node, relayedErr.data(), relayedErr.size(), true), prot::STEP_DATA);
}

TEST(RocReceive, DatagramMustBeTheWholeReply) {
    Rtu t(0x0203, {{7}});
    // The datagram is checked against the request held in the control block, so a poll has to be
    // built first.
    roc::iProtSendPoll(*t.c, &t.node, 0);
    const Bytes reply = withCrc(hex("01 00 03 02 07 02 11 22"));
    EXPECT_EQ(roc::iCheckDatagram(*t.c, &t.node, reply.data(), reply.size()), prot::STEP_GOOD);
    EXPECT_EQ(t.c->lReplyLen, 10);
    // The accepted reply replaced the request: the next check is against a new one.
    auto again = [&] { roc::iProtSendPoll(*t.c, &t.node, 0); };
    again();
    Bytes longer = reply;
    // The reply in front is complete and correct, but one byte behind it is enough to refuse the
    // datagram.
    longer.push_back(0);
    EXPECT_EQ(roc::iCheckDatagram(*t.c, &t.node, longer.data(), longer.size()), -1);
    again();
    Bytes bad = reply;
    bad[6] ^= 0xFF;
    EXPECT_EQ(roc::iCheckDatagram(*t.c, &t.node, bad.data(), bad.size()), -1);
    again();
    const Bytes err = withCrc(hex("01 00 03 02 FF 02 03 05"));
    // An error reply is still an answer from the RTU, so it gives STEP_DATA and not the -1 of a
    // datagram that does not fit.
    EXPECT_EQ(roc::iCheckDatagram(*t.c, &t.node, err.data(), err.size()), prot::STEP_DATA);
}

TEST(RocParse, ItemsIntoBlocks) {
    const char* end = "00 00 00 00 00 00 00 00 00 00 00 00";
    // A block is address, count and values, each four bytes, low byte first. With an integer area
    // the integers go there (200 and 201) and the float stays at 100. Without one they become
    // floats in the REAL32 area: 7 is 00 00 E0 40, and 0x1234, or 4660, is 00 A0 91 45.
    struct Case {
        const char* name;
        Rec r;
        std::vector<std::array<uint8_t, 3>> d;
        const char* data;
        std::string want;  // blocks after the RTU word, end block and zero word included
    } cases[] = {
        {"REAL32 only", {50, "", 3, 100}, {U8, U16, F32}, "07 34 12 00 00 C0 3F",
         std::string("64 00 00 00 03 00 00 00 00 00 E0 40 00 A0 91 45 00 00 C0 3F ") + end},
        {"with an integer area", {50, "", 3, 100, 200}, {U8, U16, F32}, "07 34 12 00 00 C0 3F",
         std::string("C8 00 00 00 01 00 00 00 07 00 00 00 C9 00 00 00 01 00 00 00 34 12 00 00 "
                     "64 00 00 00 01 00 00 00 00 00 C0 3F ") + end},
        {"UINT32 as two points", {50, "", 1, 0, 10}, {U32}, "78 56 34 12",
         std::string("0A 00 00 00 02 00 00 00 78 56 00 00 34 12 00 00 ") + end},
        {"UINT24 as three points", {50, "", 1, 0, 20}, {U24}, "01 02 03",
         std::string("14 00 00 00 03 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 ") + end},
        {"text of five into REAL32 points", {50, "", 1, 50}, {{0, 3, 5}}, "41 42 43 44 45",
         std::string("32 00 00 00 02 00 00 00 41 42 43 44 45 00 00 00 ") + end},
        // An item the data do not hold is not taken from the CRC.
        {"past the end", {50, "", 2, 100}, {U8, F32}, "07 01",
         std::string("64 00 00 00 01 00 00 00 00 00 E0 40 ") + end},
        {"status above 30000", {50, "", 0, 0, 0, 0, 0, 0, 0, 0, 0, 40005}, {}, "00 00 00 00 00 00 00 00 00 00 00 00",
         std::string("45 9C 00 00 01 00 00 00 0E 00 00 00 ") + end},
        {"status up to 30000", {50, "", 0, 0, 0, 0, 0, 0, 0, 0, 0, 500}, {}, "00 00 00 00 00 00 00 00 00 00 00 00",
         std::string("F4 01 00 00 01 00 00 00 01 00 00 00 ") + end},
        {"status 1 is none", {50, "", 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, {}, "00 00", end},
        {"opcode 10 without data", {10, "", 0, 0, 0, 0, 0, 0, 0, 0, 0, 500}, {}, "",
         std::string("F4 01 00 00 01 00 00 00 00 00 00 00 ") + end},
    };
    for (const auto& c : cases) {
        Rtu t(0x0203);
        defs(c.d);
        Bytes f = hex("01 00 03 02 32 00");
        const Bytes d = hex(c.data);
        // The length goes in before withCrc runs, since the CRC covers it.
        f[5] = static_cast<uint8_t>(d.size());
        f.insert(f.end(), d.begin(), d.end());
        EXPECT_EQ(payload(t, c.r, withCrc(f)), c.want) << c.name;
    }
}

// Each text takes one register and 32 bytes of value, here ten characters and 22 zero bytes at 300
// and 301. The REAL32 area at 1000 gets nothing, since both items are text.
TEST(RocParse, TextsOneBlockEach) {
    Rtu t(0x0203);
    defs({{0, 3, 10}, {0, 3, 10}});
    Bytes f = hex("01 00 03 02 32 14");
    for (int i = 0; i < 20; ++i) f.push_back(static_cast<uint8_t>('a' + i));
    const std::string got = payload(t, {50, "", 2, 1000, 0, 300}, withCrc(f));
    std::string first = "2C 01 00 00 01 00 00 00 " + tohex(f.data() + 6, 10);
    for (int i = 0; i < 22; ++i) first += " 00";
    std::string second = "2D 01 00 00 01 00 00 00 " + tohex(f.data() + 16, 10);
    for (int i = 0; i < 22; ++i) second += " 00";
    EXPECT_EQ(got, first + " " + second + " 00 00 00 00 00 00 00 00 00 00 00 00");
}

TEST(RocParse, RelayedReplyDataStartBehindTheRoute) {
    Rtu t(0x0203);
    // One hop moves the data from byte 6 to byte 18. uBuildReplyWrite gets no relayed flag, so it
    // depends on the route set here.
    t.hops({{5, 0}});
    defs({U16});
    const Bytes f = withCrc(hex("01 00 05 00 18 0E 03 02 05 00 01 00 00 00 00 00 32 02 34 12"));
    EXPECT_EQ(payload(t, {50, "", 1, 0, 30}, f),
              "1E 00 00 00 01 00 00 00 34 12 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
}

TEST(RocParse, TypeNinetyNineCaptureFillsTheTable) {
    Rtu t(0x0203, {{167, "99,2,45,0", 1, 40100}});
    // Building the poll creates table 2 and the parse definitions, so it has to come before the
    // reply.
    roc::iProtSendPoll(*t.c, &t.node, 0);
    ASSERT_NE(t.state.apCfgTable[2], nullptr);
    Bytes f = hex("01 00 03 02 A7 8C 63 02 2D 00 00 00 80 3F");
    for (int i = 0; i < 132; ++i) f.push_back(static_cast<uint8_t>(i));
    f = withCrc(f);
    ModuleMessage m;
    bool noAck = false, send = false;
    const size_t n = roc::uBuildReplyWrite(&t.node, rec({167, "99,2,45,0", 1, 40100}), f.data(), f.size(), m, &noAck,
                                           &send);
    EXPECT_TRUE(noAck);
    EXPECT_TRUE(send);
    EXPECT_EQ(tohex(m.abData + 4, ModuleMessage::uHave(n) - 4), "A4 9C 00 00 01 00 00 00 00 00 80 3F 00 00 00 00 00 00 00 00 00 00 00 00");
    // The 132 bytes after the float begin at index 3, so byte i lands at 3 + i and the last, 131,
    // at 134. auCfgCheck holds the frame's CRC, low byte first.
    EXPECT_EQ(t.state.apCfgTable[2][3], 0);
    EXPECT_EQ(t.state.apCfgTable[2][134], 131);
    EXPECT_EQ(t.state.auCfgCheck[2], static_cast<uint32_t>(f[f.size() - 2] | (f.back() << 8)));
}

TEST(RocTables, PointDefinitions) {
    struct Case {
        uint16_t type, first, count;
        int len;  // -1 unchanged
        uint8_t code0;
    } cases[] = {
        {108, 8, 1, 3, 10}, {108, 0, 0, 204, 3}, {113, 0, 0, 129, 3}, {130, 2, 1, 3, 7},
        {0, 50, 1, 612, 3}, {140, 0, 0, -1, 0}, {7, 0, 1, -1, 0}, {50, 0, 0, 483, 3}, {99, 0, 0, 138, 10},
        {103, 5, 3, 9, 3}, {103, 7, 1, 3, 5}, {6, 3, 3, 21, 3}, {114, 42, 1, 3, 15},
    };
    for (const auto& c : cases) {
        uint8_t d[1024] = {};
        // A length that none of the cases gives. For types without a table it has to come back
        // untouched, which tells unchanged from set to 0.
        uint16_t len = 0xBEEF;
        // First and count select a run of parameters: type 103 from 5 for 3 gives three entries, 9
        // bytes. First and count 0 give the whole table, 204 bytes or 68 entries for type 108.
        roc::vSavePointDefs(c.type, c.first, c.count, d, &len, sizeof d);
        EXPECT_EQ(len, c.len < 0 ? 0xBEEF : c.len) << c.type << "/" << c.first;
        if (c.len > 0) {
            EXPECT_EQ(d[1], c.code0) << c.type << "/" << c.first;
        }
    }
    // Every table's size as the point types give it.
    const std::pair<uint16_t, int> sizes[] = {{50, 483}, {82, 84}, {91, 165}, {99, 138}, {101, 51}, {102, 84},
                                              {103, 123}, {104, 54}, {105, 87}, {106, 117}, {107, 66}, {108, 204},
                                              {109, 78}, {110, 177}, {111, 24}, {112, 210}, {113, 129}, {114, 150},
                                              {115, 162}, {116, 141}, {124, 42}, {125, 48}};
    for (const auto& s : sizes) {
        uint8_t d[1024];
        uint16_t len = 0;
        roc::vSavePointDefs(s.first, 0, 0, d, &len, sizeof d);
        EXPECT_EQ(len, s.second) << s.first;
    }
    size_t n = 0;
    for (auto name : {"08", "18", "19", "1050", "1180", "139"}) {
        ASSERT_NE(roc::pTable(name, &n), nullptr) << name;
    }
    roc::pTable("1180", &n);
    EXPECT_EQ(n, 249u);
    roc::pTable("19", &n);
    EXPECT_EQ(n, 246u);
}

TEST(RocTables, ParamsTextAndNames) {
    // Each plain number becomes one byte, whichever separator stands between them. A number after
    // < takes two, low byte first: 40100 is 0x9CA4 and gives A4 9C.
    struct Case {
        const char* text;
        const char* want;
    } cases[] = {
        {"103,1,2,0", "67 01 02 00"},
        {"10,0,44,<40100", "0A 00 2C A4 9C"},
        {"3 4", "03 04"},
        {"1;2=3>4?5", "01 02 03 04 05"},
        {"", ""},
    };
    for (const auto& c : cases) {
        Rtu t(0x0203);
        uint8_t out[64];
        const int n = roc::wGetParmsFromString(rec({167, c.text}), out, sizeof out);
        EXPECT_EQ(tohex(out, static_cast<size_t>(n)), c.want) << c.text;
    }
    EXPECT_STREQ(roc::psCmdName(167), "Get Spec Blk Parm");
    EXPECT_STREQ(roc::psCmdName(423), "? Cmd=423 ?");
    EXPECT_EQ(roc::sShownParams(rec({17, "LOI,1234"})), "LOI,****");
}

TEST(RocSkip, TestsAndAdjusts) {
    EXPECT_TRUE(roc::bSkipPoll(0, 5, 5));
    EXPECT_FALSE(roc::bSkipPoll(1, 5, 5));
    EXPECT_TRUE(roc::bSkipPoll(9, 6, 5));  // bit 3 only names where the test value comes from
    EXPECT_TRUE(roc::bSkipPoll(2, -1, 0));
    EXPECT_TRUE(roc::bSkipPoll(3, 4, 5));
    EXPECT_FALSE(roc::bSkipPoll(4, 5, 5));
    // Codes 1, 2, 4, 5 and 6 wrap to 0 after a last value: code 1 goes from 448 to 449, then to 0.
    // Code 7 counts down and stays at 0. An unknown code returns the value unchanged and leaves
    // known false.
    struct Case {
        uint8_t code;
        int32_t v, want;
        bool known;
    } cases[] = {{1, 449, 0, true}, {1, 448, 449, true}, {2, 199, 0, true}, {4, 23, 0, true}, {5, 34, 0, true},
                 {6, 11, 0, true}, {6, 10, 11, true}, {7, 0, 0, true}, {7, 5, 4, true}, {9, 12, 12, false}};
    for (const auto& c : cases) {
        bool known = false;
        EXPECT_EQ(roc::lSkipAdjust(c.code, c.v, &known), c.want) << int(c.code) << "/" << c.v;
        EXPECT_EQ(known, c.known);
    }
}

TEST(RocCommandTable, ListingAndOwnership) {
    char dir[] = "/tmp/roc_cmdXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // The work directory is made under this root, so the variable has to be set before
    // vPrepareWorkDir.
    setenv("SALTRUNE_ROOT", dir, 1);
    std::filesystem::create_directories(std::string(dir) + "/tmp");
    roc::_iChan = 3;
    roc::vPrepareWorkDir();
    // The first two records name the same areas. Parameters 5 to 7 of type 103 are integers and go
    // to 30001, those from 13 are REAL32 and go to 40001, so the data type helps decide which
    // record owns a register.
    Rtu t(7, {{167, "103,1,3,5", 3, 40001, 30001}, {167, "103,1,3,13", 3, 40001, 30001}, {50, "", 4, 0, 10001},
              {17, "LOI,1234", 0, 0, 0}});
    auto file = [&] {
        std::ifstream in(roc::sCmdTablePath(3, 7));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    EXPECT_FALSE(roc::pCreateCmdTable(&t.node, 99999));
    EXPECT_EQ(file(), "FLOW1 <4 Polls>\n167,(103,1,3,5),3,40001/30001/0\n167,(103,1,3,13),3,40001/30001/0\n"
                      "50,(),4,0/10001/0\n17,(LOI,****),0,0/0/0\n");
    roc::PollRecord r;
    // 40002 lies in the REAL32 area of both 167 records, but the first has no REAL32 parameter, so
    // the second owns it. The listing ends at the match, with no line for 40003 or the later
    // records.
    EXPECT_TRUE(roc::pCreateCmdTable(&t.node, 40002, &r));
    EXPECT_EQ(std::string(r.acParams), "103,1,3,13");
    EXPECT_EQ(file(), "FLOW1 <4 Polls>\n167,(103,1,3,5),3,40001/30001/0\n"
                      "  ~~167,Pa103,Pb001,Pc005,Pd---,[30001]\n  ~~167,Pa103,Pb001,Pc006,Pd---,[30002]\n"
                      "  ~~167,Pa103,Pb001,Pc007,Pd---,[30003]\n167,(103,1,3,13),3,40001/30001/0\n"
                      "  ~~167,Pa103,Pb001,Pc013,Pd---,[40001]\n  ~~167,Pa103,Pb001,Pc014,Pd---,[40002]\n"
                      "  FOUND REAL Match 167 \n");
    // The third register of the area at 10001; the listing stops there, before 10004.
    EXPECT_TRUE(roc::pCreateCmdTable(&t.node, 10003, &r));
    EXPECT_EQ(r.wOpCode, 50);
    const std::string f = file();
    EXPECT_NE(f.find("  ~~50,Pa---,Pb---,Pc002,Pd---,[10003]\n  FOUND INTs Match 50 \n"), std::string::npos) << f;
    EXPECT_EQ(f.find("[10004]"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat((std::string(dir) + "/tmp/ROC-work").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::filesystem::remove_all(dir);
    unsetenv("SALTRUNE_ROOT");
}
