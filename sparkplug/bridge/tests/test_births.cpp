// Births, deaths and device data against the scripted point database and
// scan scheduler; every payload is decoded again before it is judged.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "fake_io.hpp"

using namespace spbtest;
using spbridge::Bridge;

namespace {

// Drives the bridge's birth, death, data and record-file publishing against an in-memory FakeIo
// and judges what lands in io.published. A test sets points on a fake node, and where needed a
// scan state, then calls a publish function and decodes the payload. Three things carry over from
// call to call: the published list, which tests clear between steps, the seq counter, and each
// RTU's lRtuAlive flag. That flag, compared with the scan state, decides whether a data step sends
// a birth, a death or plain data, so tests run a birth cycle first or set it by hand.
struct BirthsTest : ::testing::Test {
    // b is constructed from io, and members are initialised in the order they are declared, so io
    // has to stay above b.
    FakeIo io;
    Bridge b{io};
    // RTU 5 gets index 0 in b.rtus and RTU 6 index 1. The publish calls take the index, while
    // node() and the scan states take the RTU number.
    void SetUp() override { vSetUpRtus(b, io, {5, 6}); }
    FakeNode& node(int32_t rtu) { return io.node(DBM_QID, rtu); }
};

TEST_F(BirthsTest, BirthCycleNumbersNodeThenDevicesInRtuOrder) {
    node(5).vSetWord(40001, dbm::PT_UINT16, 7);
    node(6).vSetWord(40001, dbm::PT_UINT16, 8);
    // A value far from 0 shows that the node birth itself restarts the numbering: the three
    // payloads must carry 0, 1 and 2, not 17 and up.
    seq = 17;
    b.ullBdSeq = 4;
    spbridge::publish_births(b);

    // An ASSERT and not an EXPECT, because the lines below index the first three entries.
    ASSERT_EQ(io.published.size(), 3u);
    EXPECT_EQ(io.published[0].sTopic, "spBv1.0/G/NBIRTH/N");
    EXPECT_EQ(io.published[1].sTopic, "spBv1.0/G/DBIRTH/N/RTU-5");
    EXPECT_EQ(io.published[2].sTopic, "spBv1.0/G/DBIRTH/N/RTU-6");
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(xDecode(io.published[i].bytes).ullSeq, i);

    const Decoded nb = xDecode(io.published[0].bytes);
    ASSERT_TRUE(nb.bOk);
    ASSERT_EQ(nb.metrics.size(), 5u);
    const char* names[] = {"Node Control/Next Server", "Node Control/Rebirth", "Node Control/Reboot"};
    // For the three control metrics the alias equals the position, 0 to 2. The template further
    // down takes alias 3, and bdSeq stands apart at 99.
    for (uint64_t k = 0; k < 3; ++k) {
        EXPECT_EQ(nb.metrics[k].sName, names[k]);
        EXPECT_EQ(nb.metrics[k].ullAlias, k);
        EXPECT_EQ(nb.metrics[k].uType, SPB_BOOLEAN);
        EXPECT_FALSE(nb.metrics[k].bBool);
        EXPECT_TRUE(nb.metrics[k].bHasTimestamp);
    }
    EXPECT_EQ(nb.metrics[3].sName, "bdSeq");
    EXPECT_EQ(nb.metrics[3].ullAlias, 99u);
    EXPECT_EQ(nb.metrics[3].uType, SPB_UINT64);
    EXPECT_EQ(nb.metrics[3].ullInt, 4u);  // this connection's counter, as in its will
    EXPECT_EQ(nb.metrics[4].sName, "_types_/My Metric Definition");
    EXPECT_EQ(nb.metrics[4].ullAlias, 3u);
    EXPECT_EQ(nb.metrics[4].uType, SPB_TEMPLATE);
    EXPECT_FALSE(nb.metrics[4].bHasTimestamp);
    // The printed trace is held to its exact text, where the Reboot line comes twice in a row
    // although the payload has one metric of that name.
    EXPECT_NE(io.out.find("Adding metric: 'Node Control/Reboot'\nAdding metric: 'Node Control/Reboot'\n"),
              std::string::npos);
}

// The will carries bdSeq and no sequence number, and takes none of the counter.
TEST_F(BirthsTest, DeathCertificateCarriesTheGivenBdSeq) {
    // 0 checks that a zero counter is still written as a value and not left out; 255 is the top of
    // the Sparkplug bdSeq range.
    for (uint64_t v : {0ull, 1ull, 255ull}) {
        // Set again on each pass, so that a sequence number taken by the certificate would show as
        // 8.
        seq = 7;
        const Decoded d = xDecode(spbridge::abDeathCertificate(v));
        EXPECT_EQ(seq, 7u);
        ASSERT_TRUE(d.bOk);
        EXPECT_FALSE(d.bHasSeq);
        ASSERT_EQ(d.metrics.size(), 1u);
        EXPECT_EQ(d.metrics[0].sName, "bdSeq");
        EXPECT_EQ(d.metrics[0].ullAlias, 99u);
        EXPECT_EQ(d.metrics[0].uType, SPB_UINT64);
        EXPECT_EQ(d.metrics[0].ullInt, v);
    }
}

// The birth cycle asks the scan scheduler for each RTU's state and skips a dead one, leaving its
// flag at 0. Later data steps ask again, and the first to see the RTU alive sends the birth that
// was skipped.
TEST_F(BirthsTest, DeadRtuIsNotBornUntilItsStateTurnsAlive) {
    node(5).vSetWord(40001, dbm::PT_UINT16, 7);
    node(6).vSetWord(40001, dbm::PT_UINT16, 8);
    // State 2 here and state 3 in the next test both count as dead; state 1 counts as alive.
    io.vScanState(SCAN_QID, 6, 2);
    spbridge::publish_births(b);
    EXPECT_EQ(io.vOn("DBIRTH").size(), 1u);
    EXPECT_EQ(b.rtus[1].lRtuAlive, 0u);

    io.published.clear();
    EXPECT_FALSE(spbridge::publish_ddata_message(b, 1));  // still dead: nothing
    EXPECT_TRUE(io.published.empty());

    io.vScanState(SCAN_QID, 6, 1);
    // The step returns true because it published something, but what it sent is a full birth. No
    // DDATA goes with it, since a host must learn names and aliases before it can read data by
    // alias.
    EXPECT_TRUE(spbridge::publish_ddata_message(b, 1));
    EXPECT_TRUE(io.bLogged("From DEAD to ALIVE for RTU-> "));
    ASSERT_EQ(io.published.size(), 1u);
    EXPECT_EQ(io.published[0].sTopic, "spBv1.0/G/DBIRTH/N/RTU-6");
    EXPECT_EQ(b.rtus[1].lRtuAlive, 1u);
}

// The death is sent on the change from alive to dead, not on the state itself. The first step
// finds the flag set and the scan state dead, publishes DDEATH and returns true; the following
// steps find both dead and return false.
TEST_F(BirthsTest, AliveRtuThatFailsGetsExactlyOneDeath) {
    node(5).vSetWord(40001, dbm::PT_UINT16, 7);
    node(6).vSetWord(40001, dbm::PT_UINT16, 8);
    spbridge::publish_births(b);
    io.published.clear();
    io.vScanState(SCAN_QID, 5, 3);
    node(5).vSetWord(40001, dbm::PT_UINT16, 9);  // a change that must not be published
    EXPECT_TRUE(spbridge::publish_ddata_message(b, 0));
    EXPECT_FALSE(spbridge::publish_ddata_message(b, 0));
    EXPECT_FALSE(spbridge::publish_ddata_message(b, 0));
    ASSERT_EQ(io.published.size(), 1u);
    EXPECT_EQ(io.published[0].sTopic, "spBv1.0/G/DDEATH/N/RTU-5");
    EXPECT_TRUE(xDecode(io.published[0].bytes).metrics.empty());

    // A birth cycle does not bear it again while it stays dead.
    io.published.clear();
    spbridge::publish_births(b);
    EXPECT_TRUE(io.vOn("DDEATH").empty());
    EXPECT_EQ(io.vOn("DBIRTH").size(), 1u);  // RTU 6 only
}

// 600 points in the class: read 250, 250, 100, published as one birth; the
// same whether the database ends each reply or names the next point.
TEST_F(BirthsTest, LargeClassIsReadInChunksAndPublishedOnce) {
    // Both ways for the fake database to finish a reply must lead to the same three reads and the
    // same single payload.
    for (bool bNext : {false, true}) {
        SCOPED_TRACE(bNext ? "next descriptor" : "end item");
        io.published.clear();
        FakeNode& n = node(5);
        // A fresh node drops the points and the recorded reads of the first pass; without it
        // readMaxima would hold six entries on the second.
        n = FakeNode{};
        n.bNextDescriptor = bNext;
        for (uint32_t a = 0; a < 600; ++a) n.vSetWord(40001 + a, dbm::PT_UINT16, a);
        // Set by hand because publish_device_birth is called directly here, without the birth
        // cycle that settles the flag from the scan state.
        b.rtus[0].lRtuAlive = 1;
        spbridge::publish_device_birth(b, 0);
        ASSERT_EQ(n.readMaxima.size(), 3u);
        // Each read asks for the full 250, the last one too, although only 600 - 500 = 100 points
        // are left for it.
        for (int32_t m : n.readMaxima) EXPECT_EQ(m, 250);
        ASSERT_EQ(io.published.size(), 1u);
        const Decoded d = xDecode(io.published[0].bytes);
        ASSERT_TRUE(d.bOk);
        ASSERT_EQ(d.metrics.size(), 600u);
        for (uint32_t a = 0; a < 600; ++a) {
            EXPECT_EQ(d.metrics[a].ullAlias, 40001 + a);
            EXPECT_EQ(d.metrics[a].ullInt, a);
        }
        // A point without a tag is named by its register number, padded to five digits: 40001
        // here, and 00124 for register 124 in the tag name test.
        EXPECT_EQ(d.metrics[0].sName, "40001");
    }
}

// A read from a UTF-STRING point names in its maximum word the segment the
// text is copied into: one of the bridge's own, never the count.
TEST_F(BirthsTest, AUtfStringPointIsReadThroughASegmentOfItsOwn) {
    // 4711 is a segment the fake hands out; -1 makes the request for one fail.
    for (const int32_t iSeg : {4711, -1}) {
        SCOPED_TRACE(iSeg);
        io.iUtfSegmentId = iSeg;
        io.iUtfSegments = io.iUtfReleases = 0;
        FakeNode& n = node(5);
        n = FakeNode{};
        n.vSet(40001, dbm::PT_UTF_STRING, std::vector<uint8_t>(4, 0));
        n.vSetWord(40002, dbm::PT_UINT16, 9);
        b.rtus[0].lRtuAlive = 1;
        spbridge::publish_device_birth(b, 0);
        ASSERT_EQ(n.readFrom.size(), n.readMaxima.size());
        int atUtf = 0;
        // readFrom and readMaxima run in parallel: entry k of each describes the same read, its
        // first register and its maximum word. With the failing segment both are empty and the
        // loop body does not run.
        for (size_t k = 0; k < n.readFrom.size(); ++k) {
            if (n.readFrom[k] == 40001) {
                ++atUtf;
                EXPECT_EQ(n.readMaxima[k], 4711);
            } else {
                EXPECT_EQ(n.readMaxima[k], 250);
            }
        }
        if (iSeg < 0) {
            // Without a segment the read does not go out.
            EXPECT_EQ(n.readFrom.size(), 0u);
            // One segment was asked for and none was obtained, so there is nothing to give back
            // and the release count stays 0.
            EXPECT_EQ(io.iUtfSegments, 1);
            EXPECT_EQ(io.iUtfReleases, 0);
        } else {
            EXPECT_EQ(atUtf, 1);
            EXPECT_EQ(io.iUtfSegments, 1);
            // Requests and releases must balance, or each birth would leave a segment behind.
            EXPECT_EQ(io.iUtfReleases, 1);
            // The ordinary point behind the text point is no longer pending, which shows that
            // reading went on past 40001.
            EXPECT_FALSE(n.pFind(40002)->bPending);
        }
    }
}

// A read clears a point's pending mark, so after the birth only a new change makes it appear
// again. The data metric leaves the name out, because the birth has already tied it to the alias,
// which is the register number.
TEST_F(BirthsTest, DeviceDataCarriesOnlyChangedPointsByAlias) {
    node(5).vSetWord(40001, dbm::PT_UINT16, 1);
    node(5).vSetWord(40002, dbm::PT_UINT16, 2);
    spbridge::publish_births(b);
    io.published.clear();
    EXPECT_FALSE(spbridge::publish_ddata_message(b, 0));  // nothing changed
    EXPECT_TRUE(io.published.empty());

    node(5).vSetWord(40002, dbm::PT_UINT16, 77);
    EXPECT_TRUE(spbridge::publish_ddata_message(b, 0));
    ASSERT_EQ(io.published.size(), 1u);
    EXPECT_EQ(io.published[0].sTopic, "spBv1.0/G/DDATA/N/RTU-5");
    const Decoded d = xDecode(io.published[0].bytes);
    ASSERT_EQ(d.metrics.size(), 1u);
    EXPECT_FALSE(d.metrics[0].bHasName);
    EXPECT_EQ(d.metrics[0].ullAlias, 40002u);
    EXPECT_EQ(d.metrics[0].ullInt, 77u);
    EXPECT_EQ(d.metrics[0].uType, SPB_UINT16);
}

TEST_F(BirthsTest, OnlyTagnamesLeavesUntaggedPointsOut) {
    // Register 123 has a tag line and 124 has none, so exactly one of the two points set below is
    // tagged.
    b.rtus[0].pabTagNames = "00123,Area.Flow,5\n";
    b.rtus[0].tags.vSetText(b.rtus[0].pabTagNames);
    for (bool bOnly : {false, true}) {
        SCOPED_TRACE(bOnly);
        b.bOnlyTagnames = bOnly;
        io.published.clear();
        FakeNode& n = node(5);
        n = FakeNode{};
        n.vSetWord(123, dbm::PT_UINT16, 1);
        n.vSetWord(124, dbm::PT_UINT16, 2);
        b.rtus[0].lRtuAlive = 1;
        spbridge::publish_device_birth(b, 0);
        ASSERT_EQ(io.published.size(), 1u);
        Decoded d = xDecode(io.published[0].bytes);
        ASSERT_EQ(d.metrics.size(), bOnly ? 1u : 2u);
        EXPECT_EQ(d.metrics[0].sName, "Area/Flow");
        if (!bOnly) {
            EXPECT_EQ(d.metrics[1].sName, "00124");
        }

        // The filter has to hold for data as well as for births. Both points change, yet with
        // bOnlyTagnames set only alias 123 may go out, since 124 was never announced to the host.
        io.published.clear();
        n.vSetWord(123, dbm::PT_UINT16, 10);
        n.vSetWord(124, dbm::PT_UINT16, 20);
        EXPECT_TRUE(spbridge::publish_ddata_message(b, 0));
        d = xDecode(io.published.at(0).bytes);
        ASSERT_EQ(d.metrics.size(), bOnly ? 1u : 2u);
        EXPECT_EQ(d.metrics[0].ullAlias, 123u);
    }
}

// A dot becomes a slash, except as first character. In these rows an underscore does so only when
// digits follow it, with "^" allowed between them, up to a closing underscore that ends the text
// or stands before a dot. Thus Tank_12_.Level gives Tank/12_/Level, while Meter_1_Flow stays as it
// is because a letter follows the closing underscore.
TEST(IgnitionTag, ConvertsHostPaths) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"Area.Flow", "Area/Flow"},
        {"Tank_12_", "Tank/12_"},
        {"Tank_1^2_", "Tank/1/2_"},
        {"Tank_12_.Level", "Tank/12_/Level"},
        {"Meter_1_Flow", "Meter_1_Flow"},
        {"", ""},
        {".Lead", ".Lead"},        // the first character stays
        {"_1_", "_1_"},            // a "_" at the start is never converted
        {"A.B.C", "A/B/C"},
        {"X_a_", "X_a_"},          // a letter ends the look without change
        {"X_^2_", "X_^2_"},        // a "^" without a digit before it ends the look
        {"P_1_Q_2_", "P_1_Q/2_"},  // the look stops at the first "_" it meets
    };
    for (const auto& c : cases) EXPECT_EQ(spbridge::sMakeIgnitionTag(c.in), c.out) << c.in;
}

// Every point type: its Sparkplug type and its value as decoded.
TEST_F(BirthsTest, PointTypesBecomeTheirSparkplugTypes) {
    FakeNode& n = node(5);
    auto bytes = [](const void* p, size_t k) { return std::vector<uint8_t>(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + k); };
    const float f = 3.25f;
    uint32_t fw;
    // The float's bit pattern is copied into a word, as a REAL32 point is stored; a cast would
    // turn 3.25 into the integer 3.
    std::memcpy(&fw, &f, 4);
    // This sum is not exactly 0.3 and uses the low bits of the mantissa, so a detour through float
    // would change it.
    const double dbl = 0.1 + 0.2;
    const int64_t l64 = -1234567890123LL;
    const uint64_t u64 = 18446744073709551615ull;
    char s32[32];
    // The text fills all 32 bytes with no NUL, and its last character differs from the rest, so a
    // cut at 31 or a read beyond the end shows.
    std::memset(s32, 'A', 32);
    s32[31] = 'Z';
    std::vector<uint8_t> s256(256, 0);
    for (size_t i = 0; i < 256; ++i) s256[i] = static_cast<uint8_t>('a' + i % 26);
    // More than the lowest bit is set, and the metric must still be a plain true.
    n.vSet(1, dbm::PT_BOOLEAN, vWord(0x101));
    n.vSet(2, dbm::PT_SINT8, vWord(static_cast<uint32_t>(-5)));
    n.vSet(3, dbm::PT_UINT8, vWord(200));
    n.vSet(4, dbm::PT_SINT16, vWord(static_cast<uint32_t>(-300)));
    n.vSet(5, dbm::PT_UINT16, vWord(65535));
    n.vSet(6, dbm::PT_SINT24, vWord(5));  // no metric
    n.vSet(8, dbm::PT_SINT32, vWord(static_cast<uint32_t>(-70000)));
    n.vSet(9, dbm::PT_UINT32, vWord(0xFFFFFFFFu));
    n.vSet(10, dbm::PT_REAL32, vWord(fw));
    n.vSet(11, dbm::PT_STRING32, bytes(s32, 32));
    n.vSet(12, dbm::PT_STRING256, s256);
    n.vSet(14, dbm::PT_EVENTS, vWord(0));  // no metric, count 0
    n.vSet(15, dbm::PT_REAL64, bytes(&dbl, 8));
    n.vSet(16, dbm::PT_LONG64, bytes(&l64, 8));
    n.vSet(17, dbm::PT_ULONG64, bytes(&u64, 8));
    // EVENTS is not re-marked by the database; mark it as a change would.
    b.rtus[0].lRtuAlive = 1;
    spbridge::publish_device_birth(b, 0);
    n.pFind(14)->bPending = true;
    // Point 15 is marked too, so that a point follows the EVENTS entry in the same data step.
    n.pFind(15)->bPending = true;
    spbridge::publish_ddata_message(b, 0);
    ASSERT_EQ(io.published.size(), 2u);
    const Decoded d = xDecode(io.published[0].bytes);
    ASSERT_TRUE(d.bOk);
    EXPECT_EQ(d.pFind(6), nullptr);
    EXPECT_EQ(d.pFind(14), nullptr);
    // Fifteen points were set; SINT24 and EVENTS give no metric, which leaves 13.
    ASSERT_EQ(d.metrics.size(), 13u);

    const struct {
        uint64_t alias;
        uint32_t type;
        uint32_t which;
        uint64_t ival;
    } ints[] = {
        {1, SPB_BOOLEAN, SPB_VALUE_BOOLEAN, 1},
        {2, SPB_INT8, SPB_VALUE_INT, static_cast<uint32_t>(-5)},
        {3, SPB_UINT8, SPB_VALUE_INT, 200},
        {4, SPB_INT16, SPB_VALUE_INT, static_cast<uint32_t>(-300)},
        {5, SPB_UINT16, SPB_VALUE_INT, 65535},
        {8, SPB_INT32, SPB_VALUE_INT, static_cast<uint32_t>(-70000)},
        {9, SPB_UINT32, SPB_VALUE_LONG, 4294967295ull},
        {16, SPB_INT64, SPB_VALUE_LONG, static_cast<uint64_t>(l64)},
        {17, SPB_UINT64, SPB_VALUE_LONG, u64},
    };
    // Signed values of up to 32 bits travel in the 32-bit field as two's complement, so -5 is
    // expected as 4294967291. UINT32 already uses the 64-bit field.
    for (const auto& c : ints) {
        const Metric* m = d.pFind(c.alias);
        ASSERT_NE(m, nullptr) << c.alias;
        EXPECT_EQ(m->uType, c.type) << c.alias;
        EXPECT_EQ(m->uWhich, c.which) << c.alias;
        if (c.which == SPB_VALUE_BOOLEAN) EXPECT_TRUE(m->bBool);
        else EXPECT_EQ(m->ullInt, c.ival) << c.alias;
        EXPECT_FALSE(m->bHasTimestamp);
    }
    EXPECT_EQ(d.pFind(10)->uType, SPB_FLOAT);
    EXPECT_EQ(d.pFind(10)->f, f);
    EXPECT_EQ(d.pFind(15)->uType, SPB_DOUBLE);
    EXPECT_EQ(d.pFind(15)->d, dbl);  // bit for bit
    EXPECT_EQ(d.pFind(11)->uType, SPB_STRING);
    EXPECT_EQ(d.pFind(11)->sText, std::string(s32, 32));
    EXPECT_EQ(d.pFind(12)->sText, std::string(s256.begin(), s256.end()));

    // The data step: EVENTS gives nothing and the point after it is whole.
    const Decoded dd = xDecode(io.published[1].bytes);
    ASSERT_EQ(dd.metrics.size(), 1u);
    EXPECT_EQ(dd.metrics[0].ullAlias, 15u);
    EXPECT_EQ(dd.metrics[0].d, dbl);
}

// The first step gets its scan state but no answer from the database, which makes one timeout.
// With the scan queue silent as well, the second step lapses on the status query.
TEST_F(BirthsTest, SilentDatabaseEndsTheStepAndIsLogged) {
    node(5).vSetWord(40001, dbm::PT_UINT16, 1);
    node(5).bSilent = true;
    b.rtus[0].lRtuAlive = 1;
    EXPECT_FALSE(spbridge::publish_ddata_message(b, 0));
    EXPECT_EQ(io.iTimeouts, 1);
    EXPECT_TRUE(io.bLogged("no answer within 6 s"));

    io.scans[SCAN_QID].script.vAll(saltrune_test::Script::Silent);
    EXPECT_FALSE(spbridge::publish_ddata_message(b, 1));
    EXPECT_EQ(io.iTimeouts, 2);
    // Both RTUs lapse on their status query, taking the count from 2 to 4, and the node birth
    // still goes out.
    spbridge::publish_births(b);  // one lapsed wait per RTU, then the cycle is done
    EXPECT_EQ(io.iTimeouts, 4);
    EXPECT_EQ(io.vOn("NBIRTH").size(), 1u);
}

// If the step took the old reply for its own, it would see RTU 5 as dead and send a DDEATH. The
// point is still pending as no birth has read it, so the right outcome is one DDATA.
TEST_F(BirthsTest, StaleReplyOfALapsedWaitIsNotTakenForTheNext) {
    node(5).vSetWord(40001, dbm::PT_UINT16, 1);
    b.rtus[0].lRtuAlive = 1;
    // A late status reply saying "dead" lies on the queue before the step asks.
    ModuleMessage late{};
    late.lType = spbridge::MT_NODE;
    late.uCmd = CMD_NODE_STAT | MSG_REPLY;
    ByteWriter w = late.writer();
    // The RTU number comes first, then its state, 3 for dead.
    w.i32(5);
    w.i32(3);
    io.vQueueRequest(late, uSendLen(36));
    EXPECT_TRUE(spbridge::publish_ddata_message(b, 0));
    EXPECT_TRUE(io.vOn("DDEATH").empty());
    EXPECT_EQ(io.vOn("DDATA").size(), 1u);
}

// A parent that takes nothing costs one bounded wait, not one per line.
TEST_F(BirthsTest, FullParentQueueCostsOneWait) {
    // Six messages meet the full queue, five lines and a hex dump, but only the first waits. The
    // others are dropped at once, so logging cannot hold up the bridge time after time.
    io.bParentFull = true;
    for (int k = 0; k < 5; ++k) spbridge::vVxDiagLog(b, spbridge::LOG_STATUS, "line", k, 0);
    spbridge::vVxDiagHex(b, spbridge::LOG_DUMP, "abc", 3);
    EXPECT_EQ(io.iParentWaits, 1);
    EXPECT_TRUE(io.logs.empty());
    io.bParentFull = false;
    // A line that gets through restores the right to wait, which is why the next refusal raises
    // the count to 2.
    spbridge::vVxDiagLog(b, spbridge::LOG_STATUS, "again", 0, 0);
    EXPECT_TRUE(io.bLogged("again"));
    io.bParentFull = true;
    spbridge::vVxDiagLog(b, spbridge::LOG_STATUS, "late", 0, 0);
    EXPECT_EQ(io.iParentWaits, 2);  // waited again once lines went through
}

struct RecordFileTest : BirthsTest {
    void SetUp() override {
        // The base set-up gives the bridge its RTUs, so it must run before rtus[0] is changed.
        BirthsTest::SetUp();
        b.rtus[0].lRtuAlive = 1;
        b.rtus[0].pabTagNames = "40001,Meter.Report,12\n";
        b.rtus[0].tags.vSetText(b.rtus[0].pabTagNames);
    }
};

// The register is taken from the file name, between "@" and the next underscore, and gives both
// the alias and the tag lookup: 40001 leads to Meter.Report, published as Meter/Report. The
// content goes out whole, line breaks included.
TEST_F(RecordFileTest, FileBecomesOneStringMetric) {
    io.files["/tmp/rep@40001_MDR01_00005_"] = "line one\nline two\n";
    spbridge::publish_record_message(b, 0, "/tmp/rep@40001_MDR01_00005_");
    ASSERT_EQ(io.published.size(), 1u);
    EXPECT_EQ(io.published[0].sTopic, "spBv1.0/G/DDATA/N/RTU-5");
    const Decoded d = xDecode(io.published[0].bytes);
    ASSERT_EQ(d.metrics.size(), 1u);
    EXPECT_EQ(d.metrics[0].sName, "Meter/Report");
    EXPECT_EQ(d.metrics[0].ullAlias, 40001u);
    EXPECT_EQ(d.metrics[0].uType, SPB_STRING);
    EXPECT_EQ(d.metrics[0].sText, "line one\nline two\n");
    EXPECT_FALSE(d.metrics[0].bHasTimestamp);
}

TEST_F(RecordFileTest, RefusedFilesPublishNothing) {
    const struct {
        const char* what;
        std::string path;
        size_t size;  // 0: no file
        bool bAlive;
        const char* log;
    } cases[] = {
        {"no register", "/tmp/rep_MDR01_00005_", 10, true, "NO @RTDBREG in FILE Topic"},
        {"missing file", "/tmp/none@40001_MDR01_00005_", 0, true, "Could not open measurement file"},
        {"larger than a payload", "/tmp/big@40001_MDR01_00005_", 31025, true, "larger than one payload"},
        {"dead device", "/tmp/rep@40001_MDR01_00005_", 10, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        io.files.clear();
        io.logs.clear();
        io.published.clear();
        // Size 0 leaves the file map empty, which is how the missing file row is made.
        if (c.size) io.files[c.path] = std::string(c.size, 'x');
        b.rtus[0].lRtuAlive = c.bAlive;
        spbridge::publish_record_message(b, 0, c.path);
        EXPECT_TRUE(io.published.empty());
        // For the dead device no log text is demanded, only that nothing is published.
        if (c.log) {
            EXPECT_TRUE(io.bLogged(c.log));
        }
    }
    // One payload's worth is still published.
    io.files["/tmp/max@40001_MDR01_00005_"] = std::string(31024, 'y');
    // The last row left the device dead, so the flag must be set again. The limit is inclusive:
    // 31024 bytes pass and 31025 are refused.
    b.rtus[0].lRtuAlive = 1;
    spbridge::publish_record_message(b, 0, "/tmp/max@40001_MDR01_00005_");
    ASSERT_EQ(io.published.size(), 1u);
    EXPECT_EQ(xDecode(io.published[0].bytes).metrics.at(0).sText.size(), 31024u);
}

}  // namespace
